// Bundles on disk: made from a URL, found by identifier among the code the
// process has loaded, and asked for their functions.
#include "RunTogether.h"
#include "TestSupport.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>

namespace cfstest {
namespace {

class BundleTest : public StandInTest {};

std::optional<std::string> BundlePath(CFBundleRef bundle) {
    const Owned<CFURLRef> url(CFBundleCopyBundleURL(bundle));
    if (!url) return std::nullopt;
    return FileSystemPath(url.get());
}

void* FunctionNamed(CFBundleRef bundle, const std::string& name) {
    const auto string = String(name);
    return CFBundleGetFunctionPointerForName(bundle, string.get());
}

TEST_F(BundleTest, CreateAnswersNullWhereThereIsNoBundle) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    auto writeInfo = [](const fs::path& at, const char* text) {
        fs::create_directories(at / "Contents");
        std::ofstream(at / "Contents" / "Info.plist") << text;
    };
    const Case cases[] = {
        {"missing directory", [](const fs::path&) {}},
        {"empty directory", [](const fs::path& at) { fs::create_directories(at); }},
        {"no Info.plist", [](const fs::path& at) { fs::create_directories(at / kExecutableFolder); }},
        {"Info.plist is a folder", [](const fs::path& at) { fs::create_directories(at / "Contents" / "Info.plist"); }},
        {"empty Info.plist", [&](const fs::path& at) { writeInfo(at, ""); }},
        {"Info.plist not a property list", [&](const fs::path& at) { writeInfo(at, "CFBundleIdentifier=x\n"); }},
        {"Info.plist holds an array",
         [&](const fs::path& at) { writeInfo(at, "<plist version=\"1.0\"><array><string>x</string></array></plist>"); }},
        {"Info.plist cut short", [&](const fs::path& at) { writeInfo(at, "<plist version=\"1.0\"><dict><key>"); }},
        {"regular file", [](const fs::path& at) { std::ofstream(at) << "not a folder"; }},
    };
    const long made = CFStandInBundlesMade();
    int index = 0;
    for (const Case& c : cases) {
        const fs::path at = dir_ / ("case" + std::to_string(index++) + ".vst");
        c.make(at);
        EXPECT_EQ(CreateBundle(at), nullptr) << c.what;
    }
    EXPECT_EQ(CFBundleCreate(kCFAllocatorDefault, nullptr), nullptr);
    EXPECT_EQ(CFStandInBundlesMade(), made);
}

TEST_F(BundleTest, CreateGivesOneObjectPerDirectory) {
    const fs::path bundle = MakeBundle(dir_, "Orbix (SC).vst", Identifier(), {});
    fs::create_directories(dir_ / "sub");
    fs::create_directory_symlink(dir_, dir_ / "link");
    fs::create_directory_symlink(bundle, dir_ / "Alias.vst");

    const long made = CFStandInBundlesMade();
    const long live = CFStandInLiveCount(kCFStandInBundle);
    const auto first = CreateBundle(bundle.string() + "/");
    ASSERT_TRUE(first);
    for (const fs::path& spelling :
         {bundle, dir_ / "." / "Orbix (SC).vst", dir_ / "sub" / ".." / "Orbix (SC).vst",
          dir_ / "link" / "Orbix (SC).vst", dir_ / "Alias.vst"}) {
        const auto again = CreateBundle(spelling);
        EXPECT_EQ(again.get(), first.get()) << spelling;
    }
    EXPECT_EQ(CFStandInBundlesMade(), made + 1);
    EXPECT_EQ(CFStandInLiveCount(kCFStandInBundle), live + 1);
    // The directory as first named, without its trailing slash.
    EXPECT_EQ(BundlePath(first.get()), bundle.string());
    EXPECT_EQ(BundlePath(nullptr), std::nullopt);
}

// A removed directory's inode may go to the next one made: the new bundle
// directory must still get an object of its own, with its own path.
TEST_F(BundleTest, NewDirectoryNeverInheritsARemovedOnesObject) {
    for (int round = 0; round < 8; ++round) {
        const fs::path gone = MakeBundle(dir_, "Gone" + std::to_string(round) + ".vst", Identifier(), {});
        const auto old = CreateBundle(gone);
        ASSERT_TRUE(old);
        fs::remove_all(gone);
        const fs::path fresh = MakeBundle(dir_, "Fresh" + std::to_string(round) + ".vst", Identifier(), {});
        const auto made = CreateBundle(fresh);
        ASSERT_TRUE(made);
        EXPECT_NE(made.get(), old.get());
        EXPECT_EQ(BundlePath(made.get()), fresh.string());
        EXPECT_EQ(BundlePath(old.get()), gone.string());  // still alive for its holder
    }
}

// A directory moved to another path keeps its inode: the object made for
// its old path is retired (still alive, with what it was made from), the
// directory at the new path gets an object of its own, made from the
// Info.plist there now, and later creates find that one.
TEST_F(BundleTest, ADirectoryOnARetiredEntrysInodeGetsItsOwnObject) {
    const fs::path before = MakeBundle(dir_, "Before.vst", Identifier() + ".before", {});
    const auto old = CreateBundle(before);
    ASSERT_TRUE(old);
    const long made = CFStandInBundlesMade();
    const fs::path after = dir_ / "After.vst";
    fs::rename(before, after);
    WriteInfoPlist(after, Identifier() + ".after");
    ASSERT_EQ(fs::status(after).type(), fs::file_type::directory);

    const auto fresh = CreateBundle(after);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh.get(), old.get());
    EXPECT_EQ(CFStandInBundlesMade(), made + 1);
    EXPECT_EQ(BundlePath(fresh.get()), after.string());
    EXPECT_TRUE(CFEqual(CFBundleGetIdentifier(fresh.get()), String(Identifier() + ".after").get()));
    EXPECT_EQ(BundlePath(old.get()), before.string());
    EXPECT_TRUE(CFEqual(CFBundleGetIdentifier(old.get()), String(Identifier() + ".before").get()));

