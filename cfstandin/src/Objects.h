// The objects behind the stand-in's opaque references.
//
// Every object starts with the same header: a kind tag and an atomic
// reference count. Each object type is a standard-layout struct whose first
// member is that header, so a CFTypeRef can be read as a header and turned
// back into its object once the tag is known.
#ifndef ORBIX_CFSTANDIN_OBJECTS_H
#define ORBIX_CFSTANDIN_OBJECTS_H

#include <CFStandIn/Inspect.h>
#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <string>
#include <type_traits>

namespace cfstandin {

enum class Kind : int {
    String = kCFStandInString,
    URL = kCFStandInURL,
    Bundle = kCFStandInBundle,
};

// Objects of `kind` alive now; kept by ObjectHeader.
std::atomic<long>& LiveObjects(Kind kind) noexcept;

// An object counted among the live ones, or (uncounted) a part of another
// object that lives as long as it does.
struct ObjectHeader {
    explicit ObjectHeader(Kind k, bool isCounted = true) noexcept : kind(k), counted(isCounted) {
        if (counted) LiveObjects(kind).fetch_add(1, std::memory_order_relaxed);
    }
    ~ObjectHeader() {
        if (counted) LiveObjects(kind).fetch_sub(1, std::memory_order_relaxed);
    }
    ObjectHeader(const ObjectHeader&) = delete;
    ObjectHeader& operator=(const ObjectHeader&) = delete;

    const Kind kind;
    const bool counted;
    // The creator's reference; a bundle's first one belongs to the registry.
    std::atomic<long> references{1};
};

}  // namespace cfstandin

// Unicode text, held in UTF-8. It never contains a zero byte.
struct __CFString {
    explicit __CFString(std::string utf8, bool counted = true) noexcept
        : header(cfstandin::Kind::String, counted), text(std::move(utf8)) {}
    cfstandin::ObjectHeader header;
    const std::string text;
};

// A file URL, held as its absolute POSIX path in UTF-8 without a trailing
// slash (the root stays "/").
struct __CFURL {
    explicit __CFURL(std::string absolutePath) noexcept : path(std::move(absolutePath)) {}
    cfstandin::ObjectHeader header{cfstandin::Kind::URL};
    const std::string path;
};

// A bundle directory. Made once per canonical directory by the registry in
// Bundles.cpp and kept for the life of the process.
struct __CFBundle {
    __CFBundle(std::string bundleDirectory, std::string executable, const std::string* declaredIdentifier)
        : directory(std::move(bundleDirectory)),
          executableName(std::move(executable)),
          hasIdentifier(declaredIdentifier != nullptr),
          identifier(hasIdentifier ? *declaredIdentifier : std::string(), false) {}
    cfstandin::ObjectHeader header{cfstandin::Kind::Bundle};
    // The directory as it was first named (absolute, not canonicalised).
    const std::string directory;
    // CFBundleExecutable as Info.plist declared it when the object was made,
    // as the framework keeps a bundle's info dictionary; empty if it declared
    // no usable one (infoplist::ExecutableName).
    const std::string executableName;
    // CFBundleIdentifier as declared then, if it was (a string of the
    // bundle's own, not counted among the live ones).
    const bool hasIdentifier;
    const __CFString identifier;
    // Whether a CFBundleCreate or a lookup pass entered it in the table of
    // bundles by identifier (the Mach-O host's model of the framework).
    std::atomic<bool> inIdentifierTable{false};
    std::atomic<long> tableOrder{0};  // when it was entered, counting from 1
    // dlopen handle of the executable once loaded; never closed.
    std::atomic<void*> executable{nullptr};
};

static_assert(std::is_standard_layout_v<__CFString>);
static_assert(std::is_standard_layout_v<__CFURL>);
static_assert(std::is_standard_layout_v<__CFBundle>);

#endif
