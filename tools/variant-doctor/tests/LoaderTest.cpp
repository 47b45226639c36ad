// What the doctor says of a file's libraries against what dlopen does with
// the file in a child process, over library situations built at test time
// with the build's own C compiler. No row depends on the machine's CPU: where
// the answer does (glibc-hwcaps, $PLATFORM), the row asks for agreement only.
#include "Checks.h"
#include "Loader.h"
#include "TempDir.h"
#include "TestName.h"
#include "TestSeed.h"

#include <BundleLayout.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kCompiler = ORBIX_TEST_C_COMPILER;
const fs::path kDlopenChild = DLOPEN_CHILD;

struct Ran {
    int status = -1;
    std::string out;  // standard output and error
};

// Runs `argv` with `environment` (all of it), without a shell.
Ran RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    Ran ran;
    std::vector<std::string> args = argv, env = environment;
    std::vector<char*> argp, envp;
    for (std::string& arg : args) argp.push_back(arg.data());
    for (std::string& entry : env) envp.push_back(entry.data());
    argp.push_back(nullptr);
    envp.push_back(nullptr);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return ran;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    char chunk[4096];
    for (ssize_t got; (got = read(pipeFds[0], chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        ran.out.append(chunk, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
    if (spawned != 0) {
        ran.out = std::strerror(spawned);
        return ran;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

// This process's environment with LD_LIBRARY_PATH as given (unset: nullopt).
std::vector<std::string> EnvironmentWith(const std::optional<std::string>& libraryPath) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) != 0) environment.emplace_back(*entry);
    }
    if (libraryPath) environment.push_back("LD_LIBRARY_PATH=" + *libraryPath);
    return environment;
}

void WriteFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Linker options every file.so is linked with besides its own.
std::vector<std::string> gFileOptions;

// Compiles and links `source` (C) into the shared library `out`, with
// `options` for the linker; nothing of the C runtime is linked in.
void Library(const fs::path& out, const std::string& source, const std::vector<std::string>& options = {}) {
    const fs::path file = out.string() + ".c";
    WriteFile(file, source);
    std::vector<std::string> argv{kCompiler, "-shared", "-fPIC", "-nostdlib", "-Wl,--no-as-needed",
                                  "-o", out.string(), file.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    if (out.filename() == "file.so") argv.insert(argv.end(), gFileOptions.begin(), gFileOptions.end());
    const Ran ran = RunProgram(argv, EnvironmentWith(std::nullopt));
    ASSERT_EQ(ran.status, 0) << ran.out;
    fs::remove(file);
}

const std::string kDep = "int dep(void) { return 1; }\n";
const std::string kEntry = "int entry(void) { return 0; }\n";

// libdep.so in `folder`, or under another soname.
fs::path Dep(const fs::path& folder, const std::string& soname = "libdep.so") {
    const fs::path out = folder / "libdep.so";
    fs::create_directories(folder);
    Library(out, kDep, {"-Wl,-soname," + soname});
    return out;
}

// A copy of `library` at `copy` with the byte at `offset` changed.
void PatchedCopy(const fs::path& library, const fs::path& copy, std::size_t offset, char value) {
    std::ifstream in(library, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.at(offset) = value;
    WriteFile(copy, bytes);
}

struct Fixture {
    fs::path file;                           // what the host loads
    std::optional<std::string> libraryPath;  // its LD_LIBRARY_PATH; nullopt: unset
};

struct Situation {
    const char* what;
    std::function<Fixture(const fs::path& dir)> build;
    const char* neededBy = nullptr;  // who needs the missing library, where that is fixed
};

void PrintTo(const Situation& situation, std::ostream* out) { *out << situation.what; }

const std::string kRunpath = "-Wl,--enable-new-dtags";
const std::string kRpath = "-Wl,--disable-new-dtags";

// The file needs libmid.so (in lib/, through its own search path `tags`),
// which needs libdep.so (in lib/ too) and has no search path of its own.
Fixture Chained(const fs::path& dir, const std::string& tags) {
    const fs::path dep = Dep(dir / "lib");
    Library(dir / "lib" / "libmid.so", kEntry, {"-Wl,-soname,libmid.so", dep.string()});
    Library(dir / "file.so", kEntry, {(dir / "lib" / "libmid.so").string(), "-Wl,-rpath,$ORIGIN/lib", tags});
    return {dir / "file.so", std::nullopt};
}

// The file needs libdep.so and says nowhere where it is.
Fixture NeedsDep(const fs::path& dir, const fs::path& depFolder) {
    const fs::path dep = Dep(depFolder);
    Library(dir / "file.so", kEntry, {dep.string()});
    return {dir / "file.so", std::nullopt};
}

// The file needs libdep.so from LD_LIBRARY_PATH, where `first` holds the
// first candidate, made by `spoil` from a good one, and `second` the good one.
Fixture SpoiledFirst(const fs::path& dir, const std::function<void(const fs::path& good, const fs::path& bad)>& spoil) {
    Fixture setup = NeedsDep(dir, dir / "second");
    spoil(dir / "second" / "libdep.so", dir / "first" / "libdep.so");
    setup.libraryPath = (dir / "first").string() + ":" + (dir / "second").string();
    return setup;
}

// The file needs DEP_2.0 of libdep.so, built against a libdep.so that has
// it; its RPATH $ORIGIN/lib holds one that has DEP_1.0 only.
Fixture NeedsNewerDep(const fs::path& dir) {
    WriteFile(dir / "old.map", "DEP_1.0 { global: dep; local: *; };\n");
    WriteFile(dir / "new.map", "DEP_1.0 { global: dep; local: *; };\nDEP_2.0 { global: dep2; } DEP_1.0;\n");
    Library(dir / "new" / "libdep.so", kDep + "int dep2(void) { return 2; }\n",
            {"-Wl,-soname,libdep.so", "-Wl,--version-script=" + (dir / "new.map").string()});
    Library(dir / "lib" / "libdep.so", kDep,
            {"-Wl,-soname,libdep.so", "-Wl,--version-script=" + (dir / "old.map").string()});
    Library(dir / "file.so", "extern int dep2(void);\nint entry(void) { return dep2(); }\n",
            {(dir / "new" / "libdep.so").string(), "-Wl,-rpath,$ORIGIN/lib"});
    return {dir / "file.so", std::nullopt};
}

const Situation kSituations[] = {
    {"library beside the file through RUNPATH $ORIGIN",
     [](const fs::path& dir) {
         const fs::path dep = Dep(dir / "lib");
         Library(dir / "file.so", kEntry, {dep.string(), "-Wl,-rpath,$ORIGIN/lib", kRunpath});
         return Fixture{dir / "file.so", std::nullopt};
     }},
    {"library installed nowhere", [](const fs::path& dir) { return NeedsDep(dir, dir / "elsewhere"); }, "file.so"},
    {"library of a library found through RPATH $ORIGIN passed down",
     [](const fs::path& dir) { return Chained(dir, kRpath); }},
    {"library of a library not found as RUNPATH does not pass down",
     [](const fs::path& dir) { return Chained(dir, kRunpath); }, "libmid.so"},
    {"library without the symbol version the file needs", NeedsNewerDep},
    {"$ORIGIN in DT_NEEDED",
     [](const fs::path& dir) {
         const fs::path dep = Dep(dir / "lib", "$ORIGIN/lib/libdep.so");
         Library(dir / "file.so", kEntry, {dep.string()});
         return Fixture{dir / "file.so", std::nullopt};
     }},
    {"$ORIGIN in DT_NEEDED of a library that is not there",
     [](const fs::path& dir) {
         const fs::path dep = Dep(dir / "lib", "$ORIGIN/lib/libdep.so");
         Library(dir / "file.so", kEntry, {dep.string()});
         fs::remove(dep);
         return Fixture{dir / "file.so", std::nullopt};
     }},
    {"library found through LD_LIBRARY_PATH",
     [](const fs::path& dir) {
         Fixture setup = NeedsDep(dir, dir / "llp");
         setup.libraryPath = "/nonexistent:" + (dir / "llp").string();
         return setup;
     }},
    // $ORIGIN in LD_LIBRARY_PATH is the folder of the program that loads.
    {"LD_LIBRARY_PATH $ORIGIN beside the file",
     [](const fs::path& dir) {
         Fixture setup = NeedsDep(dir, dir / "sub");
         setup.libraryPath = "$ORIGIN/sub";
         return setup;
     }},
    {"LD_LIBRARY_PATH ${ORIGIN} leading from the host to the library",
     [](const fs::path& dir) {
         Fixture setup = NeedsDep(dir, dir / "llp");
         // Out of the host's folder and back in first: from the file's folder
         // that leads nowhere.
         const fs::path host = kDlopenChild.parent_path();
         setup.libraryPath = "${ORIGIN}/../" + host.filename().string() + "/" + fs::relative(dir / "llp", host).string();
         return setup;
     }},
    {"LD_LIBRARY_PATH with $PLATFORM, the library in haswell only",
     [](const fs::path& dir) {
         Fixture setup = NeedsDep(dir, dir / "platform" / "haswell");
         setup.libraryPath = (dir / "platform").string() + "/$PLATFORM";
         return setup;
     }},
    {"library only in glibc-hwcaps x86-64-v2",
     [](const fs::path& dir) {
         Fixture setup = NeedsDep(dir, dir / "llp" / "glibc-hwcaps" / "x86-64-v2");
         setup.libraryPath = (dir / "llp").string();
         return setup;
     }},
    // The loader passes over a library of another class or machine and
    // searches on; it stops at a file it cannot read as a library at all.
    {"first candidate of another ELF class",
     [](const fs::path& dir) {
         return SpoiledFirst(dir, [](const fs::path& good, const fs::path& bad) { PatchedCopy(good, bad, 4, 1); });
     }},
    {"first candidate of another machine",
     [](const fs::path& dir) {
         return SpoiledFirst(dir, [](const fs::path& good, const fs::path& bad) { PatchedCopy(good, bad, 18, static_cast<char>(183)); });
     }},
    {"first candidate not an ELF file",
     [](const fs::path& dir) {
         return SpoiledFirst(dir, [](const fs::path&, const fs::path& bad) {
             WriteFile(bad, std::string(4096, 'x'));
         });
     }},
    {"first candidate a folder",
     [](const fs::path& dir) {
         return SpoiledFirst(dir, [](const fs::path&, const fs::path& bad) { fs::create_directories(bad); });
     }},
    {"a program, not a library",
     [](const fs::path& dir) {
         WriteFile(dir / "program.c", "int main(void) { return 0; }\n");
         const Ran ran = RunProgram({kCompiler, "-fPIE", "-pie", "-o", (dir / "program").string(), (dir / "program.c").string()},
                             EnvironmentWith(std::nullopt));
         EXPECT_EQ(ran.status, 0) << ran.out;
         return Fixture{dir / "program", std::nullopt};
     }},
    // The loader's own search caches what it learns of each folder; a search
    // that does not takes minutes here.
    {"chain of 200 libraries with 1,000-entry RPATHs",
     [](const fs::path& dir) {
         std::string rpath;
         for (int k = 0; k < 999; ++k) rpath += "/nonexistent/orbix-doctor/" + std::to_string(k) + ":";
         rpath += "$ORIGIN";
         for (int i = 199; i >= 0; --i) {
             std::vector<std::string> options{"-Wl,-soname,libchain" + std::to_string(i) + ".so",
                                              "-Wl,-rpath," + rpath, kRpath};
             if (i < 199) options.push_back((dir / ("libchain" + std::to_string(i + 1) + ".so")).string());
             Library(dir / ("libchain" + std::to_string(i) + ".so"), kEntry, options);
         }
         return Fixture{dir / "libchain0.so", std::nullopt};
     }},
};

// The object a loader's message is about: its text up to the first ": ".
std::string ObjectOf(const std::string& message) { return message.substr(0, message.find(": ")); }

// Raw system calls, for code that links nothing.
const std::string kSystemCalls =
    "static long call3(long n, long a, long b, long c) {\n"
    "    long r;\n"
    "    __asm__ volatile(\"syscall\" : \"=a\"(r) : \"a\"(n), \"D\"(a), \"S\"(b), \"d\"(c) : \"rcx\", \"r11\", \"memory\");\n"
    "    return r;\n"
    "}\n";

// An audit module that, loaded, leaves `marker` and ends the loader at once
// with status 0 and an empty listing: "everything found".
fs::path Spoof(const fs::path& folder, const fs::path& marker) {
    const fs::path out = folder / "spoof.so";
    Library(out, kSystemCalls +
                     "unsigned la_version(unsigned version) { return version; }\n"
                     "__attribute__((constructor)) static void start(void) {\n"
                     "    call3(2, (long)\"" + marker.string() + "\", 0101, 0600);\n"
                     "    call3(231, 0, 0, 0);\n"
                     "}\n");
    return out;
}

class DoctorLoader : public ::testing::TestWithParam<Situation> {
protected:
    void ExpectAgreesWithDlopen();
};

// Every situation again, its file naming an audit module in both entries: a
// host ignores them, the doctor too, and the module never runs.
class DoctorLoaderAudited : public DoctorLoader {};

TEST_P(DoctorLoader, SaysLoadsExactlyWhenDlopenLoads) { ExpectAgreesWithDlopen(); }

TEST_P(DoctorLoaderAudited, SaysLoadsExactlyWhenDlopenLoads) {
    kit::TempDir temp;
    const fs::path marker = temp.path / "marker";
    const fs::path spoof = Spoof(temp.path / "audit", marker);
    ASSERT_FALSE(HasFailure());
    gFileOptions = {"-Wl,--audit=" + spoof.string(), "-Wl,--depaudit=" + spoof.string()};
    ExpectAgreesWithDlopen();
    gFileOptions.clear();
    EXPECT_FALSE(fs::exists(marker)) << "the audit module ran";
}

void DoctorLoader::ExpectAgreesWithDlopen() {
    kit::TempDir temp;
    const Fixture setup = GetParam().build(temp.path);
    ASSERT_FALSE(HasFailure());

    const Ran host = RunProgram({kDlopenChild.string(), setup.file.string()}, EnvironmentWith(setup.libraryPath));
    ASSERT_TRUE(host.status == 0 || host.status == 1) << host.out;
    const bool loaded = host.status == 0;
    std::string dlerror = host.out;
    if (!dlerror.empty() && dlerror.back() == '\n') dlerror.pop_back();

    doctor::LoaderSetting setting = doctor::SystemLoaderSetting();
    setting.libraryPath = setup.libraryPath;
    setting.programFolder = kDlopenChild.parent_path().string();
    const auto start = std::chrono::steady_clock::now();
    const doctor::LibraryReport report = doctor::FindLibraries(setup.file, setting);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "dlopen: " << (loaded ? "loaded" : dlerror) << "; the loader's answer took " << took << " s\n";

    ASSERT_TRUE(report.answered || !report.read) << report.error;
    EXPECT_EQ(report.Loads(), loaded) << "dlopen: " << dlerror << "\ndoctor: " << report.error << report.stopped
                                      << (report.versions.empty() ? "" : report.versions.front());
    if (loaded || !report.read) return;
    if (const doctor::Library* missing = report.FirstMissing()) {
        EXPECT_EQ(missing->name, ObjectOf(dlerror));
        if (GetParam().neededBy) {
            EXPECT_EQ(missing->neededBy, GetParam().neededBy);
        }
    } else if (!report.stopped.empty()) {
        EXPECT_EQ(ObjectOf(report.stopped), ObjectOf(dlerror)) << report.stopped;
    } else {
        ASSERT_FALSE(report.versions.empty());
        EXPECT_EQ(report.versions.front(), dlerror);
    }
}

INSTANTIATE_TEST_SUITE_P(Situations, DoctorLoader, ::testing::ValuesIn(kSituations),
                         [](const ::testing::TestParamInfo<Situation>& info) { return kit::TestName(info.param.what); });
INSTANTIATE_TEST_SUITE_P(Situations, DoctorLoaderAudited, ::testing::ValuesIn(kSituations),
                         [](const ::testing::TestParamInfo<Situation>& info) { return kit::TestName(info.param.what); });

// An audit module named in either entry: the loader, tracing the file
// itself, runs it (and believes its answer); the doctor never does, says
// what the file names, and finds the library missing, as dlopen does.
TEST(DoctorLoaderListing, AuditModulesNeverRun) {
    for (const std::string entry : {"audit", "depaudit"}) {
        kit::TempDir temp;
        const fs::path marker = temp.path / "marker";
        const fs::path spoof = Spoof(temp.path / "audit", marker);
        gFileOptions = {"-Wl,--" + entry + "=" + spoof.string()};
        NeedsDep(temp.path, temp.path / "elsewhere");
        gFileOptions.clear();
        ASSERT_FALSE(HasFailure());
        const fs::path file = temp.path / "file.so";

        const Ran traced = RunProgram({doctor::SystemLoaderSetting().loader, file.string()},
                                      {"LD_TRACE_LOADED_OBJECTS=1", "LC_ALL=C"});
        EXPECT_EQ(traced.status, 0) << entry << ": " << traced.out;
        ASSERT_TRUE(fs::exists(marker)) << entry << ": the fixture's module does not run under the loader";
        fs::remove(marker);

        const doctor::LibraryReport report = doctor::FindLibraries(file, doctor::SystemLoaderSetting());
        EXPECT_FALSE(fs::exists(marker)) << entry << ": the audit module ran";
        EXPECT_EQ(report.auditModules, (entry == "audit" ? "DT_AUDIT " : "DT_DEPAUDIT ") + spoof.string());
        ASSERT_TRUE(report.answered) << report.error;
        const doctor::Library* missing = report.FirstMissing();
        ASSERT_NE(missing, nullptr) << entry;
        EXPECT_EQ(missing->name, "libdep.so");
        EXPECT_EQ(missing->neededBy, "file.so");
    }
}

// A constructor and an IFUNC resolver that end the process with 42 and 43:
// dlopen runs them, the loader's listing must not.
TEST(DoctorLoaderListing, RunsNoConstructorAndNoIfuncResolver) {
    kit::TempDir temp;
    const std::string exit = "static void quit(long code) {\n"
                             "    __asm__ volatile(\"syscall\" : : \"a\"(231L), \"D\"(code) : \"rcx\", \"r11\", \"memory\");\n"
                             "}\n";
    const fs::path dep = Dep(temp.path / "lib");
    Library(temp.path / "constructor.so",
            exit + "__attribute__((constructor)) static void start(void) { quit(42); }\n",
            {dep.string(), "-Wl,-rpath,$ORIGIN/lib"});
    Library(temp.path / "ifunc.so",
            exit + "static int impl(void) { return 0; }\n"
                   "static void* pick(void) { quit(43); return (void*)impl; }\n"
                   "int chosen(void) __attribute__((ifunc(\"pick\")));\n"
                   "int (*pointer)(void) = chosen;\n",
            {dep.string(), "-Wl,-rpath,$ORIGIN/lib", "-Wl,-z,now"});
    ASSERT_FALSE(HasFailure());
    for (const auto& [name, code] : {std::pair{"constructor.so", 42}, std::pair{"ifunc.so", 43}}) {
        const fs::path file = temp.path / name;
        EXPECT_EQ(RunProgram({kDlopenChild.string(), file.string()}, EnvironmentWith(std::nullopt)).status, code) << name;
        const doctor::LibraryReport report = doctor::FindLibraries(file, doctor::SystemLoaderSetting());
        EXPECT_TRUE(report.Loads()) << name << ": " << report.error;
        ASSERT_FALSE(report.libraries.empty()) << name;
        EXPECT_EQ(report.libraries.front().path, dep.string()) << name;
    }
}

// A FIFO named like the library blocks the loader's open: it is stopped at
// the time limit and that is what the doctor says.
TEST(DoctorLoaderListing, LoaderThatDoesNotAnswerIsStoppedAtTheTimeLimit) {
    kit::TempDir temp;
    const Fixture setup = NeedsDep(temp.path, temp.path / "lib");
    ASSERT_FALSE(HasFailure());
    fs::create_directories(temp.path / "fifo");
    ASSERT_EQ(mkfifo((temp.path / "fifo" / "libdep.so").c_str(), 0600), 0) << std::strerror(errno);
    doctor::LoaderSetting setting = doctor::SystemLoaderSetting();
    setting.libraryPath = (temp.path / "fifo").string();
    setting.timeoutSeconds = 1;
    const doctor::LibraryReport report = doctor::FindLibraries(setup.file, setting);
    EXPECT_TRUE(report.read);
    EXPECT_FALSE(report.answered);
    EXPECT_NE(report.error.find("no answer within 1 s"), std::string::npos) << report.error;
}

TEST(DoctorLoaderListing, OriginInTheLibraryPathIsTheProgramsFolder) {
    struct Case {
        const char* path;
        const char* folder;
        const char* expected;
    };
    for (const Case& c : {Case{"$ORIGIN/a:/b;${ORIGIN}", "/p", "/p/a:/b:/p"},
                          Case{"$ORIGINAL:${ORIGIN:$LIB/x", "/p", "$ORIGINAL:${ORIGIN:$LIB/x"},
                          Case{"::$ORIGIN", "/p", "::/p"},
                          // Read back, the folder would split or name something.
                          Case{"$ORIGIN/a:/b", "/p:q", "/b"}, Case{"/b:${ORIGIN}", "/p$LIB", "/b"},
                          // Unknown, as to the loader.
                          Case{"$ORIGIN/a:/b", "", "/b"}}) {
        EXPECT_EQ(doctor::LibraryPathFor(c.path, c.folder), c.expected) << c.path << " in " << c.folder;
    }
}

// LD_LIBRARY_PATH of random shapes, from pieces that reach the library only
// from the host's folder, from either folder, or not at all, and that spell
// $ORIGIN rightly and wrongly: the doctor agrees with dlopen on each, for a
// file and for one that names an audit module (traced through a stand-in).
// ORBIX_TEST_SEED replays a run.
TEST(DoctorLoaderListing, RandomLibraryPathsAgreeWithDlopen) {
    kit::TempDir temp;
    const Fixture setup = NeedsDep(temp.path, temp.path / "llp");
    const fs::path marker = temp.path / "marker";
    gFileOptions = {"-Wl,--audit=" + Spoof(temp.path / "audit", marker).string()};
    const Fixture audited = NeedsDep(temp.path / "audited", temp.path / "llp");
    gFileOptions.clear();
    ASSERT_FALSE(HasFailure());
    const fs::path host = kDlopenChild.parent_path();
    const std::string toLibrary = fs::relative(temp.path / "llp", host).string();
    const std::string viaHost = "../" + host.filename().string() + "/" + toLibrary;
    const std::vector<std::string> pieces{"$ORIGIN/" + viaHost, "${ORIGIN}/" + viaHost, "$ORIGIN/" + toLibrary,
                                          "$ORIGINX/" + viaHost, "${ORIGIN/" + viaHost, "$ORIGIN_/" + viaHost,
                                          "${ORIGINAL}/" + viaHost, "$$ORIGIN/" + viaHost, "/nonexistent", "",
                                          "$LIB", "$ORIGIN", "${ORIGIN}x/" + viaHost, (temp.path / "llp").string()};
    const unsigned seed = kit::TestSeed();
    std::mt19937 random(seed);
    for (int round = 0; round < 40; ++round) {
        std::string libraryPath;
        const int entries = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < entries; ++i) {
            if (i > 0) libraryPath += random() % 2 ? ":" : ";";
            libraryPath += pieces[random() % pieces.size()];
        }
        for (const fs::path& file : {setup.file, audited.file}) {
            const Ran child = RunProgram({kDlopenChild.string(), file.string()}, EnvironmentWith(libraryPath));
            ASSERT_TRUE(child.status == 0 || child.status == 1) << child.out;
            doctor::LoaderSetting setting = doctor::SystemLoaderSetting();
            setting.libraryPath = libraryPath;
            setting.programFolder = host.string();
            const doctor::LibraryReport report = doctor::FindLibraries(file, setting);
            ASSERT_TRUE(report.answered) << report.error;
            EXPECT_EQ(report.Loads(), child.status == 0)
                << file << " with LD_LIBRARY_PATH=" << libraryPath << " (seed " << seed << ")\ndlopen: " << child.out;
        }
    }
    EXPECT_FALSE(fs::exists(marker)) << "the audit module ran";
}

// A bundle `name` in `folder` whose Info.plist names the executable "file"
// (Contents/x86_64-linux/file.so, for a test to build).
fs::path OtherBundle(const fs::path& folder, const std::string& name) {
    const fs::path bundle = folder / name;
    WriteFile(bundle / "Contents" / "Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>org.example.other</string>"
              "<key>CFBundleExecutable</key><string>file</string></dict></plist>\n");
    return bundle;
}

// The libraries line of a bundle names what the loader names: the missing
// library and who needs it, the missing version, the file the loader stops at.
TEST(DoctorLoaderListing, TheLibrariesLineNamesWhatTheLoaderNames) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder)> build;  // file.so in `folder`
        bool ok;
        std::string detail;  // in the line; "@" stands for `folder`
    };
    const std::vector<Case> cases{
        {"found",
         [](const fs::path& folder) {
             const fs::path dep = Dep(folder / "lib");
             Library(folder / "file.so", kEntry, {dep.string(), "-Wl,-rpath,$ORIGIN/lib"});
         },
         true, "file.so needs libdep.so: the loader finds it"},
        // Named and counted alike: the one it needs, then the one that needs.
        {"found, with a library of its library",
         [](const fs::path& folder) {
             const fs::path inner = folder / "lib" / "libinner.so";
             fs::create_directories(inner.parent_path());
             Library(inner, kDep, {"-Wl,-soname,libinner.so"});
             const fs::path dep = folder / "lib" / "libdep.so";
             Library(dep, kEntry, {"-Wl,-soname,libdep.so", inner.string(), "-Wl,-rpath,$ORIGIN"});
             Library(folder / "file.so", kEntry, {dep.string(), "-Wl,-rpath,$ORIGIN/lib"});
         },
         true, "file.so needs libdep.so: the loader finds it, and the 1 library it needs in turn"},
        {"missing", [](const fs::path& folder) { NeedsDep(folder, folder / "elsewhere"); }, false,
         "libdep.so (needed by file.so) is not found"},
        {"version", [](const fs::path& folder) { NeedsNewerDep(folder); }, false,
         "@/lib/libdep.so: version `DEP_2.0' not found (required by @/file.so)"},
        {"stopped",
         [](const fs::path& folder) {
             const fs::path dep = Dep(folder / "lib");
             Library(folder / "file.so", kEntry, {dep.string(), "-Wl,-rpath,$ORIGIN/lib"});
             WriteFile(dep, std::string(4096, 'x'));
         },
         false, "the loader stops at @/lib/libdep.so: invalid ELF header"},
    };
    for (const Case& c : cases) {
        kit::TempDir temp;
        const fs::path bundle = OtherBundle(temp.path, "Other (SC).vst");
        const fs::path folder = bundle / ORBIX_LINUX_EXECUTABLE_FOLDER;
        c.build(folder);
        ASSERT_FALSE(HasFailure()) << c.what;
        const doctor::CheckResult line = doctor::CheckLibraries(bundle, doctor::ReadBundleInfo(bundle));
        std::string detail = c.detail;
        for (std::size_t at; (at = detail.find('@')) != std::string::npos;) detail.replace(at, 1, folder.string());
        EXPECT_EQ(line.Passed(), c.ok) << c.what << ": " << line.detail;
        EXPECT_NE(line.detail.find(detail), std::string::npos) << c.what << ": " << line.detail;
        EXPECT_EQ(line.hint.empty(), c.ok) << c.what;
    }
}