    EXPECT_EQ(CreateBundle(after).get(), fresh.get());
    EXPECT_FALSE(CreateBundle(before));
    EXPECT_EQ(CFStandInBundlesMade(), made + 1);
}

TEST_F(BundleTest, ConcurrentCreatesShareOneObject) {
    const fs::path bundle = MakeBundle(dir_, "Shared.vst", Identifier(), {});
    const long made = CFStandInBundlesMade();
    std::vector<CFBundleRef> got(16, nullptr);
    kit::RunTogether(static_cast<int>(got.size()), [&](int i) {
        got[i] = CreateBundle(i % 2 ? bundle.string() + "/" : bundle.string()).release();
    });
    for (CFBundleRef bundleRef : got) {
        EXPECT_EQ(bundleRef, got[0]);
        if (bundleRef) CFRelease(bundleRef);
    }
    EXPECT_NE(got[0], nullptr);
    EXPECT_EQ(CFStandInBundlesMade(), made + 1);
}

// One way a host may name a bundle's executable when it loads it: `arrange`
// makes the bundle (or bundles) under a folder of its own, sets `load` to
// the name to load and, for a relative name, `from` to the folder to load it
// from, and answers the bundle that holds the file loaded.
struct Spelling {
    const char* name;
    std::function<fs::path(const fs::path& at, const std::string& identifier, std::string& load, fs::path& from)>
        arrange;
};

void PrintTo(const Spelling& spelling, std::ostream* out) { *out << spelling.name; }

const char kVariant[] = "Orbix (SC Mono).vst";

fs::path SelfLookingBundle(const fs::path& folder, const std::string& identifier) {
    return MakeBundle(folder, kVariant, identifier, CFSTANDIN_SELF_LOOKUP_FIXTURE);
}

// `file` as a name relative to the parent of the test's folder: a name no
// earlier load used (the loader takes a relative name it has seen before
// for the object it loaded then), which no longer leads there once the
// current directory is back where it was.
std::string RelativeName(const fs::path& file, fs::path& from) {
    from = file;
    while (from.filename().string().rfind("cfstandin-", 0) != 0) from = from.parent_path();
    from = from.parent_path();
    return file.lexically_relative(from).string();
}

