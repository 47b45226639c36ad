// Bundles: one object per bundle directory, found by identifier among the
// loaded code or made from a URL, with their executables loaded on demand.
//
// A bundle directory holds Contents/Info.plist (a property-list dictionary)
// and its executable at ORBIX_LINUX_EXECUTABLE_FOLDER/<CFBundleExecutable>
// with ORBIX_LINUX_EXECUTABLE_SUFFIX (BundleLayout.h).
#include "Objects.h"

#include <BundleLayout.h>

#include <CFStandIn/Images.h>
#include <InfoPlist.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kExecutableFolder = "/" ORBIX_LINUX_EXECUTABLE_FOLDER;

// A test host's loader of executables in place of the system's, if any.
std::atomic<const CFStandInImageLoader*> gImageLoader{nullptr};

const CFStandInImageLoader* ImageLoader() { return gImageLoader.load(std::memory_order_acquire); }

std::string_view ExecutableFolder() {
    const CFStandInImageLoader* loader = ImageLoader();
    return loader != nullptr ? std::string_view(loader->executableFolder) : kExecutableFolder;
}

std::atomic<long> gBundlesMade{0};
std::atomic<long> gIdentifierLookups{0};

// A directory however it is spelled: through a symlink, with "." or "..".
using DirectoryKey = std::pair<dev_t, ino_t>;

// Every bundle object ever made, by directory. The registry keeps the first
// reference of each, so none is freed while the process runs. A directory
// that was removed can hand its device and inode numbers to a new one; the
// object made for the old one is then retired, still alive for whoever
// holds it, and the new directory gets an object of its own.
struct Registry {
    std::map<DirectoryKey, std::unique_ptr<__CFBundle>> byDirectory;
    std::vector<std::unique_ptr<__CFBundle>> retired;
};

// The registry is made on first use, under its lock, and freed when the
// code that holds it is unloaded. Both are ready at load with nothing run:
// a plain pthread mutex (the library's std::mutex would bring its
// std::system_error machinery into every bundle for a lock that cannot
// fail) and a pointer, with no guard for a local static and no exit handler
// registered at run time.
pthread_mutex_t gRegistryLock = PTHREAD_MUTEX_INITIALIZER;
Registry* gRegistry = nullptr;

__attribute__((destructor)) void FreeRegistry() {
    delete gRegistry;
    gRegistry = nullptr;
}

bool IsDirectory(const std::string& path, DirectoryKey* key) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    *key = {status.st_dev, status.st_ino};
    return true;
}

// The whole file, or false when it cannot be read (a directory included).
bool ReadFile(const std::string& path, std::string& out) {
    struct Descriptor {
        ~Descriptor() {
            if (fd >= 0) close(fd);
        }
        int fd;
    } file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return false;
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(file.fd, chunk, sizeof chunk);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    out = std::move(bytes);
    return true;
}

// The bundle's Info.plist, read afresh; false unless it is a dictionary.
// Only the two keys a bundle object is made from are kept.
bool ReadInfoPlist(const std::string& bundleDirectory, infoplist::Dictionary& info) {
    return infoplist::ReadFile(bundleDirectory + "/Contents/Info.plist", info,
                               {infoplist::kIdentifierKey, infoplist::kExecutableKey}) == infoplist::Status::kRead;
}

// The bundle object for `directory`, made on first use from its Info.plist
// (`info` when the caller has just read it); not retained for the caller.
// Null when the directory does not exist or is not a bundle.
__CFBundle* BundleAt(const std::string& directory, const infoplist::Dictionary* info = nullptr) {
    DirectoryKey key;
    if (!IsDirectory(directory, &key)) return nullptr;

    struct Locked {
        explicit Locked(pthread_mutex_t& locked) : mutex(locked) { pthread_mutex_lock(&mutex); }
        ~Locked() { pthread_mutex_unlock(&mutex); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        pthread_mutex_t& mutex;
    } const lock(gRegistryLock);
    if (gRegistry == nullptr) gRegistry = new Registry;
    Registry& registry = *gRegistry;
    const auto found = registry.byDirectory.find(key);
    if (found != registry.byDirectory.end()) {
        DirectoryKey stillThere;
        if (IsDirectory(found->second->directory, &stillThere) && stillThere == key) {
            return found->second.get();
        }
        registry.retired.reserve(registry.retired.size() + 1);
    }
    infoplist::Dictionary read;
    if (info == nullptr) {
        if (!ReadInfoPlist(directory, read)) return nullptr;
        info = &read;
    }
    auto made = std::make_unique<__CFBundle>(directory, infoplist::ExecutableName(*info));
    __CFBundle* bundle = made.get();
    if (found != registry.byDirectory.end()) {
        registry.retired.push_back(std::move(found->second));  // room reserved above
        found->second = std::move(made);
    } else {
        registry.byDirectory.emplace(key, std::move(made));
    }
    gBundlesMade.fetch_add(1, std::memory_order_relaxed);
    return bundle;
}

// Calls `visit` with each loaded object in load order until it answers
// true. The loader is C code holding its own lock around the callback, so a
// failure is carried out of the callback and raised afterwards instead of
// unwinding through it.
template <class Visit>
void ForEachLoadedObject(Visit&& visit) {
    struct Walk {
        Visit& visit;
        std::exception_ptr failure;
    } walk{visit, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto& walk = *static_cast<Walk*>(data);
            try {
                return walk.visit(*info) ? 1 : 0;
            } catch (...) {
                walk.failure = std::current_exception();
                return 1;
            }
        },
        &walk);
    if (walk.failure) std::rethrow_exception(walk.failure);
}

