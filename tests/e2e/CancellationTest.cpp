// A host thread cancelled at a random moment of its first call, thousands of
// times, each time in a fresh process: forked from this one, which never
// loads the variant, so every run finds the gate unresolved. A run loads a
// variant staged beside the recording main plug-in, starts a host thread
// that makes the first call, cancels it after a random delay and joins it;
// then a call on another thread must forward with the variant's flags. The
// run must not abort, crash or hang, and leave no platform object behind.
// This process itself starts no thread, so forking it is sound under
// ThreadSanitizer too; the runs go on side by side, a few at a time.
#include "BundleKit.h"
#include "TempDir.h"
#include "TestSeed.h"

#include <CFStandIn/Inspect.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

const kit::fs::path kVariant = ORBIX_TEST_VARIANT_BUNDLE;  // "…/Orbix (SC Mono).vst"
const kit::fs::path kRecordingMain = ORBIX_RECORDING_MAIN_BUNDLE;

// Where the host thread is: before its call, inside it, or past it.
enum Phase : int { kBefore = 0, kInside = 1, kAfter = 2 };

// What a run leaves for the parent, in memory shared with it.
struct Report {
    int requested = -1;   // the host thread's phase when the cancellation was asked for
    int ended = -1;       // its phase when the cancellation took effect
    long firstCallMicros = 0;  // from the host thread's start to its call's return
};

// Exit statuses of a run other than a success.
constexpr int kSetupFailed = 20;
constexpr int kWrongAnswer = 21;

audioMasterCallback FakeHost(std::uintptr_t bits) { return reinterpret_cast<audioMasterCallback>(bits); }

struct Staged {
    std::string variantExecutable;
    std::string mainExecutable;
};

template <typename Fn>
Fn Find(void* handle, const char* name) {
    void* symbol = handle ? dlsym(handle, name) : nullptr;
    if (symbol == nullptr) {
        std::fprintf(stderr, "no %s\n", name);
        _exit(kSetupFailed);
    }
    return reinterpret_cast<Fn>(symbol);
}

void* Load(const std::string& executable) {
    void* handle = dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        _exit(kSetupFailed);
    }
    return handle;
}

struct HostCall {
    VstPluginMainProc entry = nullptr;
    Report* report = nullptr;
    std::atomic<bool> started{false};
    Clock::time_point start;  // written before `started`
    std::atomic<int> phase{kBefore};
    AEffect* answer = nullptr;
};

// Where the host thread was when its cancellation took effect.
void NoteWhereCancelled(void* data) {
    auto& call = *static_cast<HostCall*>(data);
    call.report->ended = call.phase.load();
}

// The host thread: the first call, then a wait at a cancellation point, so
// a cancellation asked for at any moment takes effect somewhere.
void* HostThreadBody(void* data) {
    auto& call = *static_cast<HostCall*>(data);
    call.start = Clock::now();
    call.started = true;
    pthread_cleanup_push(&NoteWhereCancelled, data);
    call.phase = kInside;
    call.answer = call.entry(FakeHost(0x1000));
    call.report->firstCallMicros =
        std::chrono::duration_cast<Micros>(Clock::now() - call.start).count();
    call.phase = kAfter;
    for (;;) pause();
    pthread_cleanup_pop(0);
    return nullptr;
}

[[noreturn]] void Wrong(const char* what, int run, long delay) {
    std::fprintf(stderr, "run %d (cancelled after %ld µs): %s\n", run, delay, what);
    _exit(kWrongAnswer);
}

// A delay that asks for no cancellation until the first call has returned,
// to time it.
constexpr long kJustTime = std::numeric_limits<long>::min();

