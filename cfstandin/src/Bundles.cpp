// Bundles: one object per bundle directory, found by identifier among the
// loaded code or made from a URL, with their executables loaded on demand.
//
// A bundle directory holds Contents/Info.plist (a property-list dictionary)
// and its executable at Contents/x86_64-linux/<CFBundleExecutable>.so.
#include "Objects.h"

#include <InfoPlist.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kExecutableFolder = "/Contents/x86_64-linux";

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
    std::mutex mutex;
    std::map<DirectoryKey, std::unique_ptr<__CFBundle>> byDirectory;
    std::vector<std::unique_ptr<__CFBundle>> retired;
};

bool IsDirectory(const std::string& path, DirectoryKey* key) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    *key = {status.st_dev, status.st_ino};
    return true;
}

Registry& TheRegistry() {
    static Registry registry;
    return registry;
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
bool ReadInfoPlist(const std::string& bundleDirectory, infoplist::Dictionary& info) {
    return infoplist::ReadFile(bundleDirectory + "/Contents/Info.plist", info) == infoplist::Status::kRead;
}

// The bundle object for `directory`, made on first use from its Info.plist
// (`info` when the caller has just read it); not retained for the caller.
// Null when the directory does not exist or is not a bundle.
__CFBundle* BundleAt(const std::string& directory, const infoplist::Dictionary* info = nullptr) {
    DirectoryKey key;
    if (!IsDirectory(directory, &key)) return nullptr;

    Registry& registry = TheRegistry();
    const std::lock_guard<std::mutex> lock(registry.mutex);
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
// (empty otherwise), and the address of its first mapped segment.
struct LoadedObject {
    std::string file;
    std::uintptr_t firstSegment = 0;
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

std::string_view AbsoluteName(const dl_phdr_info& info) {
    const char* name = info.dlpi_name != nullptr ? info.dlpi_name : "";
    return name[0] == '/' ? std::string_view(name) : std::string_view();
}

// The file mapped at `address` according to /proc/self/maps, whose lines
// read "start-end perms offset dev inode   path".
std::string MappedFile(std::string_view maps, std::uintptr_t address) {
    while (!maps.empty()) {
        const std::size_t end = maps.find('\n');
        std::string_view line = maps.substr(0, end);
        maps = end == std::string_view::npos ? std::string_view() : maps.substr(end + 1);

        std::uintptr_t from = 0, to = 0;
        const char* const last = line.data() + line.size();
        auto [dash, fromError] = std::from_chars(line.data(), last, from, 16);
        if (fromError != std::errc() || dash == last || *dash != '-') continue;
        auto [after, toError] = std::from_chars(dash + 1, last, to, 16);
        if (toError != std::errc() || address < from || address >= to) continue;
        line.remove_prefix(static_cast<std::size_t>(after - line.data()));
        for (int field = 0; field < 4; ++field) {  // perms, offset, dev, inode
            line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
            line.remove_prefix(std::min(line.find(' '), line.size()));
        }
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        return std::string(line);
    }
    return {};
}

// The bundle directory that holds the executable at `file` if it lies in
// "<bundle>/Contents/x86_64-linux/"; empty otherwise.
std::string_view BundleOfExecutable(std::string_view file) {
    const std::size_t slash = file.rfind('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view folder = file.substr(0, slash);
    if (folder.size() <= kExecutableFolder.size() ||
        folder.substr(folder.size() - kExecutableFolder.size()) != kExecutableFolder) {
        return {};
    }
    return folder.substr(0, folder.size() - kExecutableFolder.size());
}

// The bundle of `object` if its Info.plist declares `identifier`.
__CFBundle* BundleDeclaring(const std::string& identifier, const LoadedObject& object, std::string& maps) {
    std::string mapped;
    std::string_view file = object.file;
    if (file.empty()) {
        if (maps.empty() && !ReadFile("/proc/self/maps", maps)) return nullptr;
        mapped = MappedFile(maps, object.firstSegment);
        file = mapped;
    }
    const std::string_view bundle = BundleOfExecutable(file);
    if (bundle.empty()) return nullptr;
    const std::string directory(bundle);
    infoplist::Dictionary info;
    if (!ReadInfoPlist(directory, info)) return nullptr;
    const std::string* declared = info.String("CFBundleIdentifier");
    if (declared == nullptr || *declared != identifier) return nullptr;
    return BundleAt(directory, &info);
}

void* LoadExecutable(const __CFBundle& bundle) {
    if (bundle.executableName.empty()) return nullptr;
    const std::string path =
        bundle.directory + std::string(kExecutableFolder) + "/" + bundle.executableName + ".so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) dlerror();  // leave no error pending for the host
    return handle;
}

}  // namespace

// Looks first at the caller's own object, so that where copies of one
// bundle are loaded from several places each finds itself, then through the
// rest of the loaded code in load order. An object loaded through a relative
// path (or the main program, which has no name) is placed by the file mapped
// at its address, so neither a change of the current directory nor a
// symlinked folder loses it.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID) {
    gIdentifierLookups.fetch_add(1, std::memory_order_relaxed);
    if (bundleID == nullptr) return nullptr;
    const auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::string maps;  // read when first needed

    LoadedObject own;
    bool ownFound = false;
    ForEachLoadedObject([&](const dl_phdr_info& info) {
        const Placement placement = Place(info, caller);
        if (placement.holds) {
            own = {std::string(AbsoluteName(info)), placement.firstSegment};
            ownFound = true;
        }
        return placement.holds;
    });
    if (ownFound) {
        if (__CFBundle* bundle = BundleDeclaring(bundleID->text, own, maps)) return bundle;
    }

    std::vector<LoadedObject> others;
    ForEachLoadedObject([&](const dl_phdr_info& info) {
        const std::string_view name = AbsoluteName(info);
        if (!name.empty() && BundleOfExecutable(name).empty()) return false;  // no bundle's executable
        const Placement placement = Place(info, caller);
        if (!placement.holds) others.push_back({std::string(name), placement.firstSegment});
        return false;
    });
    for (const LoadedObject& object : others) {
        if (__CFBundle* bundle = BundleDeclaring(bundleID->text, object, maps)) return bundle;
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
    void* function = dlsym(handle, functionName->text.c_str());
    if (function == nullptr) dlerror();
    return function;
}

long CFStandInBundlesMade(void) { return gBundlesMade.load(std::memory_order_relaxed); }

long CFStandInIdentifierLookups(void) { return gIdentifierLookups.load(std::memory_order_relaxed); }
