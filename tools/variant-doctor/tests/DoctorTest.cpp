// variant-doctor on real installs: the staged main plug-in and variants
// copied into a temporary plug-in folder, then broken one cause at a time,
// and the command run on them as a user runs it.
#include "BinaryFile.h"
#include "Doctor.h"
#include "PathOfLength.h"
#include "TempDir.h"
#include "TestName.h"

#include <BundleLayout.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

const fs::path kStage = ORBIX_STAGE_DIR;
const std::string kDoctor = VARIANT_DOCTOR;
const fs::path kNotTheMain = NOT_THE_MAIN_FIXTURE;
const fs::path kFixtures = FIXTURE_DIR;
const std::string kPrefix = ORBIX_BUNDLE_ID_PREFIX;
const std::array<const char*, 4> kStagedBundles{"Orbix", "Orbix (SC Mono)", "Orbix (SC)", "Orbix (Mono)"};

using kit::TempDir;

fs::path Bundle(const fs::path& folder, const std::string& name) { return folder / (name + ".vst"); }

fs::path Executable(const fs::path& bundle) {
    return bundle / ORBIX_LINUX_EXECUTABLE_FOLDER / (bundle.stem().string() + ORBIX_LINUX_EXECUTABLE_SUFFIX);
}

void CopyBundle(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// A plug-in folder as a user installs it: the main plug-in and the three
// variants side by side.
fs::path Install(const fs::path& folder) {
    for (const char* name : kStagedBundles) CopyBundle(Bundle(kStage, name), Bundle(folder, name));
    return folder;
}

// The bundle's Info.plist written again as a binary property list.
void ConvertPlistToBinary(const fs::path& bundle) {
    const fs::path file = bundle / "Contents" / "Info.plist";
    std::string bytes;
    ASSERT_TRUE(doctor::ReadWholeFile(file, bytes));
    plist_t root = nullptr;
    plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    ASSERT_NE(root, nullptr);
    char* binary = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &binary, &length);
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(binary, length);
    plist_to_bin_free(binary);
    plist_free(root);
}

void EditPlist(const fs::path& bundle, const std::function<void(plist_t)>& edit) {
    const fs::path file = bundle / "Contents" / "Info.plist";
    std::string bytes;
    ASSERT_TRUE(doctor::ReadWholeFile(file, bytes));
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    ASSERT_NE(root, nullptr);
    edit(root);
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(xml, length);
    plist_to_xml_free(xml);
    plist_free(root);
}

std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct DoctorRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Settings of one doctor run beyond its arguments: environment variables
// ("NAME=value"), on top of a HOME of its own without XDG folders set, so
// that no host file of the machine is read.
using Environment = std::vector<std::string>;

// The doctor with --verbose, so that every check has its line, unless
// `verbose` is false.
DoctorRun RunDoctor(const std::vector<std::string>& args, const Environment& environment = {}, bool verbose = true) {
    TempDir scratch;
    const fs::path errFile = scratch.path / "stderr";
    // Bounded, so that a doctor that hangs fails the test instead of the run.
    // Both hosts search the test's own temporary folders, where the paths
    // given lie (else every folder, "/"), unless a test gives them another
    // path: other copies of the main plug-in elsewhere on the machine would
    // be findings of their own.
    std::set<std::string> roots;
    for (const std::string& arg : args) {
        for (fs::path folder = arg; folder.has_relative_path(); folder = folder.parent_path()) {
            if (folder.filename().string().rfind("orbix-test-", 0) == 0) roots.insert(folder.string());
        }
    }
    std::string searched;
    for (const std::string& root : roots) searched += (searched.empty() ? "" : ":") + root;
    std::string command =
        "env -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u LXVST_PLUGINS -u VST2_PATH -u VST_PATH " +
        ShellQuoted("LXVST_PATH=" + (searched.empty() ? std::string("/") : searched)) + " " +
        ShellQuoted("HOME=" + (scratch.path / "home").string());
    for (const std::string& setting : environment) command += " " + ShellQuoted(setting);
    command += " timeout -k 5 120 " + ShellQuoted(kDoctor);
    if (verbose) command += " --verbose";
    for (const std::string& arg : args) command += " " + ShellQuoted(arg);
    command += " 2>" + ShellQuoted(errFile.string());
    DoctorRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "popen failed";
        return run;
    }
    std::array<char, 4096> chunk;
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) run.out.append(chunk.data(), n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    doctor::ReadWholeFile(errFile, run.err);
    return run;
}

// The report of each bundle, by its heading (the bundle's path), as lines.
std::map<std::string, std::vector<std::string>> Sections(const std::string& out) {
    std::map<std::string, std::vector<std::string>> sections;
    std::vector<std::string>* current = nullptr;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            current = nullptr;
        } else if (line[0] == '/') {
            current = &sections[line];
        } else if (current) {
            current->push_back(line);
        }
    }
    return sections;
}

// How many bundle reports `out` holds: their headings, however alike.
std::size_t Headings(const std::string& out) {
    std::size_t headings = out.rfind('/', 0) == 0 ? 1 : 0;
    for (std::size_t at = 0; (at = out.find("\n/", at)) != std::string::npos; ++at) ++headings;
    return headings;
}

// The line of `label` in a bundle's report, "" when there is none.
std::string CheckLine(const std::vector<std::string>& section, const std::string& label) {
    for (const std::string& line : section) {
        for (const char* mark : {"✓", "⚠", "✗"}) {
            if (line.rfind(std::string("  ") + mark + " " + label + ": ", 0) == 0) return line;
        }
    }
    return {};
}

// The verdict lines of a bundle's report: host -> what follows "  → <host>: ".
std::map<std::string, std::string> Verdicts(const std::vector<std::string>& section) {
    std::map<std::string, std::string> verdicts;
    const std::string arrow = "  → ";
    for (const std::string& line : section) {
        if (line.rfind(arrow, 0) != 0) continue;
        const std::size_t colon = line.find(": ", arrow.size());
        if (colon == std::string::npos) continue;
        verdicts[line.substr(arrow.size(), colon - arrow.size())] = line.substr(colon + 2);
    }
    return verdicts;
}

const std::set<std::string> kLinuxHosts{"Ardour", "Qtractor", "MusE"};

std::set<std::string> HostsOf(const std::map<std::string, std::string>& verdicts) {
    std::set<std::string> hosts;
    for (const auto& verdict : verdicts) hosts.insert(verdict.first);
    return hosts;
}

const std::vector<std::string> kLabels{"Info.plist",      "entry point",      "libraries",
                                       "compiled identifier", "main path",    "main plug-in",
                                       "main libraries",  "resolved path",    "duplicates",
                                       "Ardour blacklist", "Qtractor blacklist"};

void ExpectAllPass(const std::vector<std::string>& section) {
    for (const std::string& label : kLabels) EXPECT_EQ(CheckLine(section, label).rfind("  ✓ ", 0), 0u) << label;
    const auto verdicts = Verdicts(section);
    EXPECT_EQ(HostsOf(verdicts), kLinuxHosts);
    for (const auto& [host, verdict] : verdicts) EXPECT_EQ(verdict, "loads") << host;
}

class DoctorInstall : public ::testing::Test {
protected:
    TempDir temp;
    fs::path plugins = Install(temp.path / "Plugins");
};

