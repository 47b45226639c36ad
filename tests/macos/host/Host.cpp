#include "Host.h"

#include <BundleModel.h>
#include <CFStandIn/Images.h>
#include <CoreFoundation/CoreFoundation.h>
#include <InfoPlist.h>

#include <dlfcn.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <algorithm>

extern "C" void _Unwind_Resume(void*);
extern "C" void __stack_chk_fail();

namespace host {
namespace {

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "macho-host: %s\n", why.c_str());
    std::abort();
}

macho::Arch gArch = macho::kHostArch;

// ---------------------------------------------------------------- allocations

std::atomic<bool> gCounting{false};
std::atomic<long> gMade{0}, gFreed{0};
std::atomic<std::size_t> gFailAt{0};
thread_local int tUncounted = 0;  // inside CoreFoundation or a main plug-in

struct Uncounted {
    Uncounted() { ++tUncounted; }
    ~Uncounted() { --tUncounted; }
};

// The C++ runtime the bundles' imports bind to. x86_64: Debian's libc++
// and libc++abi, whose ABI is macOS's there. arm64: the process's own
// (libstdc++ and libgcc's unwinder, the same Itanium ABI), since Apple's
// arm64 libc++ lays strings out otherwise: the few string members the
// bundles call are made here for that layout (ArmString below).
#if defined(__aarch64__)
void* Cxx() { return RTLD_DEFAULT; }
#else
void* Cxx() {
    static void* handle = [] {
        void* h = dlopen("libc++.so.1", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) Die(std::string("cannot load libc++ (Debian: libc++1-14): ") + dlerror());
        return h;
    }();
    return handle;
}
#endif
void* CxxSymbol(const char* name) {
    void* address = dlsym(Cxx(), name);
    if (address == nullptr) Die(std::string("libc++ lacks ") + name);
    return address;
}

// std::bad_alloc thrown by libc++'s own runtime, as a bundle's failed
// allocation throws it on macOS.
[[noreturn]] void ThrowCxxBadAlloc() {
#if defined(__aarch64__)
    throw std::bad_alloc();
#else
    using Allocate = void* (*)(std::size_t);
    using Construct = void (*)(void*);
    using Throw = void (*)(void*, void*, void (*)(void*));
    static const auto allocate = reinterpret_cast<Allocate>(CxxSymbol("__cxa_allocate_exception"));
    static const auto construct = reinterpret_cast<Construct>(CxxSymbol("_ZNSt9bad_allocC1Ev"));
    static const auto destroy = reinterpret_cast<void (*)(void*)>(CxxSymbol("_ZNSt9bad_allocD1Ev"));
    static void* const type = CxxSymbol("_ZTISt9bad_alloc");
    static const auto raise = reinterpret_cast<Throw>(CxxSymbol("__cxa_throw"));
    void* exception = allocate(sizeof(void*));
    construct(exception);
    raise(exception, type, destroy);
    std::abort();
#endif
}

