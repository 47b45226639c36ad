// What the dynamic loader finds for a plug-in's executable, asked of the
// loader itself: glibc's loader, run as a program in a child process with
// LD_TRACE_LOADED_OBJECTS set (as ldd runs it), maps the file and every
// library it needs, searching as it does in a host, and lists what it found,
// what it did not find and which symbol versions are missing. Tracing maps
// and lists only: no constructor and no IFUNC resolver of the file or its
// libraries runs.
//
// The loader is this program's own (its PT_INTERP), never one the file
// names. The child's environment is LD_LIBRARY_PATH and GLIBC_TUNABLES as
// this process has them, LC_ALL=C and nothing else: no LD_PRELOAD, LD_AUDIT,
// LD_WARN, LD_BIND_NOW, LD_DEBUG or LD_PROFILE, which would run code, write
// files or change what is listed. $ORIGIN in LD_LIBRARY_PATH is the folder
// of the program that loads (a host's; here `programFolder`), not the file's.
//
// A file that names audit modules (DT_AUDIT, DT_DEPAUDIT) is never handed
// to the loader, which would load and run them for the program it traces,
// while a host's dlopen ignores them. The loader traces a stand-in instead:
// a file of this program's making, in a temporary folder, that needs the
// same libraries with the same symbol versions and searches for them the
// same way (its RPATH, RUNPATH and DF_1_NODEFLIB, with $ORIGIN spelled out
// as the file's folder) and names no audit module.
//
// Left out, as a host's: its own DT_RPATH and the libraries it has loaded
// already. Left to the macOS loader: a Mach-O file's libraries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace doctor {

// Everything outside the executable that decides what the loader finds.
struct LoaderSetting {
    std::string loader;                      // the loader program, an absolute path
    std::optional<std::string> libraryPath;  // LD_LIBRARY_PATH, as written
    std::optional<std::string> tunables;     // GLIBC_TUNABLES
    std::string programFolder;               // what $ORIGIN in LD_LIBRARY_PATH stands for
    int timeoutSeconds = 30;                 // the child is killed after that
};

// This process's: its own loader, its LD_LIBRARY_PATH and GLIBC_TUNABLES,
// and its own executable's folder.
LoaderSetting SystemLoaderSetting();

// LD_LIBRARY_PATH as the loader of a program in `programFolder` reads it:
// each $ORIGIN or ${ORIGIN} replaced by that folder. An entry holding
// $ORIGIN is left out when the folder is unknown (empty), as the loader
// leaves it out, or holds ':', ';' or '$', which the loader would read as
// separators or names.
std::string LibraryPathFor(const std::string& libraryPath, const std::string& programFolder);

struct Library {
    std::string name;      // as the loader lists it (the DT_NEEDED text)
    std::string neededBy;  // the file name of the first file that needs it
    std::string path;      // where the loader found it; empty when it found nothing
};

struct LibraryReport {
    bool read = false;                   // the executable is a shared object the loader could take
    std::string error;                   // why not; or why the loader gave no answer
    bool answered = false;               // the loader listed (or stopped with a reason)
    std::vector<std::string> direct;     // DT_NEEDED of the executable itself
    std::vector<Library> libraries;      // as listed, in load order
    std::string stopped;                 // "<file>: <reason>" where the loader gave up
    std::vector<std::string> versions;   // "<library>: version `V' not found (required by <file>)"
    std::string auditModules;            // "DT_AUDIT <names>", "DT_DEPAUDIT <names>" the file names; empty: none
    const Library* FirstMissing() const;
    bool Loads() const { return read && answered && !FirstMissing() && stopped.empty() && versions.empty(); }
};

// Asks the loader what it finds when a host loads `executable` by that path.
LibraryReport FindLibraries(const std::filesystem::path& executable, const LoaderSetting& setting);

}  // namespace doctor
