#include "Doctor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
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
    bool verbose = false;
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
        } else if (!optionsEnded && (arg == "-v" || arg == "--verbose")) {
            options.verbose = true;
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
            err << "variant-doctor: unknown option " << Printable(arg) << "\n";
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
            err << "variant-doctor: no such bundle or folder: " << Printable(path.string()) << "\n";
            usable = false;
        } else if (!fs::is_directory(path, error) && BundleOfExecutable(path).empty()) {
            err << "variant-doctor: not a bundle, a bundle's executable or a folder: " << Printable(path.string())
                << "\n";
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
        // The variants, and the main plug-in where the folder holds it:
        // hosts scan it with them, and what they do with it is part of the
        // install.
        std::vector<fs::path> mainPlugins;
        bool found = false;
        for (const fs::path& bundle : FindBundles(normal)) {
            if (LooksLikeVariant(bundle)) {
                addBundle(bundle);
                found = true;
            } else if (IsMainPlugin(bundle, ReadBundleInfo(bundle))) {
                mainPlugins.push_back(bundle);
            }
        }
        if (!found) selection.emptyFolders.push_back(normal);
        if (found) {
            for (const fs::path& bundle : mainPlugins) addBundle(bundle);
        }
    }
    for (const fs::path& bundle : selection.bundles) addFolder(bundle.parent_path());
    selection.folders = OutermostFolders(folders);
    return selection;
}

constexpr Outcome kOutcomes[] = {Outcome::kLoads, Outcome::kWillFail, Outcome::kNotScanned, Outcome::kNotJudged};

// What one host does with the bundles of the run that are built for it.
struct HostTally {
    const char* host;
    std::size_t bundles = 0;
    std::size_t outcomes[std::size(kOutcomes)] = {};
};

// How many bundles were reported, of which main plug-ins, how many of them
// some host does not load, and what each host does with them, in the order
// the hosts were first met.
struct Tally {
    std::size_t variants = 0;
    std::size_t mainPlugins = 0;
    std::size_t failed = 0;
    std::vector<HostTally> hosts;
    std::set<Check> unscannedBy;  // the search-path checks some bundle did not pass

    void Add(const Report& report, const std::vector<SearchPath>& searchPaths) {
        ++(report.mainPlugin ? mainPlugins : variants);
        if (!AllLoad(report)) ++failed;
        for (const HostVerdict& verdict : Verdicts(report)) {
            auto host = std::find_if(hosts.begin(), hosts.end(), [&](const HostTally& tally) {
                return std::strcmp(tally.host, verdict.host) == 0;
            });
            if (host == hosts.end()) host = hosts.insert(hosts.end(), HostTally{verdict.host});
            ++host->bundles;
            ++host->outcomes[static_cast<std::size_t>(verdict.outcome)];
        }
        for (const CheckResult& check : report.checks) {
            const bool searchPath = std::any_of(searchPaths.begin(), searchPaths.end(),
                                                [&](const SearchPath& path) { return path.check == check.check; });
            if (searchPath && !check.Passed()) unscannedBy.insert(check.check);
        }
    }
};

// Checks and reports each bundle.
Tally ReportBundles(const Selection& selection, const Options& options, const std::vector<SearchPath>& searchPaths,
                    std::ostream& out) {
    const IdentifierIndex index = IndexIdentifiers(selection.folders);
    const std::vector<MainPluginCopy> mainPlugins = MainPluginsScanned(selection.folders, searchPaths);
    Tally tally;
    for (std::size_t i = 0; i < selection.bundles.size(); ++i) {
        if (i > 0) out << '\n';
        const Report report = Diagnose(selection.bundles[i], index, selection.folders.size(), searchPaths,
                                       mainPlugins, options.load ? options.loadSeconds : 0);
        PrintReport(out, report, options.verbose);
        out.flush();
        tally.Add(report, searchPaths);
    }
    return tally;
}

// Each host's VST 2 search path, once a run: where a bundle is not scanned
// by that host (with --verbose, every host's).
void PrintSearchPaths(std::ostream& out, const std::vector<SearchPath>& searchPaths, const Tally& tally,
                      bool verbose) {
    bool first = true;
    for (const SearchPath& path : searchPaths) {
        if (!verbose && !tally.unscannedBy.count(path.check)) continue;
        if (!path.unreadable.empty() || path.disabled) continue;  // the bundles' lines say why
        std::string folders;
        for (const std::string& folder : path.folders) folders += (folders.empty() ? "" : ", ") + folder;
        out << (first ? "\n" : "") << "  " << path.host << "'s VST 2 search path: "
            << Printable(folders.empty() ? "no folders" : folders) << " (" << Printable(path.source) << ")\n";
        first = false;
    }
}

