// Reference counting, the default allocator and the inspection hooks.
#include "Objects.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

using cfstandin::Kind;
using cfstandin::ObjectHeader;

namespace {

std::atomic<long> gLiveObjects[3];

// Said with write(2) alone, the one call a failing process can still rely on.
[[noreturn]] void Fail(const char* message) {
    const std::string_view parts[] = {"CoreFoundation: ", message, "\n"};
    for (const std::string_view part : parts) {
        if (write(STDERR_FILENO, part.data(), part.size()) < 0) break;
    }
    std::abort();
}

// Gives up one reference; true when it was the last.
bool Drop(ObjectHeader& header) {
    return header.references.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

}  // namespace

std::atomic<long>& cfstandin::LiveObjects(Kind kind) noexcept {
    return gLiveObjects[static_cast<int>(kind)];
}

// The platform's default allocator is the null allocator reference; every
// object here comes from the C++ heap whatever allocator is named.
const CFAllocatorRef kCFAllocatorDefault = nullptr;

void CFRelease(CFTypeRef cf) {
    if (cf == nullptr) Fail("CFRelease called with NULL");
    auto* header = static_cast<ObjectHeader*>(const_cast<void*>(cf));
    switch (header->kind) {
    case Kind::String:
        if (Drop(*header)) delete reinterpret_cast<__CFString*>(header);
        return;
    case Kind::URL:
        if (Drop(*header)) delete reinterpret_cast<__CFURL*>(header);
        return;
    case Kind::Bundle:
        // The last reference is the registry's: giving it up means a caller
        // released a bundle it did not own.
        if (Drop(*header)) Fail("CFRelease: bundle released more often than it was retained");
        return;
    }
    Fail("CFRelease: not an object of this CoreFoundation");
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
    if (cf1 == nullptr || cf2 == nullptr) Fail("CFEqual called with NULL");
    if (cf1 == cf2) return true;
    const auto* a = static_cast<const ObjectHeader*>(cf1);
    const auto* b = static_cast<const ObjectHeader*>(cf2);
    if (a->kind != b->kind) return false;
    switch (a->kind) {
    case Kind::String:
        return reinterpret_cast<const __CFString*>(a)->text == reinterpret_cast<const __CFString*>(b)->text;
    case Kind::URL:
        return reinterpret_cast<const __CFURL*>(a)->path == reinterpret_cast<const __CFURL*>(b)->path;
    case Kind::Bundle:
        return false;  // one object per directory
    }
    return false;
}

long CFStandInLiveCount(CFStandInKind kind) {
    switch (kind) {
    case kCFStandInString:
    case kCFStandInURL:
    case kCFStandInBundle:
        return cfstandin::LiveObjects(static_cast<Kind>(kind)).load(std::memory_order_relaxed);
    }
    return 0;
}