const Spelling kSpellings[] = {
    {"ExactPath",
     [](const fs::path& at, const std::string& id, std::string& load, fs::path&) {
         const fs::path bundle = SelfLookingBundle(at, id);
         load = ExecutableIn(bundle).string();
         return bundle;
     }},
    {"RelativePath",
     [](const fs::path& at, const std::string& id, std::string& load, fs::path& from) {
         const fs::path bundle = SelfLookingBundle(at, id);
         load = RelativeName(ExecutableIn(bundle), from);
         return bundle;
     }},
    {"SymlinkedFolder",
     [](const fs::path& at, const std::string& id, std::string& load, fs::path&) {
         SelfLookingBundle(at / "real", id);
         fs::create_directory_symlink(at / "real", at / "plugins");
         load = ExecutableIn(at / "plugins" / kVariant).string();
         return at / "plugins" / kVariant;
     }},
    {"DoubledSlashBeforeTheFile",
     [](const fs::path& at, const std::string& id, std::string& load, fs::path&) {
         const fs::path bundle = SelfLookingBundle(at, id);
         load = ExecutableIn(bundle).parent_path().string() + "//" + kFixtureFile;
         return bundle;
     }},
    {"DoubledSlashInsideContents",
     [](const fs::path& at, const std::string& id, std::string& load, fs::path&) {
         const fs::path bundle = SelfLookingBundle(at, id);
         std::string doubled;
         for (const fs::path& part : kExecutableFolder) doubled += "/" + part.string() + "/";
         load = bundle.string() + doubled + kFixtureFile;
         return bundle;
     }},
    {"DotInsideTheBundle",
     [](const fs::path& at, const std::string& id, std::string& load, fs::path&) {
         const fs::path bundle = SelfLookingBundle(at, id);
         load = bundle.string() + "/./" + kExecutableFolder.string() + "/./" + kFixtureFile;
         return bundle;
     }},
    {"DotDotInsideTheBundle",
     [](const fs::path& at, const std::string& id, std::string& load, fs::path&) {
         const fs::path bundle = SelfLookingBundle(at, id);
         load = bundle.string() + "/" + kExecutableFolder.string() + "/../" + kExecutableFolder.filename().string() +
                "/" + kFixtureFile;
         return bundle;
     }},
    {"SymlinkToTheExecutableInAPluginFolder",
     [](const fs::path& at, const std::string& id, std::string& load, fs::path&) {
         const fs::path bundle = SelfLookingBundle(at / "opt", id);
         fs::create_directories(at / ".vst");
         fs::create_symlink(ExecutableIn(bundle), at / ".vst" / "Orbix (SC Mono).so");
         load = (at / ".vst" / "Orbix (SC Mono).so").string();
         return bundle;
     }},
    {"NewlineInAFolderLoadedByARelativePath",
     [](const fs::path& at, const std::string& id, std::string& load, fs::path& from) {
         const fs::path bundle = SelfLookingBundle(at / "Plug\nIns", id);
         load = RelativeName(ExecutableIn(bundle), from);
         return bundle;
     }},
    {"BackslashZeroOneTwoInAFolderLoadedByARelativePath",
     [](const fs::path& at, const std::string& id, std::string& load, fs::path& from) {
         const fs::path bundle = SelfLookingBundle(at / "Plug\\012Ins", id);
         load = RelativeName(ExecutableIn(bundle), from);
         return bundle;
     }},
    // The text leads to another copy than the file the loader opened.
    {"DotDotAfterASymlinkedFolder",
     [](const fs::path& at, const std::string& id, std::string& load, fs::path&) {
         const fs::path bundle = SelfLookingBundle(at / "deep", id);
         SelfLookingBundle(at, id);  // where the text alone leads
         fs::create_directories(at / "deep" / "real");
         fs::create_directory_symlink(at / "deep" / "real", at / "plugins");
         load = ExecutableIn(at / "plugins" / ".." / kVariant).string();
         return bundle;
     }},
};

class SpellingTest : public StandInTest, public ::testing::WithParamInterface<Spelling> {};