// "1 loads", "3 load", "2 will fail", "1 not scanned".
std::string Counted(std::size_t count, Outcome outcome) {
    if (outcome == Outcome::kLoads) return std::to_string(count) + (count == 1 ? " loads" : " load");
    return std::to_string(count) + " " + OutcomeText(outcome);
}

// "3 variant bundles and the main plug-in:", then for each host what it does
// with them, in the words of the verdict lines: "  Ardour: all 4 load",
// "  Qtractor: 3 load, 1 will fail".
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
    out << '\n' << what << ":\n";
    for (const HostTally& host : tally.hosts) {
        out << "  " << host.host << ": ";
        const std::size_t loads = host.outcomes[static_cast<std::size_t>(Outcome::kLoads)];
        if (loads == host.bundles) {
            out << (host.bundles == 1 ? "loads" : "all " + std::to_string(host.bundles) + " load") << '\n';
            continue;
        }
        std::string counts;
        for (const Outcome outcome : kOutcomes) {
            const std::size_t count = host.outcomes[static_cast<std::size_t>(outcome)];
            if (count > 0) counts += (counts.empty() ? "" : ", ") + Counted(count, outcome);
        }
        out << counts << '\n';
    }
}

}  // namespace

std::vector<MainPluginCopy> MainPluginsScanned(const std::vector<fs::path>& folders,
                                               const std::vector<SearchPath>& searchPaths) {
    std::vector<fs::path> everywhere = folders;
    for (const SearchPath& path : searchPaths) {
        if (!path.unreadable.empty() || path.disabled) continue;
        for (const std::string& folder : path.folders) {
            if (!folder.empty() && folder[0] == '/') everywhere.emplace_back(folder);
        }
    }
    std::vector<MainPluginCopy> copies;
    for (const fs::path& bundle : FindMainPlugins(everywhere)) {
        const BundleInfo info = ReadBundleInfo(bundle);
        MainPluginCopy copy{bundle, info.identifier, ShimPath(VariantExecutable(bundle, info))};
        for (const SearchPath& path : searchPaths) {
            if (CheckSearchPath(bundle, path).Passed()) copy.scannedBy |= path.hosts;
        }
        copies.push_back(std::move(copy));
    }
    return copies;
}

