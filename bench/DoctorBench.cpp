// doctor-bench: what variant-doctor costs, measured with Google Benchmark on
// files written in a temporary folder.
//  - Its blacklist check on a host's blacklist of many lines: a lookup in a
//    file already read (each further bundle of a run) and a lookup that reads
//    the file first (the first bundle). Lines name plug-ins elsewhere, a few
//    of them the executable's name in other folders, so that a line is looked
//    at on disk only where it could name the executable.
//  - A whole run over a plug-in folder of 1 to 1,000 variant bundles beside
//    one main plug-in, in two shapes: each bundle declaring an identifier of
//    its own, and every bundle a copy declaring the same one (the duplicates
//    check then weighs each against all the others).
#include <benchmark/benchmark.h>

#include <Doctor.h>
#include <HostRecords.h>
#include <TempDir.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Folder {
    kit::TempDir temp{"orbix-doctor-bench"};
    fs::path blacklist = temp.path / "cache" / ORBIX_ARDOUR_NAME / "vst2_x64_blacklist.txt";
    fs::path executable = temp.path / "VST" / "Orbix (SC).vst" / "Contents" / "x86_64-linux" / "Orbix (SC).so";

    explicit Folder(long lines) {
        fs::create_directories(blacklist.parent_path());
        fs::create_directories(executable.parent_path());
        std::ofstream(executable) << "stands for the variant";
        std::ofstream out(blacklist);
        for (long i = 0; i < lines; ++i) {
            if (i % 1000 == 999) {
                out << "/opt/plugins/" << i << "/Orbix (SC).so\n";
            } else {
                out << "/usr/lib/vst/plugin-" << i % 5000 << ".so\n";
            }
        }
        out << executable.string() << '\n';
        ::setenv("XDG_CACHE_HOME", (temp.path / "cache").c_str(), 1);
    }
};

void CheckListed(benchmark::State& state, const doctor::BlacklistEntry& entry) {
    if (entry.times != 1) state.SkipWithError("the executable's line was not found once");
}

// Each bundle after the first: the file is read already.
void BM_BlacklistLookup(benchmark::State& state) {
    Folder folder(state.range(0));
    CheckListed(state, doctor::BlacklistedBy(doctor::kArdour, folder.executable));
    for (auto _ : state) {
        const doctor::BlacklistEntry entry = doctor::BlacklistedBy(doctor::kArdour, folder.executable);
        benchmark::DoNotOptimize(entry.times);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BlacklistLookup)->Arg(100'000)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond);

// The first bundle: the file changed since it was read, so it is read again.
void BM_BlacklistReadAndLookup(benchmark::State& state) {
    Folder folder(state.range(0));
    long second = 1;
    for (auto _ : state) {
        state.PauseTiming();
        const struct timespec times[2] = {{second, 0}, {second, 0}};
        ++second;
        ::utimensat(AT_FDCWD, folder.blacklist.c_str(), times, 0);
        state.ResumeTiming();
        const doctor::BlacklistEntry entry = doctor::BlacklistedBy(doctor::kArdour, folder.executable);
        benchmark::DoNotOptimize(entry.times);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BlacklistReadAndLookup)->Arg(100'000)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond);

// A plug-in folder of `bundles` copies of the staged "Orbix (SC)" beside the
// staged main plug-in, named "Orbix (SC <n>).vst" (flags 2, main plug-in
// Orbix.vst); with `distinct`, each copy's Info.plist declares an identifier
// of its own.
struct PluginFolder {
    kit::TempDir temp{"orbix-doctor-bench"};
    fs::path vst = temp.path / "vst";

    PluginFolder(long bundles, bool distinct) {
        const fs::path stage = ORBIX_BENCH_STAGE_DIR;
        fs::create_directories(vst);
        fs::copy(stage / "Orbix.vst", vst / "Orbix.vst", fs::copy_options::recursive);
        const fs::path variant = stage / "Orbix (SC).vst";
        std::ifstream plistFile(variant / "Contents" / "Info.plist");
        std::stringstream plist;
        plist << plistFile.rdbuf();
        const std::string identifier = ".Orbix (SC).Vst.1";
        for (long i = 0; i < bundles; ++i) {
            const std::string name = "Orbix (SC " + std::to_string(i) + ")";
            const fs::path copy = vst / (name + ".vst");
            fs::copy(variant, copy, fs::copy_options::recursive);
            if (!distinct) continue;
            std::string text = plist.str();
            const std::size_t at = text.find(identifier);
            if (at != std::string::npos) text.replace(at, identifier.size(), "." + name + ".Vst.1");
            std::ofstream(copy / "Contents" / "Info.plist", std::ios::trunc) << text;
        }
        const fs::path home = temp.path / "home";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("LXVST_PATH", vst.c_str(), 1);
    }
};

// variant-doctor <folder>, as a user runs it, its report thrown away.
void BM_DoctorFolder(benchmark::State& state) {
    const bool distinct = state.range(0) != 0;
    const long bundles = state.range(1);
    PluginFolder folder(bundles, distinct);
    for (auto _ : state) {
        std::ostringstream out, err;
        benchmark::DoNotOptimize(doctor::RunDoctor({folder.vst.string()}, out, err));
        if (out.str().find("no variant bundles found") != std::string::npos || !err.str().empty()) {
            state.SkipWithError("the doctor found no bundles");
        }
    }
    state.SetLabel(distinct ? "distinct identifiers" : "copies of one identifier");
    state.SetItemsProcessed(state.iterations() * bundles);
}
BENCHMARK(BM_DoctorFolder)
    ->ArgNames({"distinct", "bundles"})
    ->ArgsProduct({{1, 0}, {1, 10, 100, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
