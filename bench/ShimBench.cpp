// shim-bench: what a variant bundle costs a host.
//
//   BM_DirectCall     the main plug-in's entry called directly, + effClose
//   BM_ForwardedCall  the same request through a resolved variant, + effClose
//   BM_FirstCall      a freshly loaded variant's first call (resolution included)
//   BM_BareMainLoad   dlopen + dlsym of a fresh copy of the main plug-in alone
//   BM_LoadAndFirstCall   a host's first request to a variant not yet loaded:
//                         dlopen, dlsym and the first call, resolution included
//   BM_LoadAndDirectCall  the same request made of the main plug-in directly
//
// Every Google Benchmark flag works as usual. Modes of its own, run instead of
// the benchmarks:
//   --callgrind-direct N | --callgrind-forward N   N call + effClose pairs
//   --callgrind-first-call | --callgrind-bare-load  one fresh first call / load
//   --callgrind-load-first-call | --callgrind-load-direct-call
//                                                   one fresh load + first call
//     (with --lazy, loaded as a lazy host does: RTLD_LAZY instead of RTLD_NOW)
//   --paired-calls N                                forwarded - direct, in N paired blocks
// and --first-call-iterations N sets the fixed iteration count of the two
// fresh-copy benchmarks (300 unless given).
#include "BenchKit.h"

#include <HostProbe.h>
#include "Measured.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The fresh-copy benchmarks time a few hundred single events, each in the
// order of a hundred microseconds, so one preempted iteration moves the mean
// far; next to the mean they report the median iteration as "median_us".
void ReportFreshCopyRun(benchmark::State& state, const std::vector<double>& seconds,
                        long stayedLoaded) {
    state.counters["median_us"] = Median(seconds) * 1e6;
    if (stayedLoaded != 0) state.counters["stayed_loaded"] = static_cast<double>(stayedLoaded);
}

// BM_DirectCall and BM_ForwardedCall are this one function, so that both
// run the very same loop code and differ only in the entry they call: code
// placement alone moves a loop of this size by several nanoseconds on some
// processors. The variant's VSTPluginMain is called through the two-argument
// type of the main entry; it takes the host callback from the same register
// and never reads the second one (the calling convention of the 64-bit
// platforms the bundles are built for leaves an extra register argument
// unread), so the loop is the same instruction for instruction. Clang's
// function-type sanitizer would object to exactly that, so it is told not to.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void BM_Calls(benchmark::State& state, bench::MainEntryProc entry, std::uint32_t flags) {
    const audioMasterCallback host = bench::Host();
    for (auto _ : state) {
        AEffect* effect = entry(host, flags);
        effect->dispatcher(effect, vst2::effClose, 0, 0, nullptr, 0.0f);
    }
}

// Per iteration, untimed: a fresh copy of the variant and the main plug-in
// in a folder of their own, and the variant's executable loaded. Timed: the
// first VSTPluginMain call alone. Untimed again: effClose, both executables
// unloaded and the copy removed, so every iteration sees the same loaded code.
void BM_FirstCall(benchmark::State& state) {
    const audioMasterCallback host = bench::Host();
    std::vector<double> seconds;
    long stayedLoaded = 0;
    for (auto _ : state) {
        bench::FreshCopy copy;
        const Clock::time_point start = Clock::now();
        AEffect* effect = ShimBenchFirstCall(copy.Entry(), host);
        const Clock::time_point stop = Clock::now();
        seconds.push_back(Seconds(start, stop));
        state.SetIterationTime(seconds.back());

        if (!copy.CameFromOwnMain(effect)) {
            state.SkipWithError("the fresh variant did not reach its own copy of the main plug-in");
            if (effect != nullptr) hostprobe::CloseEffect(effect);
            break;
        }
        hostprobe::CloseEffect(effect);
        if (!copy.Release()) ++stayedLoaded;
    }
    ReportFreshCopyRun(state, seconds, stayedLoaded);
}

