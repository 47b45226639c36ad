// Ownership of CoreFoundation objects in the type: a CFOwned<T> holds one
// reference from a Create or Copy call and gives it up when it goes out of
// scope. Objects from Get calls are borrowed and are never put in one.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <memory>
#include <type_traits>

struct CFReleaser {
    void operator()(CFTypeRef object) const noexcept { CFRelease(object); }
};

template <typename Ref>
using CFOwned = std::unique_ptr<std::remove_pointer_t<Ref>, CFReleaser>;
