// The variant shim's entry points and the state behind them. Each loaded
// variant bundle holds its own copy of this state: zero at load, written once
// by the first resolution, never reset.
#pragma once

#include "ShimExport.h"
#include "VariantPath.h"

#include <orbix/MainEntry.h>

#include <vst2/Vst2Types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Defined by each deliverable: the identifier its Info.plist declares.
extern const char kShimBundleIdentifier[];

extern const char kMainEntryName[];
constexpr std::size_t kPathBufferSize = ORBIX_BUNDLE_PATH_BUFFER_SIZE;

// 1 once a resolution has returned, whatever it found. Stored with release
// order after the other two, so a reader that loads 1 with acquire order sees
// them complete.
extern std::atomic<std::uint8_t> gShimResolved;
// Null until found. Stored with release order after gVariantFlags, so a call
// that loads a non-null entry with acquire order also sees the flags.
extern std::atomic<MainEntryProc> gMainEntry;
extern VariantFlags gVariantFlags;

// Finds this bundle by its identifier, derives the main plug-in's path and the
// flags from the bundle's directory name, loads the main bundle and looks its
// entry up. Sets gMainEntry (null unless found) and gVariantFlags. Catches
// nothing: std::bad_alloc passes out, with everything it made released.
void ResolveMainEntry();

// The exports of every bundle made of the shim, and its export list: the
// build reads the names from the lines marked ORBIX_SHIM_EXPORT below, one
// declaration a line, each beginning with the mark.

// The VST 2 entry points: resolve on the first call, then forward to the main
// entry with the host callback and the flags. A call made on the resolving
// thread while it resolves (from the main plug-in's load-time initialisers)
// answers null at once. The first resolution is not a place of cancellation:
// a host thread cancelled meanwhile goes on to the main entry, and the
// cancellation takes effect at its next cancellation point. No exception
// reaches the host; a thread cancellation, which glibc carries out by
// unwinding, passes through.
ORBIX_SHIM_EXPORT AEffect* VSTPluginMain(audioMasterCallback host);
ORBIX_SHIM_EXPORT AEffect* main_macho(audioMasterCallback host);

// Inert: they carry the names a host or the main plug-in's own loader may look
// for, read nothing, touch no state and answer a zero of pointer width.
ORBIX_SHIM_EXPORT AEffect* VERerezaVuze(audioMasterCallback host, std::uint32_t flags);
ORBIX_SHIM_EXPORT void* GetPluginFactory();
ORBIX_SHIM_EXPORT std::intptr_t bundleEntry(void* bundle);
ORBIX_SHIM_EXPORT std::intptr_t bundleExit();