// Found by its own code and by a caller outside it: the directory that holds
// the file the loader opened, spelled without "//", "." or "..", the same
// object as the directory's own.
TEST_P(SpellingTest, LoadedBundleIsFoundByIdentifier) {
    using PathProc = bool (*)(const char*, char*, long);
    const std::string identifier = Identifier();
    std::string load;
    fs::path from;
    const fs::path bundle = GetParam().arrange(dir_, identifier, load, from);
    void* handle = nullptr;
    if (from.empty()) {
        handle = Load(load);
    } else {
        const CurrentDirectory there(from);
        handle = Load(load);
    }
    ASSERT_NE(handle, nullptr) << load;

    const auto ownLookup = reinterpret_cast<PathProc>(dlsym(handle, "FixtureBundlePath"));
    ASSERT_NE(ownLookup, nullptr);
    char own[1024] = {};
    ASSERT_TRUE(ownLookup(identifier.c_str(), own, sizeof own)) << load;

    const long lookups = CFStandInIdentifierLookups();
    CFBundleRef found = BundleWithIdentifier(identifier);
    ASSERT_NE(found, nullptr) << load;
    EXPECT_EQ(CFStandInIdentifierLookups(), lookups + 1);
    const auto outside = BundlePath(found);
    ASSERT_TRUE(outside);

    for (const std::string& path : {std::string(own), *outside}) {
        EXPECT_EQ(fs::path(path).filename(), kVariant) << path;
        EXPECT_EQ(fs::path(path).lexically_normal(), fs::path(path)) << path;
        EXPECT_TRUE(fs::equivalent(path, bundle)) << path << " is not " << bundle;
    }
    const auto created = CreateBundle(bundle);
    EXPECT_EQ(created.get(), found);
    EXPECT_EQ(BundleWithIdentifier(identifier), found);
}

INSTANTIATE_TEST_SUITE_P(Loads, SpellingTest, ::testing::ValuesIn(kSpellings),
                         [](const auto& info) { return std::string(info.param.name); });

// A process that cannot read /proc (a sandbox, a container without it): an
// object loaded by a relative name is still found through the loader's own
// name for it while the current directory is the one it was loaded from, and
// never as another copy that the same name leads to from elsewhere. Each case
// runs in a child with a mount namespace of its own and an empty /proc.
TEST_F(BundleTest, RelativelyLoadedBundleIsFoundWithoutProc) {
    using PathProc = bool (*)(const char*, char*, long);
    struct Case {
        const char* what;
        bool movesToAnotherCopy;  // after loading, the current directory is one where the name leads elsewhere
    };
    const Case cases[] = {{"current directory as loaded", false}, {"current directory with another copy", true}};
    enum Exit { kPass = 0, kNoLoad = 2, kWrong = 3, kNotFound = 4, kFoundTheOtherCopy = 5, kCannotHideProc = 77 };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string identifier = Identifier(std::to_string(index));
        const fs::path at = dir_ / ("noproc" + std::to_string(index++));
        const fs::path bundle = SelfLookingBundle(at / "loaded", identifier);
        const fs::path other = SelfLookingBundle(at / "other", identifier);
        const std::string name = fs::path(kVariant) / "Contents" / "x86_64-linux" / "Fixture.so";

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || access("/proc/self/maps", F_OK) == 0) {
                _exit(kCannotHideProc);
            }
            if (chdir((at / "loaded").c_str()) != 0) _exit(kNoLoad);
            void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) _exit(kNoLoad);
            const auto lookup = reinterpret_cast<PathProc>(dlsym(handle, "FixtureBundlePath"));
            if (lookup == nullptr || (c.movesToAnotherCopy && chdir((at / "other").c_str()) != 0)) _exit(kNoLoad);
            char found[1024] = {};
            if (!lookup(identifier.c_str(), found, sizeof found)) _exit(c.movesToAnotherCopy ? kPass : kNotFound);
            std::error_code error;
            if (fs::equivalent(found, other, error)) _exit(kFoundTheOtherCopy);
            _exit(!c.movesToAnotherCopy && fs::equivalent(found, bundle, error) ? kPass : kWrong);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        if (WEXITSTATUS(status) == kCannotHideProc) GTEST_SKIP() << "no mount namespace here to hide /proc in";
        EXPECT_EQ(WEXITSTATUS(status), kPass) << "2: did not load, 3: another directory, 4: not found, "
                                                 "5: found the copy the name leads to now";
    }
}

