#include "Loader.h"

#include "BinaryFile.h"

#include <sys/stat.h>
#if __has_include(<sys/auxv.h>)
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <set>

#ifndef ORBIX_DOCTOR_MULTIARCH
#define ORBIX_DOCTOR_MULTIARCH ""
#endif

namespace doctor {

namespace {

namespace fs = std::filesystem;

// The loader cache as ldconfig writes it since glibc 2.32 ("1.1"), alone or
// after the older table ("ld.so-1.7.0"), which this reader skips.
constexpr std::string_view kOldMagic = "ld.so-1.7.0";
constexpr std::string_view kNewMagic = "glibc-ld.so.cache1.1";
constexpr std::size_t kOldHeaderSize = 16;  // magic, then the entry count at offset 12
constexpr std::size_t kOldEntrySize = 12;
constexpr std::size_t kNewHeaderSize = 48;  // magic + version, count, string size, flags, extension, unused
constexpr std::size_t kNewEntrySize = 24;   // flags, key, value, OS version, hardware capabilities

// The entry flags of the libraries this program's loader takes: an ELF
// libc6 library, with the architecture's own mark.
#if defined(__x86_64__)
constexpr std::int32_t kCacheFlags = 0x0303;
#elif defined(__aarch64__)
constexpr std::int32_t kCacheFlags = 0x0a03;
#else
constexpr std::int32_t kCacheFlags = 0x0003;
#endif

bool TextAt(std::string_view bytes, std::uint64_t offset, std::string& text) {
    if (offset >= bytes.size()) return false;
    const std::size_t end = bytes.find('\0', offset);
    if (end == std::string_view::npos) return false;
    text.assign(bytes.substr(offset, end - offset));
    return true;
}

std::vector<std::string> Split(const std::string& text, const char* separators) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find_first_of(separators, start);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        parts.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return parts;
}

// Replaces $NAME and ${NAME} for the three names the loader knows. A path
// with any other $ in it is dropped, as the loader drops it.
bool Expand(const std::string& entry, const std::string& origin, const LoaderSetting& setting, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < entry.size();) {
        if (entry[i] != '$') {
            out += entry[i++];
            continue;
        }
        const bool braced = i + 1 < entry.size() && entry[i + 1] == '{';
        const std::size_t nameStart = i + (braced ? 2 : 1);
        std::size_t nameEnd = nameStart;
        while (nameEnd < entry.size() && (std::isalnum(static_cast<unsigned char>(entry[nameEnd])) || entry[nameEnd] == '_')) {
            ++nameEnd;
        }
        if (braced && (nameEnd >= entry.size() || entry[nameEnd] != '}')) return false;
        const std::string name = entry.substr(nameStart, nameEnd - nameStart);
        if (name == "ORIGIN") {
            out += origin;
        } else if (name == "LIB") {
            out += setting.lib;
        } else if (name == "PLATFORM" && !setting.platform.empty()) {
            out += setting.platform;
        } else {
            return false;
        }
        i = nameEnd + (braced ? 1 : 0);
    }
    return true;
}

// A file the loader may find while it searches.
struct Candidate {
    enum Kind { kAbsent, kOtherKind, kUnusable, kUsable } kind = kAbsent;
    std::string problem;
    ElfLoadInfo info;
};

// What the loader makes of the file at `path`: nothing there (it searches
// on), a library of another class or machine (passed over: it searches on),
// a file it cannot use (it stops there and the load fails), or the library.
Candidate Examine(const std::string& path) {
    Candidate candidate;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return candidate;
    if (!S_ISREG(status.st_mode)) {
        candidate.kind = Candidate::kUnusable;
        candidate.problem = path + " is not a regular file";
        return candidate;
    }
    candidate.info = ReadElfLoadInfo(path);
    if (candidate.info.read && !SameClassAndMachine(candidate.info)) {
        candidate.kind = Candidate::kOtherKind;
        return candidate;
    }
    std::string why;
    if (!LoadableHere(candidate.info, &why)) {
        candidate.kind = Candidate::kUnusable;
        candidate.problem = path + " is " + why;
        return candidate;
    }
    candidate.kind = Candidate::kUsable;
    return candidate;
}

