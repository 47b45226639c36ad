// The checks of variant-doctor: why an installed variant bundle would, or
// would not, hand a host an effect. Each check reads files (Info.plist, the
// executables' headers, tables and texts) or asks the system's loader,
// tracing, which libraries it finds; only CheckLoad runs the bundle's code,
// in a child process. Each result says which hosts it concerns and how much
// it matters to them; the report turns them into one verdict per host.
#pragma once

#include "BinaryFile.h"
#include "Text.h"

#include <IdentifierSection.h>
#include <VariantPath.h>
#include <orbix/MainEntry.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace doctor {

namespace fs = std::filesystem;

// The longest bundle path the shim can read: its buffer holds the ending zero
// byte too.
constexpr std::size_t kMaxBundlePath = ORBIX_BUNDLE_PATH_BUFFER_SIZE - 1;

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
    ArdourSearchPath,
    QtractorSearchPath,
    MuseSearchPath,
    ArdourBlacklist,
    QtractorBlacklist,
    MuseBlacklist,
    Load
};

// The fixed label a check's line starts with ("Info.plist", "main path", …).
const char* CheckLabel(Check check);

// The hosts a finding concerns, as bits: the three Linux hosts whose scanners
// the doctor follows, and the hosts of macOS taken together.
using Hosts = unsigned;
constexpr Hosts kArdour = 1u << 0;
constexpr Hosts kQtractor = 1u << 1;
constexpr Hosts kMacOSHosts = 1u << 2;
constexpr Hosts kMuse = 1u << 3;
constexpr Hosts kLinuxHosts = kArdour | kQtractor | kMuse;
constexpr Hosts kEveryHost = kLinuxHosts | kMacOSHosts;
// The hosts of the platform this program runs on: the ones a bundle loaded
// here (--load) stands for.
#if defined(__APPLE__)
constexpr Hosts kHostsHere = kMacOSHosts;
#else
constexpr Hosts kHostsHere = kLinuxHosts;
#endif

// What a finding means to the hosts it concerns.
enum class Severity {
    kPass,        // ✓ nothing in the way
    kWarning,     // ⚠ worth knowing; the hosts still load the bundle
    kFail,        // ✗ the hosts get no effect from the bundle
    kNotScanned,  // ✗ the hosts never look at the bundle
    kNotJudged,   // ⚠ the doctor cannot tell what the hosts do
};

struct CheckResult {
    Check check;
    Severity severity = Severity::kFail;
    std::string detail;  // what was found, one line
    std::string hint;    // unless passed: what the user can do, one line
    Hosts hosts = kEveryHost;

    bool Passed() const { return severity == Severity::kPass; }
};

CheckResult Pass(Check check, std::string detail, Hosts hosts = kEveryHost);
CheckResult Fail(Check check, std::string detail, std::string hint, Hosts hosts = kEveryHost);
CheckResult Warn(Check check, std::string detail, std::string hint, Hosts hosts);

// The platform whose hosts load a bundle: the one its executable is built
// for (ELF: Linux, Mach-O: macOS), else the one whose layout it has.
enum class Platform { kLinux, kMacOS };