TEST_F(BundleTest, IdentifierLookupFindsNothingNoLoadedBundleDeclares) {
    struct Case {
        const char* what;
        // Sets the scene for an identifier and answers the identifier to ask for.
        std::function<std::string(const fs::path&, const std::string&)> make;
    };
    const Case cases[] = {
        {"another identifier",
         [](const fs::path& at, const std::string& id) {
             Load(ExecutableIn(MakeBundle(at, "A.vst", id)));
             return id + ".other";
         }},
        {"a prefix of the identifier",
         [](const fs::path& at, const std::string& id) {
             Load(ExecutableIn(MakeBundle(at, "A.vst", id + ".longer")));
             return id;
         }},
        {"the identifier in another case",
         [](const fs::path& at, const std::string& id) {
             Load(ExecutableIn(MakeBundle(at, "A.vst", id + ".Case")));
             return id + ".case";
         }},
        {"bundle on disk, executable never loaded",
         [](const fs::path& at, const std::string& id) {
             MakeBundle(at, "A.vst", id);
             return id;
         }},
        {"loaded executable outside the executable folder (where a macOS bundle keeps it)",
         [](const fs::path& at, const std::string& id) {
             const fs::path bundle = MakeBundle(at, "A.vst", id, {});
             const fs::path elsewhere = bundle / ORBIX_MACOS_EXECUTABLE_FOLDER / kFixtureFile;
             fs::create_directories(elsewhere.parent_path());
             fs::copy_file(CFSTANDIN_FIXTURE, elsewhere);
             Load(elsewhere);
             return id;
         }},
        {"Info.plist without an identifier",
         [](const fs::path& at, const std::string& id) {
             const fs::path bundle = MakeBundle(at, "A.vst", id);
             WriteInfoPlist(bundle, "");
             Load(ExecutableIn(bundle));
             return id;
         }},
    };
    const long made = CFStandInBundlesMade();
    int index = 0;
    for (const Case& c : cases) {
        const fs::path at = dir_ / std::to_string(index);
        const std::string asked = c.make(at, Identifier(std::to_string(index++)));
        EXPECT_EQ(BundleWithIdentifier(asked), nullptr) << c.what;
    }
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(nullptr), nullptr);
    EXPECT_EQ(CFStandInBundlesMade(), made);
}

// Copies of one bundle loaded from two folders: each finds itself, and a
// caller outside both gets the one loaded first.
TEST_F(BundleTest, IdentifierLookupPrefersTheCallersOwnBundle) {
    using PathProc = bool (*)(const char*, char*, long);
    const std::string identifier = Identifier();
    std::vector<fs::path> bundles;
    std::vector<PathProc> lookups;
    for (const char* folder : {"first", "second"}) {
        bundles.push_back(MakeBundle(dir_ / folder, "Orbix (SC).vst", identifier, CFSTANDIN_SELF_LOOKUP_FIXTURE));
        void* handle = Load(ExecutableIn(bundles.back()));
        ASSERT_NE(handle, nullptr);
        lookups.push_back(reinterpret_cast<PathProc>(dlsym(handle, "FixtureBundlePath")));
        ASSERT_NE(lookups.back(), nullptr);
    }
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        char path[1024] = {};
        ASSERT_TRUE(lookups[i](identifier.c_str(), path, sizeof path)) << bundles[i];
        EXPECT_EQ(path, bundles[i].string());
    }
    EXPECT_EQ(BundlePath(BundleWithIdentifier(identifier)), bundles.front().string());
}

TEST_F(BundleTest, IdentifierIsReadAfreshFromInfoPlist) {
    const fs::path bundle = MakeBundle(dir_, "Renamed.vst", Identifier("before"));
    Load(ExecutableIn(bundle));
    CFBundleRef before = BundleWithIdentifier(Identifier("before"));
    ASSERT_NE(before, nullptr);

    WriteInfoPlist(bundle, Identifier("after"));
    EXPECT_EQ(BundleWithIdentifier(Identifier("before")), nullptr);
    EXPECT_EQ(BundleWithIdentifier(Identifier("after")), before);
}