// One run, in the child: the host thread is cancelled `delay` µs after it
// starts, or at once when the delay is negative, whether or not it has begun.
[[noreturn]] void Run(const Staged& staged, int run, long delay, Report* report) {
    void* variant = Load(staged.variantExecutable);
    const auto vstPluginMain = Find<VstPluginMainProc>(variant, "VSTPluginMain");
    const auto lookups = Find<long (*)()>(variant, "TestIdentifierLookups");
    const auto liveCount = Find<long (*)(int)>(variant, "TestLiveCount");

    HostCall call;
    call.entry = vstPluginMain;
    call.report = report;
    pthread_t host;
    if (pthread_create(&host, nullptr, &HostThreadBody, &call) != 0) _exit(kSetupFailed);
    if (delay == kJustTime) {
        while (call.phase.load() != kAfter) std::this_thread::yield();
    } else if (delay >= 0) {
        while (!call.started.load()) {
        }
        const auto at = call.start + Micros(delay);
        while (Clock::now() < at) {
        }
    }
    report->requested = call.phase.load();
    pthread_cancel(host);
    void* result = nullptr;
    pthread_join(host, &result);
    if (result != PTHREAD_CANCELED) Wrong("the host thread ended otherwise than cancelled", run, delay);

    AEffect* second = nullptr;
    std::thread([&] { second = vstPluginMain(FakeHost(0x2000)); }).join();

    // The main plug-in is first loaded by the first resolution.
    void* main = dlopen(staged.mainExecutable.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (main == nullptr) Wrong("the main plug-in was never loaded", run, delay);
    const bool firstReturned = report->ended == kAfter;
    if (firstReturned && call.answer == nullptr) Wrong("the first call answered null", run, delay);
    if (second == nullptr) Wrong("the call after answered null", run, delay);
    if (Find<std::uint32_t (*)()>(main, "FixtureLastFlags")() != 3) Wrong("wrong flags", run, delay);
    if (Find<audioMasterCallback (*)()>(main, "FixtureLastHost")() != FakeHost(0x2000)) {
        Wrong("the main entry saw another host callback", run, delay);
    }
    if (Find<int (*)()>(main, "FixtureCalls")() != (firstReturned ? 2 : 1)) {
        Wrong("the main entry was called a wrong number of times", run, delay);
    }
    // A first call that returned closed the gate; one that did not left it
    // open, and the call after resolved again.
    const long resolutions = lookups();
    if (firstReturned ? resolutions != 1 : (resolutions != 1 && resolutions != 2)) {
        Wrong("the gate resolved a wrong number of times", run, delay);
    }
    if (liveCount(kCFStandInString) != 0 || liveCount(kCFStandInURL) != 0) {
        Wrong("a string or URL was left alive", run, delay);
    }
    _exit(0);
}

struct Tally {
    int requested[3] = {};
    int endedInside = 0;
    int aborts = 0;
    int crashes = 0;
    int hangs = 0;
    int failed = 0;
};

// Runs `delays.size()` children, `parallel` at a time; each one that takes
// longer than `bound` is killed and counted as a hang.
Tally RunAll(const Staged& staged, const std::vector<long>& delays, Report* reports, int parallel,
             std::chrono::seconds bound) {
    Tally tally;
    std::map<pid_t, std::pair<int, Clock::time_point>> running;
    std::map<pid_t, bool> killed;
    std::size_t next = 0;
    while (next < delays.size() || !running.empty()) {
        while (next < delays.size() && running.size() < static_cast<std::size_t>(parallel)) {
            const int run = static_cast<int>(next++);
            std::fflush(nullptr);
            const pid_t child = fork();
            if (child == 0) Run(staged, run, delays[run], &reports[run]);
            if (child < 0) {
                ADD_FAILURE() << "fork failed";
                return tally;
            }
            running[child] = {run, Clock::now()};
        }
        int status = 0;
        const pid_t done = waitpid(-1, &status, WNOHANG);
        if (done <= 0) {
            for (const auto& [pid, started] : running) {
                if (!killed[pid] && Clock::now() - started.second > bound) {
                    kill(pid, SIGKILL);
                    killed[pid] = true;
                }
            }
            std::this_thread::sleep_for(Micros(200));
            continue;
        }
        const int run = running[done].first;
        running.erase(done);
        const Report& report = reports[run];
        if (killed[done]) {
            ++tally.hangs;
            std::fprintf(stderr, "run %d (cancelled after %ld µs): hung\n", run, delays[run]);
        } else if (WIFSIGNALED(status)) {
            ++(WTERMSIG(status) == SIGABRT ? tally.aborts : tally.crashes);
            std::fprintf(stderr, "run %d (cancelled after %ld µs): ended by signal %d\n", run, delays[run],
                         WTERMSIG(status));
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++tally.failed;  // a check, or a sanitizer's report
            if (!WIFEXITED(status) || WEXITSTATUS(status) != kWrongAnswer) {
                std::fprintf(stderr, "run %d (cancelled after %ld µs): exit status %d\n", run, delays[run],
                             WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            }
        }
        if (report.requested >= kBefore && report.requested <= kAfter) ++tally.requested[report.requested];
        if (report.ended == kInside) ++tally.endedInside;
    }
    return tally;
}

int Parallel() {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores / 2, 2u, 8u));
}

