#include "Shim.h"

#include "CFRef.h"

#include <BundleLayout.h>
#include <CoreFoundation/CoreFoundation.h>
#include <dlfcn.h>
#if defined(__GLIBC__)
#include <link.h>
#endif
#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

// glibc cancels a thread by unwinding its stack with abi::__forced_unwind,
// which must pass every handler on the way (swallowing it aborts the
// process): this clause comes before each catch-all. macOS does not unwind
// C++ frames to cancel a thread, so there it has nothing to let pass.
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define ORBIX_LET_CANCELLATION_PASS \
    catch (abi::__forced_unwind&) {  \
        throw;                       \
    }
#else
#define ORBIX_LET_CANCELLATION_PASS
#endif

const char kMainEntryName[] = ORBIX_MAIN_ENTRY_NAME;

std::atomic<std::uint8_t> gShimResolved{0};
std::atomic<MainEntryProc> gMainEntry{nullptr};
VariantFlags gVariantFlags = 0;

namespace {

// Serialises first calls only; once gShimResolved is 1 nobody takes it.
// Statically initialised, with nothing to run at load or at exit.
//
// A host that forks while another of its threads is in a first call leaves
// the child with this lock taken by a thread it does not have. No fork
// handler mends that: the child of a threaded process may call only
// async-signal-safe functions before it execs, and a first call loads code;
// releasing the lock in the child would start a second resolution over the
// parent's half-made one (the stand-in's registry and the loader may be
// locked too); and macOS keeps a pthread_atfork handler for the life of the
// process, so an unloaded bundle's handler would crash the host's next fork.
pthread_mutex_t gResolveLock = PTHREAD_MUTEX_INITIALIZER;

// The thread that holds gResolveLock while it resolves, no thread otherwise.
// The main plug-in's load-time initialisers run on that thread, inside the
// lookup of its entry; a call of ours they make must not wait for the lock
// it holds. Only a thread itself ever stores its own id, so a thread that
// reads its own id is the one resolving, whatever order the loads see.
std::atomic<std::uintptr_t> gResolvingThread{0};

// The calling thread's identity, never 0 and unique among the threads that
// live. On x86-64 Linux, the thread pointer the ELF TLS ABI keeps at %fs:0,
// which is what pthread_self answers there: read in place, it spares every
// load of the bundle an import.
std::uintptr_t CurrentThread() {
#if defined(__x86_64__) && defined(__linux__)
    std::uintptr_t self;
    __asm__("mov %%fs:0, %0" : "=r"(self));
    return self;
#else
    return (std::uintptr_t)pthread_self();  // a pointer or a number, by platform
#endif
}

CFStringRef CreateString(const char* text, CFStringEncoding encoding) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text, encoding);
}

// Where this platform's bundles keep their executable:
// <bundle>/<folder>/<name><suffix>.
#if defined(__APPLE__)
constexpr char kExecutableFolder[] = "/" ORBIX_MACOS_EXECUTABLE_FOLDER "/";
#else
constexpr char kExecutableFolder[] = "/" ORBIX_LINUX_EXECUTABLE_FOLDER "/";
#endif

// Fills `image` for the object this code was loaded from; 0 when the loader
// knows no such object. On glibc through dladdr1, which the CoreFoundation
// stand-in imports already: one symbol fewer for the loader to look up
// through the host's libraries at every load of the bundle.
int FindOwnImage(Dl_info& image) {
    const void* const self = reinterpret_cast<const void*>(&FindOwnImage);
#if defined(__GLIBC__)
    struct link_map* map = nullptr;
    return dladdr1(self, &image, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP);
#else
    return dladdr(self, &image);
#endif
}

// This bundle opened from the file its own code was loaded from, when the
// lookup by identifier knows no bundle of that identifier: a host that
// loaded the executable itself (dlopen) has not told CoreFoundation of it.
// The folder around the executable counts only if the bundle it holds
// declares `identifier`, as the lookup would have asked. Owned by the caller.
CFBundleRef CreateOwnBundleFromImage(CFStringRef identifier) {
    Dl_info image{};
    if (FindOwnImage(image) == 0 || image.dli_fname == nullptr) return nullptr;
    // <directory><folder><name>, with no slash in <name>.
    const char* const file = image.dli_fname;
    std::size_t nameStart = std::strlen(file);
    while (nameStart > 0 && file[nameStart - 1] != '/') --nameStart;
    constexpr std::size_t kFolderLength = sizeof kExecutableFolder - 1;
    if (nameStart <= kFolderLength) return nullptr;
    const std::size_t directoryLength = nameStart - kFolderLength;
    for (std::size_t i = 0; i < kFolderLength; ++i) {
        if (file[directoryLength + i] != kExecutableFolder[i]) return nullptr;
    }
    const std::string directory(file, directoryLength);

    CFOwned<CFStringRef> path{CreateString(directory.c_str(), kCFStringEncodingUTF8)};
    if (!path) return nullptr;
    CFOwned<CFURLRef> url{
        CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path.get(), kCFURLPOSIXPathStyle, true)};
    if (!url) return nullptr;
    CFOwned<CFBundleRef> bundle{CFBundleCreate(kCFAllocatorDefault, url.get())};
    if (!bundle) return nullptr;
    const CFStringRef declared = CFBundleGetIdentifier(bundle.get());  // borrowed
    if (declared == nullptr || !CFEqual(declared, identifier)) return nullptr;
    return bundle.release();
}

}  // namespace

