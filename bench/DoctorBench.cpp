// doctor-bench: what variant-doctor's blacklist check costs on a host's
// blacklist of many lines, measured with Google Benchmark on files written
// in a temporary folder: a lookup in a file already read (each further
// bundle of a run) and a lookup that reads the file first (the first
// bundle). Lines name plug-ins elsewhere, a few of them the executable's
// name in other folders, so that a line is looked at on disk only where it
// could name the executable.
#include <benchmark/benchmark.h>

#include <HostRecords.h>
#include <TempDir.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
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

}  // namespace

BENCHMARK_MAIN();
