#include "Doctor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <utility>

namespace doctor {

namespace {

struct HostName {
    Hosts host;
    const char* name;
};
constexpr HostName kLinuxHostNames[] = {{kArdour, "Ardour"}, {kQtractor, "Qtractor"}, {kMuse, "MusE"}};
constexpr HostName kMacOSHostNames[] = {{kMacOSHosts, "macOS hosts"}};

const char* SeverityMark(Severity severity) {
    switch (severity) {
        case Severity::kPass: return "✓";
        case Severity::kWarning: return "⚠";
        case Severity::kFail: return "✗";
        case Severity::kNotScanned: return "✗";
        case Severity::kNotJudged: return "⚠";
    }
    return "?";
}

const char* OutcomeText(Outcome outcome) {
    switch (outcome) {
        case Outcome::kLoads: return "loads";
        case Outcome::kWillFail: return "will fail";
        case Outcome::kNotScanned: return "not scanned";
        case Outcome::kNotJudged: return "not judged";
    }
    return "?";
}

struct Options {
    bool load = false;
    int loadSeconds = kDefaultLoadSeconds;
    std::vector<fs::path> given;
};

// The options and the paths given; an exit status when the command ends
// here (help, or bad usage).
std::optional<int> ParseOptions(const std::vector<std::string>& args, Options& options, std::ostream& out,
                                std::ostream& err) {
    bool optionsEnded = false;
    for (const std::string& arg : args) {
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (arg == "-h" || arg == "--help")) {
            PrintUsage(out);
            return 0;
        } else if (!optionsEnded && arg == "--load") {
            options.load = true;
        } else if (!optionsEnded && arg.rfind("--load-timeout=", 0) == 0) {
            const std::string value = arg.substr(std::strlen("--load-timeout="));
            char* end = nullptr;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || seconds < 1 || seconds > 3600) {
                err << "variant-doctor: --load-timeout takes a number of seconds from 1 to 3600\n";
                return 2;
            }
            options.load = true;
            options.loadSeconds = static_cast<int>(seconds);
        } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            err << "variant-doctor: unknown option " << arg << "\n";
            PrintUsage(err);
            return 2;
        } else {
            options.given.emplace_back(arg);
        }
    }
    if (options.given.empty()) {
        PrintUsage(err);
        return 2;
    }
    return std::nullopt;
}

// Whether every path given is a folder (a bundle or a plug-in folder); says
// which is not.
bool GivenPathsExist(const std::vector<fs::path>& given, std::ostream& err) {
    bool usable = true;
    for (const fs::path& path : given) {
        std::error_code error;
        if (!fs::exists(path, error)) {
            err << "variant-doctor: no such bundle or folder: " << path.string() << "\n";
            usable = false;
        } else if (!fs::is_directory(path, error) && BundleOfExecutable(path).empty()) {
            err << "variant-doctor: not a bundle, a bundle's executable or a folder: " << path.string() << "\n";
            usable = false;
        }
    }
    return usable;
}

// The bundles to check and the folders to look for duplicates in.
struct Selection {
    std::vector<fs::path> bundles;
    std::vector<fs::path> folders;       // no folder inside another
    std::vector<fs::path> emptyFolders;  // folders given that hold no variant
};

// The folders in `folders` that lie inside no other one of them: a folder
// inside another searched folder is searched with it.
std::vector<fs::path> OutermostFolders(const std::vector<fs::path>& folders) {
    std::vector<fs::path> roots;
    for (const fs::path& folder : folders) {
        const std::string path = Canonical(folder);
        const bool nested = std::any_of(folders.begin(), folders.end(), [&](const fs::path& other) {
            const std::string outer = Canonical(other);
            return path.size() > outer.size() && path.compare(0, outer.size(), outer) == 0 &&
                   (outer.back() == '/' || path[outer.size()] == '/');
        });
        if (!nested) roots.push_back(folder);
    }
    return roots;
}

