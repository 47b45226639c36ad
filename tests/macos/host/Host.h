// The macOS host of the Mach-O bundles in this process: its loader, the
// imports it gives them (per library, from an allow-list), the CoreFoundation
// calls it records on their way to the stand-in, and the allocations of the
// bundles it counts and can make fail.
#pragma once

#include "MachOImage.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace host {

// Installs the Mach-O loader into the CoreFoundation stand-in; once, first.
void Install(macho::Arch arch);

// Where the bundle directory `bundle` keeps the macOS executable `name`.
std::filesystem::path ExecutableIn(const std::filesystem::path& bundle, const std::string& name);

// The bundle's executable (ExecutableIn, with its CFBundleExecutable) loaded as
// a host loads a plug-in: a copy of its own, with fresh state, each call.
// Throws macho::Refused.
macho::Image& LoadBundle(const std::string& bundleDirectory);
// The same for the executable file at `path`, wherever it lies.
macho::Image& LoadExecutable(const std::string& path);

// The image is no longer among the loaded ones (as after dlclose), though
// it stays mapped.
void Unload(const macho::Image& image);

// The bundle opened as most macOS hosts open a plug-in: CFBundleCreate on
// its folder, which enters it in CoreFoundation's table of bundles by
// identifier, and its executable loaded (LoadBundle: a copy of its own).
// Close unloads the image and releases the bundle, as such a host does.
struct CreatedBundle {
    CFBundleRef bundle;
    macho::Image* image;
};
CreatedBundle OpenWithCoreFoundation(const std::string& bundleDirectory);
void Close(const CreatedBundle& opened);

// What loads made through CoreFoundation refused, with the reasons (a
// missing file is not among them: it is a bundle without its executable).
std::vector<std::string> Refusals();

// The CoreFoundation calls made since the last call, one line each, with
// their arguments and results; objects are named in the order they appeared.
std::vector<std::string> TakeCalls();

// Allocations through operator new by the variant bundles and the library
// code they call, CoreFoundation's own and the main plug-ins' not counted.
struct Allocations {
    long made = 0;
    long freed = 0;
};
// Counting starts afresh; with failAt > 0 the failAt-th allocation fails
// with the C++ library's std::bad_alloc, as the bundles' own would.
void CountAllocations(std::size_t failAt);
Allocations StopCounting();

// The host executable replaces the whole replaceable family of operator new
// and delete (or no longer does) with a heap of its own, which refuses to
// free a block it did not hand out; libc++abi's delete refuses the heap's
// blocks. Images loaded meanwhile are bound to it as dyld binds them: weak
// binds to the replacement, ordinary ones to libc++abi. Resets the count.
void ReplaceOperatorNew(bool replace);
// Blocks refused since then: freed by the other heap than the one that
// made them.
long ForeignBlocks();

}  // namespace host