void* Allocate(std::size_t size) {
    if (gCounting.load(std::memory_order_relaxed) && tUncounted == 0) {
        const long n = gMade.fetch_add(1, std::memory_order_relaxed) + 1;
        if (static_cast<std::size_t>(n) == gFailAt.load(std::memory_order_relaxed)) {
            gMade.fetch_sub(1, std::memory_order_relaxed);  // it was not made
            ThrowCxxBadAlloc();
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    ThrowCxxBadAlloc();
}

// -------------------------------------------------- a host's own heap

// The host's executable in the mode that replaces the whole replaceable
// family of operator new and delete: its blocks come from a heap of its
// own, which refuses to free a block it did not hand out, and libc++abi's
// own delete (free()) cannot free the heap's. Either refusal is a foreign
// block, left alone and counted.
std::atomic<bool> gReplacing{false};
std::atomic<long> gForeignBlocks{0};
std::mutex gHeapLock;
// Book-keeping in storage taken from malloc, since it is what operator new
// itself is made of here.
template <class T>
struct MallocAllocator {
    using value_type = T;
    MallocAllocator() = default;
    template <class U>
    MallocAllocator(const MallocAllocator<U>&) {}
    T* allocate(std::size_t n) {
        if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
        Die("the host heap's book-keeping ran out of memory");
    }
    void deallocate(T* p, std::size_t) { std::free(p); }
    friend bool operator==(const MallocAllocator&, const MallocAllocator&) { return true; }
    friend bool operator!=(const MallocAllocator&, const MallocAllocator&) { return false; }
};
using Blocks = std::set<const void*, std::less<const void*>, MallocAllocator<const void*>>;
// The host heap's blocks, and the blocks libc++abi's own operator new made
// while the host replaced it (reached only through a bind by ordinal).
Blocks& HeapBlocks() {
    static auto* blocks = new Blocks;
    return *blocks;
}
Blocks& AbiBlocks() {
    static auto* blocks = new Blocks;
    return *blocks;
}
bool Holds(Blocks& blocks, const void* p) {
    const std::lock_guard<std::mutex> lock(gHeapLock);
    return blocks.count(p) != 0;
}
void Foreign() { gForeignBlocks.fetch_add(1, std::memory_order_relaxed); }

void FreeMalloced(void* p) noexcept {
    if (gCounting.load(std::memory_order_relaxed) && tUncounted == 0) gFreed.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

// libc++abi's own operator new and delete, malloc() and free(): what a bind
// by ordinal to libc++ gives.
void* AbiNew(std::size_t size) {
    void* p = Allocate(size);
    if (gReplacing.load(std::memory_order_relaxed)) {
        const std::lock_guard<std::mutex> lock(gHeapLock);
        AbiBlocks().insert(p);
    }
    return p;
}
void AbiDelete(void* p) noexcept {
    if (p == nullptr) return;
    if (Holds(HeapBlocks(), p)) return Foreign();
    {
        const std::lock_guard<std::mutex> lock(gHeapLock);
        AbiBlocks().erase(p);
    }
    FreeMalloced(p);
}

// The host executable's replacements.
void* HostHeapNew(std::size_t size) {
    void* p = Allocate(size);
    const std::lock_guard<std::mutex> lock(gHeapLock);
    HeapBlocks().insert(p);
    return p;
}
void HostHeapDelete(void* p) noexcept {
    if (p == nullptr) return;
    {
        const std::lock_guard<std::mutex> lock(gHeapLock);
        if (HeapBlocks().erase(p) == 0) return Foreign();
    }
    FreeMalloced(p);
}
void* HostHeapNewNothrow(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return HostHeapNew(size);
    } catch (...) {
        return nullptr;
    }
}
void HostHeapDeleteSized(void* p, std::size_t) noexcept { HostHeapDelete(p); }
void HostHeapDeleteNothrow(void* p, const std::nothrow_t&) noexcept { HostHeapDelete(p); }

// This process's own operator new and delete, which libc++'s own code and
// the tests call: the host heap's in that mode, else libc++abi's. Blocks of
// the tests' own made before or after the mode go where they came from; a
// block that libc++abi's operator new made during it is foreign here.
void* ProcessNew(std::size_t size) {
    return gReplacing.load(std::memory_order_relaxed) ? HostHeapNew(size) : Allocate(size);
}
void ProcessDelete(void* p) noexcept {
    if (p == nullptr) return;
    if (Holds(HeapBlocks(), p)) return HostHeapDelete(p);
    {
        const std::lock_guard<std::mutex> lock(gHeapLock);
        if (AbiBlocks().erase(p) != 0) Foreign();
    }
    FreeMalloced(p);
}

// A main plug-in's allocations are its own business.
void* MainPluginNew(std::size_t size) {
    const Uncounted uncounted;
    return AbiNew(size);
}
void MainPluginDelete(void* p) {
    const Uncounted uncounted;
    AbiDelete(p);
}
void* MainPluginProcessNew(std::size_t size) {
    const Uncounted uncounted;
    return ProcessNew(size);
}
void MainPluginProcessDelete(void* p) {
    const Uncounted uncounted;
    ProcessDelete(p);
}

// ------------------------------------------------------------------- images

std::mutex gImagesLock;
std::deque<std::unique_ptr<macho::Image>> gImages;  // kept for good: code and state may be in use
std::vector<std::string> gRefusals;

void* Resolve(const std::string& library, const std::string& symbol, bool mainPlugin);

macho::Image& Keep(std::unique_ptr<macho::Image> image) {
    const std::lock_guard<std::mutex> lock(gImagesLock);
    gImages.push_back(std::move(image));
    return *gImages.back();
}

void* LoadForCoreFoundation(const char* path) {
    struct stat status;
    if (stat(path, &status) != 0) return nullptr;  // a bundle without its executable
    try {
        return &Keep(macho::Image::Load(
            path, gArch, [](const std::string& library, const std::string& symbol) {
                return Resolve(library, symbol, true);
            }));
    } catch (const std::exception& refused) {
        std::fprintf(stderr, "macho-host: refused: %s\n", refused.what());
        const std::lock_guard<std::mutex> lock(gImagesLock);
        gRefusals.emplace_back(refused.what());
        return nullptr;
    }
}

void* LookUp(void* handle, const char* name) {
    try {
        return static_cast<macho::Image*>(handle)->Export(name);
    } catch (const std::exception& refused) {
        std::fprintf(stderr, "macho-host: refused: %s\n", refused.what());
        const std::lock_guard<std::mutex> lock(gImagesLock);
        gRefusals.emplace_back(refused.what());
        return nullptr;
    }
}

// The image that called into CoreFoundation, as the recording wrappers see
// it: the stand-in sees the wrapper as its caller.
thread_local const void* tCaller = nullptr;

const macho::Image* ImageAt(const void* address) {
    const std::lock_guard<std::mutex> lock(gImagesLock);
    for (const auto& image : gImages) {
        if (image->Contains(address)) return image.get();
    }
    return nullptr;
}

const char* ImageContaining(const void* address) {
    if (tCaller != nullptr) address = tCaller;
    const macho::Image* image = ImageAt(address);
    return image != nullptr ? image->path().c_str() : nullptr;
}

std::size_t Loaded(const char** paths, std::size_t capacity) {
    const std::lock_guard<std::mutex> lock(gImagesLock);
    std::size_t n = 0;
    for (const auto& image : gImages) {
        if (n < capacity) paths[n] = image->path().c_str();
        ++n;
    }
    return n;
}

// The layout's texts are literals, so they end in a zero byte.
const CFStandInImageLoader kLoader{bundlemodel::kMacOSLayout.folder.data(), bundlemodel::kMacOSLayout.suffix.data(),
                                   LoadForCoreFoundation, LookUp, ImageContaining, Loaded};

// Unloaded images stay mapped (code of theirs may still run, as an effect
// the host has not closed); they are no longer among the loaded ones.
std::deque<std::unique_ptr<macho::Image>> gUnloaded;

// Darwin's dladdr: the loaded image that holds the address, by the path it
// was loaded from. Dl_info has the same four pointers on both systems.
int DarwinDladdr(const void* address, Dl_info* info) {
    const macho::Image* image = ImageAt(address);
    if (image == nullptr || info == nullptr) return 0;
    info->dli_fname = image->path().c_str();
    info->dli_fbase = nullptr;
    info->dli_sname = nullptr;
    info->dli_saddr = nullptr;
    return 1;
}

// ------------------------------------------------- recorded CoreFoundation

std::mutex gCallsLock;
std::vector<std::string> gCalls;
std::map<const void*, std::string> gNames;
int gStrings = 0, gURLs = 0;

// What the bundles read as kCFAllocatorDefault: a value of its own, so a
// call can be seen to pass it and not some other allocator or a null.
const char gDefaultAllocatorMark = 0;
const void* const gBundleAllocatorDefault = &gDefaultAllocatorMark;

std::string Allocator(CFAllocatorRef allocator) {
    if (static_cast<const void*>(allocator) == gBundleAllocatorDefault) return "kCFAllocatorDefault";
    std::ostringstream text;
    text << "allocator " << static_cast<const void*>(allocator);
    return text.str();
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, value <= 0xFFFF ? "0x%04X" : "0x%08X", value);
    return text;
}

const char* Bool(Boolean b) { return b ? "true" : "false"; }

std::string NameOf(const void* object) {
    if (object == nullptr) return "NULL";
    const auto found = gNames.find(object);
    if (found != gNames.end()) return found->second;
    std::ostringstream text;
    text << "unknown object " << object;
    return text.str();
}

std::string BundleName(CFBundleRef bundle) {
    if (bundle == nullptr) return "NULL";
    CFURLRef url = CFBundleCopyBundleURL(bundle);
    char path[4096] = "?";
    if (url != nullptr) {
        CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<std::uint8_t*>(path), sizeof path);
        CFRelease(url);
    }
    return std::string("bundle \"") + std::filesystem::path(path).filename().string() + "\"";
}