// What a bundle's Contents/Info.plist declares.
struct BundleInfo {
    bool readable = false;
    bool binary = false;      // Contents/Info.plist is a binary property list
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
// bundlemodel::FindExecutable), with <name> the declared executable;
// empty when the bundle has none.
fs::path ExecutableFile(const fs::path& bundle, const BundleInfo& info);

// The file a host loads from the variant bundle `bundle`: the declared
// executable when it is there; else, in the Linux layout, the shared object
// a Linux host loads by its path without reading Info.plist (the one named
// after the bundle, or the only one); else ExecutableFile's answer.
fs::path VariantExecutable(const fs::path& bundle, const BundleInfo& info);

// Whether `executable` lies where a bundle in the Linux layout keeps it.
bool IsLinuxLayout(const fs::path& executable);

Platform BundlePlatform(const fs::path& bundle, const BundleInfo& info);

struct MainPath {
    std::string bundlePath;  // ShimPath of the variant bundle
    std::string mainPath;    // what ParseVariantPath derives from it
    VariantFlags flags = 0;
};

MainPath DeriveMainPath(const fs::path& bundle);

// Whether `directory` is taken for a bundle when given: named *.vst or
// holding a Contents/Info.plist.
bool IsBundleDirectory(const fs::path& directory);

// Every bundle directory (name ending in ".vst") under `folder`, without
// looking inside bundles or following links.
std::vector<fs::path> FindBundles(const fs::path& folder);

// Whether a bundle found in a folder is taken for a variant: its directory
// name or its declared identifier holds a parenthesised group, and it either
// declares an identifier ending in ".Vst.1" or its executable exports
// "VERerezaVuze".
bool LooksLikeVariant(const fs::path& bundle);

// A bundle of the searched folders, with what the duplicates check weighs
// of it, read once a run.
struct IndexedBundle {
    fs::path bundle;
    std::string canonical;   // Canonical(bundle)
    std::string executable;  // ShimPath of the file a Linux host loads (VariantExecutable)
    MainPath main;           // DeriveMainPath(bundle)
    bool givesEffect = false;  // it has a variant tag and its main plug-in is there with VERerezaVuze
};

// Every bundle declaring an identifier, over the given folders searched
// recursively, each once however it is reached.
struct IdentifierIndex {
    std::multimap<std::string, IndexedBundle> bundles;  // by declared identifier
    std::map<std::string, std::size_t> declared;        // how many bundles declare each identifier
    std::set<std::string> indexed;                      // the canonical path of every bundle held
    // The executable Ardour scans first (the least path) of the bundles of
    // one identifier and flags that give an effect.
    std::map<std::pair<std::string, VariantFlags>, std::string> scannedFirst;
};
IdentifierIndex IndexIdentifiers(const std::vector<fs::path>& folders);

// The text every variant's declared identifier ends with (".Vst.1").
const char* IdentifierSuffix();

// The checks of libraries ask the loader once a run for each executable (a
// main plug-in that every variant beside it forwards to, a file given twice)
// and again only when the file changes; this starts a new run.
void ForgetLoaderAnswers();

CheckResult CheckPlist(const fs::path& bundle, const BundleInfo& info);
CheckResult CheckEntry(const fs::path& bundle, const BundleInfo& info);
// Whether the loader finds every library the variant's executable needs.
CheckResult CheckLibraries(const fs::path& bundle, const BundleInfo& info);
CheckResult CheckIdentifier(const fs::path& bundle, const BundleInfo& info);
CheckResult CheckMainPath(const fs::path& bundle, const MainPath& main, const BundleInfo& info);
// `platform`: the variant's, whose reader of the main plug-in's Info.plist
// counts (on Linux the shim's, XML only; macOS reads binary lists too).
CheckResult CheckMainEntry(const MainPath& main, Platform platform = Platform::kLinux);
// Whether the loader finds every library the main plug-in's executable needs
// (`platform`: the variant's, as for CheckMainEntry).
CheckResult CheckMainLibraries(const MainPath& main, Platform platform = Platform::kLinux);
// Where the bundle is reached through a symlink (itself or a folder above
// it): whether the main plug-in also lies beside the resolved bundle, where
// hosts that load from resolved paths (Ardour) look for it.
CheckResult CheckResolvedPath(const fs::path& bundle);
// Another bundle declaring the identifier: macOS hands a variant the first
// bundle declaring its identifier, so any copy fails there; on Linux each
// copy finds itself, but Ardour keeps only the first it scans of copies that
// give one unique ID and blacklists the others.
CheckResult CheckDuplicates(const fs::path& bundle, const BundleInfo& info, const IdentifierIndex& index,
                            std::size_t foldersSearched);

// Whether `bundle` is the main plug-in itself rather than a variant: its
// executable exports VERerezaVuze and has no compiled identifier.
bool IsMainPlugin(const fs::path& bundle, const BundleInfo& info);
// What the main plug-in given in place of a variant offers a variant.
CheckResult CheckMainPluginItself(const fs::path& bundle, const BundleInfo& info);

// Given the main plug-in: a path hosts do not scan and the variants cannot
// hand the platform (not valid UTF-8); none when it is valid.
std::optional<CheckResult> CheckMainPluginPath(const fs::path& bundle);

// Every main plug-in (IsMainPlugin, no variant tag in its name) under the
// given folders, searched as FindBundles does, each once however it is
// reached, in path order.
std::vector<fs::path> FindMainPlugins(const std::vector<fs::path>& folders);

// A main plug-in a host scans, for the checks that weigh copies of it: the
// bundle and the hosts whose search path reaches it.
struct MainPluginCopy {
    fs::path bundle;
    std::string identifier;  // its declared identifier
    std::string executable;  // ShimPath of the file a Linux host loads
    Hosts scannedBy = 0;
};

// Given the main plug-in: another copy of it (the same declared identifier)
// that one host's search path reaches with this one. Ardour scans the two in
// the order of their executables' paths, keeps the first and blacklists the
// other ("VST-ID conflicts"); Qtractor lists both. `scannedBy`: the hosts
// whose search path reaches this bundle; `copies`: the main plug-ins the
// hosts scan.
std::optional<CheckResult> CheckMainPluginCopies(const fs::path& bundle, const BundleInfo& info, Hosts scannedBy,
                                                 const std::vector<MainPluginCopy>& copies);

// The hint of a variant whose main plug-in is not beside it, where a main
// plug-in of that name lies in a folder the hosts search: move the variant
// there, rather than make another copy of the main plug-in. `copies`: the
// main plug-ins the hosts scan; `hosts`: the hosts of the variant's platform.
std::string MoveBesideMainHint(const MainPath& main, const std::vector<MainPluginCopy>& copies, Hosts hosts);

// Given the main plug-in: a variant beside it whose tag gives flags 0, which
// loads as the main plug-in itself under its unique ID, and which of the two
// Ardour keeps (its duplicates rule); none when no such variant gives an
// effect. `index`: the bundles of the searched folders.
std::optional<CheckResult> CheckMainPluginClash(const fs::path& bundle, const BundleInfo& info,
                                                const IdentifierIndex& index);

// The bundle around an executable that a host names (…/Contents/
// x86_64-linux/Orbix (SC).so, …/Contents/MacOS/Orbix (SC)); empty when
// `file` is not where a bundle keeps its executable.
fs::path BundleOfExecutable(const fs::path& file);

// The time --load gives a variant by default before it is taken as hung.
constexpr int kDefaultLoadSeconds = 10;

// Loads the variant and calls its VST 2 entry in a child process, which is
// killed when it has not answered within `seconds`. Stands for the hosts of
// this platform.
CheckResult CheckLoad(const fs::path& bundle, const BundleInfo& info, int seconds = kDefaultLoadSeconds);

}  // namespace doctor
