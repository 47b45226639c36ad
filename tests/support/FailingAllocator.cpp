#include "FailingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace failing_allocator {
namespace {

std::atomic<bool> gArmed{false};
std::atomic<std::size_t> gFailAt{0};
std::atomic<std::size_t> gCount{0};
thread_local int tSuspended = 0;

// True when this allocation is the one to fail.
bool CountAndCheck() noexcept {
    if (!gArmed.load(std::memory_order_acquire) || tSuspended > 0) return false;
    const std::size_t n = gCount.fetch_add(1, std::memory_order_relaxed) + 1;
    return n == gFailAt.load(std::memory_order_relaxed);
}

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

void arm(std::size_t failAt) {
    gCount.store(0, std::memory_order_relaxed);
    gFailAt.store(failAt, std::memory_order_relaxed);
    gArmed.store(true, std::memory_order_release);
}

void disarm() { gArmed.store(false, std::memory_order_release); }

std::size_t count() { return gCount.load(std::memory_order_relaxed); }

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