void ResolveMainEntry() {
    std::vector<std::uint8_t> pathBuffer(kPathBufferSize, 0);
    gMainEntry.store(nullptr, std::memory_order_relaxed);

    // Borrowed from the lookup by identifier, or, when that found nothing,
    // opened from this code's own file and then owned (released last).
    CFBundleRef ownBundle = nullptr;
    CFOwned<CFBundleRef> ownBundleMade;
    {
        CFOwned<CFStringRef> identifier{
            CreateString(kShimBundleIdentifier, kCFStringEncodingWindowsLatin1)};
        if (identifier) {
            ownBundle = CFBundleGetBundleWithIdentifier(identifier.get());
            if (!ownBundle) {
                ownBundleMade.reset(CreateOwnBundleFromImage(identifier.get()));
                ownBundle = ownBundleMade.get();
            }
        }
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

// Holds off the calling thread's cancellation while it lives and then gives
// the thread back the state it had. The first call is no place to cancel a
// host thread: a cancellation point inside it may lie in a destructor that
// must not throw (the closing of a file the platform read), where glibc's
// unwinding would end the process, or inside the loader, which cannot be
// unwound while it holds its lock. A cancellation asked for meanwhile takes
// effect at the thread's next cancellation point after, in the main entry or
// back in the host. Its destructor may throw: a thread of asynchronous
// cancellation type is cancelled right in the restore, and that unwind
// passes on to the host.
struct CancellationHeldOff {
    CancellationHeldOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous); }
    ~CancellationHeldOff() noexcept(false) { pthread_setcancelstate(previous, nullptr); }
    CancellationHeldOff(const CancellationHeldOff&) = delete;
    CancellationHeldOff& operator=(const CancellationHeldOff&) = delete;
    int previous = PTHREAD_CANCEL_ENABLE;
};

// The first call's way through the gate, out of line so that the resolved
// path stays a few instructions. Closes the gate only when resolution
// returns: an exception out of it leaves the gate open for the next call,
// with the lock given back on the way out.
// False, at once, for a call made from inside the resolution on its own
// thread (the main plug-in's initialisers calling us back): that call does
// not close the gate either.
__attribute__((noinline)) bool ResolveOnce() {
    const std::uintptr_t self = CurrentThread();
    if (gResolvingThread.load(std::memory_order_relaxed) == self) return false;
    pthread_mutex_lock(&gResolveLock);
    struct Hold {
        explicit Hold(std::uintptr_t owner) { gResolvingThread.store(owner, std::memory_order_relaxed); }
        ~Hold() {
            gResolvingThread.store(0, std::memory_order_relaxed);
            pthread_mutex_unlock(&gResolveLock);
        }
    } hold(self);
    if (gShimResolved.load(std::memory_order_relaxed) == 0) {
        ResolveMainEntry();
        gShimResolved.store(1, std::memory_order_release);
    }
    return true;
}

// The call into the main plug-in. Nothing the main entry throws reaches the
// host: it answers as a missing effect. Only a thread cancellation passes.
inline AEffect* Forward(MainEntryProc entry, audioMasterCallback host) {
    try {
        return entry(host, gVariantFlags);
    }
    ORBIX_LET_CANCELLATION_PASS
    catch (...) {
        return nullptr;
    }
}

// Every call until an entry has been found: resolves once, however many
// threads arrive together, with cancellation held off, then forwards or
// answers null. Running out of memory while resolving answers null too,
// with the gate left open: wherever the platform reports it as such, that is
// an allocation of ours or of the CoreFoundation layer's, and on Linux the
// loader's own allocations and mappings while it loads the main plug-in
// (the stand-in tells them by errno). Apple's CoreFoundation answers a load
// that ran out of memory with null, as it answers one that cannot load, so
// there that failure closes the gate like any other. (A thread that ends
// itself from the main plug-in's initialisers unwinds through here whatever
// its cancellation state.)
__attribute__((noinline)) AEffect* FirstCall(audioMasterCallback host) {
    if (gShimResolved.load(std::memory_order_acquire) == 0) {
        const CancellationHeldOff heldOff;
        try {
            if (!ResolveOnce()) return nullptr;
        }
        ORBIX_LET_CANCELLATION_PASS
        catch (...) {
            return nullptr;
        }
    }
    const MainEntryProc entry = gMainEntry.load(std::memory_order_acquire);
    return entry ? Forward(entry, host) : nullptr;
}

}  // namespace

// What VSTPluginMain and main_macho run, inlined into both: resolves on the
// first call (once, however many threads arrive together), then forwards to
// the main entry. No exception leaves it but the forced unwind of a thread
// cancelled in the main entry or on leaving the first resolution. A found
// entry is all a call needs to know: it is stored last in a resolution,
// after the flags, and never changes again, so the resolved path is one
// acquire load, one test and the call.
__attribute__((always_inline)) inline AEffect* EntryGate(audioMasterCallback host) {
    if (const MainEntryProc entry = gMainEntry.load(std::memory_order_acquire)) {
        return Forward(entry, host);
    }
    return FirstCall(host);
}

// The exports, as Shim.h declares and marks them.
AEffect* VSTPluginMain(audioMasterCallback host) { return EntryGate(host); }

AEffect* main_macho(audioMasterCallback host) { return EntryGate(host); }

AEffect* VERerezaVuze(audioMasterCallback, std::uint32_t) { return nullptr; }

void* GetPluginFactory() { return nullptr; }

std::intptr_t bundleEntry(void*) { return 0; }

std::intptr_t bundleExit() { return 0; }
