// A replacement of the global operator new for test binaries that makes a
// chosen allocation fail, so a test can walk an operation through running out
// of memory at each of its allocations in turn. Linking FailingAllocator.cpp
// into a test binary replaces operator new and delete for the whole binary;
// while disarmed they behave as the usual ones (malloc and free underneath).
#pragma once

#include <cstddef>

namespace failing_allocator {

// From now on count every allocation through operator new, and make the
// failAt-th of them (counting from 1) throw std::bad_alloc. failAt 0 only
// counts.
void arm(std::size_t failAt);

// Stops counting and failing.
void disarm();

// Allocations counted since the last arm(); one that failed counts too.
std::size_t count();

// While one exists on a thread, that thread's allocations are neither counted
// nor failed: for code that stands in for a platform allocating with its own
// allocator rather than the program's operator new.
class Suspend {
public:
    Suspend() noexcept;
    ~Suspend();
    Suspend(const Suspend&) = delete;
    Suspend& operator=(const Suspend&) = delete;
};

// Arms on construction, disarms on destruction, whatever way the scope ends.
class Armed {
public:
    explicit Armed(std::size_t failAt) { arm(failAt); }
    ~Armed() { disarm(); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

}  // namespace failing_allocator