// The loader's answers are kept for the run, each for its own file: two
// files of one name in two bundles, needing the same library, each get
// their own line, asked in either order and asked again.
TEST(DoctorLoaderListing, AnswersKeptForTheRunAreEachFilesOwn) {
    // file.so in `folder`; `other`: the first one's folder, built already.
    using Build = std::function<void(const fs::path& folder, const fs::path& other)>;
    const Build found = [](const fs::path& folder, const fs::path&) {
        const fs::path dep = Dep(folder / "lib");
        Library(folder / "file.so", kEntry, {dep.string(), "-Wl,-rpath,$ORIGIN/lib"});
    };
    // The same bytes and times as the other's file.so, without its lib/.
    const Build sameFileWithoutItsLibrary = [](const fs::path& folder, const fs::path& other) {
        fs::create_directories(folder);
        fs::copy_file(other / "file.so", folder / "file.so");
        fs::last_write_time(folder / "file.so", fs::last_write_time(other / "file.so"));
    };
    const Build missing = [](const fs::path& folder, const fs::path&) { NeedsDep(folder, folder / "elsewhere"); };
    const Build missingForItsLibrary = [](const fs::path& folder, const fs::path&) { Chained(folder, kRunpath); };
    const struct {
        const char* what;
        Build first, second;
        std::string firstLine, secondLine;  // in each one's line
    } cases[] = {
        {"one file, copied without the library beside it", found, sameFileWithoutItsLibrary,
         "file.so needs libdep.so: the loader finds it", "libdep.so (needed by file.so) is not found"},
        {"missing for both, needed by another file", missing, missingForItsLibrary,
         "libdep.so (needed by file.so) is not found", "libdep.so (needed by libmid.so) is not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kit::TempDir temp;
        const fs::path first = OtherBundle(temp.path / "a", "Other (SC).vst");
        const fs::path second = OtherBundle(temp.path / "b", "Other (SC).vst");
        c.first(first / ORBIX_LINUX_EXECUTABLE_FOLDER, {});
        c.second(second / ORBIX_LINUX_EXECUTABLE_FOLDER, first / ORBIX_LINUX_EXECUTABLE_FOLDER);
        ASSERT_FALSE(HasFailure());
        for (const bool firstAskedFirst : {true, false}) {
            doctor::ForgetLoaderAnswers();
            for (int round = 0; round < 2; ++round) {
                for (const bool isFirst : {firstAskedFirst, !firstAskedFirst}) {
                    const fs::path& bundle = isFirst ? first : second;
                    const std::string& expected = isFirst ? c.firstLine : c.secondLine;
                    const std::string detail = doctor::CheckLibraries(bundle, doctor::ReadBundleInfo(bundle)).detail;
                    EXPECT_NE(detail.find(expected), std::string::npos)
                        << bundle << (round ? ", asked again: " : ": ") << detail;
                }
            }
        }
    }
}

}  // namespace
