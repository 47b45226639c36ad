// The three shipped bundles as a user installs them: exports, identifiers,
// and what a host gets from them in good and broken plug-in folders.
#include "BundleKit.h"
#include "DeliverableIdentifiers.h"
#include "PathOfLength.h"
#include "TestName.h"

#include <BundleModel.h>
#include <DemoShapes.h>
#include <IdentifierSection.h>

#include <HostProbe.h>
#include <Oracle.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace {

using kit::fs::path;

const path kStage = ORBIX_STAGE_DIR;
const path kNoEntryMain = ORBIX_NO_ENTRY_MAIN_BUNDLE;

struct Deliverable {
    const char* name;
    std::uint32_t flags;  // what it passes when installed under its own name
};

constexpr std::array<Deliverable, 3> kDeliverables{{
    {"Orbix (SC Mono)", 3},
    {"Orbix (SC)", 2},
    {"Orbix (Mono)", 1},
}};

void PrintTo(const Deliverable& deliverable, std::ostream* out) { *out << deliverable.name; }

path Staged(const std::string& name) { return kStage / (name + ".vst"); }

std::string ReadFile(const path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string CaptureOutput(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 4096> chunk;
    while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
    pclose(pipe);
    return output;
}

// The top-level string entries of the bundle's Info.plist as libplist, not
// our reader, reads them; nothing when the file is not an XML property list
// with a dictionary at its root.
std::optional<oracle::Strings> InfoPlistStrings(const path& bundle) {
    const std::string document = ReadFile(bundle / "Contents" / "Info.plist");
    oracle::Strings strings;
    if (document.rfind("bplist", 0) == 0 || !oracle::LibplistStrings(document, strings)) return std::nullopt;
    return strings;
}

std::string DeclaredIdentifier(const path& bundle) {
    const auto entries = InfoPlistStrings(bundle);
    return entries && entries->count("CFBundleIdentifier") ? entries->at("CFBundleIdentifier") : "";
}

// The bytes of the executable's identifier section, as objcopy takes them out.
std::string IdentifierSection(const path& executable) {
    kit::TempDir temp;
    const path section = temp.path / "section";
    CaptureOutput("objcopy --dump-section " ORBIX_IDENTIFIER_SECTION_ELF "='" + section.string() + "' '" +
                  executable.string() + "' '" + (temp.path / "copy").string() + "' 2>&1");
    return ReadFile(section);
}

class DeliverableTest : public ::testing::TestWithParam<Deliverable> {};

// The section holds the declared identifier and its zero byte, nothing else.
TEST_P(DeliverableTest, CompiledIdentifierIsTheDeclaredOne) {
    const path bundle = Staged(GetParam().name);
    const std::string declared = DeclaredIdentifier(bundle);
    EXPECT_EQ(declared, kDeliverableIdentifiers.at(GetParam().name));
    EXPECT_EQ(IdentifierSection(kit::ExecutableOf(bundle)), declared + '\0');
}

TEST_P(DeliverableTest, ForwardsItsFlagsToTheMainPlugin) {
    kit::TempDir temp;
    const path folder = temp.path / "VST";
    kit::CopyBundle(Staged("Orbix"), folder);
    AEffect* effect = kit::Instantiate(kit::CopyBundle(Staged(GetParam().name), folder));
    hostprobe::EffectInfo info;
    ASSERT_TRUE(hostprobe::ReadEffectInfo(effect, &info));
    // The demo main plug-in shows the flags it was given in the effect.
    const DemoShape& shape = kDemoShapes[GetParam().flags];
    EXPECT_EQ(info.name, shape.name);
    EXPECT_EQ(info.numInputs, shape.mainChannels + shape.sidechainChannels);
    EXPECT_EQ(info.numOutputs, shape.mainChannels);
    hostprobe::CloseEffect(effect);
}

// Info.plist is a property list, with the keys a bundle's loader and a host
// look at, each a string of the right value.
TEST_P(DeliverableTest, InfoPlistIsValidAndComplete) {
    const auto found = InfoPlistStrings(Staged(GetParam().name));
    ASSERT_TRUE(found) << "Info.plist is not a property list holding a dictionary";
    const std::string name = GetParam().name;
    const std::pair<const char*, std::string> entries[] = {
        {"CFBundleIdentifier", kDeliverableIdentifiers.at(name)},
        {"CFBundleExecutable", name},
        {"CFBundleName", name},
        {"CFBundlePackageType", "BNDL"},
        {"CFBundleSignature", "????"},
        {"CFBundleVersion", ORBIX_VERSION},
        {"CFBundleShortVersionString", ORBIX_VERSION},
        {"CFBundleInfoDictionaryVersion", "6.0"},
        {"CFBundleDevelopmentRegion", "en"},
    };
    for (const auto& [key, value] : entries) {
        const auto entry = found->find(key);
        ASSERT_NE(entry, found->end()) << key << " is missing or not a string";
        EXPECT_EQ(entry->second, value) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(Staged, DeliverableTest, ::testing::ValuesIn(kDeliverables),
                         [](const auto& info) { return kit::TestName(info.param.name); });

const std::set<std::string> kVariantExports{"VSTPluginMain", "main_macho",  "VERerezaVuze",
                                            "GetPluginFactory", "bundleEntry", "bundleExit"};
const std::pair<const char*, std::set<std::string>> kStagedBundles[] = {
    {"Orbix (SC Mono)", kVariantExports},
    {"Orbix (SC)", kVariantExports},
    {"Orbix (Mono)", kVariantExports},
    {"Orbix", {"VERerezaVuze", "VSTPluginMain", "main_macho"}},  // the demo main plug-in
};

// Every staged bundle loads on a system that has the C runtime and nothing
// else: its DT_NEEDED entries name only the C library, libdl (where older
// glibc keeps dlopen), libgcc_s and the dynamic loader (the C++ runtime, the
// Info.plist reader and the stand-in are linked in, hidden), and it exports
// exactly its entry names. A sanitized build's bundles keep the shared C++
// runtime and also need the sanitizer runtime, which the instrumented host
// brings; those names are allowed there and only there.
TEST(StagedBundlesTest, NeedOnlyTheRuntimesAndExportOnlyTheirEntries) {
    const std::set<std::string> runtimes{"libc.so.6", "libm.so.6", "libdl.so.2", "libgcc_s.so.1",
                                         "ld-linux-x86-64.so.2"};
    const std::set<std::string> sanitizedRuntimes{"libstdc++.so.6"};
    const bool sanitized = ORBIX_SANITIZED != 0;
    for (const auto& [name, exports] : kStagedBundles) {
        SCOPED_TRACE(name);
        const std::string exe = kit::ExecutableOf(Staged(name)).string();
        std::istringstream dynamic(CaptureOutput("readelf -d --wide '" + exe + "'"));
        int needed = 0;
        for (std::string line; std::getline(dynamic, line);) {
            if (line.find("(NEEDED)") == std::string::npos) continue;
            const auto open = line.find('[');
            const std::string library = line.substr(open + 1, line.find(']', open) - open - 1);
            ++needed;
            const bool sanitizerRuntime = library.rfind("libasan", 0) == 0 || library.rfind("libtsan", 0) == 0 ||
                                          library.rfind("libubsan", 0) == 0 || library.rfind("libclang_rt.", 0) == 0 ||
                                          sanitizedRuntimes.count(library) > 0;
            EXPECT_TRUE(runtimes.count(library) || (sanitized && sanitizerRuntime)) << "needs " << library;
        }
        EXPECT_GT(needed, 0) << "readelf found no dynamic section in " << exe;

        std::istringstream symbols(CaptureOutput("nm -D --defined-only --format=posix '" + exe + "'"));
        std::set<std::string> names;
        for (std::string line; std::getline(symbols, line);) names.insert(line.substr(0, line.find(' ')));
        EXPECT_EQ(names, exports);
    }
}

// "GLIBC_2.2.5" -> {2, 2, 5} after `prefix`; empty when the name has another
// prefix or is not a dotted number.
std::vector<int> VersionNumbers(const std::string& name, const std::string& prefix) {
    std::vector<int> numbers;
    if (name.rfind(prefix, 0) != 0) return numbers;
    std::istringstream rest(name.substr(prefix.size()));
    for (std::string part; std::getline(rest, part, '.');) {
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return {};
        numbers.push_back(std::stoi(part));
    }
    return numbers;
}

// The oldest systems a plug-in for Linux is expected to load on (glibc 2.17
// and the GCC 4.8 runtimes, the manylinux2014 policy): every symbol version a
// staged bundle needs, as the loader reads it from .gnu.version_r, is one
// those have. A version of a library not named here fails too. The same
// holds for the tools, which need no library but the C runtime's and
// libgcc_s.
TEST(StagedBundlesTest, NeedNoSymbolVersionNewerThanGlibc217) {
    if (ORBIX_SANITIZED != 0) GTEST_SKIP() << "sanitized bundles load only beside the sanitizer runtime of this system";
    struct Ceiling {
        const char* prefix;
        std::vector<int> newest;
    };
    const std::vector<Ceiling> glibc{{"GLIBC_", {2, 17}}};
    const std::map<std::string, std::vector<Ceiling>> ceilings{
        {"libc.so.6", glibc},
        {"libm.so.6", glibc},
        {"libdl.so.2", glibc},
        {"libpthread.so.0", glibc},
        {"ld-linux-x86-64.so.2", glibc},
        {"libgcc_s.so.1", {{"GCC_", {4, 8, 0}}, {"GLIBC_", {2, 17}}}},
        {"libstdc++.so.6", {{"GLIBCXX_", {3, 4, 19}}, {"CXXABI_", {1, 3, 7}}}},
    };
    std::vector<std::string> files;
    for (const auto& bundle : kStagedBundles) files.push_back(kit::ExecutableOf(Staged(bundle.first)).string());
    // The tools run where the bundles load, and need the runtimes alone.
    for (const char* tool : {ORBIX_TOOL_PROBE, ORBIX_TOOL_DOCTOR}) {
        if (*tool == '\0') continue;
        files.emplace_back(tool);
        std::istringstream dynamic(CaptureOutput("readelf -d --wide '" + files.back() + "'"));
        for (std::string line; std::getline(dynamic, line);) {
            if (line.find("(NEEDED)") == std::string::npos) continue;
            const auto open = line.find('[');
            const std::string library = line.substr(open + 1, line.find(']', open) - open - 1);
            EXPECT_TRUE(ceilings.count(library) && library != "libstdc++.so.6") << tool << " needs " << library;
        }
    }
    for (const std::string& exe : files) {
        SCOPED_TRACE(exe);
        std::istringstream listing(CaptureOutput("readelf -V --wide '" + exe + "'"));
        bool inNeeds = false;
        std::string file;
        int versions = 0;
        for (std::string line; std::getline(listing, line);) {
            if (line.find("Version needs section") != std::string::npos) inNeeds = true;
            else if (line.find("section '") != std::string::npos) inNeeds = false;
            if (!inNeeds) continue;
            if (const auto at = line.find("File: "); at != std::string::npos) {
                file = line.substr(at + 6, line.find(' ', at + 6) - at - 6);
                continue;
            }
            const auto at = line.find("Name: ");
            if (at == std::string::npos) continue;
            const std::string name = line.substr(at + 6, line.find(' ', at + 6) - at - 6);
            ++versions;
            const auto allowed = ceilings.find(file);
            ASSERT_NE(allowed, ceilings.end()) << "needs " << name << " of " << file;
            bool known = false;
            for (const Ceiling& ceiling : allowed->second) {
                const std::vector<int> numbers = VersionNumbers(name, ceiling.prefix);
                if (numbers.empty()) continue;
                known = true;
                EXPECT_LE(numbers, ceiling.newest) << "needs " << name << " of " << file;
            }
            EXPECT_TRUE(known) << "needs " << name << " of " << file << ", a version of no known series";
        }
        EXPECT_GT(versions, 0) << "readelf found no version needs in " << exe;
    }
}

// A plug-in folder laid out by `arrange`, the SC Mono build somewhere in it,
// and the effect name a host should see (empty: the host gets null).
struct Layout {
    const char* what;
    std::function<path(const path& temp)> arrange;  // returns the variant bundle
    const char* effectName;
    std::size_t bundlePathLength = 0;  // checked when not 0
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.what; }

path WithMain(const path& folder, const std::string& variantName = {}) {
    kit::CopyBundle(Staged("Orbix"), folder);
    return kit::CopyBundle(Staged("Orbix (SC Mono)"), folder, variantName);
}

// A folder chain under `temp` that makes "<chain>/Orbix (SC Mono).vst"
// exactly `length` bytes long.
path FolderForBundlePathOf(const path& temp, std::size_t length) {
    return kit::FolderForPathOf(temp, "Orbix (SC Mono).vst", length);
}

const Layout kLayouts[] = {
    {"renamed like the Mono deliverable",
     [](const path& t) { return WithMain(t / "VST", "Orbix (Mono)"); }, "Orbix (Mono)"},
    {"folders outside ASCII within Latin 1",
     [](const path& t) { return WithMain(t / "Effets spéciaux" / "Straße"); }, "Orbix (SC Mono)"},
    {"folders outside Latin 1",
     [](const path& t) { return WithMain(t / "音楽" / "プラグイン"); }, "Orbix (SC Mono)"},
    {"bundle path of 1023 bytes",
     [](const path& t) { return WithMain(FolderForBundlePathOf(t, 1023)); }, "Orbix (SC Mono)",
     1023},
    {"bundle path of 1024 bytes",
     [](const path& t) { return WithMain(FolderForBundlePathOf(t, 1024)); }, "", 1024},
    {"Info.plist declares another variant's identifier",
     [](const path& t) {
         const path variant = WithMain(t / "VST");
         kit::SetPlistString(variant, "CFBundleIdentifier", kDeliverableIdentifiers.at("Orbix (Mono)"));
         return variant;
     },
     ""},
    {"directory name without a group",
     [](const path& t) { return WithMain(t / "VST", "Orbix SC Mono"); }, ""},
    {"main plug-in removed",
     [](const path& t) { return kit::CopyBundle(Staged("Orbix (SC Mono)"), t / "VST"); }, ""},
    {"main plug-in's CFBundleExecutable reaches outside its bundle",
     [](const path& t) {
         const path variant = WithMain(t / "VST");
         const path main = t / "VST" / "Orbix.vst";
         // Where "../../../evil" leads from the bundle's executable folder.
         const path evil = path(bundlemodel::FindExecutable(main.string(), "../../../evil").path).lexically_normal();
         kit::fs::copy_file(kit::ExecutableOf(main), evil);
         kit::SetPlistString(main, "CFBundleExecutable", "../../../evil");
         return variant;
     },
     ""},
    {"main plug-in's Info.plist is a FIFO",
     [](const path& t) {
         const path variant = WithMain(t / "VST");
         const path plist = t / "VST" / "Orbix.vst" / "Contents" / "Info.plist";
         kit::fs::remove(plist);
         EXPECT_EQ(mkfifo(plist.c_str(), 0600), 0);
         return variant;
     },
     ""},
    {"main plug-in's Info.plist nests 20,000 arrays before its entries",
     [](const path& t) {
         const path variant = WithMain(t / "VST");
         const path plist = t / "VST" / "Orbix.vst" / "Contents" / "Info.plist";
         std::string xml = ReadFile(plist);
         std::string deep = "<key>Deep</key>";
         for (int i = 0; i < 20000; ++i) deep += "<array>";
         for (int i = 0; i < 20000; ++i) deep += "</array>";
         xml.insert(xml.find("<dict>") + 6, deep);
         std::ofstream(plist, std::ios::trunc) << xml;
         return variant;
     },
     "Orbix (SC Mono)"},
    {"main plug-in without the entry",
     [](const path& t) {
         kit::CopyBundle(kNoEntryMain, t / "VST");
         return kit::CopyBundle(Staged("Orbix (SC Mono)"), t / "VST");
     },
     ""},
};

class LayoutTest : public ::testing::TestWithParam<Layout> {};

TEST_P(LayoutTest, HostSeesTheExpectedEffect) {
    kit::TempDir temp;
    const path variant = GetParam().arrange(temp.path);
    if (GetParam().bundlePathLength) {
        ASSERT_EQ(variant.string().size(), GetParam().bundlePathLength);
    }
    AEffect* effect = kit::Instantiate(variant);
    if (*GetParam().effectName == '\0') {
        EXPECT_EQ(effect, nullptr);
        return;
    }
    hostprobe::EffectInfo info;
    ASSERT_TRUE(hostprobe::ReadEffectInfo(effect, &info));
    EXPECT_EQ(info.name, GetParam().effectName);
    hostprobe::CloseEffect(effect);
}

INSTANTIATE_TEST_SUITE_P(Installs, LayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return kit::TestName(info.param.what); });

}  // namespace
