#include "FailingMalloc.h"

#include "AllocationCountdown.h"

#include <cerrno>
#include <cstdlib>

// glibc's own allocator under the names it keeps for programs that replace
// malloc; free stays glibc's, which takes what these return.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* pointer, std::size_t size);

namespace failing_malloc {
namespace {

kit::AllocationCountdown gCountdown;

// True, with errno set as glibc's allocator sets it, when this allocation is
// the one to fail.
bool Fails() noexcept {
    if (!gCountdown.CountAndCheck()) return false;
    errno = ENOMEM;
    return true;
}

}  // namespace

void arm(std::size_t failAt) { gCountdown.Arm(failAt); }

void disarm() { gCountdown.Disarm(); }

std::size_t count() { return gCountdown.Count(); }

}  // namespace failing_malloc

extern "C" {

void* malloc(std::size_t size) {
    return failing_malloc::Fails() ? nullptr : __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    return failing_malloc::Fails() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) {
    return failing_malloc::Fails() ? nullptr : __libc_realloc(pointer, size);
}

}  // extern "C"