std::string Quoted(const char* text) { return text == nullptr ? "NULL" : "\"" + std::string(text) + "\""; }

// A call made while the thread could be cancelled is marked: the bundle
// holds cancellation off for its whole resolution, so no recorded line
// should carry the mark.
void Record(const std::string& line) {
    int state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    pthread_setcancelstate(state, nullptr);
    gCalls.push_back(state == PTHREAD_CANCEL_ENABLE ? line + " while cancellable" : line);
}

// Each wrapper: the arguments as the bundle passed them, then the call
// into the stand-in with its own default allocator, none of whose
// allocations the bundle's count sees.
CFStringRef RecCFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding) {
    const Uncounted uncounted;
    CFStringRef made = CFStringCreateWithCString(kCFAllocatorDefault, text, encoding);
    const std::lock_guard<std::mutex> lock(gCallsLock);
    std::string name = made != nullptr ? "string#" + std::to_string(++gStrings) : "NULL";
    if (made != nullptr) gNames[made] = name;
    Record("CFStringCreateWithCString(" + Allocator(allocator) + ", " + Quoted(text) + ", " + Hex(encoding) +
           ") = " + name);
    return made;
}

CFBundleRef RecCFBundleGetBundleWithIdentifier(CFStringRef identifier) {
    const Uncounted uncounted;
    tCaller = __builtin_return_address(0);
    CFBundleRef found = CFBundleGetBundleWithIdentifier(identifier);
    tCaller = nullptr;
    const std::string bundle = BundleName(found);
    const std::lock_guard<std::mutex> lock(gCallsLock);
    if (found != nullptr) gNames[found] = bundle;
    Record("CFBundleGetBundleWithIdentifier(" + NameOf(identifier) + ") = " + bundle);
    return found;
}