// The floor for a first call: the main plug-in's executable loaded and its
// entry looked up, nothing else. Everything untimed is as in BM_FirstCall (a
// fresh copy of the variant and the main plug-in, the variant loaded), so the
// two differ in the timed work alone: the loader's cost depends on what the
// process did just before.
void BM_BareMainLoad(benchmark::State& state) {
    std::vector<double> seconds;
    long stayedLoaded = 0;
    for (auto _ : state) {
        bench::FreshCopy copy;
        const std::string executable = copy.MainExecutable().string();
        const Clock::time_point start = Clock::now();
        void* entry = ShimBenchBareMainLoad(executable.c_str());
        const Clock::time_point stop = Clock::now();
        seconds.push_back(Seconds(start, stop));
        state.SetIterationTime(seconds.back());

        if (entry == nullptr) {
            state.SkipWithError("the fresh main plug-in did not load");
            break;
        }
        if (!copy.Release()) ++stayedLoaded;
    }
    ReportFreshCopyRun(state, seconds, stayedLoaded);
}

// Per iteration, untimed: a fresh copy of the variant and the main plug-in,
// neither loaded. Timed: the host's whole first request, `request` (the
// variant's own load included, or the main plug-in's direct). Untimed again:
// effClose, both unloaded, the copy removed.
template <class Request>
void LoadAndCall(benchmark::State& state, Request request) {
    std::vector<double> seconds;
    long stayedLoaded = 0;
    for (auto _ : state) {
        bench::FreshCopy copy(bench::FreshCopy::Load::kNothing);
        const std::string variant = copy.Executable().string();
        const std::string main = copy.MainExecutable().string();
        const Clock::time_point start = Clock::now();
        AEffect* effect = request(variant.c_str(), main.c_str());
        const Clock::time_point stop = Clock::now();
        seconds.push_back(Seconds(start, stop));
        state.SetIterationTime(seconds.back());

        if (!copy.CameFromOwnMain(effect)) {
            state.SkipWithError("the request did not reach the fresh copy of the main plug-in");
            if (effect != nullptr) hostprobe::CloseEffect(effect);
            break;
        }
        hostprobe::CloseEffect(effect);
        if (!copy.Release()) ++stayedLoaded;
    }
    ReportFreshCopyRun(state, seconds, stayedLoaded);
}

void BM_LoadAndFirstCall(benchmark::State& state) {
    LoadAndCall(state, [](const char* variant, const char*) {
        return ShimBenchLoadAndFirstCall(variant, bench::Host(), RTLD_NOW);
    });
}

void BM_LoadAndDirectCall(benchmark::State& state) {
    LoadAndCall(state, [](const char*, const char* main) {
        return ShimBenchLoadAndDirectCall(main, bench::Host(), bench::kForwardVariantFlags, RTLD_NOW);
    });
}

// The console table, then the comparisons the benchmarks exist for:
// forwarded against direct from the time per iteration, first call against
// bare load from the median iteration; over repetitions, the median of the
// runs.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    using benchmark::ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const auto median = run.counters.find("median_us");
            const double ns = median != run.counters.end()
                                  ? median->second.value * 1e3
                                  : run.GetAdjustedRealTime() * 1e9 /
                                        benchmark::GetTimeUnitMultiplier(run.time_unit);
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration) {
                iterations_[name].push_back(ns);
            } else if (run.aggregate_name == "median") {
                medians_[name] = ns;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const double direct = MedianOf("BM_DirectCall");
        const double forwarded = MedianOf("BM_ForwardedCall");
        const double first = MedianOf("BM_FirstCall");
        const double bare = MedianOf("BM_BareMainLoad");
        const double loadFirst = MedianOf("BM_LoadAndFirstCall");
        const double loadDirect = MedianOf("BM_LoadAndDirectCall");
        std::FILE* out = stdout;
        std::fflush(out);
        if (direct > 0 && forwarded > 0) {
            std::fprintf(out, "forwarded - direct:      %+.2f ns per call (target <= 2 ns)\n",
                         forwarded - direct);
        }
        if (first > 0 && bare > 0) {
            std::fprintf(out,
                         "first call / bare load:  %.2f (median %.1f us / %.1f us, target <= 1.5)\n",
                         first / bare, first / 1e3, bare / 1e3);
        }
        if (loadFirst > 0 && loadDirect > 0) {
            std::fprintf(out,
                         "load + first call / load + direct call:  %.2f (median %.1f us / %.1f us, target <= 3)\n",
                         loadFirst / loadDirect, loadFirst / 1e3, loadDirect / 1e3);
        }
        std::fflush(out);
    }

