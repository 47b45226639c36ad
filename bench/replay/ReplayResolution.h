// The replay bundle: the resolution a variant runs on its first call, step
// for step the same calls to the same platform services, with a clock read
// between the steps. It is built as a bundle of its own and installed under a
// variant's name and identifier, so that the services see it exactly as they
// see that variant (its own bundle found first among the loaded code).
#pragma once

#include <cstdint>

namespace replay {

enum Step : int {
    kIdentifierString,   // CFStringCreateWithCString of the identifier
    kLookupByIdentifier,  // CFBundleGetBundleWithIdentifier
    kOwnPath,            // CFBundleCopyBundleURL + CFURLGetFileSystemRepresentation
    kParsePath,          // ParseVariantPath
    kMainURL,            // main path string, main URL, entry-name string
    kCreateMainBundle,   // CFBundleCreate
    kLoadMainEntry,      // CFBundleGetFunctionPointerForName
    kReleases,           // the CFRelease calls
    kStepCount
};

// Fills `nanoseconds` (kStepCount entries) and `flags`; answers the main
// plug-in's entry, or null when a step failed.
using ReplayResolutionProc = void* (*)(std::int64_t* nanoseconds, std::uint32_t* flags);

constexpr const char kEntryName[] = "ShimBenchReplayResolution";

}  // namespace replay