CFURLRef RecCFBundleCopyBundleURL(CFBundleRef bundle) {
    const Uncounted uncounted;
    CFURLRef url = CFBundleCopyBundleURL(bundle);
    const std::lock_guard<std::mutex> lock(gCallsLock);
    std::string name = url != nullptr ? "url#" + std::to_string(++gURLs) : "NULL";
    if (url != nullptr) gNames[url] = name;
    Record("CFBundleCopyBundleURL(" + NameOf(bundle) + ") = " + name);
    return url;
}

// Apple's arm64 callers read a Boolean result as 32 bits: the callee
// extends it.
#if defined(__aarch64__)
using BooleanResult = std::uint32_t;
#else
using BooleanResult = Boolean;
#endif

BooleanResult RecCFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, std::uint8_t* buffer,
                                                  CFIndex capacity) {
    const Uncounted uncounted;
    const Boolean read = CFURLGetFileSystemRepresentation(url, resolveAgainstBase, buffer, capacity);
    const std::lock_guard<std::mutex> lock(gCallsLock);
    Record("CFURLGetFileSystemRepresentation(" + NameOf(url) + ", " + Bool(resolveAgainstBase) + ", buffer, " +
           std::to_string(capacity) + ") = " + Bool(read));
    return read;
}

CFURLRef RecCFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef path, CFURLPathStyle style,
                                          Boolean isDirectory) {
    const Uncounted uncounted;
    CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path, style, isDirectory);
    const std::lock_guard<std::mutex> lock(gCallsLock);
    std::string name = url != nullptr ? "url#" + std::to_string(++gURLs) : "NULL";
    if (url != nullptr) gNames[url] = name;
    Record("CFURLCreateWithFileSystemPath(" + Allocator(allocator) + ", " + NameOf(path) + ", " +
           std::to_string(style) + ", " + Bool(isDirectory) + ") = " + name);
    return url;
}

CFBundleRef RecCFBundleCreate(CFAllocatorRef allocator, CFURLRef url) {
    const Uncounted uncounted;
    CFBundleRef bundle = CFBundleCreate(kCFAllocatorDefault, url);
    const std::string name = BundleName(bundle);
    const std::lock_guard<std::mutex> lock(gCallsLock);
    if (bundle != nullptr) gNames[bundle] = name;
    Record("CFBundleCreate(" + Allocator(allocator) + ", " + NameOf(url) + ") = " + name);
    return bundle;
}

void* RecCFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef name) {
    const Uncounted uncounted;
    void* function = CFBundleGetFunctionPointerForName(bundle, name);
    std::string found = "NULL";
    if (function != nullptr) {
        const macho::Image* image = ImageAt(function);
        found = image == nullptr ? "outside every Mach-O image"
                                 : "export of " + std::filesystem::path(image->path()).filename().string();
        if (image != nullptr && image->Export("VERerezaVuze") == function) found = "VERerezaVuze of " +
            std::filesystem::path(image->path()).filename().string();
    }
    const std::lock_guard<std::mutex> lock(gCallsLock);
    Record("CFBundleGetFunctionPointerForName(" + NameOf(bundle) + ", " + NameOf(name) + ") = " + found);
    return function;
}

CFStringRef RecCFBundleGetIdentifier(CFBundleRef bundle) {
    const Uncounted uncounted;
    CFStringRef identifier = CFBundleGetIdentifier(bundle);
    const std::lock_guard<std::mutex> lock(gCallsLock);
    if (identifier != nullptr) gNames[identifier] = "identifier of " + NameOf(bundle);
    Record("CFBundleGetIdentifier(" + NameOf(bundle) + ") = " + NameOf(identifier));
    return identifier;
}

BooleanResult RecCFEqual(CFTypeRef a, CFTypeRef b) {
    const Uncounted uncounted;
    const Boolean equal = CFEqual(a, b);
    const std::lock_guard<std::mutex> lock(gCallsLock);
    Record("CFEqual(" + NameOf(a) + ", " + NameOf(b) + ") = " + Bool(equal));
    return equal;
}

void RecCFRelease(CFTypeRef object) {
    const Uncounted uncounted;
    {
        const std::lock_guard<std::mutex> lock(gCallsLock);
        Record("CFRelease(" + NameOf(object) + ")");
    }
    CFRelease(object);
}

// ------------------------------------------------------------- libSystem