// A bundle's identifier is the one its Info.plist declared when the object
// was made, equal to a string of the same text and to no other; a bundle
// that declares none has none. Neither is a string the caller owns.
TEST_F(BundleTest, BundleGivesTheIdentifierItDeclares) {
    const auto declaring = CreateBundle(MakeBundle(dir_, "Declaring.vst", Identifier(), {}));
    const auto silent = CreateBundle(MakeBundle(dir_, "Silent.vst", "", {}));
    ASSERT_TRUE(declaring);
    ASSERT_TRUE(silent);
    const long strings = CFStandInLiveCount(kCFStandInString);
    const CFStringRef identifier = CFBundleGetIdentifier(declaring.get());
    ASSERT_NE(identifier, nullptr);
    EXPECT_TRUE(CFEqual(identifier, String(Identifier()).get()));
    EXPECT_TRUE(CFEqual(identifier, String(Identifier(), kCFStringEncodingWindowsLatin1).get()));
    EXPECT_FALSE(CFEqual(identifier, String(Identifier() + ".other").get()));
    EXPECT_FALSE(CFEqual(identifier, Url("/" + Identifier()).get())) << "a URL is no string";
    EXPECT_EQ(CFBundleGetIdentifier(silent.get()), nullptr);
    EXPECT_EQ(CFBundleGetIdentifier(nullptr), nullptr);
    EXPECT_EQ(CFStandInLiveCount(kCFStandInString), strings) << "no string made for the caller";

    EXPECT_TRUE(CFEqual(Url("/a/b").get(), Url("/a/b/").get()));
    EXPECT_FALSE(CFEqual(Url("/a/b").get(), Url("/a/c").get()));
    EXPECT_FALSE(CFEqual(declaring.get(), silent.get()));
}

TEST_F(BundleTest, FunctionLookupLoadsTheExecutableLocallyAndKeepsIt) {
    const fs::path bundle = MakeBundle(dir_, "Orbix.vst", Identifier());
    const auto main = CreateBundle(bundle);
    ASSERT_TRUE(main);
    EXPECT_EQ(BundleWithIdentifier(Identifier()), nullptr);  // not loaded yet

    void* function = FunctionNamed(main.get(), "FixtureAnswer");
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(function)(), 42);
    EXPECT_EQ(FunctionNamed(main.get(), "FixtureAnswer"), function);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "FixtureAnswer"), nullptr) << "loaded into the global scope";
    void* loaded = dlopen(ExecutableIn(bundle).c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(loaded, nullptr);
    if (loaded) dlclose(loaded);
    // Now that its code is loaded, the bundle is known by its identifier.
    EXPECT_EQ(BundleWithIdentifier(Identifier()), main.get());
}

TEST_F(BundleTest, FunctionLookupAnswersNullWhenTheFunctionCannotBeReached) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* name;
    };
    const Case cases[] = {
        {"no such export", [](const fs::path& at) { MakeBundle(at, "A.vst", "x"); }, "NoSuchFunction"},
        {"the name in another case", [](const fs::path& at) { MakeBundle(at, "A.vst", "x"); }, "fixtureanswer"},
        {"executable missing", [](const fs::path& at) { MakeBundle(at, "A.vst", "x", {}); }, "FixtureAnswer"},
        {"no CFBundleExecutable",
         [](const fs::path& at) { WriteInfoPlist(MakeBundle(at, "A.vst", "x"), "x", ""); }, "FixtureAnswer"},
        {"CFBundleExecutable names another file",
         [](const fs::path& at) { WriteInfoPlist(MakeBundle(at, "A.vst", "x"), "x", "Other"); }, "FixtureAnswer"},
        {"import left unresolved",
         [](const fs::path& at) { MakeBundle(at, "A.vst", "x", CFSTANDIN_UNRESOLVED_FIXTURE); }, "FixtureAnswer"},
    };
    int index = 0;
    for (const Case& c : cases) {
        const fs::path at = dir_ / std::to_string(index++);
        c.make(at);
        const auto bundle = CreateBundle(at / "A.vst");
        ASSERT_TRUE(bundle) << c.what;
        EXPECT_EQ(FunctionNamed(bundle.get(), c.name), nullptr) << c.what;
        EXPECT_EQ(dlerror(), nullptr) << c.what << ": loader error left pending";
    }
    const auto bundle = CreateBundle(dir_ / "0" / "A.vst");
    EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle.get(), nullptr), nullptr);
    const auto name = String("FixtureAnswer");
    EXPECT_EQ(CFBundleGetFunctionPointerForName(nullptr, name.get()), nullptr);
}

using BundleDeathTest = BundleTest;

TEST_F(BundleDeathTest, ReleasingABundleNotOwnedAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path bundle = MakeBundle(dir_, "A.vst", Identifier(), {});
    EXPECT_DEATH(
        {
            CFBundleRef created = CreateBundle(bundle).release();
            CFRelease(created);  // the caller's reference
            CFRelease(created);  // the registry's
        },
        "CFRelease: bundle released more often");
}

}  // namespace
}  // namespace cfstest