Report Diagnose(const fs::path& bundle, const IdentifierIndex& index, std::size_t foldersSearched,
                const std::vector<SearchPath>& searchPaths, const std::vector<MainPluginCopy>& mainPlugins,
                int loadSeconds) {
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
        if (std::optional<CheckResult> path = CheckMainPluginPath(bundle)) report.checks.push_back(std::move(*path));
        CheckResult& plist = report.checks.front();
        if (report.platform == Platform::kLinux && !plist.Passed() && plist.hosts != kMacOSHosts) {
            // A Linux host loads the main plug-in's shared object by its
            // path; only the variants read its Info.plist, and their own
            // lines say what that costs them.
            plist.severity = Severity::kWarning;
            plist.hosts = kLinuxHosts;
            plist.detail = "Linux hosts load " + ShimPath(VariantExecutable(bundle, info)) +
                           " by its path, but the variants read this Info.plist to find it: " + plist.detail;
        }
        if (std::optional<CheckResult> clash = CheckMainPluginClash(bundle, info, index)) {
            report.checks.push_back(std::move(*clash));
        } else if (report.platform == Platform::kLinux) {
            Hosts scannedBy = 0;
            for (const SearchPath& path : searchPaths) {
                if (CheckSearchPath(bundle, path).Passed()) scannedBy |= path.hosts;
            }
            if (std::optional<CheckResult> copy = CheckMainPluginCopies(bundle, info, scannedBy, mainPlugins)) {
                report.checks.push_back(std::move(*copy));
            }
        }
    } else {
        const MainPath main = DeriveMainPath(bundle);
        report.checks.push_back(CheckIdentifier(bundle, info));
        report.checks.push_back(CheckMainPath(bundle, main, info));
        const bool mainPathFails = report.checks.back().severity == Severity::kFail;
        CheckResult mainEntry = CheckMainEntry(main, report.platform);
        std::error_code error;
        if (!mainEntry.Passed() && mainPathFails) {
            // A main path from a name taken for a copy or a rename is not
            // the one meant: nothing is to be installed there.
            mainEntry.hint = "fix the main path line first";
        } else if (!mainEntry.Passed() && !fs::is_directory(main.mainPath, error)) {
            const Hosts hosts = report.platform == Platform::kLinux ? kLinuxHosts : kMacOSHosts;
            if (std::string move = MoveBesideMainHint(main, mainPlugins, hosts); !move.empty()) {
                mainEntry.hint = std::move(move);
            }
        }
        report.checks.push_back(std::move(mainEntry));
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
    if (report.platform == Platform::kLinux) {
        // No macOS host loads a Linux bundle: what concerns them alone is
        // left unsaid.
        report.checks.erase(std::remove_if(report.checks.begin(), report.checks.end(),
                                           [](const CheckResult& check) { return check.hosts == kMacOSHosts; }),
                            report.checks.end());
    }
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

void PrintReport(std::ostream& out, const Report& report, bool verbose) {
    out << Printable(ShimPath(report.bundle)) << '\n';
    for (const CheckResult& check : report.checks) {
        if (check.Passed() && !verbose) continue;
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
    out << "usage: variant-doctor [--verbose] [--load | --load-timeout=SECONDS]\n"
           "                      <bundle.vst | its executable | plug-in folder>...\n"
           "\n"
           "Tells why an installed variant bundle would fail in a host. For each bundle it prints\n"
           "one line per check that did not pass, ⚠ (a warning) or ✗ with a hint (with --verbose,\n"
           "or -v, the checks that passed too, ✓), and one verdict line per host: for a Linux\n"
           "bundle \"→ Ardour: …\", \"→ Qtractor: …\" and \"→ MusE: …\", for a Mach-O bundle\n"
           "\"→ macOS hosts: …\", each \"loads\", \"will fail: <cause>\" or \"not scanned: <why>\"\n"
           "(macOS: \"not judged: <why>\"). A host's search path is printed once, after the bundles, when a bundle is\n"
           "not scanned by it; then, for more than one bundle, how many of them each host loads,\n"
           "will fail, does not scan or cannot be judged. The checks:\n"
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
           "                       $XDG_CONFIG_HOME/" ORBIX_ARDOUR_NAME "/config, else LXVST_PATH, else Ardour's\n"
           "                       own folders (not ~/.vst); Linux bundles only\n"
           "  Qtractor search path the same for Qtractor: its VST2 paths in Qtractor.conf, else\n"
           "                       VST2_PATH, LXVST_PATH and VST_PATH, else ~/.vst2, ~/.lxvst, ~/.vst\n"
           "                       and the same under /usr/lib and /usr/local/lib\n"
           "  MusE search path     the same for MusE: LXVST_PATH, else VST_PATH, else ~/.lxvst, ~/.vst\n"
           "                       and the like (not judged once MusE-seq.cfg holds its own list)\n"
           "  Ardour blacklist     $XDG_CACHE_HOME/" ORBIX_ARDOUR_NAME "/vst2_x64_blacklist.txt (default ~/.cache)\n"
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
           "folders given and in each bundle's own folder. A folder that holds variants and the\n"
           "main plug-in gets the main plug-in's verdicts too.\n"
           "\n"
           "Exit status: 0 when every host's verdict on every bundle reported, the main plug-in\n"
           "included, is \"loads\" (warnings allowed),\n"
           "1 otherwise, 2 on bad usage.\n";
}

int RunDoctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Options options;
    if (const std::optional<int> status = ParseOptions(args, options, out, err)) return *status;
    if (!GivenPathsExist(options.given, err)) return 2;
    ForgetLoaderAnswers();
    const Selection selection = SelectBundles(options.given);
    for (const fs::path& folder : selection.emptyFolders) {
        out << Printable(folder.string()) << ": no variant bundles found\n\n";
    }
    const std::vector<SearchPath> searchPaths = HostSearchPaths();
    const Tally tally = ReportBundles(selection, options, searchPaths, out);
    PrintSearchPaths(out, searchPaths, tally, options.verbose);
    PrintSummary(out, tally);
    return selection.emptyFolders.empty() && tally.failed == 0 ? 0 : 1;
}

}  // namespace doctor