// Darwin's pthread_mutex_t: a signature word, then 56 opaque bytes. The
// statically initialised one has the signature 0x32AAABA7 and zeros, where
// glibc's all-zero mutex fits.
struct DarwinMutex {
    long signature;
    unsigned char opaque[56];
};
constexpr long kDarwinMutexInitializer = 0x32AAABA7;
static_assert(sizeof(pthread_mutex_t) <= sizeof(DarwinMutex::opaque));
static_assert(alignof(pthread_mutex_t) <= alignof(long));

pthread_mutex_t* GlibcMutex(DarwinMutex* mutex) {
    if (mutex->signature != kDarwinMutexInitializer) {
        Die("pthread mutex with signature " + Hex(static_cast<std::uint32_t>(mutex->signature)) +
            ": only statically initialised mutexes are translated");
    }
    return reinterpret_cast<pthread_mutex_t*>(mutex->opaque);
}
int DarwinMutexLock(DarwinMutex* mutex) { return pthread_mutex_lock(GlibcMutex(mutex)); }
int DarwinMutexUnlock(DarwinMutex* mutex) { return pthread_mutex_unlock(GlibcMutex(mutex)); }

// Darwin spells the cancellation states the other way round from glibc:
// enable is 1 and disable 0.
constexpr int kDarwinCancelEnable = 0x01;
constexpr int kDarwinCancelDisable = 0x00;
int DarwinSetCancelState(int state, int* previous) {
    if (state != kDarwinCancelEnable && state != kDarwinCancelDisable) {
        Die("pthread_setcancelstate with state " + std::to_string(state));
    }
    int before = 0;
    const int result =
        pthread_setcancelstate(state == kDarwinCancelEnable ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE, &before);
    if (previous != nullptr) *previous = before == PTHREAD_CANCEL_ENABLE ? kDarwinCancelEnable : kDarwinCancelDisable;
    return result;
}

// Apple's arm64 ABI passes every variadic argument on the stack, in 8-byte
// slots, where AAPCS64's va_list finds the arguments that no longer fit in
// registers: a va_list marked as having used up its registers reads them.
int DarwinSnprintf(char* out, std::size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
#if defined(__aarch64__)
    // AAPCS64's va_list: the next stack argument, the ends of the saved
    // general and vector registers, and the offsets of the next of each
    // from those ends (0: none left).
    struct VaList {
        void* stack;
        void* generalTop;
        void* vectorTop;
        int generalOffset;
        int vectorOffset;
    } fields;
    static_assert(sizeof(fields) == sizeof(va_list));
    std::memcpy(&fields, &arguments, sizeof fields);
    fields.generalOffset = 0;
    fields.vectorOffset = 0;
    std::memcpy(&arguments, &fields, sizeof fields);
#endif
    const int written = std::vsnprintf(out, size, format, arguments);
    va_end(arguments);
    return written;
}

#if defined(__aarch64__)
// std::__1::basic_string<char> in Apple's arm64 libc++ (the alternate
// layout), 24 bytes. Long: data pointer, size, allocated bytes with the high
// bit set; short: the characters in place, the size in the last byte, whose
// high bit is then clear. Made, as libc++'s own code makes it, with the
// process's operator new.
struct ArmString {
    unsigned char bytes[24];

    static constexpr std::size_t kShortCapacity = 22;
    static constexpr std::size_t kLongBit = std::size_t(1) << 63;
    static constexpr std::size_t kNoPosition = std::size_t(-1);

    bool isLong() const { return (bytes[23] & 0x80) != 0; }
    std::size_t word(int i) const {
        std::size_t v;
        std::memcpy(&v, bytes + 8 * i, 8);
        return v;
    }
    void setWord(int i, std::size_t v) { std::memcpy(bytes + 8 * i, &v, 8); }
    char* data() { return isLong() ? reinterpret_cast<char*>(word(0)) : reinterpret_cast<char*>(bytes); }
    const char* data() const { return const_cast<ArmString*>(this)->data(); }
    std::size_t size() const { return isLong() ? word(1) : bytes[23]; }
    std::size_t capacity() const { return isLong() ? (word(2) & ~kLongBit) - 1 : kShortCapacity; }

    static std::size_t Allocation(std::size_t length) { return (length + 1 + 15) & ~std::size_t(15); }

    // Replaces the contents with `length` bytes at `from` (which may lie in
    // the old contents) and room for `room` bytes.
    void assign(const char* from, std::size_t length, std::size_t room) {
        if (room <= kShortCapacity) {
            std::memmove(bytes, from, length);
            bytes[length] = 0;
            bytes[23] = static_cast<unsigned char>(length);
            return;
        }
        const std::size_t allocation = Allocation(room);
        char* made = static_cast<char*>(ProcessNew(allocation));
        std::memcpy(made, from, length);
        made[length] = 0;
        setWord(0, reinterpret_cast<std::size_t>(made));
        setWord(1, length);
        setWord(2, allocation | kLongBit);
    }
};
static_assert(sizeof(ArmString) == 24);