// A bundle given is checked whatever its name; a folder given is searched
// for variants. Each bundle and folder once, however it is spelled.
Selection SelectBundles(const std::vector<fs::path>& given) {
    Selection selection;
    std::vector<fs::path> folders;
    std::set<std::string> seenBundles;
    std::set<std::string> seenFolders;
    auto addFolder = [&](const fs::path& folder) {
        if (seenFolders.insert(Canonical(folder)).second) folders.push_back(folder);
    };
    auto addBundle = [&](const fs::path& bundle) {
        if (seenBundles.insert(Canonical(bundle)).second) selection.bundles.push_back(bundle);
    };
    for (const fs::path& path : given) {
        std::error_code error;
        if (!fs::is_directory(path, error)) {  // an executable, as hosts name a plug-in
            addBundle(BundleOfExecutable(path));
            continue;
        }
        const fs::path normal = ShimPath(path);
        if (IsBundleDirectory(normal)) {
            addBundle(normal);
            continue;
        }
        addFolder(normal);
        bool found = false;
        for (const fs::path& bundle : FindBundles(normal)) {
            if (!LooksLikeVariant(bundle)) continue;
            addBundle(bundle);
            found = true;
        }
        if (!found) selection.emptyFolders.push_back(normal);
    }
    for (const fs::path& bundle : selection.bundles) addFolder(bundle.parent_path());
    selection.folders = OutermostFolders(folders);
    return selection;
}

// How many bundles were reported, of which main plug-ins, and how many of
// them some host does not load.
struct Tally {
    std::size_t variants = 0;
    std::size_t mainPlugins = 0;
    std::size_t failed = 0;
};

// Checks and reports each bundle.
Tally ReportBundles(const Selection& selection, const Options& options, std::ostream& out) {
    const IdentifierIndex index = IndexIdentifiers(selection.folders);
    const std::vector<SearchPath> searchPaths = HostSearchPaths();
    Tally tally;
    for (std::size_t i = 0; i < selection.bundles.size(); ++i) {
        if (i > 0) out << '\n';
        const Report report = Diagnose(selection.bundles[i], index, selection.folders.size(), searchPaths,
                                       options.load ? options.loadSeconds : 0);
        PrintReport(out, report);
        out.flush();
        ++(report.mainPlugin ? tally.mainPlugins : tally.variants);
        if (!AllLoad(report)) ++tally.failed;
    }
    return tally;
}

// "3 variant bundles: all load", "1 variant bundle and the main plug-in:
// 1 will fail".
void PrintSummary(std::ostream& out, const Tally& tally) {
    if (tally.variants + tally.mainPlugins <= 1) return;
    std::string what;
    if (tally.variants > 0) {
        what = std::to_string(tally.variants) + (tally.variants == 1 ? " variant bundle" : " variant bundles");
    }
    if (tally.mainPlugins > 0) {
        if (!what.empty()) what += " and ";
        what += tally.mainPlugins == 1 ? "the main plug-in" : std::to_string(tally.mainPlugins) + " main plug-ins";
    }
    out << '\n'
        << what << ": " << (tally.failed == 0 ? "all load" : std::to_string(tally.failed) + " will fail") << '\n';
}

}  // namespace

