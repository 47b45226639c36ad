// The countdown a failing allocator keeps: whether it is armed, which
// allocation (counting from 1) is to fail, and how many it has counted.
// Constant-initialised, so it works before any constructor of the program
// has run, as an allocator replacing malloc must.
#pragma once

#include <atomic>
#include <cstddef>

namespace kit {

class AllocationCountdown {
public:
    void Arm(std::size_t failAt) noexcept {
        count_.store(0, std::memory_order_relaxed);
        failAt_.store(failAt, std::memory_order_relaxed);
        armed_.store(true, std::memory_order_release);
    }

    void Disarm() noexcept { armed_.store(false, std::memory_order_release); }

    std::size_t Count() const noexcept { return count_.load(std::memory_order_relaxed); }

    // While armed, counts one allocation; true when it is the one to fail.
    bool CountAndCheck() noexcept {
        if (!armed_.load(std::memory_order_acquire)) return false;
        return count_.fetch_add(1, std::memory_order_relaxed) + 1 == failAt_.load(std::memory_order_relaxed);
    }

private:
    std::atomic<bool> armed_{false};
    std::atomic<std::size_t> failAt_{0};
    std::atomic<std::size_t> count_{0};
};

}  // namespace kit