// A loaded object: its file if the loader knows it by an absolute path
// (empty otherwise), and the address of its first mapped segment. For the
// caller's own object also the loader's handle and the name it was loaded
// by when that is relative.
struct LoadedObject {
    std::string file;
    std::uintptr_t firstSegment = 0;
    void* handle = nullptr;
    std::string relativeName;
};

struct Placement {
    std::uintptr_t firstSegment = 0;
    bool holds = false;  // whether one of its segments holds the address asked about
};

Placement Place(const dl_phdr_info& info, std::uintptr_t address) {
    Placement placement;
    bool first = true;
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const std::uintptr_t start = info.dlpi_addr + segment.p_vaddr;
        if (first) placement.firstSegment = start;
        first = false;
        placement.holds = placement.holds || (address >= start && address - start < segment.p_memsz);
    }
    return placement;
}

std::string_view AbsoluteName(const char* name) {
    if (name == nullptr) name = "";
    return name[0] == '/' ? std::string_view(name) : std::string_view();
}

// The loaded object that holds `address`, as the loader places it. Its
// name, dladdr's or the link map's, is the one dl_iterate_phdr gives too:
// the name the object was loaded by, empty for the main program.
bool OwnObject(std::uintptr_t address, LoadedObject& object) {
    Dl_info info;
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(address), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        map == nullptr) {
        return false;
    }
    const char* name = map->l_name != nullptr ? map->l_name : "";
    object.file = std::string(AbsoluteName(name));
    object.firstSegment = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    object.handle = map;
    if (object.file.empty()) object.relativeName = name;
    return true;
}

// Whether the file at `path` is the loaded object `handle`, as the loader
// tells files apart (device and inode): asked with RTLD_NOLOAD, which loads
// nothing and runs no code.
bool LoaderKnowsAs(const std::string& path, void* handle) {
    void* found = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (found == nullptr) {
        dlerror();  // leave no error pending for the host
        return false;
    }
    dlclose(found);  // the reference RTLD_NOLOAD took
    return found == handle;
}

// The file mapped at an address according to /proc/self/maps, whose lines
// read "start-end perms offset major:minor inode   path": the kernel's own
// identity of the file and the path it resolved, in which a newline is
// written "\012" (nothing else is escaped, a backslash included).
struct Mapping {
    dev_t device = 0;
    ino_t inode = 0;  // 0: no file
    std::string path;
};

Mapping MappingAt(std::string_view maps, std::uintptr_t address) {
    const auto next = [](std::string_view& line) {
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        const std::string_view field = line.substr(0, line.find(' '));
        line.remove_prefix(field.size());
        return field;
    };
    const auto number = [](std::string_view text, int base, auto& value) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
        return error == std::errc() && end == text.data() + text.size();
    };
    while (!maps.empty()) {
        const std::size_t end = maps.find('\n');
        std::string_view line = maps.substr(0, end);
        maps = end == std::string_view::npos ? std::string_view() : maps.substr(end + 1);

        const std::string_view range = next(line);
        const std::size_t dash = range.find('-');
        std::uintptr_t from = 0, to = 0;
        if (dash == std::string_view::npos || !number(range.substr(0, dash), 16, from) ||
            !number(range.substr(dash + 1), 16, to) || address < from || address >= to) {
            continue;
        }
        next(line);  // perms
        next(line);  // offset
        const std::string_view device = next(line);
        const std::size_t colon = device.find(':');
        unsigned major = 0, minor = 0;
        std::uint64_t inode = 0;
        if (colon == std::string_view::npos || !number(device.substr(0, colon), 16, major) ||
            !number(device.substr(colon + 1), 16, minor) || !number(next(line), 10, inode)) {
            return {};
        }
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        return {makedev(major, minor), static_cast<ino_t>(inode), std::string(line)};
    }
    return {};
}