Report Diagnose(const fs::path& bundle, const IdentifierIndex& index, std::size_t foldersSearched,
                const std::vector<SearchPath>& searchPaths, int loadSeconds) {
    Report report;
    report.bundle = bundle;
    const BundleInfo info = ReadBundleInfo(bundle);
    report.platform = BundlePlatform(bundle, info);
    report.checks.push_back(CheckPlist(bundle, info));
    report.checks.push_back(CheckEntry(bundle, info));
    report.checks.push_back(CheckLibraries(bundle, info));
    report.mainPlugin = IsMainPlugin(bundle, info);
    if (report.mainPlugin) {
        // Given the main plug-in: what a host and the variants need of it.
        report.checks.push_back(CheckMainPluginItself(bundle, info));
        if (std::optional<CheckResult> clash = CheckMainPluginClash(bundle, info, index)) {
            report.checks.push_back(std::move(*clash));
        }
    } else {
        const MainPath main = DeriveMainPath(bundle);
        report.checks.push_back(CheckIdentifier(bundle, info));
        report.checks.push_back(CheckMainPath(bundle, main, info));
        report.checks.push_back(CheckMainEntry(main, report.platform));
        report.checks.push_back(CheckMainLibraries(main, report.platform));
        report.checks.push_back(CheckResolvedPath(bundle));
        report.checks.push_back(CheckDuplicates(bundle, info, index, foldersSearched));
    }
    if (report.platform == Platform::kLinux) {
        for (const SearchPath& path : searchPaths) report.checks.push_back(CheckSearchPath(bundle, path));
    }
    for (const HostBlacklist& blacklist : HostBlacklists()) {
        report.checks.push_back(CheckBlacklist(bundle, info, blacklist));
    }
    if (loadSeconds > 0) report.checks.push_back(CheckLoad(bundle, info, loadSeconds));
    return report;
}

std::vector<HostVerdict> Verdicts(const Report& report) {
    std::vector<HostVerdict> verdicts;
    auto first = [&](Hosts host, Severity severity) -> const CheckResult* {
        for (const CheckResult& check : report.checks) {
            if ((check.hosts & host) && check.severity == severity) return &check;
        }
        return nullptr;
    };
    auto judge = [&](const HostName& host) {
        HostVerdict verdict{host.name};
        const std::pair<Severity, Outcome> order[] = {{Severity::kNotScanned, Outcome::kNotScanned},
                                                      {Severity::kFail, Outcome::kWillFail},
                                                      {Severity::kNotJudged, Outcome::kNotJudged}};
        for (const auto& [severity, outcome] : order) {
            if (const CheckResult* cause = first(host.host, severity)) {
                verdict.outcome = outcome;
                verdict.cause = cause;
                break;
            }
        }
        verdicts.push_back(verdict);
    };
    if (report.platform == Platform::kMacOS) {
        for (const HostName& host : kMacOSHostNames) judge(host);
    } else {
        for (const HostName& host : kLinuxHostNames) judge(host);
    }
    return verdicts;
}

bool AllLoad(const Report& report) {
    const std::vector<HostVerdict> verdicts = Verdicts(report);
    return std::all_of(verdicts.begin(), verdicts.end(),
                       [](const HostVerdict& verdict) { return verdict.outcome == Outcome::kLoads; });
}

void PrintReport(std::ostream& out, const Report& report) {
    out << Printable(ShimPath(report.bundle)) << '\n';
    for (const CheckResult& check : report.checks) {
        out << "  " << SeverityMark(check.severity) << ' ' << CheckLabel(check.check) << ": "
            << Printable(check.detail) << '\n';
        if (!check.Passed()) out << "      hint: " << Printable(check.hint) << '\n';
    }
    for (const HostVerdict& verdict : Verdicts(report)) {
        out << "  → " << verdict.host << ": " << OutcomeText(verdict.outcome);
        if (verdict.cause) out << ": " << CheckLabel(verdict.cause->check) << ": " << Printable(verdict.cause->detail);
        out << '\n';
    }
}

