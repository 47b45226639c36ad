// What the doctor reads of the hosts' own files: the folders each host
// searches (from its settings, its environment and its built-in folders)
// and its blacklist, each from real files in a home of the test's own.
#include "HostRecords.h"

#include <TempDir.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using doctor::Severity;

// Parent folders are made first because an ofstream does not create them. Binary mode and the
// string's full length keep CRLF and NUL bytes as given, which the blacklist cases depend on. A
// second call for the same file replaces its text. The unnamed stream closes at the end of the
// statement, so the text is on disk before the doctor reads it.
void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The environment variables the hosts' records depend on, set for one test
// and put back after it.
class ScopedEnvironment {
public:
    // Clears every listed variable, so a test starts from nothing whatever the machine running it
    // has set; HOME goes too and has to be set again by the test. The value is copied into a
    // string before unsetenv, since the pointer from getenv need not outlive a change to the
    // environment. nullopt keeps "was not set" apart from "was set to nothing".
    ScopedEnvironment() {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    // Puts back a variable that had a value, even an empty one, and removes one that had none.
    // Only the names in kNames are handled: a variable outside that list passed to Set would stay
    // set for the tests that follow.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
    }
    // A copy would restore the same variables a second time, possibly while the other object's
    // test is still running.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

private:
    // A variable that the doctor's lookups begin to depend on belongs here as well, or the value
    // on the developer's machine leaks into the tests.
    static constexpr const char* kNames[] = {"HOME",          "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                             "XDG_DATA_HOME", "LXVST_PATH",      "LXVST_PLUGINS",
                                             "VST2_PATH",     "VST_PATH"};
    // The names point to the string literals of kNames, so they stay valid; the values are copies
    // of their own.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The <Extra> section repeats plugin-path-lxvst with "/extra" after </Config>. A reader that
// ignored the section would therefore find "/extra" where a case expects its own value or no
// option at all.
std::string ArdourConfig(const std::string& options) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ardour version=\"7003\">\n  <Config>\n" + options +
           "  </Config>\n  <Extra>\n    <Option name=\"plugin-path-lxvst\" value=\"/extra\"/>\n  </Extra>\n"
           "</Ardour>\n";
}

// The value goes in as it stands, without escaping, so that a case can write entities, or broken
// ones, itself.
std::string Option(const std::string& name, const std::string& value) {
    return "    <Option name=\"" + name + "\" value=\"" + value + "\"/>\n";
}

// ---- Reading the settings files ------------------------------------------------------