ArmString* ArmStringCopy(ArmString* self, const ArmString* other) {
    self->assign(other->data(), other->size(), other->size());
    return self;  // constructors return this in Apple's arm64 ABI
}

ArmString* ArmStringSubstring(ArmString* self, const ArmString* other, std::size_t position, std::size_t count,
                              const void*) {
    if (position > other->size()) throw std::out_of_range("basic_string");
    const std::size_t length = std::min(count, other->size() - position);
    self->assign(other->data() + position, length, length);
    return self;
}

ArmString* ArmStringAppend(ArmString* self, const ArmString* other, std::size_t position, std::size_t count) {
    if (position > other->size()) throw std::out_of_range("basic_string");
    const std::size_t length = std::min(count, other->size() - position);
    const std::size_t size = self->size();
    if (size + length <= self->capacity()) {
        std::memmove(self->data() + size, other->data() + position, length);
        self->data()[size + length] = 0;
        if (self->isLong()) {
            self->setWord(1, size + length);
        } else {
            self->bytes[23] = static_cast<unsigned char>(size + length);
        }
        return self;
    }
    ArmString grown;
    grown.assign(self->data(), size, std::max(size + length, 2 * self->capacity()));
    std::memcpy(grown.data() + size, other->data() + position, length);
    grown.data()[size + length] = 0;
    grown.setWord(1, size + length);
    if (self->isLong()) ProcessDelete(self->data());
    *self = grown;
    return self;
}

std::size_t ArmStringReverseFind(const ArmString* self, char c, std::size_t position) {
    const std::size_t size = self->size();
    std::size_t end = position < size ? position + 1 : size;
    const char* data = self->data();
    while (end > 0) {
        if (data[--end] == c) return end;
    }
    return ArmString::kNoPosition;
}

using LogicErrorConstructor = void (*)(void*, const char*);
void* LogicErrorFromText(void* self, const char* what) {
    static const auto construct = reinterpret_cast<LogicErrorConstructor>(CxxSymbol("_ZNSt11logic_errorC2EPKc"));
    construct(self, what);
    return self;  // constructors return this in Apple's arm64 ABI
}
#endif

void DyldStubBinder() { Die("dyld_stub_binder called: a lazy bind was left unbound"); }

unsigned long gStackGuard = 0x2F8A6C1D94E3B057ul;

// ------------------------------------------------------------ allow-lists

constexpr const char* kCoreFoundation = "/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation";
constexpr const char* kLibSystem = "/usr/lib/libSystem.B.dylib";
constexpr const char* kLibCxx = "/usr/lib/libc++.1.dylib";

// An import and what it binds to; `cxx` marks one of the C++ library, found
// in Debian's libc++ under its name without the Mach-O underscore.
struct Import {
    const char* library;
    const char* symbol;
    void* address;
};

template <class F>
void* Fn(F f) {
    return reinterpret_cast<void*>(f);
}

