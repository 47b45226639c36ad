// The checks of variant-doctor: why an installed variant bundle would, or
// would not, hand a host an effect. Each check reads files (Info.plist, the
// executables' headers, tables and texts, the hosts' blacklists) or asks the
// system's loader, tracing, which libraries it finds; only CheckLoad runs the
// bundle's code, in a child process.
#pragma once

#include "BinaryFile.h"

#include <IdentifierSection.h>
#include <VariantPath.h>

#include <filesystem>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace doctor {

namespace fs = std::filesystem;

// The longest bundle path the shim can read: its buffer holds 1024 bytes
// with the ending zero byte.
constexpr std::size_t kMaxBundlePath = 1023;

// The section of a variant's executable that holds its compiled identifier.
constexpr SectionName kIdentifierSection{ORBIX_IDENTIFIER_SECTION_ELF, ORBIX_IDENTIFIER_SEGMENT_MACHO,
                                         ORBIX_IDENTIFIER_SECTION_MACHO};

enum class Check {
    Plist,
    Entry,
    Libraries,
    Identifier,
    MainPath,
    MainEntry,
    MainLibraries,
    ResolvedPath,
    Duplicates,
    ArdourBlacklist,
    QtractorBlacklist,
    Load
};

// The fixed label a check's line starts with ("Info.plist", "main path", …).
const char* CheckLabel(Check check);

struct CheckResult {
    Check check;
    bool ok = false;
    std::string detail;  // what was found, one line
    std::string hint;    // on failure: what the user can do, one line
};

// What a bundle's Contents/Info.plist declares.
struct BundleInfo {
    bool readable = false;
    std::string error;        // why it could not be read
    std::string identifier;   // CFBundleIdentifier, empty when not declared
    std::string declaredExecutable;  // CFBundleExecutable's string, as declared
    // The executable's name as the platform takes it (infoplist::
    // ExecutableName): empty when none is declared or it names a file
    // outside the bundle's executable folder ("../x", "a/b", "." or "..").
    std::string executable;
};

BundleInfo ReadBundleInfo(const fs::path& bundle);

// The executable file of `bundle` in the layout the bundle has (Linux
// Contents/x86_64-linux/<name>.so or macOS Contents/MacOS/<name>, see
// hostprobe::BundleExecutablePath), with <name> the declared executable;
// empty when the bundle has none.
fs::path ExecutableFile(const fs::path& bundle, const BundleInfo& info);

// A bundle path as the platform hands it to the shim: absolute, without
// "." or ".." parts and without a trailing separator.
std::string ShimPath(const fs::path& bundle);

struct MainPath {
    std::string bundlePath;  // ShimPath of the variant bundle
    std::string mainPath;    // what ParseVariantPath derives from it
    VariantFlags flags = 0;
};

MainPath DeriveMainPath(const fs::path& bundle);

// "Mono, SC", "Mono", "SC" or "none".
std::string FlagNames(VariantFlags flags);

// Every bundle directory (name ending in ".vst") under `folder`, without
// looking inside bundles or following links.
std::vector<fs::path> FindBundles(const fs::path& folder);

// Whether a bundle found in a folder is taken for a variant: its directory
// name or its declared identifier holds a parenthesised group, and it either
// declares an identifier ending in ".Vst.1" or its executable exports
// "VERerezaVuze".
bool LooksLikeVariant(const fs::path& bundle);

// Declared identifier -> every bundle declaring it, over the given folders
// searched recursively.
using IdentifierIndex = std::multimap<std::string, fs::path>;
IdentifierIndex IndexIdentifiers(const std::vector<fs::path>& folders);

CheckResult CheckPlist(const BundleInfo& info);
CheckResult CheckEntry(const fs::path& bundle, const BundleInfo& info);
// Whether the loader finds every library the variant's executable needs.
CheckResult CheckLibraries(const fs::path& bundle, const BundleInfo& info);
CheckResult CheckIdentifier(const fs::path& bundle, const BundleInfo& info);
CheckResult CheckMainPath(const fs::path& bundle, const MainPath& main, const BundleInfo& info);
CheckResult CheckMainEntry(const MainPath& main);
// Whether the loader finds every library the main plug-in's executable needs.
CheckResult CheckMainLibraries(const MainPath& main);
// Where the bundle is reached through a symlink (itself or a folder above
// it): whether the main plug-in also lies beside the resolved bundle, where
// hosts that load from resolved paths (Ardour) look for it.
CheckResult CheckResolvedPath(const fs::path& bundle);
CheckResult CheckDuplicates(const fs::path& bundle, const BundleInfo& info, const IdentifierIndex& index,
                            std::size_t foldersSearched);

// The host blacklists the doctor reads: each host keeps, one executable path
// a line, the plug-ins whose scan failed, and loads none of them again until
// the entry is cleared. Never written here.
struct HostBlacklist {
    Check check;
    const char* host;
    fs::path file;
    const char* howToClear;
};
// Ardour's ($XDG_CACHE_HOME, default ~/.cache, /ardour7/vst2_x64_blacklist.txt)
// and Qtractor's ($XDG_DATA_HOME, default ~/.local/share,
// /Qtractor/qtractor_plugin_blacklist.data), from this process's environment.
std::vector<HostBlacklist> HostBlacklists();
CheckResult CheckBlacklist(const fs::path& bundle, const BundleInfo& info, const HostBlacklist& blacklist);

// The time --load gives a variant by default before it is taken as hung.
constexpr int kDefaultLoadSeconds = 10;

// Loads the variant and calls its VST 2 entry in a child process, which is
// killed when it has not answered within `seconds`.
CheckResult CheckLoad(const fs::path& bundle, const BundleInfo& info, int seconds = kDefaultLoadSeconds);

struct Report {
    fs::path bundle;
    std::vector<CheckResult> checks;
    bool Passed() const;
    const CheckResult* FirstFailure() const;  // null when passed
};

// `loadSeconds` 0: no load check.
Report Diagnose(const fs::path& bundle, const IdentifierIndex& index, std::size_t foldersSearched,
                int loadSeconds);

// The bundle's heading, one line per check (✓ or ✗, and a hint line under
// each ✗), then "→ loads" or "→ will fail: <first cause>".
void PrintReport(std::ostream& out, const Report& report);

// The whole command: arguments without the program name. Returns the exit
// status: 0 when every check of every bundle passed, 1 otherwise, 2 on bad
// usage.
int RunDoctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

void PrintUsage(std::ostream& out);

}  // namespace doctor
