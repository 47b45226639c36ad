// Bundles: one object per bundle directory, found by identifier among the
// loaded code or made from a URL, with their executables loaded on demand.
//
// What a bundle directory holds, and where, is the bundle model's
// (BundleModel.h): the system's loader takes executables of the Linux
// layout, a test host's loader those of the layout it names.
#include "Objects.h"

#include <BoundedFile.h>
#include <BundleModel.h>
#include <CFStandIn/Images.h>
#include <InfoPlist.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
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
#include <new>
#include <string_view>
#include <vector>

namespace {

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

// The bundle's Info.plist, read afresh; false unless it is a dictionary.
// Only the two keys a bundle object is made from are kept.
bool ReadInfoPlist(const std::string& bundleDirectory, infoplist::Dictionary& info) {
    return bundlemodel::ReadInfo(bundleDirectory, info, {infoplist::kIdentifierKey, infoplist::kExecutableKey}) ==
           infoplist::Status::kRead;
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
    // What it declares, taken straight from the reader's entries (with no
    // copy of them on the way, as bundlemodel::DeclaredBy makes).
    auto made = std::make_unique<__CFBundle>(directory, infoplist::ExecutableName(*info),
                                             info->String(infoplist::kIdentifierKey));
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

// The most of /proc/self/maps read: a line a mapping, and a process has
// tens of thousands at most.
constexpr std::uint64_t kMapsLimit = 64u << 20;

// The file mapped at an address according to /proc/self/maps, whose lines
// read "start-end perms offset major:minor inode   path": the kernel's own
// identity of the file and the path it resolved, in which a newline is
// written "\012" (nothing else is escaped, a backslash included).
struct Mapping {
    dev_t device = 0;
    ino_t inode = 0;  // 0: no file
    std::string path;
};

// makedev, as the C library lays a device number out on Linux. Spelled out
// because the stand-in is optimised for size, where the library's inline
// definition becomes a call into it: one more import for the loader to look
// up through the host's libraries at every load of a bundle.
constexpr dev_t DeviceNumber(std::uint32_t major, std::uint32_t minor) {
    return static_cast<dev_t>((static_cast<std::uint64_t>(major & 0xFFFu) << 8) |
                              (static_cast<std::uint64_t>(major & 0xFFFFF000u) << 32) |
                              (minor & 0xFFu) | (static_cast<std::uint64_t>(minor & 0xFFFFFF00u) << 12));
}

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
        return {DeviceNumber(major, minor), static_cast<ino_t>(inode), std::string(line)};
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

// The spellings of a loaded object's path the search tries, from four
// sources in turn, each asked only when the ones before found nothing, and
// for each spelling what tells that a path leads to the object (LeadsTo).
// What the sources share: the loader's name tidied, the kernel's map, read
// when first needed, and whether it could be read.
struct Spelling {
    const std::string* path;  // held by the Search
    FileIdentity* identity;   // shared by a source's spellings: it looks the file up once
};

// At most two spellings a source.
struct Spellings {
    Spelling items[2];
    int count = 0;
    void Add(const std::string& path, FileIdentity* identity) { items[count++] = {&path, identity}; }
    const Spelling* begin() const { return items; }
    const Spelling* end() const { return items + count; }
};

struct Search {
    const LoadedObject& object;
    std::string& maps;
    bool useMaps;
    // The spellings' texts.
    std::string tidied{}, resolved{}, unescaped{}, mapped{}, relative{};
    bool noMaps = false;
    FileIdentity byName{};
    FileIdentity byMapping{};
    FileIdentity byRelativeName{};
};

// The loader's name with its text tidied, which keeps the host's folders as
// named; known by that name.
Spellings LoaderNameTidied(Search& search) {
    Spellings spellings;
    if (search.object.file.empty()) return spellings;
    search.byName.name = search.object.file;
    search.tidied = Normalised(search.object.file);
    spellings.Add(search.tidied, &search.byName);
    return spellings;
}

// The loader's name with every link resolved, where that differs.
Spellings LoaderNameResolved(Search& search) {
    Spellings spellings;
    if (search.object.file.empty()) return spellings;
    search.resolved = ResolvedPath(search.object.file);
    if (!search.resolved.empty() && search.resolved != search.tidied) spellings.Add(search.resolved, &search.byName);
    return spellings;
}

// With `useMaps`, or when the loader gave no absolute name: the kernel's
// path of the file mapped at the object's first segment, unescaped and as
// written, known by the kernel's device and inode.
Spellings KernelMap(Search& search) {
    Spellings spellings;
    if (!search.object.file.empty() && !search.useMaps) return spellings;
    if (search.maps.empty() &&
        bounded::ReadRegularFile("/proc/self/maps", kMapsLimit, search.maps) != bounded::FileStatus::kRead) {
        search.noMaps = true;
        return spellings;
    }
    Mapping mapping = MappingAt(search.maps, search.object.firstSegment);
    if (mapping.inode == 0) return spellings;
    std::string& unescaped = search.unescaped;
    unescaped = mapping.path;
    for (std::size_t at = 0; (at = unescaped.find("\\012", at)) != std::string::npos; ++at) {
        unescaped.replace(at, 4, 1, '\n');
    }
    search.byMapping = {{}, true, true, mapping.device, mapping.inode, unescaped};
    spellings.Add(unescaped, &search.byMapping);
    search.mapped = std::move(mapping.path);
    if (search.mapped != unescaped) spellings.Add(search.mapped, &search.byMapping);
    return spellings;
}

// No /proc: a relative name the loader knows the object by still leads to
// it while the current directory is the one it was loaded from, which the
// loader confirms.
Spellings RelativeName(Search& search) {
    Spellings spellings;
    const LoadedObject& object = search.object;
    if (!search.noMaps || object.relativeName.empty() || object.handle == nullptr) return spellings;
    search.relative = ResolvedPath(object.relativeName);
    if (search.relative.empty() || !LoaderKnowsAs(search.relative, object.handle)) return spellings;
    search.byRelativeName = {{}, true, false, 0, 0, search.relative};
    spellings.Add(search.relative, &search.byRelativeName);
    return spellings;
}

// The sources, in the order their spellings are tried.
constexpr Spellings (*kSpellingSources[])(Search&) = {
    &LoaderNameTidied,
    &LoaderNameResolved,
    &KernelMap,
    &RelativeName,
};

// The bundle of `object` if its Info.plist declares `identifier`. The object
// is found in a bundle however the host spelled its path, as the loader
// tells files apart: by device and inode, or else by resolved path, trying
// each source's spellings in turn.
__CFBundle* BundleDeclaring(const std::string& identifier, const LoadedObject& object, std::string& maps,
                            bool useMaps) {
    Search search{object, maps, useMaps};
    for (const auto source : kSpellingSources) {
        for (const Spelling& spelling : source(search)) {
            const std::string& path = *spelling.path;
            const std::string_view bundle = bundlemodel::BundleOfExecutable(path, bundlemodel::kLinuxLayout);
            if (bundle.empty() || !LeadsTo(path, *spelling.identity)) continue;
            const std::string directory(bundle);
            infoplist::Dictionary info;
            if (!ReadInfoPlist(directory, info)) continue;
            const std::string* declared = info.String(infoplist::kIdentifierKey);
            if (declared == nullptr || *declared != identifier) continue;
            return BundleAt(directory, &info);
        }
    }
    return nullptr;
}

// The search of the loaded code for the bundle that declares `identifier`:
// first the caller's own object, the one the loader places the caller's
// address in, so that where copies of one bundle are loaded from several
// places each finds itself; then the rest of the loaded code in load order.
// An object loaded through a relative path (or the main program, which has
// no name) is placed by the file mapped at its address, so neither a change
// of the current directory nor a symlinked folder loses it.
__CFBundle* LoadedCodeDeclaring(const std::string& identifier, std::uintptr_t caller) {
    std::string maps;  // read when first needed

    LoadedObject own;
    if (OwnObject(caller, own)) {
        if (__CFBundle* bundle = BundleDeclaring(identifier, own, maps, true)) return bundle;
    }

    std::vector<LoadedObject> others;
    ForEachLoadedObject([&](const dl_phdr_info& info) {
        const Placement placement = Place(info, caller);
        if (!placement.holds) others.push_back({std::string(AbsoluteName(info.dlpi_name)), placement.firstSegment, nullptr, {}});
        return false;
    });
    for (const LoadedObject& object : others) {
        if (__CFBundle* bundle = BundleDeclaring(identifier, object, maps, false)) return bundle;
    }
    return nullptr;
}

#if ORBIX_CFSTANDIN_IMAGE_LOADER
// ------------------------------------------- the framework's lookup by identifier

std::atomic<int> gLastLookupPass{kCFStandInFoundNothing};
std::atomic<long> gTableOrder{0};
// The image count of the last rescan of every image; the rescan runs again
// only once the count has changed, as the framework's does.
std::atomic<std::size_t> gImagesAtLastRescan{0};

void EnterInTable(__CFBundle& bundle) {
    if (!bundle.inIdentifierTable.exchange(true, std::memory_order_acq_rel)) {
        bundle.tableOrder.store(gTableOrder.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
}

// The layout of the executables a test host's loader takes.
bundlemodel::Layout LayoutOf(const CFStandInImageLoader& loader) {
    return {loader.executableFolder, loader.executableSuffix};
}

// The paths of the images the host's loader has loaded, in load order.
std::vector<const char*> LoadedImages(const CFStandInImageLoader& loader) {
    std::vector<const char*> paths(loader.loaded(nullptr, 0));
    paths.resize(std::min(paths.size(), loader.loaded(paths.data(), paths.size())));
    return paths;
}

// The table's bundle for `identifier`: one whose executable is loaded
// before one whose is not, the last entered before the earlier ones. A
// bundle whose folder has gone since is left out (a test host's folders
// come and go; what the framework would hand out for it leads nowhere).
__CFBundle* FromTable(const CFStandInImageLoader& loader, const std::string& identifier) {
    std::vector<__CFBundle*> entered;
    {
        struct Locked {
            Locked() { pthread_mutex_lock(&gRegistryLock); }
            ~Locked() { pthread_mutex_unlock(&gRegistryLock); }
            Locked(const Locked&) = delete;
            Locked& operator=(const Locked&) = delete;
        } const lock;
        if (gRegistry == nullptr) return nullptr;
        for (const auto& entry : gRegistry->byDirectory) {
            __CFBundle& bundle = *entry.second;
            if (bundle.inIdentifierTable.load(std::memory_order_acquire) && bundle.hasIdentifier &&
                bundle.identifier.text == identifier) {
                entered.push_back(&bundle);
            }
        }
    }
    const std::vector<const char*> images = LoadedImages(loader);
    __CFBundle* best = nullptr;
    std::pair<bool, long> bestRank{false, 0};
    for (__CFBundle* bundle : entered) {
        DirectoryKey key;
        if (!IsDirectory(bundle->directory, &key)) continue;
        const std::string executable =
            bundlemodel::ExecutablePath(bundle->directory, LayoutOf(loader), bundle->executableName);
        const bool loaded = std::any_of(images.begin(), images.end(),
                                        [&](const char* image) { return executable == image; });
        const std::pair<bool, long> rank{loaded, bundle->tableOrder.load(std::memory_order_relaxed)};
        if (best == nullptr || rank > bestRank) {
            best = bundle;
            bestRank = rank;
        }
    }
    return best;
}

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The framework bundle an image at `executable` belongs to, as the framework
// derives it: the nearest folder above the executable named "<x>.framework"
// (unless `permissive`, <x> must begin with the executable's name, and a
// "Resources" folder on the way stops the search), or the folder holding a
// "Supporting Files" or "Support Files" one. Empty when there is none: a
// plug-in's <name>.vst/Contents/MacOS/<name> is not a framework layout.
std::string FrameworkOf(std::string_view executable, bool permissive) {
    std::size_t end = executable.rfind('/');
    if (end == std::string_view::npos) return {};
    std::string_view name = executable.substr(end + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    while (end != std::string_view::npos && end > 0) {
        const std::size_t start = executable.rfind('/', end - 1);
        if (start == std::string_view::npos) break;
        const std::string_view component = executable.substr(start + 1, end - start - 1);
        if (!permissive && component == "Resources") break;
        if (component == "Supporting Files" || component == "Support Files") {
            const std::size_t above = start == 0 ? std::string_view::npos : executable.rfind('/', start - 1);
            const std::string_view parent =
                above == std::string_view::npos ? std::string_view() : executable.substr(above + 1, start - above - 1);
            if (permissive || parent.substr(0, name.size()) == name) return std::string(executable.substr(0, start));
        } else if (EndsWith(component, ".framework") && (permissive || component.substr(0, name.size()) == name)) {
            return std::string(executable.substr(0, end));
        }
        end = start;
    }
    return {};
}

// Enters the framework bundle of each image into the table.
void EnterFrameworksOf(const std::vector<const char*>& images, bool permissive) {
    for (const char* image : images) {
        const std::string framework = FrameworkOf(image, permissive);
        if (framework.empty()) continue;
        if (__CFBundle* bundle = BundleAt(framework)) EnterInTable(*bundle);
    }
}

// The images whose file name the identifier ends with, or, for an
// identifier of more than 14 characters that ends in ".framework",
// "framework" or "fw" (in any case), the part before that ends with.
std::vector<const char*> ImagesNamedLike(const std::vector<const char*>& images, const std::string& identifier) {
    std::string lowered(identifier);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    std::string_view stem;
    if (identifier.size() > 14) {
        for (const std::string_view ending : {".framework", "framework", "fw"}) {
            if (EndsWith(lowered, ending) && lowered.size() > ending.size()) {
                stem = std::string_view(identifier).substr(0, identifier.size() - ending.size());
                break;
            }
        }
    }
    std::vector<const char*> named;
    for (const char* image : images) {
        const std::string_view path(image);
        const std::string_view name = path.substr(path.rfind('/') + 1);
        if (name.empty()) continue;
        if (EndsWith(identifier, name) || (!stem.empty() && EndsWith(stem, name))) named.push_back(image);
    }
    return named;
}

// The framework's lookup, pass by pass, each followed by the table: the
// table as it is; the caller's own image, if it lies in a framework named
// like it; the images named like the identifier; every image, once the
// number loaded has changed since the last time.
__CFBundle* FrameworkTableLookup(const CFStandInImageLoader& loader, const std::string& identifier,
                                 std::uintptr_t caller) {
    const auto found = [&](CFStandInLookupPass pass) -> __CFBundle* {
        __CFBundle* bundle = FromTable(loader, identifier);
        if (bundle != nullptr) gLastLookupPass.store(pass, std::memory_order_relaxed);
        return bundle;
    };
    gLastLookupPass.store(kCFStandInFoundNothing, std::memory_order_relaxed);
    if (__CFBundle* bundle = found(kCFStandInFoundInTable)) return bundle;
    if (const char* own = loader.imageContaining(reinterpret_cast<const void*>(caller))) {
        EnterFrameworksOf({own}, false);
        if (__CFBundle* bundle = found(kCFStandInFoundByCaller)) return bundle;
    }
    const std::vector<const char*> images = LoadedImages(loader);
    EnterFrameworksOf(ImagesNamedLike(images, identifier), true);
    if (__CFBundle* bundle = found(kCFStandInFoundByHint)) return bundle;
    if (gImagesAtLastRescan.exchange(images.size(), std::memory_order_relaxed) != images.size()) {
        EnterFrameworksOf(images, true);
        if (__CFBundle* bundle = found(kCFStandInFoundByRescan)) return bundle;
    }
    return nullptr;
}

#endif  // ORBIX_CFSTANDIN_IMAGE_LOADER

// ------------------------------------------------------------- backends

// Where bundles' executables lie, how they are loaded and looked into, and
// how a bundle is found by identifier: the system's loader and the search
// of the loaded code, or a test host's loader (Images.h) and the
// framework's tables.
struct Backend {
    bundlemodel::Layout layout;
    void* (*load)(const char* path);
    void* (*lookup)(void* handle, const char* name);
#if ORBIX_CFSTANDIN_IMAGE_LOADER
    const CFStandInImageLoader* host;  // null for the system's
#endif
};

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
void* SystemLoad(const char* path) {
    errno = 0;
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const bool outOfMemory = errno == ENOMEM;
        dlerror();  // leave no error pending for the host
        if (outOfMemory) throw std::bad_alloc();
    }
    return handle;
}

void* SystemLookup(void* handle, const char* name) {
    void* function = dlsym(handle, name);
    if (function == nullptr) dlerror();
    return function;
}

#if ORBIX_CFSTANDIN_IMAGE_LOADER
std::atomic<const CFStandInImageLoader*> gImageLoader{nullptr};

Backend CurrentBackend() {
    if (const CFStandInImageLoader* host = gImageLoader.load(std::memory_order_acquire)) {
        return {LayoutOf(*host), host->load, host->lookup, host};
    }
    return {bundlemodel::kLinuxLayout, &SystemLoad, &SystemLookup, nullptr};
}

__CFBundle* FindByIdentifier(const Backend& backend, const std::string& identifier, std::uintptr_t caller) {
    return backend.host != nullptr ? FrameworkTableLookup(*backend.host, identifier, caller)
                                   : LoadedCodeDeclaring(identifier, caller);
}
#else
Backend CurrentBackend() { return {bundlemodel::kLinuxLayout, &SystemLoad, &SystemLookup}; }

__CFBundle* FindByIdentifier(const Backend&, const std::string& identifier, std::uintptr_t caller) {
    return LoadedCodeDeclaring(identifier, caller);
}
#endif

void* LoadExecutable(const Backend& backend, const __CFBundle& bundle) {
    if (bundle.executableName.empty()) return nullptr;
    const std::string path = bundlemodel::ExecutablePath(bundle.directory, backend.layout, bundle.executableName);
    return backend.load(path.c_str());
}

}  // namespace

#if ORBIX_CFSTANDIN_IMAGE_LOADER
void CFStandInUseImageLoader(const CFStandInImageLoader* loader) {
    gImageLoader.store(loader, std::memory_order_release);
}

CFStandInLookupPass CFStandInLastLookupPass(void) {
    return static_cast<CFStandInLookupPass>(gLastLookupPass.load(std::memory_order_relaxed));
}
#endif

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID) {
    gIdentifierLookups.fetch_add(1, std::memory_order_relaxed);
    if (bundleID == nullptr) return nullptr;
    const auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    return FindByIdentifier(CurrentBackend(), bundleID->text, caller);
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
    if (bundle == nullptr || !bundle->hasIdentifier) return nullptr;
    return &bundle->identifier;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
    if (bundle == nullptr) return nullptr;
    return new __CFURL(bundle->directory);
}

// A bundle made or found here is entered in the table of bundles by
// identifier, for good.
CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
    if (bundleURL == nullptr) return nullptr;
    __CFBundle* bundle = BundleAt(bundleURL->path);
    if (bundle == nullptr) return nullptr;
#if ORBIX_CFSTANDIN_IMAGE_LOADER
    EnterInTable(*bundle);
#endif
    bundle->header.references.fetch_add(1, std::memory_order_relaxed);
    return bundle;
}

// The executable is loaded once and stays loaded. Two threads may both load
// it at first; the loader hands both the same handle.
void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName) {
    if (bundle == nullptr || functionName == nullptr) return nullptr;
    const Backend backend = CurrentBackend();
    void* handle = bundle->executable.load(std::memory_order_acquire);
    if (handle == nullptr) {
        handle = LoadExecutable(backend, *bundle);
        if (handle == nullptr) return nullptr;
        bundle->executable.store(handle, std::memory_order_release);
    }
    return backend.lookup(handle, functionName->text.c_str());
}

long CFStandInBundlesMade(void) { return gBundlesMade.load(std::memory_order_relaxed); }

long CFStandInIdentifierLookups(void) { return gIdentifierLookups.load(std::memory_order_relaxed); }