const std::vector<Import>& Imports() {
    static const std::vector<Import> imports = {
        {kCoreFoundation, "_CFStringCreateWithCString", Fn(&RecCFStringCreateWithCString)},
        {kCoreFoundation, "_CFBundleGetBundleWithIdentifier", Fn(&RecCFBundleGetBundleWithIdentifier)},
        {kCoreFoundation, "_CFBundleCopyBundleURL", Fn(&RecCFBundleCopyBundleURL)},
        {kCoreFoundation, "_CFURLGetFileSystemRepresentation", Fn(&RecCFURLGetFileSystemRepresentation)},
        {kCoreFoundation, "_CFURLCreateWithFileSystemPath", Fn(&RecCFURLCreateWithFileSystemPath)},
        {kCoreFoundation, "_CFBundleCreate", Fn(&RecCFBundleCreate)},
        {kCoreFoundation, "_CFBundleGetFunctionPointerForName", Fn(&RecCFBundleGetFunctionPointerForName)},
        {kCoreFoundation, "_CFBundleGetIdentifier", Fn(&RecCFBundleGetIdentifier)},
        {kCoreFoundation, "_CFEqual", Fn(&RecCFEqual)},
        {kCoreFoundation, "_CFRelease", Fn(&RecCFRelease)},
        {kCoreFoundation, "_kCFAllocatorDefault", const_cast<void*>(static_cast<const void*>(&gBundleAllocatorDefault))},

        {kLibSystem, "_memcpy", Fn(&memcpy)},
        {kLibSystem, "_memchr", Fn(static_cast<const void* (*)(const void*, int, size_t)>(&memchr))},
        {kLibSystem, "_strlen", Fn(&strlen)},
        {kLibSystem, "_dladdr", Fn(&DarwinDladdr)},
        {kLibSystem, "_strcmp", Fn(&strcmp)},
        {kLibSystem, "___bzero", Fn(&bzero)},
        {kLibSystem, "_bzero", Fn(&bzero)},
        {kLibSystem, "_snprintf", Fn(&DarwinSnprintf)},
        {kLibSystem, "_log10", Fn(static_cast<double (*)(double)>(&log10))},
        {kLibSystem, "_pthread_mutex_lock", Fn(&DarwinMutexLock)},
        {kLibSystem, "_pthread_mutex_unlock", Fn(&DarwinMutexUnlock)},
        {kLibSystem, "_pthread_self", Fn(&pthread_self)},
        {kLibSystem, "_pthread_setcancelstate", Fn(&DarwinSetCancelState)},
        {kLibSystem, "__Unwind_Resume", Fn(&_Unwind_Resume)},
        {kLibSystem, "___stack_chk_guard", &gStackGuard},
        {kLibSystem, "___stack_chk_fail", Fn(&__stack_chk_fail)},
        {kLibSystem, "dyld_stub_binder", Fn(&DyldStubBinder)},

        // The C++ library: null here, looked up in libc++ by name.
        {kLibCxx, "__Znwm", Fn(&AbiNew)},
        {kLibCxx, "__ZdlPv", Fn(&AbiDelete)},
        {kLibCxx, "___cxa_allocate_exception", nullptr},
        {kLibCxx, "___cxa_free_exception", nullptr},
        {kLibCxx, "___cxa_throw", nullptr},
        {kLibCxx, "___cxa_begin_catch", nullptr},
        {kLibCxx, "___cxa_end_catch", nullptr},
        {kLibCxx, "___gxx_personality_v0", nullptr},
        {kLibCxx, "__ZSt9terminatev", nullptr},
#if defined(__aarch64__)
        {kLibCxx, "__ZNSt11logic_errorC2EPKc", Fn(&LogicErrorFromText)},
        {kLibCxx, "__ZNKSt3__112basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEE5rfindEcm", Fn(&ArmStringReverseFind)},
        {kLibCxx, "__ZNSt3__112basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEE6appendERKS5_mm", Fn(&ArmStringAppend)},
        {kLibCxx, "__ZNSt3__112basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEEC1ERKS5_", Fn(&ArmStringCopy)},
        {kLibCxx, "__ZNSt3__112basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEEC1ERKS5_mmRKS4_", Fn(&ArmStringSubstring)},
#else
        {kLibCxx, "__ZNSt11logic_errorC2EPKc", nullptr},
#endif
        {kLibCxx, "__ZNSt12length_errorD1Ev", nullptr},
        {kLibCxx, "__ZTISt12length_error", nullptr},
        {kLibCxx, "__ZTVSt12length_error", nullptr},
#if !defined(__aarch64__)
        {kLibCxx, "__ZNKSt3__112basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEE5rfindEcm", nullptr},
        {kLibCxx, "__ZNSt3__112basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEE6appendERKS5_mm", nullptr},
        {kLibCxx, "__ZNSt3__112basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEEC1ERKS5_", nullptr},
        {kLibCxx, "__ZNSt3__112basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEEC1ERKS5_mmRKS4_", nullptr},
#endif
    };
    return imports;
}

// A weak bind: the definition dyld coalesced on, the first in load order,
// so the host executable's own where it replaces the family, else libc++abi's.
void* Coalesced(const std::string& symbol, bool mainPlugin) {
    const bool replacing = gReplacing.load(std::memory_order_relaxed);
    if (symbol == "__Znwm" || symbol == "__Znam") {
        if (mainPlugin) return replacing ? Fn(&MainPluginProcessNew) : Fn(&MainPluginNew);
        return replacing ? Fn(&HostHeapNew) : Fn(&AbiNew);
    }
    if (symbol == "__ZdlPv" || symbol == "__ZdaPv") {
        if (mainPlugin) return replacing ? Fn(&MainPluginProcessDelete) : Fn(&MainPluginDelete);
        return replacing ? Fn(&HostHeapDelete) : Fn(&AbiDelete);
    }
    if (!mainPlugin && replacing) {
        if (symbol == "__ZnwmRKSt9nothrow_t" || symbol == "__ZnamRKSt9nothrow_t") return Fn(&HostHeapNewNothrow);
        if (symbol == "__ZdlPvm" || symbol == "__ZdaPvm") return Fn(&HostHeapDeleteSized);
        if (symbol == "__ZdlPvRKSt9nothrow_t" || symbol == "__ZdaPvRKSt9nothrow_t") return Fn(&HostHeapDeleteNothrow);
    }
    throw macho::Refused("weak bind of " + symbol + " is not on the host's allow-list");
}

