// What the dynamic loader would find for a plug-in's executable, worked out
// from files alone: each library it needs, looked up in the order glibc's
// loader looks (DT_RPATH where there is no DT_RUNPATH, LD_LIBRARY_PATH,
// DT_RUNPATH, the loader cache, the default folders), with $ORIGIN, $LIB and
// $PLATFORM expanded, and the libraries those need in turn.
//
// Left out: the glibc-hwcaps and legacy hardware-capability subfolders (a
// library found only there is reported missing), the host program's own
// DT_RPATH and the libraries the host has loaded already.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace doctor {

// The loader cache (/etc/ld.so.cache, written by ldconfig): library name ->
// the paths it lists for this program's kind of library, best first.
struct LoaderCache {
    bool read = false;
    std::string error;
    std::map<std::string, std::vector<std::string>> libraries;
};

LoaderCache ParseLoaderCache(std::string_view bytes);

// Everything outside the executable that decides where the loader looks.
struct LoaderSetting {
    std::vector<std::string> libraryPath;   // LD_LIBRARY_PATH, split at ':' and ';'
    LoaderCache cache;
    std::string cacheFile;                  // where `cache` was read from
    std::vector<std::string> defaultFolders;
    std::string lib;                        // what $LIB stands for
    std::string platform;                   // what $PLATFORM stands for
};

// This system's: this process's LD_LIBRARY_PATH, /etc/ld.so.cache, and the
// default folders of the loader this program was built for.
LoaderSetting SystemLoaderSetting();

struct Library {
    std::string name;      // as the needing file names it (DT_NEEDED)
    std::string neededBy;  // the file name of the one that needs it
    std::string path;      // where the loader finds it; empty when it finds nothing
    std::string problem;   // when the loader stops at an unusable file: why
};

struct LibraryReport {
    bool read = false;               // the executable itself could be read
    std::string error;               // why not, or why the loader would refuse it
    std::vector<std::string> direct; // DT_NEEDED of the executable itself
    std::vector<Library> libraries;  // every library reached, each once, in search order
    const Library* FirstMissing() const;
};

// Looks up every library `executable` needs, and what those need, as the
// loader would when a host loads `executable` by that path.
LibraryReport FindLibraries(const std::filesystem::path& executable, const LoaderSetting& setting);

}  // namespace doctor