void PrintUsage(std::ostream& out) {
    out << "usage: variant-doctor [--load | --load-timeout=SECONDS] <bundle.vst | its executable | plug-in folder>...\n"
           "\n"
           "Tells why an installed variant bundle would fail in a host. For each bundle it prints\n"
           "one line per check, ✓, ⚠ (a warning) or ✗ with a hint, and ends with one verdict line\n"
           "per host: for a Linux bundle \"→ Ardour: …\", \"→ Qtractor: …\" and \"→ MusE: …\", for a Mach-O bundle\n"
           "\"→ macOS hosts: …\", each \"loads\", \"will fail: <cause>\" or \"not scanned: <why>\"\n"
           "(macOS: \"not judged: <why>\"). The checks:\n"
           "  Info.plist           it reads and declares CFBundleIdentifier and CFBundleExecutable\n"
           "  entry point          the executable exists and exports VSTPluginMain\n"
           "  libraries            the loader finds every library the executable needs, with the\n"
           "                       symbol versions it needs (asked of the system's loader, as ldd)\n"
           "  compiled identifier  the declared identifier is the one compiled into the executable\n"
           "                       (its identifier section, in every slice of a universal file)\n"
           "  main path            the main plug-in's path and the flags the bundle's path gives\n"
           "                       (✗ without a variant tag or over 1023 bytes; ⚠ with flags 0,\n"
           "                       which loads as the main plug-in itself)\n"
           "  main plug-in         a bundle is there and its executable exports VERerezaVuze\n"
           "  main libraries       the loader finds every library the main plug-in needs\n"
           "  resolved path        reached through a symlink, the main plug-in is beside the target\n"
           "                       too (Ardour loads plug-ins from their resolved paths)\n"
           "  duplicates           no other bundle in the searched folders declares the identifier\n"
           "                       (given the main plug-in: no variant beside it with flags 0)\n"
           "  Ardour search path   the bundle's folder is one Ardour scans: plugin-path-lxvst in\n"
           "                       $XDG_CONFIG_HOME/ardour7/config, else LXVST_PATH, else Ardour's\n"
           "                       own folders (not ~/.vst); Linux bundles only\n"
           "  Qtractor search path the same for Qtractor: its VST2 paths in Qtractor.conf, else\n"
           "                       VST2_PATH, LXVST_PATH and VST_PATH, else ~/.vst2, ~/.lxvst, ~/.vst\n"
           "                       and the same under /usr/lib and /usr/local/lib\n"
           "  MusE search path     the same for MusE: LXVST_PATH, else VST_PATH, else ~/.lxvst, ~/.vst\n"
           "                       and the like (not judged once MusE-seq.cfg holds its own list)\n"
           "  Ardour blacklist     $XDG_CACHE_HOME/ardour7/vst2_x64_blacklist.txt (default ~/.cache)\n"
           "  Qtractor blacklist   $XDG_DATA_HOME/Qtractor/qtractor_plugin_blacklist.data\n"
           "                       (default ~/.local/share)\n"
           "  MusE cache           $XDG_CACHE_HOME/MusE/MusE/scanner/unknown_plugins.scan: none lists\n"
           "                       the variant; read only; each concerns its own host alone\n"
           "  load (--load only)   the variant loads and its VSTPluginMain gives an effect within\n"
           "                       the time limit (10 s, or --load-timeout=SECONDS)\n"
           "\n"
           "Executables are read as files; no plug-in code runs unless --load is given, which\n"
           "loads each variant in a child process and calls its entry as a host does.\n"
           "\n"
           "A folder is searched recursively (not inside bundles) for variant bundles: *.vst\n"
           "directories whose name or declared identifier holds a parenthesised group and that\n"
           "declare an identifier ending in \""
        << IdentifierSuffix()
        << "\", export VERerezaVuze, or have no readable\n"
           "Info.plist. Give a bundle itself (or the executable a host names, as\n"
           ".../Contents/x86_64-linux/Orbix (SC).so) to check it whatever its name; given the\n"
           "main plug-in, it checks what a host needs of it. Duplicates are looked for in the\n"
           "folders given and in each bundle's own folder.\n"
           "\n"
           "Exit status: 0 when every host's verdict on every bundle is \"loads\" (warnings allowed),\n"
           "1 otherwise, 2 on bad usage.\n";
}

int RunDoctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Options options;
    if (const std::optional<int> status = ParseOptions(args, options, out, err)) return *status;
    if (!GivenPathsExist(options.given, err)) return 2;
    const Selection selection = SelectBundles(options.given);
    for (const fs::path& folder : selection.emptyFolders) {
        out << Printable(folder.string()) << ": no variant bundles found\n\n";
    }
    const Tally tally = ReportBundles(selection, options, out);
    PrintSummary(out, tally);
    return selection.emptyFolders.empty() && tally.failed == 0 ? 0 : 1;
}

}  // namespace doctor
