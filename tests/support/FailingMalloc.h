// A replacement of malloc, calloc and realloc for a test binary that makes a
// chosen one of them fail as the system's allocator fails (null, errno
// ENOMEM), so a test can walk an operation through running out of memory at
// each allocation of the process in turn: its own, a bundle's (whose C++
// runtime allocates with malloc), and the dynamic loader's, which allocates
// with the program's malloc once the program runs. Linking FailingMalloc.cpp
// replaces them for the whole binary; while disarmed they are glibc's. Not for
// sanitized builds, whose runtime owns malloc.
#pragma once

#include <cstddef>

namespace failing_malloc {

// From now on count every allocation on every thread, and make the failAt-th
// of them (counting from 1) fail.
void arm(std::size_t failAt);

// Stops counting and failing.
void disarm();

// Allocations counted since the last arm(); one that failed counts too.
std::size_t count();

// Arms on construction, disarms on destruction, whatever way the scope ends.
class Armed {
public:
    explicit Armed(std::size_t failAt) { arm(failAt); }
    ~Armed() { disarm(); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

}  // namespace failing_malloc