// One file on the way: what it asks for, and who loaded it (for DT_RPATH,
// which a file's loaders pass down to it).
struct Object {
    std::string path;
    std::string origin;  // its folder, as $ORIGIN
    ElfLoadInfo info;
    int loader = -1;     // index of the object that needed it
};

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string FileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void AddFolders(const std::string& list, const std::string& origin, const LoaderSetting& setting,
                std::vector<std::string>& folders) {
    for (const std::string& entry : Split(list, ":")) {
        std::string folder;
        // An empty entry is the current folder, as for LD_LIBRARY_PATH.
        if (Expand(entry.empty() ? "." : entry, origin, setting, folder)) folders.push_back(folder);
    }
}

// The folders searched for what `objects[index]` needs, in the loader's order
// up to the loader cache, and whether the cache and default folders follow.
std::vector<std::string> SearchFolders(const std::vector<Object>& objects, int index, const LoaderSetting& setting) {
    std::vector<std::string> folders;
    const Object& object = objects[static_cast<std::size_t>(index)];
    if (!object.info.runpath) {
        for (int at = index; at >= 0; at = objects[static_cast<std::size_t>(at)].loader) {
            const Object& chain = objects[static_cast<std::size_t>(at)];
            if (chain.info.rpath) AddFolders(*chain.info.rpath, chain.origin, setting, folders);
        }
    }
    for (const std::string& entry : setting.libraryPath) {
        std::string folder;
        if (Expand(entry.empty() ? "." : entry, object.origin, setting, folder)) folders.push_back(folder);
    }
    if (object.info.runpath) AddFolders(*object.info.runpath, object.origin, setting, folders);
    return folders;
}

}  // namespace

LoaderCache ParseLoaderCache(std::string_view bytes) {
    LoaderCache cache;
    std::size_t base = 0;
    if (bytes.substr(0, kOldMagic.size()) == kOldMagic) {
        std::uint32_t count = 0;
        if (!ReadAt(bytes, 12, count)) {
            cache.error = "truncated";
            return cache;
        }
        // The new table follows the old one, aligned to 8 bytes.
        const std::uint64_t end = kOldHeaderSize + std::uint64_t{count} * kOldEntrySize;
        base = static_cast<std::size_t>(std::min<std::uint64_t>((end + 7) / 8 * 8, bytes.size()));
    }
    const std::string_view table = bytes.substr(base);
    if (table.substr(0, kNewMagic.size()) != kNewMagic) {
        cache.error = "not a loader cache of a known format";
        return cache;
    }
    std::uint32_t count = 0;
    std::uint8_t byteOrder = 0;
    ReadAt(table, 20, count);
    ReadAt(table, 28, byteOrder);
    const std::uint8_t native = NativeLittleEndian() ? 2 : 3;  // the header's marks for little and big endian
    if (byteOrder != 0 && byteOrder != native) {
        cache.error = "a loader cache of the other byte order";
        return cache;
    }
    if (table.size() < kNewHeaderSize || (table.size() - kNewHeaderSize) / kNewEntrySize < count) {
        cache.error = "truncated";
        return cache;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = kNewHeaderSize + std::uint64_t{i} * kNewEntrySize;
        std::int32_t flags = 0;
        std::uint32_t key = 0, value = 0;
        ReadAt(table, at, flags);
        ReadAt(table, at + 4, key);
        ReadAt(table, at + 8, value);
        if (flags != kCacheFlags && flags != 1) continue;
        std::string name, path;
        if (!TextAt(table, key, name) || !TextAt(table, value, path)) continue;
        cache.libraries[name].push_back(path);
    }
    cache.read = true;
    return cache;
}