TEST(FirstCallCancellation, AtRandomMomentsNeitherAbortsNorHangsAndTheGateStaysSound) {
    // Under valgrind each run takes a thousand times as long; its memory
    // checks need only a few.
    const int runs = RUNNING_ON_VALGRIND ? 40 : 2000;
    const std::chrono::seconds bound(RUNNING_ON_VALGRIND ? 300 : 30);

    kit::TempDir temp("orbix-cancel");
    const kit::fs::path variant = kit::CopyBundle(kVariant, temp.path / "VST");
    const kit::fs::path main = kit::CopyBundle(kRecordingMain, temp.path / "VST");
    const Staged staged{kit::ExecutableOf(variant).string(), kit::ExecutableOf(main).string()};

    constexpr int kTimings = 8;
    const std::size_t bytes = sizeof(Report) * static_cast<std::size_t>(std::max(runs, kTimings));
    void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* reports = static_cast<Report*>(shared);
    std::uninitialized_fill_n(reports, std::max(runs, kTimings), Report{});

    // The delays span a first call as long as it takes in this build on this
    // machine, and at least 300 µs; one in ten cancels at once.
    const Tally timing = RunAll(staged, std::vector<long>(kTimings, kJustTime), reports, Parallel(), bound);
    ASSERT_EQ(timing.failed + timing.aborts + timing.crashes + timing.hangs, 0);
    std::vector<long> times;
    for (int i = 0; i < kTimings; ++i) times.push_back(reports[i].firstCallMicros);
    std::nth_element(times.begin(), times.begin() + kTimings / 2, times.end());
    const long typical = times[kTimings / 2];
    const long span = std::max(300L, typical + typical / 4);

    const unsigned seed = kit::TestSeed();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay(-span / 9, span);
    std::vector<long> delays(static_cast<std::size_t>(runs));
    for (long& d : delays) d = delay(random);
    std::fill(reports, reports + runs, Report{});

    const Tally tally = RunAll(staged, delays, reports, Parallel(), bound);
    munmap(shared, bytes);

    std::printf("%d runs, seed %u, delays 0-%ld µs (a first call takes %ld µs): cancellation asked for "
                "before the call %d, inside %d, after %d; took effect inside the call %d; "
                "aborts %d, other crashes %d, hangs %d, failed checks %d\n",
                runs, seed, span, typical, tally.requested[kBefore], tally.requested[kInside],
                tally.requested[kAfter], tally.endedInside, tally.aborts, tally.crashes, tally.hangs,
                tally.failed);
    EXPECT_EQ(tally.aborts, 0);
    EXPECT_EQ(tally.crashes, 0);
    EXPECT_EQ(tally.hangs, 0);
    EXPECT_EQ(tally.failed, 0);
    EXPECT_GT(tally.requested[kInside], 0) << "no cancellation fell inside a first call";
}

}  // namespace