void* Resolve(const std::string& library, const std::string& symbol, bool mainPlugin) {
    if (library.empty()) return Coalesced(symbol, mainPlugin);
    for (const Import& import : Imports()) {
        if (library != import.library || symbol != import.symbol) continue;
        if (mainPlugin && symbol == "__Znwm") return Fn(&MainPluginNew);
        if (mainPlugin && symbol == "__ZdlPv") return Fn(&MainPluginDelete);
        if (import.address != nullptr) return import.address;
        return CxxSymbol(symbol.c_str() + 1);
    }
    throw macho::Refused("import " + symbol + " of " + library + " is not on the host's allow-list");
}

}  // namespace

void Install(macho::Arch arch) {
    gArch = arch;
    Cxx();
    CFStandInUseImageLoader(&kLoader);
}

std::filesystem::path ExecutableIn(const std::filesystem::path& bundle, const std::string& name) {
    return bundlemodel::ExecutablePath(bundle.string(), bundlemodel::kMacOSLayout, name);
}

macho::Image& LoadBundle(const std::string& bundleDirectory) {
    const std::filesystem::path bundle = std::filesystem::absolute(bundleDirectory);
    infoplist::Dictionary info;
    const std::string plist = bundlemodel::InfoPlistPath(bundle.string());
    if (bundlemodel::ReadInfo(bundle.string(), info) != infoplist::Status::kRead) {
        throw macho::Refused("cannot read " + plist);
    }
    const std::string name = bundlemodel::DeclaredBy(info).executable;
    if (name.empty()) throw macho::Refused(plist + " names no executable");
    return LoadExecutable(ExecutableIn(bundle, name).string());
}

macho::Image& LoadExecutable(const std::string& path) {
    return Keep(macho::Image::Load(std::filesystem::absolute(path).string(), gArch,
                                   [](const std::string& library, const std::string& symbol) {
                                       return Resolve(library, symbol, false);
                                   }));
}

void Unload(const macho::Image& image) {
    const std::lock_guard<std::mutex> lock(gImagesLock);
    for (auto it = gImages.begin(); it != gImages.end(); ++it) {
        if (it->get() != &image) continue;
        gUnloaded.push_back(std::move(*it));
        gImages.erase(it);
        return;
    }
}

CreatedBundle OpenWithCoreFoundation(const std::string& bundleDirectory) {
    const Uncounted uncounted;
    const std::string directory = std::filesystem::absolute(bundleDirectory).string();
    CFStringRef path = CFStringCreateWithCString(kCFAllocatorDefault, directory.c_str(), kCFStringEncodingUTF8);
    if (path == nullptr) throw macho::Refused("cannot make a string of " + directory);
    CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path, kCFURLPOSIXPathStyle, true);
    CFRelease(path);
    if (url == nullptr) throw macho::Refused("cannot make a URL of " + directory);
    CFBundleRef bundle = CFBundleCreate(kCFAllocatorDefault, url);
    CFRelease(url);
    if (bundle == nullptr) throw macho::Refused(directory + " is not a bundle to CoreFoundation");
    return {bundle, &LoadBundle(directory)};
}

void Close(const CreatedBundle& opened) {
    Unload(*opened.image);
    CFRelease(opened.bundle);
}

std::vector<std::string> Refusals() {
    const std::lock_guard<std::mutex> lock(gImagesLock);
    return gRefusals;
}

std::vector<std::string> TakeCalls() {
    const std::lock_guard<std::mutex> lock(gCallsLock);
    std::vector<std::string> calls;
    calls.swap(gCalls);
    gStrings = gURLs = 0;
    return calls;
}

void CountAllocations(std::size_t failAt) {
    gMade = 0;
    gFreed = 0;
    gFailAt = failAt;
    gCounting = true;
}

Allocations StopCounting() {
    gCounting = false;
    return {gMade.load(), gFreed.load()};
}

void ReplaceOperatorNew(bool replace) {
    gReplacing = replace;
    gForeignBlocks = 0;
}

long ForeignBlocks() { return gForeignBlocks.load(); }

}  // namespace host

// The process's operator new and delete are the counting ones: libc++'s
// own allocations, made for the bundles' strings, go through them, and in
// the replacing mode they are the host heap's.
void* operator new(std::size_t size) { return host::ProcessNew(size); }
void* operator new[](std::size_t size) { return host::ProcessNew(size); }
void operator delete(void* p) noexcept { host::ProcessDelete(p); }
void operator delete[](void* p) noexcept { host::ProcessDelete(p); }
void operator delete(void* p, std::size_t) noexcept { host::ProcessDelete(p); }
void operator delete[](void* p, std::size_t) noexcept { host::ProcessDelete(p); }