// A folder scan reports the variants and the main plug-in beside them.
TEST_F(DoctorInstall, GoodInstallPassesEveryCheckOfEveryVariant) {
    const DoctorRun run = RunDoctor({plugins.string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto sections = Sections(run.out);
    const std::map<std::string, std::string> flags{
        {"Orbix (SC Mono)", "flags 3 (Mono, SC)"}, {"Orbix (SC)", "flags 2 (SC)"}, {"Orbix (Mono)", "flags 1 (Mono)"}};
    EXPECT_EQ(sections.size(), flags.size() + 1) << run.out;
    for (const auto& [name, flagText] : flags) {
        const auto section = sections.find(Bundle(plugins, name).string());
        ASSERT_NE(section, sections.end()) << name << "\n" << run.out;
        ExpectAllPass(section->second);
        EXPECT_EQ(CheckLine(section->second, "main path"),
                  "  ✓ main path: " + Bundle(plugins, "Orbix").string() + ", " + flagText);
    }
    const auto main = sections.find(Bundle(plugins, "Orbix").string());
    ASSERT_NE(main, sections.end()) << run.out;
    EXPECT_EQ(CheckLine(main->second, "main plug-in").rfind("  ✓ main plug-in: \"Orbix.vst\" is the main plug-in", 0),
              0u)
        << run.out;
    EXPECT_NE(run.out.find("\n3 variant bundles and the main plug-in:\n  Ardour: all 4 load\n  Qtractor: all 4 load\n"),
              std::string::npos)
        << run.out;
}

// The summary: what each host does, counted from the verdict lines above it,
// in their words; the exit status 0 exactly when every host loads every bundle.
std::string SummaryOf(const std::map<std::string, std::vector<std::string>>& sections) {
    std::map<std::string, std::map<std::string, int>> counts;  // host -> outcome -> bundles
    std::map<std::string, int> bundles;
    for (const auto& section : sections) {
        for (const auto& [host, verdict] : Verdicts(section.second)) {
            std::string outcome = verdict.substr(0, verdict.find(':'));
            ++counts[host][outcome];
            ++bundles[host];
        }
    }
    std::string text;
    for (const char* host : {"Ardour", "Qtractor", "MusE"}) {
        text += std::string("  ") + host + ": ";
        if (counts[host]["loads"] == bundles[host]) {
            text += "all " + std::to_string(bundles[host]) + " load\n";
            continue;
        }
        std::string list;
        for (const char* outcome : {"loads", "will fail", "not scanned", "not judged"}) {
            const int n = counts[host][outcome];
            if (n == 0) continue;
            const std::string word = std::string(outcome) == "loads" && n > 1 ? "load" : outcome;
            list += (list.empty() ? "" : ", ") + std::to_string(n) + " " + word;
        }
        text += list + "\n";
    }
    return text;
}

// The hint under a bundle's <label> line, "" when there is none.
std::string HintOf(const std::vector<std::string>& section, const std::string& label) {
    const std::string line = CheckLine(section, label);
    const auto at = std::find(section.begin(), section.end(), line);
    if (line.empty() || at + 1 == section.end() || at[1].rfind("      hint: ", 0) != 0) return {};
    return at[1].substr(std::strlen("      hint: "));
}

// Hints never make an install worse: a variant away from the main plug-in is
// moved beside the one the hosts search, not given a copy of it; a second
// copy of the main plug-in is a finding of its own; a copy's name gives no
// main plug-in to install.
TEST(DoctorHints, LeadToOneMainPluginWithEveryVariantBesideIt) {
    TempDir temp;
    const fs::path plugins = temp.path / "vst";
    const fs::path extras = plugins / "Orbix extras";
    const struct {
        const char* what;
        std::vector<std::pair<std::string, fs::path>> bundles;  // staged name, where
        fs::path reported;
        const char* label;
        std::string hint;
        std::map<std::string, std::string> verdicts;  // host -> outcome
    } cases[] = {
        {"a variant in a subfolder",
         {{"Orbix", Bundle(plugins, "Orbix")}, {"Orbix (SC)", Bundle(extras, "Orbix (SC)")}},
         Bundle(extras, "Orbix (SC)"),
         "main plug-in",
         "move this variant into " + plugins.string() +
             ", beside the main plug-in \"Orbix.vst\" there (do not copy the main plug-in here: hosts that find two "
             "copies keep one)",
         {{"Ardour", "will fail"}, {"Qtractor", "will fail"}, {"MusE", "will fail"}}},
        // Ardour scans "Orbix extras/…" first: " " sorts before ".".
        {"a second copy of the main plug-in in the subfolder",
         {{"Orbix", Bundle(plugins, "Orbix")}, {"Orbix", Bundle(extras, "Orbix")},
          {"Orbix (SC)", Bundle(extras, "Orbix (SC)")}},
         Bundle(plugins, "Orbix"),
         "duplicates",
         "keep one copy of the main plug-in, with every variant beside it, and remove the other, then remove this "
         "one's line from Ardour's blacklist",
         {{"Ardour", "will fail"}, {"Qtractor", "loads"}, {"MusE", "loads"}}},
        {"a file manager's copy",
         {{"Orbix", Bundle(plugins, "Orbix")}, {"Orbix (SC)", Bundle(plugins, "Orbix (SC) 2")}},
         Bundle(plugins, "Orbix (SC) 2"),
         "main plug-in",
         "fix the main path line first",
         {{"Ardour", "will fail"}, {"Qtractor", "will fail"}, {"MusE", "will fail"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(plugins);
        for (const auto& [name, where] : c.bundles) CopyBundle(Bundle(kStage, name), where);
        const DoctorRun run = RunDoctor({plugins.string()}, {"LXVST_PATH=" + plugins.string()}, false);
        const auto sections = Sections(run.out);
        const auto section = sections.find(c.reported.string());
        ASSERT_NE(section, sections.end()) << run.out;
        EXPECT_EQ(HintOf(section->second, c.label), c.hint) << run.out;
        std::map<std::string, std::string> verdicts;
        for (const auto& [host, verdict] : Verdicts(section->second)) {
            verdicts[host] = verdict.substr(0, verdict.find(':'));
        }
        EXPECT_EQ(verdicts, c.verdicts) << run.out;
        EXPECT_EQ(run.out.find("install the main plug-in"), std::string::npos) << run.out;
        EXPECT_EQ(run.status, 1) << run.out;
    }
}

TEST(DoctorSummary, SummaryAndExitStatusFollowTheVerdictsOfEachHost) {
    using Args = std::vector<std::string>;
    const struct {
        const char* what;
        std::function<Args(const fs::path& plugins)> arrange;  // the arguments
        bool outsideArdour;  // Ardour searches another folder, Qtractor the plug-in folder
        const char* heading;
    } cases[] = {
        {"a variant and the main plug-in given",
         [](const fs::path& plugins) {
             return Args{Bundle(plugins, "Orbix (SC)").string(), Bundle(plugins, "Orbix").string()};
         },
         false, "1 variant bundle and the main plug-in:"},
        {"the folder and the main plug-in given",
         [](const fs::path& plugins) { return Args{plugins.string(), Bundle(plugins, "Orbix").string()}; }, false,
         "3 variant bundles and the main plug-in:"},
        {"a folder outside Ardour's search path", [](const fs::path& plugins) { return Args{plugins.string()}; },
         true, "3 variant bundles and the main plug-in:"},
        {"the main plug-in missing",
         [](const fs::path& plugins) {
             fs::remove_all(Bundle(plugins, "Orbix"));
             return Args{plugins.string()};
         },
         false, "3 variant bundles:"},
        // Ardour scans "Orbix (Stereo)" first and blacklists the main plug-in
        // for its unique ID.
        {"a variant renamed to flags 0",
         [](const fs::path& plugins) {
             fs::rename(Bundle(plugins, "Orbix (SC)"), Bundle(plugins, "Orbix (Stereo)"));
             return Args{plugins.string()};
         },
         false, "3 variant bundles and the main plug-in:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const fs::path plugins = Install(temp.path / "Plugins");
        const Args args = c.arrange(plugins);
        Environment environment;
        if (c.outsideArdour) environment = {"LXVST_PATH=/nowhere", "VST_PATH=" + plugins.string()};
        for (const bool verbose : {true, false}) {
            const DoctorRun run = RunDoctor(args, environment, verbose);
            const std::string summary = std::string("\n") + c.heading + "\n" + SummaryOf(Sections(run.out));
            EXPECT_NE(run.out.find(summary), std::string::npos) << summary << "\n----\n" << run.out;
            const bool allLoad = summary.find("will fail") == std::string::npos &&
                                 summary.find(" not ") == std::string::npos;
            EXPECT_EQ(run.status, allLoad ? 0 : 1) << run.out;
        }
    }
}

// Without --verbose, a bundle whose checks all pass is its verdicts alone,
// and a host's search path is printed once a run, where a bundle is not
// scanned by it.
TEST_F(DoctorInstall, ReportIsShortWhereChecksPass) {
    const DoctorRun good = RunDoctor({plugins.string()}, {}, false);
    EXPECT_EQ(good.status, 0) << good.out;
    for (const auto& [heading, lines] : Sections(good.out)) {
        EXPECT_EQ(lines, (std::vector<std::string>{"  → Ardour: loads", "  → Qtractor: loads", "  → MusE: loads"}))
            << good.out;
    }
    EXPECT_EQ(good.out.find("search path"), std::string::npos) << good.out;

    const DoctorRun outside =
        RunDoctor({plugins.string()}, {"LXVST_PATH=/nowhere:/elsewhere", "VST_PATH=" + plugins.string()}, false);
    EXPECT_EQ(outside.status, 1) << outside.out;
    // Ardour and MusE both take LXVST_PATH: each host's line once, and
    // nowhere else; Qtractor, which scans the folder, has none.
    const std::string paths = "  Ardour's VST 2 search path: /nowhere, /elsewhere (LXVST_PATH; plugin-path-lxvst is "
                              "unset)\n  MusE's VST 2 search path: /nowhere, /elsewhere (LXVST_PATH";
    const std::size_t at = outside.out.find(paths);
    ASSERT_NE(at, std::string::npos) << outside.out;
    EXPECT_EQ(outside.out.find("/elsewhere"), at + paths.find("/elsewhere")) << outside.out;
    EXPECT_EQ(outside.out.find("/elsewhere", at + paths.size()), std::string::npos) << outside.out;
    EXPECT_EQ(outside.out.find("Qtractor's VST 2 search path"), std::string::npos) << outside.out;
    for (const auto& [heading, lines] : Sections(outside.out)) {
        ASSERT_EQ(lines.size(), 7u) << outside.out;
        EXPECT_EQ(lines[0].rfind("  ✗ Ardour search path: ", 0), 0u) << outside.out;
        EXPECT_EQ(lines[2].rfind("  ✗ MusE search path: ", 0), 0u) << outside.out;
        EXPECT_EQ(lines[5], "  → Qtractor: loads") << outside.out;
    }
}

// Bundles are read in the layout they have, whatever the doctor was built
// for: here every executable moved to where a macOS bundle keeps it (the
// cross-built Mach-O bundles are checked the same way in CI).
TEST_F(DoctorInstall, BundlesInTheMacOSLayoutAreReadWhereTheyKeepTheirExecutable) {
    for (const char* name : kStagedBundles) {
        const fs::path bundle = Bundle(plugins, name);
        const fs::path moved =
            bundle / ORBIX_MACOS_EXECUTABLE_FOLDER / (std::string(name) + ORBIX_MACOS_EXECUTABLE_SUFFIX);
        fs::create_directories(moved.parent_path());
        fs::rename(Executable(bundle), moved);
        fs::remove(Executable(bundle).parent_path());
    }
    const DoctorRun run = RunDoctor({plugins.string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto sections = Sections(run.out);
    for (const char* name : {"Orbix (SC Mono)", "Orbix (SC)", "Orbix (Mono)"}) {
        const auto section = sections.find(Bundle(plugins, name).string());
        ASSERT_NE(section, sections.end()) << name << "\n" << run.out;
        ExpectAllPass(section->second);
        EXPECT_EQ(CheckLine(section->second, "entry point"),
                  "  ✓ entry point: " ORBIX_MACOS_EXECUTABLE_FOLDER "/" + std::string(name) +
                      ORBIX_MACOS_EXECUTABLE_SUFFIX " exports VSTPluginMain");
    }
}

TEST_F(DoctorInstall, LoadCallsTheVariantEntryAndReportsTheEffect) {
    const DoctorRun run = RunDoctor({"--load", Bundle(plugins, "Orbix (SC)").string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto section = Sections(run.out)[Bundle(plugins, "Orbix (SC)").string()];
    ExpectAllPass(section);
    EXPECT_EQ(CheckLine(section, "load"), "  ✓ load: VSTPluginMain gave \"Orbix (SC)\", 4 in / 2 out") << run.out;
}

TEST_F(DoctorInstall, LoadReportsTheNullAHostWouldGet) {
    fs::remove_all(Bundle(plugins, "Orbix"));
    const DoctorRun run = RunDoctor({"--load", Bundle(plugins, "Orbix (Mono)").string()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const auto section = Sections(run.out)[Bundle(plugins, "Orbix (Mono)").string()];
    EXPECT_EQ(CheckLine(section, "load"), "  ✗ load: VSTPluginMain answered null") << run.out;
}

// What the doctor is given, and the bundle whose report is looked at.
struct Arrangement {
    std::vector<std::string> args;
    fs::path broken;
    Environment environment = {};
};

using Arrange = std::function<Arrangement(const fs::path& plugins, const fs::path& temp)>;

const fs::path kVariant = "Orbix (SC).vst";

void WriteFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The main plug-in's executable replaced by the fixture built as <name>/Orbix.so.
void UseMain(const fs::path& plugins, const std::string& name) {
    fs::copy_file(kFixtures / name / "Orbix.so", Executable(Bundle(plugins, "Orbix")),
                  fs::copy_options::overwrite_existing);
}

// Fixture libraries put into the main plug-in's Contents/Libraries.
void ShipLibraries(const fs::path& plugins, const std::vector<std::string>& names) {
    const fs::path folder = Bundle(plugins, "Orbix") / "Contents" / "Libraries";
    fs::create_directories(folder);
    for (const std::string& name : names) fs::copy_file(kFixtures / "lib" / name, folder / name);
}

const std::string kGone = "libOrbixDoctorGone.so";
const std::string kLink = "libOrbixDoctorLink.so";

Arrangement OneVariant(const fs::path& plugins) { return {{(plugins / kVariant).string()}, plugins / kVariant}; }

// The variant's executable and Info.plist given the identifier the build
// would have compiled in with a prefix spelled with "é": same length,
// UTF-8 in both places, and still never matched by the shim.
void CompileNonAsciiIdentifier(const fs::path& bundle) {
    const std::string compiled = kPrefix + ".Orbix (SC).Vst.1";
    std::string patched = compiled;
    patched.replace(kPrefix.size() - 2, 2, "\xC3\xA9");
    std::string bytes;
    ASSERT_TRUE(doctor::ReadWholeFile(Executable(bundle), bytes));
    const std::size_t at = bytes.find(compiled + '\0');
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, compiled.size(), patched);
    WriteFile(Executable(bundle), bytes);
    EditPlist(bundle, [&](plist_t root) {
        plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string(patched.c_str()));
    });
}

// One broken install per row: what is done to the good install, the line
// that must say ✗ first, and whether loading the variant for real (--load)
// gets no effect too; where it does get one, the row says why.
struct BrokenInstall {
    const char* cause;
    Arrange breakInstall;
    const char* failingLabel;
    std::string expectedInLine;
    bool loadFailsToo;
    const char* onlyHost = nullptr;  // the one host that does not load it; null: none does
};

void PrintTo(const BrokenInstall& broken, std::ostream* out) { *out << broken.cause; }

const BrokenInstall kBrokenInstalls[] = {
    {"renamed folder without group",
     [](const fs::path& plugins, const fs::path&) {
         fs::rename(plugins / kVariant, plugins / "Orbix SC.vst");
         return Arrangement{{plugins.string()}, plugins / "Orbix SC.vst"};
     },
     "main path", "has no parenthesised variant tag", true},
    {"edited Info.plist identifier",
     [](const fs::path& plugins, const fs::path&) {
         EditPlist(plugins / kVariant, [](plist_t root) {
             plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string((kPrefix + ".Orbix (SC).Vst.2").c_str()));
         });
         return OneVariant(plugins);
     },
     "compiled identifier", "the executable holds \"" + kPrefix + ".Orbix (SC).Vst.1\"", true},
    {"identifier outside ASCII compiled in",
     [](const fs::path& plugins, const fs::path&) {
         CompileNonAsciiIdentifier(plugins / kVariant);
         return OneVariant(plugins);
     },
     "compiled identifier", "outside printable ASCII", true},
    {"main plug-in's Info.plist without CFBundleExecutable",
     [](const fs::path& plugins, const fs::path&) {
         EditPlist(Bundle(plugins, "Orbix"), [](plist_t root) { plist_dict_remove_item(root, "CFBundleExecutable"); });
         return OneVariant(plugins);
     },
     "main plug-in", "names no usable CFBundleExecutable", true},
    {"main plug-in's Info.plist a FIFO",
     [](const fs::path& plugins, const fs::path&) {
         const fs::path plist = Bundle(plugins, "Orbix") / "Contents" / "Info.plist";
         fs::remove(plist);
         EXPECT_EQ(mkfifo(plist.c_str(), 0600), 0);
         return OneVariant(plugins);
     },
     "main plug-in", "Info.plist is not a regular file", true},
    {"executable missing",
     [](const fs::path& plugins, const fs::path&) {
         fs::remove(Executable(plugins / kVariant));
         return OneVariant(plugins);
     },
     "entry point", "Orbix (SC).so is missing", true},
    {"executable a FIFO",
     [](const fs::path& plugins, const fs::path&) {
         fs::remove(Executable(plugins / kVariant));
         EXPECT_EQ(mkfifo(Executable(plugins / kVariant).c_str(), 0600), 0);
         return OneVariant(plugins);
     },
     "entry point", "Orbix (SC).so is not a regular file", true},
    {"main plug-in moved into a subfolder",
     [](const fs::path& plugins, const fs::path&) {
         fs::create_directories(plugins / "Orbix");
         fs::rename(Bundle(plugins, "Orbix"), plugins / "Orbix" / "Orbix.vst");
         return OneVariant(plugins);
     },
     "main plug-in", "no bundle at ", true},
    {"main plug-in without VERerezaVuze",
     [](const fs::path& plugins, const fs::path&) {
         fs::copy_file(kNotTheMain, Executable(Bundle(plugins, "Orbix")), fs::copy_options::overwrite_existing);
         return OneVariant(plugins);
     },
     "main plug-in", "does not export VERerezaVuze", true},
    {"main plug-in needs a library that is not installed",
     [](const fs::path& plugins, const fs::path&) {
         UseMain(plugins, "needs_gone");
         return OneVariant(plugins);
     },
     "main libraries", kGone + " (needed by Orbix.so) is not found", true},
    {"main plug-in ships a library whose own library only the main's RUNPATH reaches",
     [](const fs::path& plugins, const fs::path&) {
         UseMain(plugins, "runpath");
         ShipLibraries(plugins, {kLink, kGone});  // DT_RUNPATH does not pass down to kLink
         return OneVariant(plugins);
     },
     "main libraries", kGone + " (needed by " + kLink + ") is not found", true},
    {"main plug-in ships too few libraries",
     [](const fs::path& plugins, const fs::path&) {
         UseMain(plugins, "rpath");
         ShipLibraries(plugins, {kLink});
         return OneVariant(plugins);
     },
     "main libraries", kGone + " (needed by " + kLink + ") is not found", true},
    {"main plug-in needs a library that is not a library",
     [](const fs::path& plugins, const fs::path&) {
         UseMain(plugins, "needs_gone");
         WriteFile(plugins / "lib" / kGone, "not an ELF file");
         return Arrangement{{(plugins / kVariant).string()}, plugins / kVariant,
                            {"LD_LIBRARY_PATH=" + (plugins / "lib").string()}};
     },
     "main libraries", kGone + ": file too short", true},
    {"folder name not valid UTF-8",
     [](const fs::path&, const fs::path& temp) {
         const fs::path latin1 = Install(temp / "Plug\xE9ins");
         return OneVariant(latin1);
     },
     "main path", "not valid UTF-8 (in \"Plug\\xE9ins\")", true},
    {"path longer than 1023 bytes",
     [](const fs::path& plugins, const fs::path&) {
         fs::path deep = plugins;
         while ((deep / kVariant).string().size() <= doctor::kMaxBundlePath) deep /= std::string(200, 'd');
         Install(deep);
         return OneVariant(deep);
     },
     "main path", "and the shim reads at most 1023", true},
    {"path of exactly 1024 bytes",
     [](const fs::path&, const fs::path& temp) {
         return OneVariant(Install(kit::FolderForPathOf(temp / "exact", kVariant.string(), 1024)));
     },
     "main path", "and the shim reads at most 1023", true},
    // The probe loads by the path given, where the main plug-in is; Ardour
    // by the resolved path, where it is not.
    {"variant linked in from a folder without the main plug-in",
     [](const fs::path& plugins, const fs::path& temp) {
         fs::rename(plugins / kVariant, temp / kVariant);
         fs::create_directory_symlink(temp / kVariant, plugins / kVariant);
         return OneVariant(plugins);
     },
     "resolved path", "(Ardour) look for the main plug-in at", false, "Ardour"},
    // Ardour hands the shim the resolved path, and the shim gets null from
    // it; Qtractor loads the path it was given.
    {"variant linked in from a path of 1,024 bytes or more",
     [](const fs::path& plugins, const fs::path& temp) {
         fs::path deep = temp / "long";
         while ((deep / kVariant).string().size() <= doctor::kMaxBundlePath) deep /= std::string(200, 'd');
         const fs::path target = Install(deep);
         fs::remove_all(plugins / kVariant);
         fs::create_directory_symlink(target / kVariant, plugins / kVariant);
         return OneVariant(plugins);
     },
     "resolved path", "and the shim reads at most 1023", false, "Ardour"},
    {"variant linked in from a folder whose name is not UTF-8",
     [](const fs::path& plugins, const fs::path& temp) {
         const fs::path target = Install(temp / "Plug\xE9ins");
         fs::remove_all(plugins / kVariant);
         fs::create_directory_symlink(target / kVariant, plugins / kVariant);
         return OneVariant(plugins);
     },
     "resolved path", "not valid UTF-8 (in \"Plug\\xE9ins\")", false, "Ardour"},
    // A variant renamed to flags 0 presents the main plug-in itself and,
    // its path sorting first, is the one Ardour keeps: it blacklists the
    // main plug-in for the unique ID; Qtractor lists both.
    {"main plug-in beside a variant renamed to a tag that gives flags 0",
     [](const fs::path& plugins, const fs::path&) {
         fs::rename(plugins / kVariant, plugins / "Orbix (Stereo).vst");
         return Arrangement{{plugins.string(), Bundle(plugins, "Orbix").string()}, Bundle(plugins, "Orbix")};
     },
     "duplicates", "\"Orbix (Stereo).vst\", a variant whose tag gives flags 0, loads as this plug-in with its unique ID: Ardour scans", false, "Ardour"},
    {"a file manager's copy of a variant",
     [](const fs::path& plugins, const fs::path&) {
         CopyBundle(plugins / kVariant, plugins / "Orbix (SC) copy.vst");
         return Arrangement{{plugins.string()}, plugins / "Orbix (SC) copy.vst"};
     },
     "main path", "\"Orbix (SC) copy.vst\" looks like a copy of \"Orbix (SC).vst\"", true},
    // Ardour scans the other copy first, gets the same unique ID from it
    // and blacklists this one; Qtractor loads both.
    {"duplicate copy with its main plug-in, scanned earlier",
     [](const fs::path& plugins, const fs::path& temp) {
         CopyBundle(plugins / kVariant, temp / "Older" / kVariant);
         CopyBundle(Bundle(plugins, "Orbix"), Bundle(temp / "Older", "Orbix"));
         return Arrangement{{(plugins / kVariant).string(), (temp / "Older").string()}, plugins / kVariant};
     },
     "duplicates", "Older/Orbix (SC).vst/" ORBIX_LINUX_EXECUTABLE_FOLDER "/Orbix (SC)" ORBIX_LINUX_EXECUTABLE_SUFFIX
     " first and blacklists this copy", false, "Ardour"},
    {"variant's Info.plist missing, in a folder scan",
     [](const fs::path& plugins, const fs::path&) {
         fs::remove(plugins / kVariant / "Contents" / "Info.plist");
         return Arrangement{{plugins.string()}, plugins / kVariant};
     },
     "Info.plist", "Contents/Info.plist is missing", true},
    {"variant's Info.plist malformed, in a folder scan",
     [](const fs::path& plugins, const fs::path&) {
         WriteFile(plugins / kVariant / "Contents" / "Info.plist", "<?xml version=\"1.0\"?><plist><dict><key>");
         return Arrangement{{plugins.string()}, plugins / kVariant};
     },
     "Info.plist", "is not an XML property list", true},
    // Linux's stand-in for the platform reads XML property lists only.
    {"main plug-in's Info.plist a binary property list",
     [](const fs::path& plugins, const fs::path&) {
         ConvertPlistToBinary(Bundle(plugins, "Orbix"));
         return OneVariant(plugins);
     },
     "main plug-in", "binary property list: on Linux the shim reads XML ones only", true},
    {"Ardour blacklist lists the variant",
     [](const fs::path& plugins, const fs::path& temp) {
         WriteFile(temp / "cache" / ORBIX_ARDOUR_NAME / "vst2_x64_blacklist.txt",
                   "/usr/lib/lxvst/other.so\n" + Executable(plugins / kVariant).string() + "\n");
         Arrangement arrangement = OneVariant(plugins);
         arrangement.environment = {"XDG_CACHE_HOME=" + (temp / "cache").string()};
         return arrangement;
     },
     "Ardour blacklist", "vst2_x64_blacklist.txt lists \"", false, "Ardour"},  // a host's record, not the shim
    {"Qtractor blacklist lists the variant twice, through a symlinked folder",
     [](const fs::path& plugins, const fs::path& temp) {
         fs::create_directory_symlink(plugins, temp / "linked");
         const std::string listed = Executable(temp / "linked" / kVariant).string();
         WriteFile(temp / "home" / ".local" / "share" / "Qtractor" / "qtractor_plugin_blacklist.data",
                   listed + "\n" + listed + "\n");
         Arrangement arrangement = OneVariant(plugins);
         arrangement.environment = {"HOME=" + (temp / "home").string()};
         return arrangement;
     },
     "Qtractor blacklist", "(2 times)", false, "Qtractor"},
    {"main plug-in's executable is /dev/zero",
     [](const fs::path& plugins, const fs::path&) {
         fs::remove(Executable(Bundle(plugins, "Orbix")));
         fs::create_symlink("/dev/zero", Executable(Bundle(plugins, "Orbix")));
         return OneVariant(plugins);
     },
     "main plug-in",
     "has no executable: " ORBIX_LINUX_EXECUTABLE_FOLDER "/Orbix" ORBIX_LINUX_EXECUTABLE_SUFFIX " is not a regular file",
     true},
    {"main plug-in's executable is a 4 GiB sparse file of zeros",
     [](const fs::path& plugins, const fs::path&) {
         fs::resize_file(Executable(Bundle(plugins, "Orbix")), 0);
         fs::resize_file(Executable(Bundle(plugins, "Orbix")), std::uintmax_t{4} << 30);
         return OneVariant(plugins);
     },
     "main plug-in", "not a readable plug-in file (neither an ELF nor a Mach-O file)", true},
    {"variant's Info.plist is a FIFO",
     [](const fs::path& plugins, const fs::path&) {
         const fs::path plist = plugins / kVariant / "Contents" / "Info.plist";
         fs::remove(plist);
         if (mkfifo(plist.c_str(), 0600) != 0) ADD_FAILURE() << std::strerror(errno);
         return OneVariant(plugins);
     },
     "Info.plist", "Contents/Info.plist is not a regular file", true},
    {"variant's Info.plist cut short",
     [](const fs::path& plugins, const fs::path&) {
         WriteFile(plugins / kVariant / "Contents" / "Info.plist",
                   "<?xml version=\"1.0\"?>\n<plist>\n<dict>\n<key>CFBundleExecutable");
         return OneVariant(plugins);
     },
     "Info.plist",
     "Contents/Info.plist is not an XML property list (not well-formed XML, or a binary list) at line 4, column 24 "
     "(byte 60)",
     true},
    {"main plug-in hangs",
     [](const fs::path& plugins, const fs::path&) {
         UseMain(plugins, "hangs");
         Arrangement arrangement = OneVariant(plugins);
         arrangement.args.insert(arrangement.args.begin(), "--load-timeout=2");
         return arrangement;
     },
     "load", "no answer within 2 s: the variant hung", false},  // already loaded
};

class DoctorBrokenInstall : public ::testing::TestWithParam<BrokenInstall> {};

TEST_P(DoctorBrokenInstall, FailsOnTheRightLineWithAHint) {
    const BrokenInstall& broken = GetParam();
    TempDir temp;
    const fs::path plugins = Install(temp.path / "Plugins");
    const Arrangement setup = broken.breakInstall(plugins, temp.path);
    const DoctorRun run = RunDoctor(setup.args, setup.environment);
    EXPECT_EQ(run.status, 1) << run.out << run.err;

    const auto sections = Sections(run.out);
    const auto found = sections.find(doctor::Printable(setup.broken.string()));
    ASSERT_NE(found, sections.end()) << run.out;
    const std::vector<std::string>* section = &found->second;
    const std::string line = CheckLine(*section, broken.failingLabel);
    EXPECT_EQ(line.rfind(std::string("  ✗ ") + broken.failingLabel + ": ", 0), 0u) << run.out;
    EXPECT_NE(line.find(broken.expectedInLine), std::string::npos) << run.out;
    const auto verdicts = Verdicts(*section);
    EXPECT_EQ(HostsOf(verdicts), kLinuxHosts) << run.out;
    for (const auto& [host, verdict] : verdicts) {
        if (broken.onlyHost && host != broken.onlyHost) {
            EXPECT_EQ(verdict, "loads") << host << "\n" << run.out;
        } else {
            EXPECT_EQ(verdict.rfind(std::string("will fail: ") + broken.failingLabel + ": ", 0), 0u)
                << host << "\n" << run.out;
        }
    }
    for (std::size_t i = 0; i < section->size(); ++i) {
        if ((*section)[i].rfind("  ✗ ", 0) != 0) continue;
        ASSERT_LT(i + 1, section->size());
        EXPECT_EQ((*section)[i + 1].rfind("      hint: ", 0), 0u) << (*section)[i];
        EXPECT_GT((*section)[i + 1].size(), std::strlen("      hint: ")) << (*section)[i];
    }

    if (!broken.loadFailsToo) return;
    // A hang counts as a failure too (the probe reads a FIFO Info.plist as the shim does).
    std::vector<std::string> loadArgs{"--load-timeout=5"};
    loadArgs.insert(loadArgs.end(), setup.args.begin(), setup.args.end());
    const DoctorRun load = RunDoctor(loadArgs, setup.environment);
    const auto loadSections = Sections(load.out);
    const auto loaded = loadSections.find(doctor::Printable(setup.broken.string()));
    ASSERT_NE(loaded, loadSections.end()) << load.out;
    EXPECT_EQ(CheckLine(loaded->second, "load").rfind("  ✗ load: ", 0), 0u) << load.out;
}

// A main plug-in or a variant that names an audit module (DT_AUDIT and
// DT_DEPAUDIT) and needs a library that is not installed: the module, which
// would answer "all found", never runs, the line says what the file names,
// and every host's verdict is the failure a host's dlopen meets.
TEST(DoctorAuditModules, NeverRunAndTheVerdictIsTheHosts) {
    const fs::path marker = SPOOF_MARKER;
    struct Case {
        const char* what;
        const char* label;
        std::function<void(const fs::path& plugins)> arrange;
        std::string name;  // the file that needs the library
    };
    const std::vector<Case> cases{
        {"main plug-in", "main libraries", [](const fs::path& plugins) { UseMain(plugins, "audited"); }, "Orbix.so"},
        {"variant", "libraries",
         [](const fs::path& plugins) {
             fs::copy_file(kFixtures / "audited-variant" / "Orbix (SC).so", Executable(plugins / kVariant),
                           fs::copy_options::overwrite_existing);
         },
         "Orbix (SC).so"},
    };
    for (const Case& c : cases) {
        TempDir temp;
        const fs::path plugins = Install(temp.path / "Plugins");
        c.arrange(plugins);
        fs::remove(marker);
        const DoctorRun run = RunDoctor({"--load", (plugins / kVariant).string()});
        EXPECT_FALSE(fs::exists(marker)) << c.what << ": the audit module ran";
        EXPECT_EQ(run.status, 1) << c.what << "\n" << run.out << run.err;
        const auto sections = Sections(run.out);
        const auto found = sections.find(doctor::Printable((plugins / kVariant).string()));
        ASSERT_NE(found, sections.end()) << run.out;
        const std::string line = CheckLine(found->second, c.label);
        EXPECT_EQ(line.rfind(std::string("  ✗ ") + c.label + ": " + kGone + " (needed by " + c.name + ") is not found", 0), 0u)
            << c.what << "\n" << run.out;
        EXPECT_NE(line.find("names audit modules, DT_AUDIT " + (kFixtures / "audit" / "spoof.so").string() +
                            ", DT_DEPAUDIT "),
                  std::string::npos)
            << c.what << "\n" << line;
        // What a host meets: its dlopen fails on the missing library.
        EXPECT_EQ(CheckLine(found->second, "load").rfind("  ✗ load: ", 0), 0u) << c.what << "\n" << run.out;
        for (const auto& [host, verdict] : Verdicts(found->second)) {
            EXPECT_EQ(verdict.rfind(std::string("will fail: ") + c.label + ": ", 0), 0u) << host << "\n" << run.out;
        }
    }
}

// The checks that need what Info.plist declares give the reader's reason
// when it was not read, not that it declares nothing.
TEST(DoctorUnreadablePlist, LinesThatNeedItGiveTheReadersReason) {
    TempDir temp;
    const fs::path plugins = Install(temp.path / "Plugins");
    const fs::path plist = plugins / kVariant / "Contents" / "Info.plist";
    fs::remove(plist);
    ASSERT_EQ(mkfifo(plist.c_str(), 0600), 0) << std::strerror(errno);
    const DoctorRun run = RunDoctor({(plugins / kVariant).string()});
    const auto sections = Sections(run.out);
    const auto found = sections.find((plugins / kVariant).string());
    ASSERT_NE(found, sections.end()) << run.out;
    for (const char* label : {"Info.plist", "compiled identifier", "duplicates"}) {
        EXPECT_NE(CheckLine(found->second, label).find("Contents/Info.plist is not a regular file"), std::string::npos)
            << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(OneCausePerInstall, DoctorBrokenInstall, ::testing::ValuesIn(kBrokenInstalls),
                         [](const ::testing::TestParamInfo<BrokenInstall>& info) { return kit::TestName(info.param.cause); });

// Installs that differ from the plain one and still load: every check
// passes, and the variant gives its effect when loaded for real.
struct SoundInstall {
    const char* what;
    Arrange arrange;
};

void PrintTo(const SoundInstall& sound, std::ostream* out) { *out << sound.what; }

const SoundInstall kSoundInstalls[] = {
    {"main plug-in ships its library, found through RUNPATH $ORIGIN",
     [](const fs::path& plugins, const fs::path&) {
         UseMain(plugins, "runpath");
         ShipLibraries(plugins, {kLink});
         return Arrangement{{(plugins / kVariant).string()}, plugins / kVariant,
                            {"LD_LIBRARY_PATH=" + (kFixtures / "lib").string()}};
     }},
    {"main plug-in ships two libraries, the second found through RPATH passed down",
     [](const fs::path& plugins, const fs::path&) {
         UseMain(plugins, "rpath");
         ShipLibraries(plugins, {kLink, kGone});
         return OneVariant(plugins);
     }},
    {"main plug-in's library found through LD_LIBRARY_PATH",
     [](const fs::path& plugins, const fs::path&) {
         UseMain(plugins, "needs_gone");
         return Arrangement{{(plugins / kVariant).string()}, plugins / kVariant,
                            {"LD_LIBRARY_PATH=/nonexistent:" + (kFixtures / "lib").string()}};
     }},
    // Read piece by piece: only the headers and tables are taken from it.
    {"main plug-in's executable padded to 4 GiB",
     [](const fs::path& plugins, const fs::path&) {
         fs::resize_file(Executable(Bundle(plugins, "Orbix")), std::uintmax_t{4} << 30);
         return OneVariant(plugins);
     }},
    // The longest path the shim reads.
    {"variant path of exactly 1023 bytes",
     [](const fs::path&, const fs::path& temp) {
         return OneVariant(Install(kit::FolderForPathOf(temp / "exact", kVariant.string(), 1023)));
     }},
    // Printed as it stands, not escaped.
    {"plug-in folder with a UTF-8 name",
     [](const fs::path&, const fs::path& temp) { return OneVariant(Install(temp / "Effekte f\xC3\xBCr Orbix")); }},
    {"plug-in folder reached through a symlink",
     [](const fs::path& plugins, const fs::path& temp) {
         fs::create_directory_symlink(plugins, temp / "linked");
         return OneVariant(temp / "linked");
     }},
    {"host blacklists that list other plug-ins",
     [](const fs::path& plugins, const fs::path& temp) {
         WriteFile(temp / "cache" / ORBIX_ARDOUR_NAME / "vst2_x64_blacklist.txt",
                   Executable(plugins / kVariant).string() + ".old\n/usr/lib/lxvst/other.so\n");
         WriteFile(temp / "data" / "Qtractor" / "qtractor_plugin_blacklist.data", "\n/usr/lib/vst/x.so\n");
         return Arrangement{{plugins.string()}, plugins / kVariant,
                            {"XDG_CACHE_HOME=" + (temp / "cache").string(),
                             "XDG_DATA_HOME=" + (temp / "data").string()}};
     }},
    // Another bundle in the folder that looks like a variant by name alone
    // has its executable read: a FIFO or a device there is passed over.
    {"other bundles whose executables are a FIFO and /dev/zero",
     [](const fs::path& plugins, const fs::path&) {
         for (const char* name : {"Other (x64)", "Another (x64)"}) {
             const fs::path bundle = Bundle(plugins, name);
             CopyBundle(Bundle(kStage, "Orbix"), bundle);
             EditPlist(bundle, [&](plist_t root) {
                 plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string("org.example.other"));
                 plist_dict_set_item(root, "CFBundleExecutable", plist_new_string(name));
             });
             fs::remove(Executable(bundle).parent_path() / "Orbix.so");
         }
         if (mkfifo(Executable(Bundle(plugins, "Other (x64)")).c_str(), 0600) != 0) ADD_FAILURE() << std::strerror(errno);
         fs::create_symlink("/dev/zero", Executable(Bundle(plugins, "Another (x64)")));
         return Arrangement{{plugins.string()}, plugins / kVariant};
     }},
};

class DoctorSoundInstall : public ::testing::TestWithParam<SoundInstall> {};

TEST_P(DoctorSoundInstall, PassesEveryCheckAndLoads) {
    TempDir temp;
    const fs::path plugins = Install(temp.path / "Plugins");
    const Arrangement setup = GetParam().arrange(plugins, temp.path);
    std::vector<std::string> args{"--load"};
    args.insert(args.end(), setup.args.begin(), setup.args.end());
    const DoctorRun run = RunDoctor(args, setup.environment);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto sections = Sections(run.out);
    const auto found = sections.find(setup.broken.string());
    ASSERT_NE(found, sections.end()) << run.out;
    ExpectAllPass(found->second);
    EXPECT_EQ(CheckLine(found->second, "load"), "  ✓ load: VSTPluginMain gave \"Orbix (SC)\", 4 in / 2 out")
        << run.out;
}

INSTANTIATE_TEST_SUITE_P(Installs, DoctorSoundInstall, ::testing::ValuesIn(kSoundInstalls),
                         [](const ::testing::TestParamInfo<SoundInstall>& info) { return kit::TestName(info.param.what); });

// Installs that Linux hosts load, as they load a variant's shared object by
// its path and each copy finds its own folder, and that would fail on
// macOS: a warning on the line that says so, and the Linux hosts' verdicts
// are "loads".
struct MacOSOnlyProblem {
    const char* what;
    Arrange arrange;
    const char* label;
};

void PrintTo(const MacOSOnlyProblem& problem, std::ostream* out) { *out << problem.what; }

const MacOSOnlyProblem kMacOSOnlyProblems[] = {
    {"Info.plist without CFBundleExecutable",
     [](const fs::path& plugins, const fs::path&) {
         EditPlist(plugins / kVariant, [](plist_t root) { plist_dict_remove_item(root, "CFBundleExecutable"); });
         return OneVariant(plugins);
     },
     "Info.plist"},
    {"CFBundleExecutable reaching outside the bundle",
     [](const fs::path& plugins, const fs::path&) {
         EditPlist(plugins / kVariant, [](plist_t root) {
             plist_dict_set_item(root, "CFBundleExecutable", plist_new_string("../../../Orbix (SC)"));
         });
         return OneVariant(plugins);
     },
     "Info.plist"},
    {"CFBundleExecutable naming another file",
     [](const fs::path& plugins, const fs::path&) {
         EditPlist(plugins / kVariant,
                   [](plist_t root) { plist_dict_set_item(root, "CFBundleExecutable", plist_new_string("Other")); });
         return OneVariant(plugins);
     },
     "Info.plist"},
    // The copy, scanned first, gets no effect: Ardour takes no unique ID
    // from it and loads this one.
    {"duplicate copy in a subfolder, without the main plug-in",
     [](const fs::path& plugins, const fs::path&) {
         CopyBundle(plugins / kVariant, plugins / "Backup" / kVariant);
         return OneVariant(plugins);
     },
     "duplicates"},
    // Ardour scans the other copy, with its main plug-in, after this one.
    {"duplicate copy with its main plug-in in a subfolder scanned later",
     [](const fs::path& plugins, const fs::path&) {
         CopyBundle(plugins / kVariant, plugins / "Spare" / kVariant);
         CopyBundle(Bundle(plugins, "Orbix"), Bundle(plugins / "Spare", "Orbix"));
         return OneVariant(plugins);
     },
     "duplicates"},
    // A copy renamed to another variant's tag, scanned first: it gives the
    // other flags, so another unique ID, and Ardour keeps both.
    {"copy renamed to another tag beside it",
     [](const fs::path& plugins, const fs::path&) {
         fs::remove_all(Bundle(plugins, "Orbix (Mono)"));
         CopyBundle(plugins / kVariant, Bundle(plugins, "Orbix (Mono)"));
         return OneVariant(plugins);
     },
     "duplicates"},
};

class DoctorMacOSOnlyProblem : public ::testing::TestWithParam<MacOSOnlyProblem> {};

// A Linux bundle is never loaded on macOS: what only macOS would mind is not
// said of it, not even with --verbose.
TEST_P(DoctorMacOSOnlyProblem, IsNotSaidOfALinuxBundleWhichLinuxHostsLoad) {
    const MacOSOnlyProblem& problem = GetParam();
    TempDir temp;
    const fs::path plugins = Install(temp.path / "Plugins");
    const Arrangement setup = problem.arrange(plugins, temp.path);
    std::vector<std::string> args{"--load"};
    args.insert(args.end(), setup.args.begin(), setup.args.end());
    const DoctorRun run = RunDoctor(args, setup.environment);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto section = Sections(run.out)[setup.broken.string()];
    EXPECT_EQ(CheckLine(section, problem.label).rfind("  ⚠ ", 0), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("macOS"), std::string::npos) << run.out;
    const auto verdicts = Verdicts(section);
    EXPECT_EQ(HostsOf(verdicts), kLinuxHosts) << run.out;
    for (const auto& [host, verdict] : verdicts) EXPECT_EQ(verdict, "loads") << host << "\n" << run.out;
    EXPECT_EQ(CheckLine(section, "load"), "  ✓ load: VSTPluginMain gave \"Orbix (SC)\", 4 in / 2 out") << run.out;
}

INSTANTIATE_TEST_SUITE_P(Installs, DoctorMacOSOnlyProblem, ::testing::ValuesIn(kMacOSOnlyProblems),
                         [](const ::testing::TestParamInfo<MacOSOnlyProblem>& info) { return kit::TestName(info.param.what); });

// What can be given besides a variant bundle: the executable a host names
// (and blacklists), and the main plug-in itself, checked for what a host
// needs of it.
struct Given {
    const char* what;
    Arrange arrange;
    std::map<std::string, std::string> verdicts;  // host -> verdict, up to its first ": " after the outcome
    std::vector<std::string> linesStarting;       // lines the report holds
    std::vector<std::string> labelsAbsent;
};

void PrintTo(const Given& given, std::ostream* out) { *out << given.what; }

const Given kGiven[] = {
    {"the variant's executable",
     [](const fs::path& plugins, const fs::path&) {
         return Arrangement{{Executable(plugins / kVariant).string()}, plugins / kVariant};
     },
     {{"Ardour", "loads"}, {"Qtractor", "loads"}, {"MusE", "loads"}},
     {"  ✓ main path: "},
     {}},
    {"the main plug-in",
     [](const fs::path& plugins, const fs::path&) {
         return Arrangement{{Bundle(plugins, "Orbix").string()}, Bundle(plugins, "Orbix")};
     },
     {{"Ardour", "loads"}, {"Qtractor", "loads"}, {"MusE", "loads"}},
     {"  ✓ main plug-in: \"Orbix.vst\" is the main plug-in, not a variant: ", "  ✓ libraries: "},
     {"compiled identifier", "main path", "main libraries", "duplicates"}},
    {"the main plug-in's executable, listed in Ardour's blacklist",
     [](const fs::path& plugins, const fs::path& temp) {
         const std::string executable = Executable(Bundle(plugins, "Orbix")).string();
         WriteFile(temp / "cache" / ORBIX_ARDOUR_NAME / "vst2_x64_blacklist.txt", executable + "\n");
         return Arrangement{{executable}, Bundle(plugins, "Orbix"), {"XDG_CACHE_HOME=" + (temp / "cache").string()}};
     },
     {{"Ardour", "will fail: Ardour blacklist"}, {"Qtractor", "loads"}, {"MusE", "loads"}},
     {"  ✗ Ardour blacklist: "},
     {"main path"}},
    // One bundle given under several spellings is reported once, under the
    // first.
    {"the variant under three spellings",
     [](const fs::path& plugins, const fs::path&) {
         return Arrangement{{(plugins / kVariant).string(), (plugins / "." / kVariant).string() + "/",
                             Executable(plugins / ".." / plugins.filename() / kVariant).string()},
                            plugins / kVariant};
     },
     {{"Ardour", "loads"}, {"Qtractor", "loads"}, {"MusE", "loads"}},
     {"  ✓ duplicates: no other bundle in 1 searched folder declares "},
     {}},
    {"the variant through a linked folder, then as it is",
     [](const fs::path& plugins, const fs::path& temp) {
         fs::create_directory_symlink(plugins, temp / "linked");
         return Arrangement{{(temp / "linked" / kVariant).string(), (plugins / kVariant).string()},
                            temp / "linked" / kVariant};
     },
     {{"Ardour", "loads"}, {"Qtractor", "loads"}, {"MusE", "loads"}},
     {"  ✓ resolved path: resolves to ", "  ✓ duplicates: no other bundle in 1 searched folder declares "},
     {}},
};

class DoctorGiven : public ::testing::TestWithParam<Given> {};

TEST_P(DoctorGiven, ChecksTheBundleAroundIt) {
    const Given& given = GetParam();
    TempDir temp;
    const fs::path plugins = Install(temp.path / "Plugins");
    const Arrangement setup = given.arrange(plugins, temp.path);
    const DoctorRun run = RunDoctor(setup.args, setup.environment);
    const bool loads = std::all_of(given.verdicts.begin(), given.verdicts.end(),
                                   [](const auto& verdict) { return verdict.second == "loads"; });
    EXPECT_EQ(run.status, loads ? 0 : 1) << run.out << run.err;
    const auto sections = Sections(run.out);
    ASSERT_EQ(sections.size(), 1u) << run.out;
    EXPECT_EQ(Headings(run.out), 1u) << run.out;
    const auto found = sections.find(setup.broken.string());
    ASSERT_NE(found, sections.end()) << run.out;
    std::map<std::string, std::string> verdicts;
    for (const auto& [host, verdict] : Verdicts(found->second)) {
        const std::size_t cut = verdict.find(": ", verdict.find(": ") + 1);
        verdicts[host] = verdict.substr(0, cut);
    }
    EXPECT_EQ(verdicts, given.verdicts) << run.out;
    for (const std::string& start : given.linesStarting) {
        EXPECT_TRUE(std::any_of(found->second.begin(), found->second.end(),
                                [&](const std::string& line) { return line.rfind(start, 0) == 0; }))
            << start << "\n" << run.out;
    }
    for (const std::string& label : given.labelsAbsent) EXPECT_EQ(CheckLine(found->second, label), "") << run.out;
}

INSTANTIATE_TEST_SUITE_P(Arguments, DoctorGiven, ::testing::ValuesIn(kGiven),
                         [](const ::testing::TestParamInfo<Given>& info) { return kit::TestName(info.param.what); });

// One verdict per host of the bundle's platform, from the findings that
// concern that host: it is not scanned, else it fails on the first failure,
// else it cannot be judged, else it loads; warnings leave it loading.
TEST(DoctorVerdicts, EachHostJudgedByTheFindingsThatConcernIt) {
    using doctor::Check;
    using doctor::Severity;
    auto finding = [](Check check, Severity severity, doctor::Hosts hosts) {
        return doctor::CheckResult{check, severity, std::string(doctor::CheckLabel(check)) + " found", "hint", hosts};
    };
    struct Case {
        const char* what;
        doctor::Platform platform;
        std::vector<doctor::CheckResult> checks;
        std::string printed;  // the verdict lines
    };
    const Case cases[] = {
        {"all pass, warnings for macOS", doctor::Platform::kLinux,
         {finding(Check::Plist, Severity::kPass, doctor::kEveryHost),
          finding(Check::Duplicates, Severity::kWarning, doctor::kMacOSHosts)},
         "  → Ardour: loads\n  → Qtractor: loads\n  → MusE: loads\n"},
        {"a failure for Ardour alone", doctor::Platform::kLinux,
         {finding(Check::ResolvedPath, Severity::kFail, doctor::kArdour | doctor::kMacOSHosts)},
         "  → Ardour: will fail: resolved path: resolved path found\n  → Qtractor: loads\n  → MusE: loads\n"},
        {"the first failure is the cause", doctor::Platform::kLinux,
         {finding(Check::Entry, Severity::kFail, doctor::kEveryHost),
          finding(Check::MainEntry, Severity::kFail, doctor::kEveryHost)},
         "  → Ardour: will fail: entry point: entry point found\n"
         "  → Qtractor: will fail: entry point: entry point found\n"
         "  → MusE: will fail: entry point: entry point found\n"},
        {"not scanned before a failure", doctor::Platform::kLinux,
         {finding(Check::Entry, Severity::kFail, doctor::kEveryHost),
          finding(Check::Load, Severity::kNotScanned, doctor::kQtractor)},
         "  → Ardour: will fail: entry point: entry point found\n  → Qtractor: not scanned: load: load found\n"
         "  → MusE: will fail: entry point: entry point found\n"},
        {"a failure before what cannot be judged", doctor::Platform::kMacOS,
         {finding(Check::Plist, Severity::kNotJudged, doctor::kEveryHost),
          finding(Check::Duplicates, Severity::kFail, doctor::kEveryHost)},
         "  → macOS hosts: will fail: duplicates: duplicates found\n"},
        {"Linux findings on a Mach-O bundle", doctor::Platform::kMacOS,
         {finding(Check::Plist, Severity::kNotJudged, doctor::kEveryHost),
          finding(Check::ArdourBlacklist, Severity::kFail, doctor::kArdour)},
         "  → macOS hosts: not judged: Info.plist: Info.plist found\n"},
    };
    for (const Case& c : cases) {
        doctor::Report report;
        report.bundle = "/p/Orbix (SC).vst";
        report.platform = c.platform;
        report.checks = c.checks;
        std::ostringstream out;
        doctor::PrintReport(out, report);
        const std::string text = out.str();
        const std::size_t verdicts = text.find("  → ");
        ASSERT_NE(verdicts, std::string::npos) << c.what;
        EXPECT_EQ(text.substr(verdicts), c.printed) << c.what;
        EXPECT_EQ(doctor::AllLoad(report), c.printed.find(": will fail") == std::string::npos &&
                                               c.printed.find(": not ") == std::string::npos)
            << c.what;
    }
}

// A folder name that would steer the terminal reaches it escaped wherever
// the report prints it: the headings, the lines of the checks, the hints,
// the verdicts and the summary.
TEST(DoctorOutput, FolderNamesCannotSteerTheTerminal) {
    TempDir temp;
    const std::string name = "red\x1B[31m \xC2\x9B" "2J \xE2\x80\xAEtsv. \xE2\x81\xA6";
    const fs::path plugins = Install(temp.path / name);
    fs::remove_all(Bundle(plugins, "Orbix"));  // so that hints and verdicts name paths too
    for (const auto& args : {std::vector<std::string>{plugins.string()},
                             std::vector<std::string>{(plugins / "none.vst").string()}}) {
        const DoctorRun run = RunDoctor(args);
        for (const std::string& output : {run.out, run.err}) {
            for (const char* raw : {"\x1B", "\xC2\x9B", "\xE2\x80\xAE", "\xE2\x81\xA6"}) {
                EXPECT_EQ(output.find(raw), std::string::npos) << output;
            }
        }
        const std::string& output = run.out.empty() ? run.err : run.out;
        EXPECT_NE(output.find("red\\x1B[31m \\xC2\\x9B2J \\xE2\\x80\\xAEtsv. \\xE2\\x81\\xA6"), std::string::npos)
            << output;
    }
}

TEST(DoctorCommand, BadUsageExitsWithTwoAndNoReport) {
    TempDir temp;
    std::ofstream(temp.path / "file.txt") << "not a bundle";
    const std::vector<std::vector<std::string>> cases{
        {}, {"--frobnicate", temp.path.string()}, {(temp.path / "missing.vst").string()},
        {(temp.path / "file.txt").string()}};
    for (const auto& args : cases) {
        const DoctorRun run = RunDoctor(args);
        EXPECT_EQ(run.status, 2) << (args.empty() ? "" : args.front()) << "\n" << run.err;
        EXPECT_EQ(run.out, "") << run.out;
        EXPECT_NE(run.err, "");
    }
}

TEST(DoctorCommand, FolderWithoutVariantsFails) {
    TempDir temp;
    CopyBundle(Bundle(kStage, "Orbix"), Bundle(temp.path, "Orbix"));
    const DoctorRun run = RunDoctor({temp.path.string()});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("no variant bundles found"), std::string::npos) << run.out;
}

TEST(DoctorPaths, MainPathIsDerivedFromTheAbsolutePathWithoutTrailingSeparator) {
    TempDir temp;
    const fs::path before = fs::current_path();
    fs::current_path(temp.path);
    const doctor::MainPath main = doctor::DeriveMainPath("Plugins/./Orbix (SC Mono).vst/");
    fs::current_path(before);
    EXPECT_EQ(main.bundlePath, (temp.path / "Plugins" / "Orbix (SC Mono).vst").string());
    EXPECT_EQ(main.mainPath, (temp.path / "Plugins" / "Orbix.vst").string());
    EXPECT_EQ(main.flags, kVariantMono | kVariantSC);
}

TEST(DoctorBinaryFile, ReadsTheExportsOfBuiltFiles) {
    const doctor::SymbolTable variant = doctor::ReadExportedSymbols(Executable(Bundle(kStage, "Orbix (SC)")));
    ASSERT_TRUE(variant.read) << variant.error;
    EXPECT_EQ(variant.exported, (std::set<std::string>{"VSTPluginMain", "main_macho", "VERerezaVuze",
                                                       "GetPluginFactory", "bundleEntry", "bundleExit"}));
    const doctor::SymbolTable other = doctor::ReadExportedSymbols(kNotTheMain);
    ASSERT_TRUE(other.read) << other.error;
    EXPECT_EQ(other.exported.count("OrbixFixtureOtherEntry"), 1u);
    EXPECT_EQ(other.exported.count("VERerezaVuze"), 0u);
}

TEST(DoctorBinaryFile, DamagedFilesAreReportedNotRead) {
    std::string elf;
    ASSERT_TRUE(doctor::ReadWholeFile(Executable(Bundle(kStage, "Orbix (SC)")), elf));
    const std::string machHeaderOnly("\xcf\xfa\xed\xfe\x07\x00\x00\x01", 8);
    for (const std::string& bytes : {std::string(), std::string("#!/bin/sh\n"), elf.substr(0, 64),
                                     elf.substr(0, elf.size() / 2), machHeaderOnly}) {
        const doctor::SymbolTable table = doctor::ParseExportedSymbols(bytes);
        EXPECT_FALSE(table.read) << bytes.size();
        EXPECT_NE(table.error, "");
        EXPECT_TRUE(table.exported.empty());
    }
}

// A minimal 64-bit Mach-O image with one LC_SYMTAB: each name is given with
// its n_type.
std::string MachO(const std::vector<std::pair<std::string, std::uint8_t>>& symbols) {
    auto put32 = [](std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    std::string strings(1, '\0');
    std::string table;
    for (const auto& [name, type] : symbols) {
        put32(table, static_cast<std::uint32_t>(strings.size()));
        table += static_cast<char>(type);
        table += static_cast<char>(1);                  // n_sect
        table.append(2, '\0');                          // n_desc
        table.append(8, '\0');                          // n_value
        strings += name + '\0';
    }
    const std::uint32_t headerSize = 32, commandSize = 24;
    const std::uint32_t symoff = headerSize + commandSize;
    std::string out;
    for (std::uint32_t v : {0xfeedfacfu, 0x01000007u, 3u, 8u, 1u, commandSize, 0u, 0u}) put32(out, v);
    for (std::uint32_t v : {2u, commandSize, symoff, static_cast<std::uint32_t>(symbols.size()),
                            static_cast<std::uint32_t>(symoff + table.size()),
                            static_cast<std::uint32_t>(strings.size())}) {
        put32(out, v);
    }
    return out + table + strings;
}

TEST(DoctorBinaryFile, ReadsMachOExportsAndPrefersTheX86_64Slice) {
    const std::string x86 = MachO({{"_VSTPluginMain", 0x0f},     // external, defined
                                   {"_VERerezaVuze", 0x0f},
                                   {"_Hidden", 0x1f},            // private external
                                   {"_Imported", 0x01},          // undefined
                                   {"_Local", 0x0e},             // not external
                                   {"_Debug", 0x2e}});           // debugging entry
    const doctor::SymbolTable thin = doctor::ParseExportedSymbols(x86);
    ASSERT_TRUE(thin.read) << thin.error;
    EXPECT_EQ(thin.format, "Mach-O");
    EXPECT_EQ(thin.exported, (std::set<std::string>{"VSTPluginMain", "VERerezaVuze"}));

    // Universal file: an arm64 slice first, then the x86_64 one.
    const std::string arm = MachO({{"_ArmOnly", 0x0f}});
    auto putBig = [](std::string& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
    };
    std::string fat;
    const std::uint32_t armAt = 4096, x86At = 8192;
    putBig(fat, 0xcafebabe);
    putBig(fat, 2);
    for (std::uint32_t v : {0x0100000cu, 0u, armAt, static_cast<std::uint32_t>(arm.size()), 12u}) putBig(fat, v);
    for (std::uint32_t v : {0x01000007u, 3u, x86At, static_cast<std::uint32_t>(x86.size()), 12u}) putBig(fat, v);
    fat.resize(armAt, '\0');
    fat += arm;
    fat.resize(x86At, '\0');
    fat += x86;
    const doctor::SymbolTable universal = doctor::ParseExportedSymbols(fat);
    ASSERT_TRUE(universal.read) << universal.error;
    EXPECT_EQ(universal.exported, thin.exported);
}

TEST(DoctorBinaryFile, ReadsTheIdentifierSectionOfBuiltFiles) {
    const doctor::SectionName name = doctor::kIdentifierSection;
    const doctor::SectionContents variant = doctor::ReadSection(Executable(Bundle(kStage, "Orbix (SC)")), name);
    ASSERT_TRUE(variant.read) << variant.error;
    EXPECT_EQ(variant.format, "ELF");
    ASSERT_EQ(variant.images.size(), 1u);
    EXPECT_TRUE(variant.images[0].present);
    EXPECT_EQ(variant.images[0].bytes, kPrefix + ".Orbix (SC).Vst.1" + '\0');

    const doctor::SectionContents main = doctor::ReadSection(Executable(Bundle(kStage, "Orbix")), name);
    ASSERT_TRUE(main.read) << main.error;
    ASSERT_EQ(main.images.size(), 1u);
    EXPECT_FALSE(main.images[0].present);

    std::string elf;
    ASSERT_TRUE(doctor::ReadWholeFile(Executable(Bundle(kStage, "Orbix (SC)")), elf));
    for (const std::string& bytes : {std::string(), elf.substr(0, 64), elf.substr(0, elf.size() / 2)}) {
        const doctor::SectionContents damaged = doctor::ParseSection(bytes, name);
        EXPECT_FALSE(damaged.read) << bytes.size();
        EXPECT_NE(damaged.error, "");
        EXPECT_TRUE(damaged.images.empty());
    }
}

// The check compares the declared identifier with the one in the
// executable's identifier section, exactly: texts the executable holds
// elsewhere (its exports' names, a library's, a single letter) are not it.
TEST(DoctorIdentifier, OnlyTheCompiledIdentifierItselfPasses) {
    const std::string compiled = kPrefix + ".Orbix (SC).Vst.1";
    const std::string executable = ORBIX_LINUX_EXECUTABLE_FOLDER "/Orbix (SC)" ORBIX_LINUX_EXECUTABLE_SUFFIX;
    for (const std::string& declared : {std::string("VSTPluginMain"), std::string("libc.so.6"), std::string("x"),
                                        std::string("main_macho"), compiled}) {
        SCOPED_TRACE(declared);
        TempDir temp;
        const fs::path plugins = Install(temp.path / "Plugins");
        EditPlist(plugins / kVariant, [&](plist_t root) {
            plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string(declared.c_str()));
        });
        const DoctorRun run = RunDoctor({(plugins / kVariant).string()});
        const std::string line = CheckLine(Sections(run.out)[(plugins / kVariant).string()], "compiled identifier");
        if (declared == compiled) {
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_EQ(line, "  ✓ compiled identifier: \"" + compiled + "\" is compiled into " + executable);
        } else {
            EXPECT_EQ(run.status, 1) << run.out;
            EXPECT_EQ(line, "  ✗ compiled identifier: declared \"" + declared + "\", but the executable holds \"" +
                                compiled + "\" (the shim cannot find its own folder)");
        }
    }
}

TEST(DoctorIdentifier, AnExecutableWithoutTheSectionIsNoVariantBuild) {
    TempDir temp;
    const fs::path plugins = Install(temp.path / "Plugins");
    fs::copy_file(Executable(Bundle(plugins, "Orbix")), Executable(plugins / kVariant),
                  fs::copy_options::overwrite_existing);
    const DoctorRun run = RunDoctor({(plugins / kVariant).string()});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(CheckLine(Sections(run.out)[(plugins / kVariant).string()], "compiled identifier"),
              "  ✗ compiled identifier: " ORBIX_LINUX_EXECUTABLE_FOLDER "/Orbix (SC)" ORBIX_LINUX_EXECUTABLE_SUFFIX
              " has no compiled identifier, so the "
              "declared \"" + kPrefix + ".Orbix (SC).Vst.1\" cannot be its own");
}

}  // namespace