TEST(HostSettings, ArdourOptionsAreReadAsArdourReadsThem) {
    struct Case {
        const char* name;
        std::string document;
        bool found;
        std::string value;
        // Malformed means that the reader must also give an error text. An option that is merely
        // absent is not found but leaves the error empty.
        bool malformed = false;
    };
    const Case cases[] = {
        {"among other options", ArdourConfig(Option("use-lxvst", "1") + Option("plugin-path-lxvst", "/a:/b")), true,
         "/a:/b"},
        {"entities and character references", ArdourConfig(Option("plugin-path-lxvst", "/R&amp;D/&#xFC;ber:/&#47;x")),
         true, "/R&D/über://x"},
        {"single quotes", ArdourConfig("    <Option value='/q' name='plugin-path-lxvst' />\n"), true, "/q"},
        {"a later option overrides", ArdourConfig(Option("plugin-path-lxvst", "/1") + Option("plugin-path-lxvst", "/2")),
         true, "/2"},
        {"only outside <Config>", ArdourConfig(Option("use-lxvst", "1")), false, ""},
        {"in a comment", ArdourConfig("<!-- " + Option("plugin-path-lxvst", "/c") + " -->\n"), false, ""},
        {"an element left open", "<Ardour><Config>" + Option("plugin-path-lxvst", "/o"), false, "", true},
        {"an unknown entity", ArdourConfig(Option("plugin-path-lxvst", "/&nbsp;")), false, "", true},
        {"an unterminated value", "<Ardour><Config><Option name=\"plugin-path-lxvst\" value=\"/u/></Config></Ardour>",
         false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string value;
        std::string error;
        EXPECT_EQ(doctor::ArdourConfigOption(c.document, "plugin-path-lxvst", value, &error), c.found);
        // What the reader leaves in value when it finds nothing is not part of what is tested.
        if (c.found) {
            EXPECT_EQ(value, c.value);
        }
        EXPECT_EQ(!error.empty(), c.malformed) << error;
    }
}

TEST(HostSettings, QtStringListsAreUnescapedAsQtReadsThem) {
    struct Case {
        const char* name;
        std::string line;
        bool found;
        std::vector<std::string> list;
    };
    // Each line is shown here with C++ escaping on top of Qt's: "\\xfc" is the text \xfc in the
    // file, and it ends before the "s" of "sik" because that is no hex digit. Blanks around an
    // unquoted item are dropped, so "/a, /b" gives "/a" and "/b", while those inside quotes are
    // kept along with the comma, so " /a,b " stays one item.
    const Case cases[] = {
        {"the empty list", "Vst2Paths=@Invalid()", true, {}},
        {"one folder", "Vst2Paths=/home/u/.vst", true, {"/home/u/.vst"}},
        {"two folders", "Vst2Paths=/a, /b", true, {"/a", "/b"}},
        {"a quoted comma and blanks", "Vst2Paths=\" /a,b \", /c ", true, {" /a,b ", "/c"}},
        {"escapes", "Vst2Paths=/m\\xfcsik, /t\\\\x, /q\\\"", true, {"/müsik", "/t\\x", "/q\""}},
        {"UTF-8 as it stands", "Vst2Paths=/müsik", true, {"/müsik"}},
        {"a leading @ doubled", "Vst2Paths=@@at", true, {"@at"}},
        {"another key", "VstPaths=/old", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same key stands in [Default] with another value, so a reader that ignores groups
        // returns "/wrong/group". The tested line ends in CRLF and the earlier ones in a plain
        // line feed; a carriage return left on the last item would fail the comparison.
        const std::string document = "[Default]\nVst2Paths=/wrong/group\n\n[Plugins]\nLadspaPaths=/l\r\n" + c.line + "\r\n";
        // The list starts filled to show that the reader replaces what is there and does not
        // append to it. For @Invalid() it has to come back empty.
        std::vector<std::string> list{"left over"};
        ASSERT_EQ(doctor::QtSettingsList(document, "Plugins", "Vst2Paths", list), c.found);
        if (c.found) {
            EXPECT_EQ(list, c.list);
        }
    }
}

// ---- Search paths --------------------------------------------------------------------

// One machine: a home with a ~/.vst, a plug-in folder elsewhere, a link to
// it, and what each host was told.
struct SearchCase {
    // Also becomes the test's name in GoogleTest, which takes only letters, digits and underscores
    // there and wants no duplicates.
    const char* name;
    // Where the bundle is, under the test's folder ("home/.vst", "plugins").
    const char* bundleFolder;
    // Set after HOME and in this order, so an entry here overrides what the test set before it.
    std::vector<std::pair<const char*, std::string>> environment;  // "{T}" in a value: the test's folder
    std::string ardourConfig;                                      // empty: none
    std::string qtractorConfig;
    // The severities expected of the two hosts on the same machine. A case aimed at one host
    // thereby also shows what the same settings mean to the other.
    Severity ardour;
    Severity qtractor;
    // The system's config files, which the user's come before.
    std::string ardourSystemConfig = "";
    // The system files come last and have defaults, so that a case without them can end at the two
    // severities.
    std::string qtractorSystemConfig = "";
};

// A case by its name (not its bytes, padding included).
void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }

// Replaces every "{T}", searching from the start again after each one, until none is left. With
// the root /tmp/x, "/nowhere:{T}/plugins" becomes "/nowhere:/tmp/x/plugins". The root itself must
// not contain "{T}", or the loop would never end.
std::string Placed(std::string text, const fs::path& root) {
    for (std::size_t at; (at = text.find("{T}")) != std::string::npos;) text.replace(at, 3, root.string());
    return text;
}

// The instantiated tests run under the suite name "Hosts/SearchPaths", which is why the plain
// TEST(SearchPaths, ...) for MusE further down can exist beside this fixture class.
class SearchPaths : public ::testing::TestWithParam<SearchCase> {};

// Builds the machine a case describes, then asks both hosts about the same bundle. The bundle is
// only a path: its folder exists, but nothing is created at the bundle's own place, so the answer
// rests on the folders searched.
TEST_P(SearchPaths, SayWhetherEachHostScansTheBundlesFolder) {
    const SearchCase& c = GetParam();
    kit::TempDir temp("orbix-search");
    const fs::path root = temp.path;
    fs::create_directories(root / "home" / ".vst");
    fs::create_directories(root / "plugins" / "deep");
    fs::create_directories(root / "other");
    // Makes {T}/link and {T}/plugins two names of one folder. Cases list one name and place the
    // bundle under the other, in both directions, which a plain comparison of path texts would get
    // wrong.
    fs::create_directory_symlink(root / "plugins", root / "link");
    // Must come before the Set calls, because its constructor clears the variables. Being declared
    // after temp, it is destroyed first, so the environment is restored before the folder goes.
    ScopedEnvironment environment;
    environment.Set("HOME", (root / "home").string());
    for (const auto& [name, value] : c.environment) environment.Set(name, Placed(value, root));
    // Written below ~/.config even when the case sets XDG_CONFIG_HOME elsewhere. That is how
    // "ardour_config_home" shows that the variable moves the lookup: the file names the right
    // folder, but the expected answer is still "not scanned".
    if (!c.ardourConfig.empty()) Write(root / "home" / ".config" / ORBIX_ARDOUR_NAME / "config", Placed(c.ardourConfig, root));
    if (!c.qtractorConfig.empty()) {
        Write(root / "home" / ".config" / "rncbc.org" / "Qtractor.conf", Placed(c.qtractorConfig, root));
    }
    // The root under which the system's config files are looked up, so that the real /etc of the
    // machine running the test has no say. The folder is not created when a case has no system
    // config.
    const fs::path system = root / "system";
    if (!c.ardourSystemConfig.empty()) {
        Write(system / "etc" / ORBIX_ARDOUR_NAME / "system_config", Placed(c.ardourSystemConfig, root));
    }
    if (!c.qtractorSystemConfig.empty()) {
        Write(system / "etc" / "xdg" / "rncbc.org" / "Qtractor.conf", Placed(c.qtractorSystemConfig, root));
    }
    const fs::path bundle = root / c.bundleFolder / "Orbix (SC).vst";
    const doctor::CheckResult ardour = doctor::CheckSearchPath(bundle, doctor::ArdourSearchPath(system));
    const doctor::CheckResult qtractor = doctor::CheckSearchPath(bundle, doctor::QtractorSearchPath(system));
    EXPECT_EQ(ardour.severity, c.ardour) << ardour.detail;
    EXPECT_EQ(qtractor.severity, c.qtractor) << qtractor.detail;
    EXPECT_EQ(ardour.hosts, doctor::kArdour);
    EXPECT_EQ(qtractor.hosts, doctor::kQtractor);
    // A "not scanned" answer has to help the user: it needs a hint, and its detail must name the
    // shim path that belongs to the bundle's folder. The other severities are not held to this.
    for (const doctor::CheckResult* result : {&ardour, &qtractor}) {
        if (result->severity == Severity::kNotScanned) {
            EXPECT_FALSE(result->hint.empty());
            EXPECT_NE(result->detail.find(doctor::ShimPath(bundle.parent_path())), std::string::npos) << result->detail;
        }
    }
}

// No case places its bundle in {T}/other. Where this list is in force, Qtractor is therefore
// expected not to scan the bundle, whatever the variables or the built-in folders say.
const std::string kQtractorOwnPaths = "[Plugins]\nVst2Paths={T}/other\n";

// The first severity is Ardour's, the second Qtractor's. In "recursive" LXVST_PATH is {T} and the
// bundle lies two levels down in {T}/plugins/deep, so both pass. In "a_name_prefix_is_no_folder"
// {T}/plug is the beginning of the text {T}/plugins but not a parent folder, so neither does. An
// Ardour config that cannot be parsed gives kNotJudged even though LXVST_PATH would have matched,
// and Qtractor's @Invalid() list counts as no list, so the built-in ~/.vst still applies.
INSTANTIATE_TEST_SUITE_P(
    Hosts, SearchPaths,
    ::testing::Values(
        // Nothing set: Ardour's own folders leave out ~/.vst, Qtractor's take it.
        SearchCase{"home_vst_by_default", "home/.vst", {}, "", "", Severity::kNotScanned, Severity::kPass},
        SearchCase{"elsewhere_by_default", "plugins", {}, "", "", Severity::kNotScanned, Severity::kNotScanned},
        // LXVST_PATH: both hosts; searched recursively; a trailing "/" and a
        // link to the folder are the same folder.
        SearchCase{"lxvst_path", "plugins", {{"LXVST_PATH", "/nowhere:{T}/plugins"}}, "", "", Severity::kPass,
                   Severity::kPass},
        SearchCase{"recursive", "plugins/deep", {{"LXVST_PATH", "{T}"}}, "", "", Severity::kPass, Severity::kPass},
        SearchCase{"trailing_slash", "plugins", {{"LXVST_PATH", "{T}/plugins//"}}, "", "", Severity::kPass,
                   Severity::kPass},
        SearchCase{"listed_through_a_link", "plugins", {{"LXVST_PATH", "{T}/link"}}, "", "", Severity::kPass,
                   Severity::kPass},
        SearchCase{"reached_through_a_link", "link", {{"LXVST_PATH", "{T}/plugins"}}, "", "", Severity::kPass,
                   Severity::kPass},
        SearchCase{"a_name_prefix_is_no_folder", "plugins", {{"LXVST_PATH", "{T}/plug"}}, "", "",
                   Severity::kNotScanned, Severity::kNotScanned},
        // Ardour: its config wins over LXVST_PATH, "@default@" gives way to
        // it, "~" is the home folder, LXVST_PLUGINS comes after LXVST_PATH.
        SearchCase{"ardour_config_wins", "plugins", {{"LXVST_PATH", "{T}/plugins"}},
                   ArdourConfig(Option("plugin-path-lxvst", "{T}/other")), "", Severity::kNotScanned, Severity::kPass},
        SearchCase{"ardour_default_marker", "plugins", {{"LXVST_PATH", "{T}/plugins"}},
                   ArdourConfig(Option("plugin-path-lxvst", "@default@")), "", Severity::kPass, Severity::kPass},
        SearchCase{"ardour_tilde", "home/.vst", {}, ArdourConfig(Option("plugin-path-lxvst", "/x:~/.vst")), "",
                   Severity::kPass, Severity::kPass},
        SearchCase{"ardour_lxvst_plugins", "plugins", {{"LXVST_PLUGINS", "{T}/plugins"}}, "", "", Severity::kPass,
                   Severity::kNotScanned},
        SearchCase{"ardour_vst_off", "plugins", {{"LXVST_PATH", "{T}/plugins"}},
                   ArdourConfig(Option("use-lxvst", "0")), "", Severity::kNotScanned, Severity::kPass},
        SearchCase{"ardour_config_malformed", "plugins", {{"LXVST_PATH", "{T}/plugins"}}, "<Ardour><Config>", "",
                   Severity::kNotJudged, Severity::kPass},
        SearchCase{"ardour_config_home", "plugins", {{"XDG_CONFIG_HOME", "{T}/nowhere"}},
                   ArdourConfig(Option("plugin-path-lxvst", "{T}/plugins")), "", Severity::kNotScanned,
                   Severity::kNotScanned},
        // The user's config before the system's: the system's settles only
        // what the user's does not hold.
        SearchCase{"ardour_user_config_before_system", "plugins", {},
                   ArdourConfig(Option("plugin-path-lxvst", "{T}/other")), "", Severity::kNotScanned,
                   Severity::kNotScanned, ArdourConfig(Option("plugin-path-lxvst", "{T}/plugins"))},
        SearchCase{"ardour_system_config", "plugins", {}, ArdourConfig(Option("use-lxvst", "1")), "",
                   Severity::kPass, Severity::kNotScanned, ArdourConfig(Option("plugin-path-lxvst", "{T}/plugins"))},
        // Qtractor: its own list replaces the variables and the built-in
        // folders; each variable replaces its kind's built-in folders only.
        SearchCase{"qtractor_own_list", "home/.vst", {{"LXVST_PATH", "{T}/home/.vst"}}, "", kQtractorOwnPaths,
                   Severity::kPass, Severity::kNotScanned},
        SearchCase{"qtractor_own_list_empty", "home/.vst", {}, "", "[Plugins]\nVst2Paths=@Invalid()\n",
                   Severity::kNotScanned, Severity::kPass},
        SearchCase{"qtractor_user_list_before_system", "plugins", {}, "", kQtractorOwnPaths, Severity::kNotScanned,
                   Severity::kNotScanned, "", "[Plugins]\nVst2Paths={T}/plugins\n"},
        SearchCase{"qtractor_system_list", "plugins", {}, "", "[Plugins]\nLadspaPaths=/l\n", Severity::kNotScanned,
                   Severity::kPass, "", "[Plugins]\nVst2Paths={T}/plugins\n"},
        SearchCase{"qtractor_vst_path_replaces_home_vst", "home/.vst", {{"VST_PATH", "{T}/other"}}, "", "",
                   Severity::kNotScanned, Severity::kNotScanned},
        SearchCase{"qtractor_vst2_path_keeps_home_vst", "home/.vst", {{"VST2_PATH", "{T}/other"}}, "", "",
                   Severity::kNotScanned, Severity::kPass},
        SearchCase{"qtractor_vst2_path", "plugins", {{"VST2_PATH", "{T}/plugins"}}, "", "", Severity::kNotScanned,
                   Severity::kPass}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

// MusE: LXVST_PATH, else VST_PATH, else its own folders (~/.vst among them),
// unless its saved settings hold a list of their own, which is not judged.
TEST(SearchPaths, MusETakesItsFirstStartsListUnlessItsSettingsHoldOne) {
    struct Case {
        const char* name;
        const char* bundleFolder;
        std::vector<std::pair<const char*, std::string>> environment;
        std::string settings;  // MusE-seq.cfg; empty: none
        Severity muse;
    };
    // In "lxvst_path_before_vst_path" the bundle is in the folder VST_PATH names, but LXVST_PATH
    // is set, so VST_PATH is not consulted and the answer is "not scanned"; the two are not
    // joined. A settings file alone changes nothing. One with a pluginLinuxVstPathList gives
    // kNotJudged even when that list names the bundle's own folder.
    const Case cases[] = {
        {"home_vst_by_default", "home/.vst", {}, "", Severity::kPass},
        {"elsewhere_by_default", "plugins", {}, "", Severity::kNotScanned},
        {"lxvst_path", "plugins", {{"LXVST_PATH", "/nowhere:{T}/plugins"}}, "", Severity::kPass},
        {"lxvst_path_replaces_home_vst", "home/.vst", {{"LXVST_PATH", "{T}/plugins"}}, "", Severity::kNotScanned},
        {"lxvst_path_before_vst_path", "plugins", {{"LXVST_PATH", "{T}/other"}, {"VST_PATH", "{T}/plugins"}}, "",
         Severity::kNotScanned},
        {"vst_path", "plugins/deep", {{"VST_PATH", "{T}/plugins"}}, "", Severity::kPass},
        {"settings_without_a_list", "home/.vst", {}, "<muse version=\"3.3\">\n</muse>\n", Severity::kPass},
        {"settings_with_a_list", "home/.vst", {},
         "<muse version=\"3.3\">\n<pluginLinuxVstPathList>{T}/home/.vst</pluginLinuxVstPathList>\n</muse>\n",
         Severity::kNotJudged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that a settings file written by one is not found by the
        // next.
        kit::TempDir temp("orbix-search");
        const fs::path root = temp.path;
        fs::create_directories(root / "home" / ".vst");
        fs::create_directories(root / "plugins" / "deep");
        ScopedEnvironment environment;
        environment.Set("HOME", (root / "home").string());
        for (const auto& [name, value] : c.environment) environment.Set(name, Placed(value, root));
        if (!c.settings.empty()) Write(root / "home" / ".config" / "MusE" / "MusE" / "MusE-seq.cfg", Placed(c.settings, root));
        const doctor::CheckResult muse =
            doctor::CheckSearchPath(root / c.bundleFolder / "Orbix (SC).vst", doctor::MuseSearchPath());
        EXPECT_EQ(muse.severity, c.muse) << muse.detail;
        EXPECT_EQ(muse.hosts, doctor::kMuse);
    }
}

// ---- Blacklists ---------------------------------------------------------------------

// A plug-in folder with the main plug-in and one variant, each with its
// Info.plist and an executable file, and the two hosts' blacklists in the
// test's own cache and data folders.
struct BlacklistFixture {
    // The order of the members matters: they are initialised as declared, and each path below is
    // built from temp or from a path above it. On the way out the environment is restored before
    // the folder is removed.
    kit::TempDir temp{"orbix-blacklist"};
    ScopedEnvironment environment;
    fs::path plugins = temp.path / "plugins";
    fs::path variant = plugins / "Orbix (SC).vst";
    fs::path variantExecutable = variant / "Contents" / "x86_64-linux" / "Orbix (SC).so";
    fs::path mainExecutable = plugins / "Orbix.vst" / "Contents" / "x86_64-linux" / "Orbix.so";

    // Writes the two bundles and the link but neither blacklist. A test that does not write a
    // host's file is thus testing the case where that host has none.
    BlacklistFixture() {
        environment.Set("HOME", (temp.path / "home").string());
        environment.Set("XDG_CACHE_HOME", (temp.path / "cache").string());
        environment.Set("XDG_DATA_HOME", (temp.path / "data").string());
        // The executable is named without ".so", while the file on disk carries it: "Orbix (SC)"
        // in the plist belongs to "Orbix (SC).so".
        auto plist = [](const std::string& identifier, const std::string& executable) {
            return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
                   "<key>CFBundleExecutable</key><string>" + executable + "</string></dict></plist>\n";
        };
        Write(variant / "Contents" / "Info.plist", plist("com.orbix.Orbix (SC).Vst.1", "Orbix (SC)"));
        Write(variantExecutable, "stands for the variant");
        Write(plugins / "Orbix.vst" / "Contents" / "Info.plist", plist("com.orbix.Orbix", "Orbix"));
        Write(mainExecutable, "stands for the main plug-in");
        // Gives both executables a second path, through {T}/link, for entries a host recorded
        // under another spelling of the folder.
        fs::create_directory_symlink(plugins, temp.path / "link");
    }
    // These two paths have to agree with the XDG_CACHE_HOME and XDG_DATA_HOME set in the
    // constructor, since the doctor finds the files through those variables.
    fs::path Ardour() const { return temp.path / "cache" / ORBIX_ARDOUR_NAME / "vst2_x64_blacklist.txt"; }
    fs::path Qtractor() const { return temp.path / "data" / "Qtractor" / "qtractor_plugin_blacklist.data"; }
};

// Each host's rule: Ardour looks for the resolved path followed by a line
// feed anywhere in the file, Qtractor for a line that names the file under
// any spelling of its folder.
TEST(Blacklists, EachHostFindsTheEntriesItsOwnRuleFinds) {
    struct Case {
        const char* name;
        std::string lines;  // "{T}" stands for the test's folder
        int ardour;         // how many entries each host finds
        int qtractor;
    };
    const std::string exe = "plugins/Orbix (SC).vst/Contents/x86_64-linux/Orbix (SC).so";
    // Built by length, because "\0" joined to a string as a literal would count as empty and add
    // nothing.
    const std::string nul(1, '\0');
    // "/backup{T}/..." ends in the path and a line feed, so Ardour's search inside the text finds
    // it, while the line as a whole names another file and Qtractor finds none. With CRLF a
    // carriage return follows the path, so Ardour finds 0. Qtractor finds 2, the second through
    // "{T}/link/../plugins/...", which leads back to the same file. A last line without a line
    // feed counts for Qtractor only.
    const Case cases[] = {
        {"the path itself", "{T}/" + exe + "\n", 1, 1},
        {"the path, twice", "{T}/" + exe + "\n/usr/lib/vst/a.so\n{T}/" + exe + "\n", 2, 2},
        {"the path as the last line, without a line feed", "/usr/lib/vst/a.so\n{T}/" + exe, 0, 1},
        {"the path at the end of a longer line", "/backup{T}/" + exe + "\n", 1, 0},
        {"the path after a NUL", "x" + nul + "{T}/" + exe + "\n", 1, 0},
        {"through a linked folder", "{T}/link/Orbix (SC).vst/Contents/x86_64-linux/Orbix (SC).so\n", 0, 1},
        {"untidy", "{T}//plugins/./Orbix (SC).vst/Contents/x86_64-linux/../x86_64-linux//Orbix (SC).so\n", 0, 1},
        {"CRLF, twice, among others", "/usr/lib/vst/a.so\r\n{T}/" + exe + "\r\n\r\n/x/y.so\r\n{T}/link/../" + exe + "\r\n", 0, 2},
        {"the same name elsewhere", "{T}/other/Orbix (SC).vst/Contents/x86_64-linux/Orbix (SC).so\n/Orbix (SC).so\n", 0, 0},
        {"a longer name", "{T}/" + exe + ".old\n{T}/" + exe + "/\n", 0, 0},
        {"a NUL after the path", "{T}/" + exe + nul + "\n", 0, 0},
        {"the main plug-in", "{T}/plugins/Orbix.vst/Contents/x86_64-linux/Orbix.so\n", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlacklistFixture fixture;
        // Both hosts get the same text, so a difference between the two counts comes from their
        // rules alone.
        const std::string text = Placed(c.lines, fixture.temp.path);
        Write(fixture.Ardour(), text);
        Write(fixture.Qtractor(), text);
        const doctor::BlacklistEntry ardour = doctor::BlacklistedBy(doctor::kArdour, fixture.variantExecutable);
        EXPECT_TRUE(ardour.exists && ardour.readable) << ardour.error;
        EXPECT_EQ(ardour.times, c.ardour);
        EXPECT_EQ(doctor::BlacklistedBy(doctor::kQtractor, fixture.variantExecutable).times, c.qtractor);
    }
    // Ardour's entry is shown as the line it ends.
    BlacklistFixture fixture;
    // The entry must be reported as "/backup" plus the path: the matched line from its beginning,
    // not just the part that matched, and without "/a.so" from the line before.
    const std::string path = (fixture.temp.path / exe).string();
    Write(fixture.Ardour(), "/a.so\n/backup" + path + "\n");
    EXPECT_EQ(doctor::BlacklistedBy(doctor::kArdour, fixture.variantExecutable).listed, "/backup" + path);
}

// The modification time of `file` in milliseconds, as MusE writes it.
std::string Milliseconds(const fs::path& file) {
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns a string. The struct starts zeroed, so a failed stat gives "0" beside the
    // reported failure.
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    // Widened to 64 bits before the multiplication, so seconds times 1000 cannot overflow a
    // narrower time type. Nanoseconds are cut down, not rounded: 5 s and 123456789 ns give "5123".
    return std::to_string(std::int64_t{status.st_mtim.tv_sec} * 1000 + status.st_mtim.tv_nsec / 1000000);
}

// A cache file of MusE's with an entry per (path, filetime).
std::string MuseCache(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Paths and times are inserted without XML escaping, so the callers must pass text free of
    // characters such as "&" and "<".
    std::string text = "<?xml version=\"1.0\"?>\n<muse version=\"3.3\">\n";
    for (const auto& [file, time] : entries) {
        text += "  <plugin file=\"" + file + "\" label=\"\">\n    <filetime>" + time +
                "</filetime>\n    <type>32768</type>\n    </plugin>\n";
    }
    return text + "  </muse>\n";
}

// MusE's cache of failed scans, as MusE keeps to it: an entry for the
// executable (under any path to it) with the file's time counts; MusE scans
// again, so it does not count, once the file has changed, and a listed
// variant whose main plug-in is new or changed since is a warning only.
TEST(Blacklists, MusECountsTheEntriesItKeepsTo) {
    const std::string linked = "link/Orbix (SC).vst/Contents/x86_64-linux/Orbix (SC).so";
    struct Case {
        const char* name;
        bool throughLink;     // the entry's path
        bool currentTime;     // its filetime the file's
        int mainCached;       // the main plug-in: 0 in no cache, 1 with its time, 2 with another
        int times;
        Severity severity;
    };
    // With the filetime "1" the entry no longer fits the variant's file, so it counts 0 times and
    // the check passes. When the main plug-in is uncached or cached with another time, the
    // variant's entry still counts once, but the severity drops from kFail to kWarning. So times
    // alone does not decide the severity.
    const Case cases[] = {
        {"listed, the main plug-in loaded as cached", false, true, 1, 1, Severity::kFail},
        {"listed through a linked folder", true, true, 1, 1, Severity::kFail},
        {"listed, the variant changed since", false, false, 1, 0, Severity::kPass},
        {"listed, the main plug-in new since", false, true, 0, 1, Severity::kWarning},
        {"listed, the main plug-in changed since", false, true, 2, 1, Severity::kWarning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlacklistFixture fixture;
        const fs::path scanner = fixture.temp.path / "cache" / "MusE" / "MusE" / "scanner";
        const std::string path = c.throughLink ? (fixture.temp.path / linked).string() : fixture.variantExecutable.string();
        // The time is read from the file the fixture has just written. Writing the executable
        // again after this point could make the entry out of date.
        Write(scanner / "unknown_plugins.scan", MuseCache({{path, c.currentTime ? Milliseconds(fixture.variantExecutable) : "1"}}));
        // For 0 the cache of loaded plug-ins is not written at all, which leaves the main plug-in
        // unknown to MusE.
        if (c.mainCached > 0) {
            const std::string time = c.mainCached == 1 ? Milliseconds(fixture.mainExecutable) : "2";
            Write(scanner / "linux_vst_plugins.scan", MuseCache({{fixture.mainExecutable.string(), time}}));
        }
        const doctor::BlacklistEntry entry = doctor::BlacklistedBy(doctor::kMuse, fixture.variantExecutable);
        EXPECT_TRUE(entry.exists && entry.readable) << entry.error;
        EXPECT_EQ(entry.times, c.times);
        const doctor::BundleInfo info = doctor::ReadBundleInfo(fixture.variant);
        // The severity comes from CheckBlacklist, which takes one of the hosts' blacklists, so
        // MusE's is picked out of the list; the other hosts have no file in this test.
        for (const doctor::HostBlacklist& blacklist : doctor::HostBlacklists()) {
            if (blacklist.hosts != doctor::kMuse) continue;
            const doctor::CheckResult result = doctor::CheckBlacklist(fixture.variant, info, blacklist);
            EXPECT_EQ(result.severity, c.severity) << result.detail;
        }
    }
}

// The file is read once a run, and again once it has changed.
TEST(Blacklists, AChangedFileIsReadAgain) {
    BlacklistFixture fixture;
    Write(fixture.Qtractor(), "/usr/lib/vst/a.so\n");
    EXPECT_EQ(doctor::BlacklistedBy(doctor::kQtractor, fixture.variantExecutable).times, 0);
    // The same question is asked three times and only the file differs. The new text is longer, so
    // the change shows in the file's size even if both writes fall within one tick of its clock.
    // After the removal, the answer must not come from what was read earlier.
    Write(fixture.Qtractor(), "/usr/lib/vst/a.so\n" + fixture.variantExecutable.string() + "\n");
    EXPECT_EQ(doctor::BlacklistedBy(doctor::kQtractor, fixture.variantExecutable).times, 1);
    fs::remove(fixture.Qtractor());
    EXPECT_FALSE(doctor::BlacklistedBy(doctor::kQtractor, fixture.variantExecutable).exists);
}

// The variant's own entry keeps it out of the host; the main plug-in's
// keeps the main plug-in out of the host's list, not the variant.
TEST(Blacklists, TheVariantsEntryFailsAndTheMainPlugInsWarns) {
    struct Case {
        const char* name;
        bool variantListed;
        bool mainListed;
        Severity severity;
        const char* says;
    };
    // When both are listed the variant's entry decides: the result is kFail with the variant's
    // message, not the warning about the main plug-in.
    const Case cases[] = {
        {"neither", false, false, Severity::kPass, "not listed in "},
        {"the variant", true, false, Severity::kFail, "does not load this variant"},
        {"the main plug-in", false, true, Severity::kWarning, "lists the main plug-in's executable"},
        {"both", true, true, Severity::kFail, "does not load this variant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlacklistFixture fixture;
        std::string lines;
        if (c.variantListed) lines += fixture.variantExecutable.string() + "\n";
        if (c.mainListed) lines += fixture.mainExecutable.string() + "\n";
        // With neither listed this still writes an empty file, so the first case tests a blacklist
        // without entries and not an absent one.
        Write(fixture.Ardour(), lines);
        const doctor::BundleInfo info = doctor::ReadBundleInfo(fixture.variant);
        ASSERT_TRUE(info.readable) << info.error;
        for (const doctor::HostBlacklist& blacklist : doctor::HostBlacklists()) {
            const doctor::CheckResult result = doctor::CheckBlacklist(fixture.variant, info, blacklist);
            EXPECT_EQ(result.hosts, blacklist.hosts);
            // The other hosts have no blacklist here, so they must pass whatever Ardour's file
            // says; an entry of one host must not colour another's result.
            if (blacklist.hosts != doctor::kArdour) {
                EXPECT_EQ(result.severity, Severity::kPass) << result.detail;
                continue;
            }
            EXPECT_EQ(result.severity, c.severity) << result.detail;
            EXPECT_NE(result.detail.find(c.says), std::string::npos) << result.detail;
        }
    }
    // The main plug-in's own entry, asked for by its executable.
    BlacklistFixture fixture;
    // The lookup takes any executable, not just a variant's. Asked for directly, the main
    // plug-in's entry counts once, whereas in the loop above it only gave the variant a warning.
    Write(fixture.Ardour(), fixture.mainExecutable.string() + "\n");
    EXPECT_EQ(doctor::BlacklistedBy(doctor::kArdour, fixture.mainExecutable).times, 1);
}

TEST(Blacklists, AnUnreadableBlacklistFailsForItsHostOnly) {
    BlacklistFixture fixture;
    // A folder cannot be read as a file even by root, whom missing read permission would not stop,
    // so the case behaves the same for every user.
    fs::create_directories(fixture.Qtractor());  // a folder where the file should be
    const doctor::BundleInfo info = doctor::ReadBundleInfo(fixture.variant);
    for (const doctor::HostBlacklist& blacklist : doctor::HostBlacklists()) {
        const doctor::CheckResult result = doctor::CheckBlacklist(fixture.variant, info, blacklist);
        // A file that exists but cannot be read is a failure, not "not listed", and it must stay
        // with Qtractor: the other hosts have no file at all, which passes.
        EXPECT_EQ(result.severity, blacklist.hosts == doctor::kQtractor ? Severity::kFail : Severity::kPass)
            << result.detail;
    }
}

}  // namespace