// A loaded object's file, to tell whether a path leads to it: the name the
// loader knows it by, its device and inode (looked up through that name when
// first needed), and its path with every link resolved.
struct FileIdentity {
    std::string name;
    bool looked = false;
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string resolved;
};

// `path` with every link, ".", ".." and repeated slash resolved; empty when
// that fails.
std::string ResolvedPath(const std::string& path) {
    const std::unique_ptr<char, void (*)(void*)> resolved(realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// An absolute `path` with repeated slashes, "." and "<name>/.." taken out of
// the text. Where a link comes before "..", the result may name another
// file than `path` does: callers check that it leads to the same one.
std::string Normalised(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    while (!path.empty()) {
        const std::string_view part = path.substr(0, path.find('/'));
        path.remove_prefix(std::min(part.size() + 1, path.size()));
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            out.resize(out.empty() ? 0 : out.rfind('/'));  // every part kept begins with '/'
            continue;
        }
        out += '/';
        out += part;
    }
    return out.empty() ? std::string("/") : out;
}

bool LeadsTo(const std::string& path, FileIdentity& file) {
    if (!file.name.empty() && path == file.name) return true;
    struct stat status;
    if (!file.looked) {
        file.looked = true;
        file.known = stat(file.name.c_str(), &status) == 0;
        if (file.known) {
            file.device = status.st_dev;
            file.inode = status.st_ino;
        }
    }
    if (file.known && stat(path.c_str(), &status) == 0 && status.st_dev == file.device &&
        status.st_ino == file.inode) {
        return true;
    }
    return !file.resolved.empty() && ResolvedPath(path) == file.resolved;
}

// The bundle directory that holds the executable at `file` if it lies in
// "<bundle>/<executable folder>/" (or the host loader's folder); empty
// otherwise.
std::string_view BundleOfExecutable(std::string_view file) {
    const std::string_view executableFolder = ExecutableFolder();
    const std::size_t slash = file.rfind('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view folder = file.substr(0, slash);
    if (folder.size() <= executableFolder.size() ||
        folder.substr(folder.size() - executableFolder.size()) != executableFolder) {
        return {};
    }
    return folder.substr(0, folder.size() - executableFolder.size());
}

// The bundle of `object` if its Info.plist declares `identifier`. The object
// is found in a bundle however the host spelled its path, as the loader
// tells files apart: by device and inode, or else by resolved path. Tried in
// turn, first of them the one that keeps the host's folders as named: the
// loader's name with its text tidied, the loader's name resolved, and (with
// `useMaps`, or when the loader gave no absolute name) the kernel's path of
// the mapped file, unescaped and as written.
__CFBundle* BundleDeclaring(const std::string& identifier, const LoadedObject& object, std::string& maps,
                            bool useMaps) {
    FileIdentity file;
    const auto declaring = [&](const std::string& path) -> __CFBundle* {
        const std::string_view bundle = BundleOfExecutable(path);
        if (bundle.empty() || !LeadsTo(path, file)) return nullptr;
        const std::string directory(bundle);
        infoplist::Dictionary info;
        if (!ReadInfoPlist(directory, info)) return nullptr;
        const std::string* declared = info.String(infoplist::kIdentifierKey);
        if (declared == nullptr || *declared != identifier) return nullptr;
        return BundleAt(directory, &info);
    };

    if (!object.file.empty()) {
        file.name = object.file;
        const std::string tidied = Normalised(object.file);
        if (__CFBundle* bundle = declaring(tidied)) return bundle;
        const std::string resolved = ResolvedPath(object.file);
        if (!resolved.empty() && resolved != tidied) {
            if (__CFBundle* bundle = declaring(resolved)) return bundle;
        }
        if (!useMaps) return nullptr;
    }
    if (maps.empty() && !ReadFile("/proc/self/maps", maps)) {
        // No /proc: a relative name the loader knows the object by still
        // leads to it while the current directory is the one it was loaded
        // from, which the loader confirms.
        if (object.relativeName.empty() || object.handle == nullptr) return nullptr;
        const std::string resolved = ResolvedPath(object.relativeName);
        if (resolved.empty() || !LoaderKnowsAs(resolved, object.handle)) return nullptr;
        file = {{}, true, false, 0, 0, resolved};
        return declaring(resolved);
    }
    Mapping mapping = MappingAt(maps, object.firstSegment);
    if (mapping.inode == 0) return nullptr;
    std::string unescaped = mapping.path;
    for (std::size_t at = 0; (at = unescaped.find("\\012", at)) != std::string::npos; ++at) {
        unescaped.replace(at, 4, 1, '\n');
    }
    file = {{}, true, true, mapping.device, mapping.inode, unescaped};
    if (__CFBundle* bundle = declaring(unescaped)) return bundle;
    return mapping.path != unescaped ? declaring(mapping.path) : nullptr;
}

// The loader runs the executable's initialisers while it holds its own lock
// and cannot be unwound: a thread cancelled in an initialiser would leave
// that lock taken for good. A caller whose thread may be cancelled holds
// cancellation off around the lookup that loads (the shim does, for its
// whole first call).
//
// A load that fails for want of memory throws std::bad_alloc, as every other
// allocation failure here does, rather than passing for an executable that
// cannot be loaded: the caller may try again once memory is back. glibc's
// loader says why it failed only in words (some of them, for a failed
// allocation, "cannot create shared object descriptor" or even "No such
// file"), but the allocation or the mapping that failed leaves ENOMEM in
// errno, which nothing after it in the loader's way out sets.
void* LoadExecutable(const __CFBundle& bundle) {
    if (bundle.executableName.empty()) return nullptr;
    const CFStandInImageLoader* loader = ImageLoader();
    const std::string path = bundle.directory + std::string(ExecutableFolder()) + "/" + bundle.executableName +
                             (loader != nullptr ? loader->executableSuffix : ORBIX_LINUX_EXECUTABLE_SUFFIX);
    if (loader != nullptr) return loader->load(path.c_str());
    errno = 0;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const bool outOfMemory = errno == ENOMEM;
        dlerror();  // leave no error pending for the host
        if (outOfMemory) throw std::bad_alloc();
    }
    return handle;
}

// With a host's loader: the bundle of the first of its loaded executables,
// the caller's own first, that declares `identifier`.
__CFBundle* BundleAmongImages(const CFStandInImageLoader& loader, const std::string& identifier,
                              const void* caller) {
    std::vector<const char*> paths(loader.loaded(caller, nullptr, 0));
    paths.resize(std::min(paths.size(), loader.loaded(caller, paths.data(), paths.size())));
    std::string maps;
    for (const char* path : paths) {
        if (__CFBundle* bundle = BundleDeclaring(identifier, {path, 0, nullptr, {}}, maps, false)) return bundle;
    }
    return nullptr;
}

}  // namespace