private:
    double MedianOf(const std::string& name) const {
        if (auto found = iterations_.find(name); found != iterations_.end()) {
            return Median(found->second);
        }
        if (auto found = medians_.find(name); found != medians_.end()) return found->second;
        return 0;
    }

    std::map<std::string, std::vector<double>> iterations_;
    std::map<std::string, double> medians_;
};

long CountArgument(const char* flag, const char* value) {
    char* end = nullptr;
    const long count = value != nullptr ? std::strtol(value, &end, 10) : -1;
    if (value == nullptr || *end != '\0' || count <= 0) {
        std::fprintf(stderr, "shim-bench: %s needs a positive count\n", flag);
        std::exit(2);
    }
    return count;
}

int RunCallgrindDirect(long count) {
    ShimBenchDirectCalls(bench::StagedMainEntry(), bench::Host(), bench::kForwardVariantFlags,
                         count);
    return 0;
}

int RunCallgrindForward(long count) {
    ShimBenchForwardedCalls(bench::StagedForwardEntry(), bench::Host(), count);
    return 0;
}

// Forwarded against direct in alternating blocks (direct, forwarded,
// direct), so that whatever else the machine does in a stretch of time
// weighs on both alike: each block's difference is the forwarded block minus
// the mean of the direct blocks on either side; prints the median over the
// blocks with the quartiles.
int RunPairedCalls(long blocks) {
    constexpr long kCallsPerBlock = 5000;
    const bench::MainEntryProc direct = bench::StagedMainEntry();
    const auto forwarded = reinterpret_cast<bench::MainEntryProc>(bench::StagedForwardEntryAddress());
    const audioMasterCallback host = bench::Host();
    const std::uint32_t flags = bench::kForwardVariantFlags;
    ShimBenchTimedCalls(direct, host, flags, 20 * kCallsPerBlock);  // warm-up
    ShimBenchTimedCalls(forwarded, host, flags, 20 * kCallsPerBlock);

    std::vector<double> differences, directTimes;
    double before = ShimBenchTimedCalls(direct, host, flags, kCallsPerBlock);
    for (long b = 0; b < blocks; ++b) {
        const double through = ShimBenchTimedCalls(forwarded, host, flags, kCallsPerBlock);
        const double after = ShimBenchTimedCalls(direct, host, flags, kCallsPerBlock);
        differences.push_back(through - (before + after) / 2);
        directTimes.push_back(after);
        before = after;
    }
    std::sort(differences.begin(), differences.end());
    const std::size_t n = differences.size();
    std::printf("paired blocks: forwarded - direct %+.2f ns per call (median of %ld blocks of %ld calls; "
                "quartiles %+.2f .. %+.2f ns; direct call + effClose %.1f ns)\n",
                Median(differences), blocks, kCallsPerBlock, differences[n / 4], differences[(3 * n) / 4],
                Median(directTimes));
    return 0;
}

int RunCallgrindFirstCall() {
    bench::FreshCopy copy;
    AEffect* effect = ShimBenchFirstCall(copy.Entry(), bench::Host());
    if (!copy.CameFromOwnMain(effect)) {
        std::fprintf(stderr, "shim-bench: the fresh variant did not reach its own main plug-in\n");
        return 1;
    }
    hostprobe::CloseEffect(effect);
    return 0;
}

