#include "Shim.h"

#include "CFRef.h"

#include <CoreFoundation/CoreFoundation.h>
#include <pthread.h>

#include <string>
#include <vector>

const char kMainEntryName[] = "VERerezaVuze";

std::atomic<std::uint8_t> gShimResolved{0};
std::atomic<MainEntryProc> gMainEntry{nullptr};
VariantFlags gVariantFlags = 0;

namespace {

// Serialises first calls only; once gShimResolved is 1 nobody takes it.
// Statically initialised, with nothing to run at load or at exit.
pthread_mutex_t gResolveLock = PTHREAD_MUTEX_INITIALIZER;

CFStringRef CreateString(const char* text, CFStringEncoding encoding) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text, encoding);
}

}  // namespace

void ResolveMainEntry() {
    std::vector<std::uint8_t> pathBuffer(kPathBufferSize, 0);
    gMainEntry.store(nullptr, std::memory_order_relaxed);

    CFBundleRef ownBundle = nullptr;  // borrowed: never released
    {
        CFOwned<CFStringRef> identifier{
            CreateString(kShimBundleIdentifier, kCFStringEncodingWindowsLatin1)};
        if (identifier) ownBundle = CFBundleGetBundleWithIdentifier(identifier.get());
    }
    if (!ownBundle) return;

    {
        CFOwned<CFURLRef> ownURL{CFBundleCopyBundleURL(ownBundle)};
        if (!ownURL) return;
        const Boolean read = CFURLGetFileSystemRepresentation(
            ownURL.get(), true, pathBuffer.data(), static_cast<CFIndex>(kPathBufferSize));
        if (!read) return;
    }

    const std::string bundlePath(reinterpret_cast<const char*>(pathBuffer.data()));
    std::string mainPath;
    ParseVariantPath(bundlePath, mainPath, &gVariantFlags);

    // The file-system representation is UTF-8, so the main path goes back to
    // the platform as UTF-8: a folder named with characters outside ASCII
    // still leads to the bundle on disk. The entry name is plain ASCII.
    //
    // Declared in reverse order of release: the entry-name string goes
    // first, then the main bundle URL, then the main path string.
    CFOwned<CFStringRef> mainPathString{CreateString(mainPath.c_str(), kCFStringEncodingUTF8)};
    CFOwned<CFURLRef> mainURL;
    CFOwned<CFStringRef> entryName{CreateString(kMainEntryName, kCFStringEncodingWindowsLatin1)};

    if (mainPathString) {
        mainURL.reset(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, mainPathString.get(),
                                                    kCFURLPOSIXPathStyle, true));
    }
    if (!mainURL) return;

    // Kept for the life of the process: gMainEntry points into the code it
    // loads, and effects it made may outlive any call of ours.
    CFBundleRef mainBundle = CFBundleCreate(kCFAllocatorDefault, mainURL.get());
    if (mainBundle && entryName) {
        // Released: a call that loads this entry also sees the flags above.
        gMainEntry.store(reinterpret_cast<MainEntryProc>(
                             CFBundleGetFunctionPointerForName(mainBundle, entryName.get())),
                         std::memory_order_release);
    }
}

namespace {

// The first call's way through the gate, out of line so that the resolved
// path stays a few instructions. Closes the gate only when resolution
// returns: an exception out of it leaves the gate open for the next call.
__attribute__((noinline)) void ResolveOnce() {
    pthread_mutex_lock(&gResolveLock);
    struct Unlock {
        ~Unlock() { pthread_mutex_unlock(&gResolveLock); }
    } unlock;
    if (gShimResolved.load(std::memory_order_relaxed) == 0) {
        ResolveMainEntry();
        gShimResolved.store(1, std::memory_order_release);
    }
}

// The call into the main plug-in. Nothing may unwind into the host: what
// the main entry throws answers as a missing effect.
inline AEffect* Forward(MainEntryProc entry, audioMasterCallback host) noexcept {
    try {
        return entry(host, gVariantFlags);
    } catch (...) {
        return nullptr;
    }
}

// Every call until an entry has been found: resolves once, however many
// threads arrive together, then forwards or answers null. Running out of
// memory while resolving answers null too, with the gate left open.
__attribute__((noinline)) AEffect* FirstCall(audioMasterCallback host) noexcept {
    try {
        if (gShimResolved.load(std::memory_order_acquire) == 0) ResolveOnce();
    } catch (...) {
        return nullptr;
    }
    const MainEntryProc entry = gMainEntry.load(std::memory_order_acquire);
    return entry ? Forward(entry, host) : nullptr;
}

}  // namespace

// What VSTPluginMain and main_macho run, inlined into both: resolves on the
// first call (once, however many threads arrive together), then forwards to
// the main entry. Never throws. A found entry is all a call needs to know:
// it is stored last in a resolution, after the flags, and never changes
// again, so the resolved path is one acquire load, one test and the call.
__attribute__((always_inline)) inline AEffect* EntryGate(audioMasterCallback host) noexcept {
    if (const MainEntryProc entry = gMainEntry.load(std::memory_order_acquire)) {
        return Forward(entry, host);
    }
    return FirstCall(host);
}

ORBIX_SHIM_EXPORT AEffect* VSTPluginMain(audioMasterCallback host) { return EntryGate(host); }

ORBIX_SHIM_EXPORT AEffect* main_macho(audioMasterCallback host) { return EntryGate(host); }

ORBIX_SHIM_EXPORT AEffect* VERerezaVuze(audioMasterCallback, std::uint32_t) { return nullptr; }

ORBIX_SHIM_EXPORT void* GetPluginFactory() { return nullptr; }

ORBIX_SHIM_EXPORT std::intptr_t bundleEntry(void*) { return 0; }

ORBIX_SHIM_EXPORT std::intptr_t bundleExit() { return 0; }