void CFStandInUseImageLoader(const CFStandInImageLoader* loader) {
    gImageLoader.store(loader, std::memory_order_release);
}

// Looks first at the caller's own object, the one the loader places the
// caller's address in, so that where copies of one bundle are loaded from
// several places each finds itself; then through the rest of the loaded code
// in load order. An object loaded through a relative
// path (or the main program, which has no name) is placed by the file mapped
// at its address, so neither a change of the current directory nor a
// symlinked folder loses it.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID) {
    gIdentifierLookups.fetch_add(1, std::memory_order_relaxed);
    if (bundleID == nullptr) return nullptr;
    const auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    if (const CFStandInImageLoader* loader = ImageLoader()) {
        return BundleAmongImages(*loader, bundleID->text, reinterpret_cast<const void*>(caller));
    }
    std::string maps;  // read when first needed

    LoadedObject own;
    if (OwnObject(caller, own)) {
        if (__CFBundle* bundle = BundleDeclaring(bundleID->text, own, maps, true)) return bundle;
    }

    std::vector<LoadedObject> others;
    ForEachLoadedObject([&](const dl_phdr_info& info) {
        const Placement placement = Place(info, caller);
        if (!placement.holds) others.push_back({std::string(AbsoluteName(info.dlpi_name)), placement.firstSegment, nullptr, {}});
        return false;
    });
    for (const LoadedObject& object : others) {
        if (__CFBundle* bundle = BundleDeclaring(bundleID->text, object, maps, false)) return bundle;
    }
    return nullptr;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
    if (bundle == nullptr) return nullptr;
    return new __CFURL(bundle->directory);
}

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
    if (bundleURL == nullptr) return nullptr;
    __CFBundle* bundle = BundleAt(bundleURL->path);
    if (bundle != nullptr) bundle->header.references.fetch_add(1, std::memory_order_relaxed);
    return bundle;
}

// The executable is loaded once and stays loaded. Two threads may both load
// it at first; the loader hands both the same handle.
void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName) {
    if (bundle == nullptr || functionName == nullptr) return nullptr;
    void* handle = bundle->executable.load(std::memory_order_acquire);
    if (handle == nullptr) {
        handle = LoadExecutable(*bundle);
        if (handle == nullptr) return nullptr;
        bundle->executable.store(handle, std::memory_order_release);
    }
    if (const CFStandInImageLoader* loader = ImageLoader()) {
        return loader->lookup(handle, functionName->text.c_str());
    }
    void* function = dlsym(handle, functionName->text.c_str());
    if (function == nullptr) dlerror();
    return function;
}

long CFStandInBundlesMade(void) { return gBundlesMade.load(std::memory_order_relaxed); }

long CFStandInIdentifierLookups(void) { return gIdentifierLookups.load(std::memory_order_relaxed); }
