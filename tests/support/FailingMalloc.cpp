#include "FailingMalloc.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

// glibc's own allocator under the names it keeps for programs that replace
// malloc; free stays glibc's, which takes what these return.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* pointer, std::size_t size);

namespace failing_malloc {
namespace {

std::atomic<bool> gArmed{false};
std::atomic<std::size_t> gFailAt{0};
std::atomic<std::size_t> gCount{0};

// True, with errno set as glibc's allocator sets it, when this allocation is
// the one to fail.
bool Fails() noexcept {
    if (!gArmed.load(std::memory_order_acquire)) return false;
    if (gCount.fetch_add(1, std::memory_order_relaxed) + 1 != gFailAt.load(std::memory_order_relaxed)) return false;
    errno = ENOMEM;
    return true;
}

}  // namespace

void arm(std::size_t failAt) {
    gCount.store(0, std::memory_order_relaxed);
    gFailAt.store(failAt, std::memory_order_relaxed);
    gArmed.store(true, std::memory_order_release);
}

void disarm() { gArmed.store(false, std::memory_order_release); }

std::size_t count() { return gCount.load(std::memory_order_relaxed); }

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