int RunCallgrindLoadAndCall(bool throughVariant, int dlopenMode) {
    bench::FreshCopy copy(bench::FreshCopy::Load::kNothing);
    AEffect* effect = throughVariant ? ShimBenchLoadAndFirstCall(copy.Executable().c_str(), bench::Host(), dlopenMode)
                                     : ShimBenchLoadAndDirectCall(copy.MainExecutable().c_str(), bench::Host(),
                                                                  bench::kForwardVariantFlags, dlopenMode);
    if (!copy.CameFromOwnMain(effect)) {
        std::fprintf(stderr, "shim-bench: the request did not reach the fresh main plug-in\n");
        return 1;
    }
    hostprobe::CloseEffect(effect);
    return 0;
}

int RunCallgrindBareLoad() {
    bench::FreshCopy copy;
    return ShimBenchBareMainLoad(copy.MainExecutable().c_str()) != nullptr ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    long freshIterations = 300;
    std::vector<char*> rest{argv[0]};
    enum class Mode { kBenchmarks, kDirect, kForward, kPaired, kFirstCall, kBareLoad, kLoadFirst, kLoadDirect };
    Mode mode = Mode::kBenchmarks;
    int dlopenMode = RTLD_NOW;
    long count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--callgrind-direct") {
            mode = Mode::kDirect;
            count = CountArgument(argv[i], next);
            ++i;
        } else if (arg == "--callgrind-forward") {
            mode = Mode::kForward;
            count = CountArgument(argv[i], next);
            ++i;
        } else if (arg == "--paired-calls") {
            mode = Mode::kPaired;
            count = CountArgument(argv[i], next);
            ++i;
        } else if (arg == "--callgrind-first-call") {
            mode = Mode::kFirstCall;
        } else if (arg == "--callgrind-bare-load") {
            mode = Mode::kBareLoad;
        } else if (arg == "--callgrind-load-first-call") {
            mode = Mode::kLoadFirst;
        } else if (arg == "--callgrind-load-direct-call") {
            mode = Mode::kLoadDirect;
        } else if (arg == "--lazy") {
            dlopenMode = RTLD_LAZY;
        } else if (arg == "--first-call-iterations") {
            freshIterations = CountArgument(argv[i], next);
            ++i;
        } else {
            rest.push_back(argv[i]);
        }
    }

    // The same code is loaded whatever runs: the staged main plug-in and the
    // resolved forwarding variant.
    bench::StagedMainEntry();
    bench::StagedForwardEntry();

    switch (mode) {
    case Mode::kDirect:
        return RunCallgrindDirect(count);
    case Mode::kForward:
        return RunCallgrindForward(count);
    case Mode::kPaired:
        return RunPairedCalls(count);
    case Mode::kFirstCall:
        return RunCallgrindFirstCall();
    case Mode::kBareLoad:
        return RunCallgrindBareLoad();
    case Mode::kLoadFirst:
        return RunCallgrindLoadAndCall(true, dlopenMode);
    case Mode::kLoadDirect:
        return RunCallgrindLoadAndCall(false, dlopenMode);
    case Mode::kBenchmarks:
        break;
    }

    benchmark::RegisterBenchmark("BM_DirectCall", BM_Calls, bench::StagedMainEntry(),
                                 bench::kForwardVariantFlags);
    benchmark::RegisterBenchmark(
        "BM_ForwardedCall", BM_Calls,
        reinterpret_cast<bench::MainEntryProc>(bench::StagedForwardEntryAddress()),
        bench::kForwardVariantFlags);
    benchmark::RegisterBenchmark("BM_FirstCall", BM_FirstCall)
        ->Iterations(freshIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_BareMainLoad", BM_BareMainLoad)
        ->Iterations(freshIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    for (const auto& [name, function] : {std::pair{"BM_LoadAndFirstCall", &BM_LoadAndFirstCall},
                                         std::pair{"BM_LoadAndDirectCall", &BM_LoadAndDirectCall}}) {
        benchmark::RegisterBenchmark(name, function)
            ->Iterations(freshIterations)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }

    int benchArgc = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    benchmark::Initialize(&benchArgc, rest.data());
    if (benchmark::ReportUnrecognizedArguments(benchArgc, rest.data())) return 1;

    SummaryReporter reporter(isatty(STDOUT_FILENO) != 0
                                 ? benchmark::ConsoleReporter::OO_ColorTabular
                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