LoaderSetting SystemLoaderSetting() {
    LoaderSetting setting;
    if (const char* path = std::getenv("LD_LIBRARY_PATH"); path && *path) {
        setting.libraryPath = Split(path, ":;");
    }
    setting.cacheFile = "/etc/ld.so.cache";
    std::string bytes;
    std::string why;
    if (ReadRegularFile(setting.cacheFile, bytes, std::uint64_t{64} << 20, &why)) {
        setting.cache = ParseLoaderCache(bytes);
    } else {
        setting.cache.error = why;
    }
    const std::string multiarch = ORBIX_DOCTOR_MULTIARCH;
    if (!multiarch.empty()) {
        // Debian's loader: $LIB is the multiarch folder, searched before the
        // plain ones.
        setting.lib = "lib/" + multiarch;
        setting.defaultFolders = {"/lib/" + multiarch, "/usr/lib/" + multiarch, "/lib", "/usr/lib"};
    } else if (sizeof(void*) == 8) {
        setting.lib = "lib64";
        setting.defaultFolders = {"/lib64", "/usr/lib64"};
    } else {
        setting.lib = "lib";
        setting.defaultFolders = {"/lib", "/usr/lib"};
    }
#if defined(AT_PLATFORM)
    if (const auto platform = reinterpret_cast<const char*>(getauxval(AT_PLATFORM))) setting.platform = platform;
#endif
    return setting;
}

const Library* LibraryReport::FirstMissing() const {
    for (const Library& library : libraries) {
        if (library.path.empty()) return &library;
    }
    return nullptr;
}

LibraryReport FindLibraries(const fs::path& executable, const LoaderSetting& setting) {
    // A chain of libraries is finite, but a hostile one need not be small.
    constexpr std::size_t kMaxObjects = 1000;
    LibraryReport report;
    std::vector<Object> objects;
    {
        Object first;
        first.path = executable.string();
        first.origin = FolderOf(fs::absolute(executable).string());
        first.info = ReadElfLoadInfo(executable);
        if (!LoadableHere(first.info, &report.error)) return report;
        report.direct = first.info.needed;
        objects.push_back(std::move(first));
    }
    report.read = true;
    std::set<std::string> reached;  // by name: the loader takes a library it has by that name
    for (std::size_t index = 0; index < objects.size() && objects.size() < kMaxObjects; ++index) {
        const std::vector<std::string> needed = objects[index].info.needed;
        const std::vector<std::string> folders = SearchFolders(objects, static_cast<int>(index), setting);
        for (const std::string& name : needed) {
            if (!reached.insert(name).second) continue;
            Library library{name, FileName(objects[index].path), {}, {}};
            Candidate found;
            auto consider = [&](const std::string& path) {
                Candidate candidate = Examine(path);
                if (candidate.kind == Candidate::kUsable || candidate.kind == Candidate::kUnusable) {
                    found = std::move(candidate);
                    library.path = path;
                    return true;
                }
                return false;
            };
            if (name.find('/') != std::string::npos) {
                consider(name);
            } else {
                bool done = false;
                for (const std::string& folder : folders) {
                    if ((done = consider(folder + "/" + name))) break;
                }
                if (!done && !objects[index].info.noDefaultLibraries) {
                    const auto cached = setting.cache.libraries.find(name);
                    if (cached != setting.cache.libraries.end()) {
                        for (const std::string& path : cached->second) {
                            // A cached path the loader cannot use sends it on to the default folders.
                            if (Examine(path).kind == Candidate::kUsable && consider(path)) {
                                done = true;
                                break;
                            }
                        }
                    }
                    for (std::size_t f = 0; !done && f < setting.defaultFolders.size(); ++f) {
                        done = consider(setting.defaultFolders[f] + "/" + name);
                    }
                }
            }
            if (found.kind == Candidate::kUnusable) {
                library.problem = found.problem;
                library.path.clear();
            }
            if (found.kind == Candidate::kUsable) {
                Object object;
                object.path = library.path;
                object.origin = FolderOf(fs::absolute(library.path).string());
                object.info = std::move(found.info);
                object.loader = static_cast<int>(index);
                objects.push_back(std::move(object));
            }
            report.libraries.push_back(std::move(library));
        }
    }
    return report;
}

}  // namespace doctor
