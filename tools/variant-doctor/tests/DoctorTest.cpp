// variant-doctor on real installs: the staged main plug-in and variants
// copied into a temporary plug-in folder, then broken one cause at a time,
// and the command run on them as a user runs it.
#include "BinaryFile.h"
#include "Doctor.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;

const fs::path kStage = ORBIX_STAGE_DIR;
const std::string kDoctor = VARIANT_DOCTOR;
const fs::path kNotTheMain = NOT_THE_MAIN_FIXTURE;
const std::string kPrefix = ORBIX_BUNDLE_ID_PREFIX;
const std::array<const char*, 4> kStagedBundles{"Orbix", "Orbix (SC Mono)", "Orbix (SC)", "Orbix (Mono)"};

using kit::TempDir;

fs::path Bundle(const fs::path& folder, const std::string& name) { return folder / (name + ".vst"); }

fs::path Executable(const fs::path& bundle) {
    return bundle / "Contents" / "x86_64-linux" / (bundle.stem().string() + ".so");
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

DoctorRun RunDoctor(const std::vector<std::string>& args) {
    TempDir scratch;
    const fs::path errFile = scratch.path / "stderr";
    std::string command = ShellQuoted(kDoctor);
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

// The line of `label` in a bundle's report, "" when there is none.
std::string CheckLine(const std::vector<std::string>& section, const std::string& label) {
    for (const std::string& line : section) {
        if (line.rfind("  ✓ " + label + ": ", 0) == 0 || line.rfind("  ✗ " + label + ": ", 0) == 0) return line;
    }
    return {};
}

std::string Verdict(const std::vector<std::string>& section) {
    for (const std::string& line : section) {
        if (line.rfind("  → ", 0) == 0) return line;
    }
    return {};
}

const std::vector<std::string> kLabels{"Info.plist", "main path",  "entry point", "compiled identifier",
                                       "main plug-in", "duplicates"};

void ExpectAllPass(const std::vector<std::string>& section) {
    for (const std::string& label : kLabels) EXPECT_EQ(CheckLine(section, label).rfind("  ✓ ", 0), 0u) << label;
    EXPECT_EQ(Verdict(section), "  → loads");
}

class DoctorInstall : public ::testing::Test {
protected:
    TempDir temp;
    fs::path plugins = Install(temp.path / "Plugins");
};

TEST_F(DoctorInstall, GoodInstallPassesEveryCheckOfEveryVariant) {
    const DoctorRun run = RunDoctor({plugins.string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto sections = Sections(run.out);
    const std::map<std::string, std::string> flags{
        {"Orbix (SC Mono)", "flags 3 (Mono, SC)"}, {"Orbix (SC)", "flags 2 (SC)"}, {"Orbix (Mono)", "flags 1 (Mono)"}};
    EXPECT_EQ(sections.size(), flags.size()) << run.out;  // the main plug-in is not taken for a variant
    for (const auto& [name, flagText] : flags) {
        const auto section = sections.find(Bundle(plugins, name).string());
        ASSERT_NE(section, sections.end()) << name << "\n" << run.out;
        ExpectAllPass(section->second);
        EXPECT_EQ(CheckLine(section->second, "main path"),
                  "  ✓ main path: " + Bundle(plugins, "Orbix").string() + ", " + flagText);
    }
    EXPECT_NE(run.out.find("3 variant bundles: all load"), std::string::npos) << run.out;
}

// Bundles are read in the layout they have, whatever the doctor was built
// for: here every executable moved to Contents/MacOS/<name>, as in a macOS
// bundle (the cross-built Mach-O bundles are checked the same way in CI).
TEST_F(DoctorInstall, BundlesInTheMacOSLayoutAreReadWhereTheyKeepTheirExecutable) {
    for (const char* name : kStagedBundles) {
        const fs::path bundle = Bundle(plugins, name);
        fs::create_directories(bundle / "Contents" / "MacOS");
        fs::rename(Executable(bundle), bundle / "Contents" / "MacOS" / name);
        fs::remove(bundle / "Contents" / "x86_64-linux");
    }
    const DoctorRun run = RunDoctor({plugins.string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto sections = Sections(run.out);
    for (const char* name : {"Orbix (SC Mono)", "Orbix (SC)", "Orbix (Mono)"}) {
        const auto section = sections.find(Bundle(plugins, name).string());
        ASSERT_NE(section, sections.end()) << name << "\n" << run.out;
        ExpectAllPass(section->second);
        EXPECT_EQ(CheckLine(section->second, "entry point"),
                  "  ✓ entry point: Contents/MacOS/" + std::string(name) + " exports VSTPluginMain");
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
};

// One broken install per row: what is done to the good install, and the line
// that must say ✗ first.
struct BrokenInstall {
    const char* cause;
    std::function<Arrangement(const fs::path& plugins, const fs::path& temp)> breakInstall;
    const char* failingLabel;
    std::string expectedInLine;
};

void PrintTo(const BrokenInstall& broken, std::ostream* out) { *out << broken.cause; }

const fs::path kVariant = "Orbix (SC).vst";

const BrokenInstall kBrokenInstalls[] = {
    {"renamed folder without group",
     [](const fs::path& plugins, const fs::path&) {
         fs::rename(plugins / kVariant, plugins / "Orbix SC.vst");
         return Arrangement{{plugins.string()}, plugins / "Orbix SC.vst"};
     },
     "main path", "has no parenthesised variant tag"},
    {"edited Info.plist identifier",
     [](const fs::path& plugins, const fs::path&) {
         EditPlist(plugins / kVariant, [](plist_t root) {
             plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string((kPrefix + ".Orbix (SC).Vst.2").c_str()));
         });
         return Arrangement{{(plugins / kVariant).string()}, plugins / kVariant};
     },
     "compiled identifier", "the executable holds \"" + kPrefix + ".Orbix (SC).Vst.1\""},
    {"Info.plist without CFBundleExecutable",
     [](const fs::path& plugins, const fs::path&) {
         EditPlist(plugins / kVariant, [](plist_t root) { plist_dict_remove_item(root, "CFBundleExecutable"); });
         return Arrangement{{(plugins / kVariant).string()}, plugins / kVariant};
     },
     "Info.plist", "declares no CFBundleExecutable"},
    {"CFBundleExecutable reaching outside the bundle",
     [](const fs::path& plugins, const fs::path&) {
         EditPlist(plugins / kVariant, [](plist_t root) {
             plist_dict_set_item(root, "CFBundleExecutable", plist_new_string("../../../Orbix (SC)"));
         });
         return Arrangement{{(plugins / kVariant).string()}, plugins / kVariant};
     },
     "Info.plist", "is not a file name inside the bundle"},
    {"main plug-in's Info.plist without CFBundleExecutable",
     [](const fs::path& plugins, const fs::path&) {
         EditPlist(Bundle(plugins, "Orbix"), [](plist_t root) { plist_dict_remove_item(root, "CFBundleExecutable"); });
         return Arrangement{{(plugins / kVariant).string()}, plugins / kVariant};
     },
     "main plug-in", "names no usable CFBundleExecutable"},
    {"main plug-in's Info.plist a FIFO",
     [](const fs::path& plugins, const fs::path&) {
         const fs::path plist = Bundle(plugins, "Orbix") / "Contents" / "Info.plist";
         fs::remove(plist);
         EXPECT_EQ(mkfifo(plist.c_str(), 0600), 0);
         return Arrangement{{(plugins / kVariant).string()}, plugins / kVariant};
     },
     "main plug-in", "Info.plist is not a regular file"},
    {"executable missing",
     [](const fs::path& plugins, const fs::path&) {
         fs::remove(Executable(plugins / kVariant));
         return Arrangement{{(plugins / kVariant).string()}, plugins / kVariant};
     },
     "entry point", "Orbix (SC).so is missing"},
    {"main plug-in moved into a subfolder",
     [](const fs::path& plugins, const fs::path&) {
         fs::create_directories(plugins / "Orbix");
         fs::rename(Bundle(plugins, "Orbix"), plugins / "Orbix" / "Orbix.vst");
         return Arrangement{{(plugins / kVariant).string()}, plugins / kVariant};
     },
     "main plug-in", "no bundle at "},
    {"main plug-in without VERerezaVuze",
     [](const fs::path& plugins, const fs::path&) {
         fs::copy_file(kNotTheMain, Executable(Bundle(plugins, "Orbix")), fs::copy_options::overwrite_existing);
         return Arrangement{{(plugins / kVariant).string()}, plugins / kVariant};
     },
     "main plug-in", "does not export VERerezaVuze"},
    {"duplicate copy in a subfolder",
     [](const fs::path& plugins, const fs::path&) {
         CopyBundle(plugins / kVariant, plugins / "Backup" / kVariant);
         return Arrangement{{(plugins / kVariant).string()}, plugins / kVariant};
     },
     "duplicates", "Backup/Orbix (SC).vst"},
    {"duplicate copy in another searched folder",
     [](const fs::path& plugins, const fs::path& temp) {
         CopyBundle(plugins / kVariant, temp / "Other" / "old" / kVariant);
         return Arrangement{{(plugins / kVariant).string(), (temp / "Other").string()}, plugins / kVariant};
     },
     "duplicates", "Other/old/Orbix (SC).vst"},
    {"path longer than 1023 bytes",
     [](const fs::path& plugins, const fs::path&) {
         fs::path deep = plugins;
         while ((deep / kVariant).string().size() <= doctor::kMaxBundlePath) deep /= std::string(200, 'd');
         Install(deep);
         return Arrangement{{(deep / kVariant).string()}, deep / kVariant};
     },
     "main path", "and the shim reads at most 1023"},
};

class DoctorBrokenInstall : public ::testing::TestWithParam<BrokenInstall> {};

TEST_P(DoctorBrokenInstall, FailsOnTheRightLineWithAHint) {
    const BrokenInstall& broken = GetParam();
    TempDir temp;
    const fs::path plugins = Install(temp.path / "Plugins");
    const Arrangement setup = broken.breakInstall(plugins, temp.path);
    const DoctorRun run = RunDoctor(setup.args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;

    const auto sections = Sections(run.out);
    const auto found = sections.find(setup.broken.string());
    ASSERT_NE(found, sections.end()) << run.out;
    const std::vector<std::string>* section = &found->second;
    const std::string line = CheckLine(*section, broken.failingLabel);
    EXPECT_EQ(line.rfind(std::string("  ✗ ") + broken.failingLabel + ": ", 0), 0u) << run.out;
    EXPECT_NE(line.find(broken.expectedInLine), std::string::npos) << run.out;
    EXPECT_EQ(Verdict(*section).rfind(std::string("  → will fail: ") + broken.failingLabel + ": ", 0), 0u)
        << run.out;
    for (std::size_t i = 0; i < section->size(); ++i) {
        if ((*section)[i].rfind("  ✗ ", 0) != 0) continue;
        ASSERT_LT(i + 1, section->size());
        EXPECT_EQ((*section)[i + 1].rfind("      hint: ", 0), 0u) << (*section)[i];
        EXPECT_GT((*section)[i + 1].size(), std::strlen("      hint: ")) << (*section)[i];
    }
}

INSTANTIATE_TEST_SUITE_P(OneCausePerInstall, DoctorBrokenInstall, ::testing::ValuesIn(kBrokenInstalls),
                         [](const ::testing::TestParamInfo<BrokenInstall>& info) {
                             std::string name;
                             for (const char* c = info.param.cause; *c; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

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

TEST(DoctorBinaryFile, FindsOnlyWholeZeroEndedTexts) {
    using namespace std::string_literals;
    const std::string bytes = "\x01\x02" "com.orbix.Orbix (SC).Vst.1\0" "\xff" "junk\0x.Other (Mono).Vst.1\0"s;
    EXPECT_TRUE(doctor::HasZeroEndedText(bytes, "com.orbix.Orbix (SC).Vst.1"));
    EXPECT_FALSE(doctor::HasZeroEndedText(bytes, "Orbix (SC).Vst.1"));  // the end of a longer text
    EXPECT_FALSE(doctor::HasZeroEndedText(bytes, "com.orbix.Orbix (SC)"));  // not followed by zero
    EXPECT_EQ(doctor::ZeroEndedTextsEndingWith(bytes, ".Vst.1"),
              (std::vector<std::string>{"com.orbix.Orbix (SC).Vst.1", "x.Other (Mono).Vst.1"}));
}

}  // namespace
