#include "FailingAllocator.h"

#include "AllocationCountdown.h"

#include <cstdlib>
#include <new>

namespace failing_allocator {
namespace {

kit::AllocationCountdown gCountdown;
thread_local int tSuspended = 0;

// True when this allocation is the one to fail.
bool CountAndCheck() noexcept { return tSuspended == 0 && gCountdown.CountAndCheck(); }

void* Allocate(std::size_t size) {
    if (CountAndCheck()) throw std::bad_alloc();
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    return p;
}

void* AllocateNoThrow(std::size_t size) noexcept {
    if (CountAndCheck()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void arm(std::size_t failAt) { gCountdown.Arm(failAt); }

void disarm() { gCountdown.Disarm(); }

std::size_t count() { return gCountdown.Count(); }

Suspend::Suspend() noexcept { ++tSuspended; }
Suspend::~Suspend() { --tSuspended; }

}  // namespace failing_allocator

// The replaceable forms that ordinary code reaches. The over-aligned forms are
// left to the library; nothing under test allocates over-aligned memory.
// For a bundle whose C++ runtime is linked in and hidden, so that the
// replacements below do not reach its operator new: the bundle asks here, by
// name, whether its next allocation fails (and is counted).
extern "C" __attribute__((visibility("default"))) bool FailingAllocatorFailsNext() noexcept {
    return failing_allocator::CountAndCheck();
}

void* operator new(std::size_t size) { return failing_allocator::Allocate(size); }
void* operator new[](std::size_t size) { return failing_allocator::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return failing_allocator::AllocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return failing_allocator::AllocateNoThrow(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
