// The entry gate and the whole chain on the built code: a test build of the
// variant bundle and a recording main plug-in, copied into fresh folders and
// loaded with the real dynamic loader.
#include "BundleKit.h"
#include "FailingAllocator.h"
#include "RunTogether.h"

#include <CFStandIn/Inspect.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// What the recording main plug-in's load-time initialisers do, on the thread
// that loads it: set by a test, nothing otherwise.
std::function<void()> gOnMainLoad;

extern "C" __attribute__((visibility("default"))) void OrbixTestHostMainLoading() {
    if (gOnMainLoad) gOnMainLoad();
}

namespace {

using kit::fs::path;

using FactoryProc = void* (*)();
using BundleEntryProc = std::intptr_t (*)(void*);
using BundleExitProc = std::intptr_t (*)();
using LongProc = long (*)();
using LiveCountProc = long (*)(int);
using CallsProc = int (*)();
using HostProc = audioMasterCallback (*)();
using AnswerProc = AEffect* (*)();
using FlagsProc = std::uint32_t (*)();
using ScriptProc = void (*)(int);
using CallOutProc = void (*)(void (*)(void*), void*, int);

const path kVariant = ORBIX_TEST_VARIANT_BUNDLE;   // "…/Orbix (SC Mono).vst"
const path kRecordingMain = ORBIX_RECORDING_MAIN_BUNDLE;
const path kNoEntryMain = ORBIX_NO_ENTRY_MAIN_BUNDLE;  // "…/Orbix.vst" without the entry

audioMasterCallback FakeHost(std::uintptr_t bits) {
    return reinterpret_cast<audioMasterCallback>(bits);
}

// One installed pair, loaded once: the variant's exports and the recording
// main's counters.
struct Install {
    explicit Install(const path& folder, bool withMain = true, const std::string& variantName = {})
        : variantBundle(kit::CopyBundle(kVariant, folder, variantName)) {
        if (withMain) AddMain();
        void* handle = kit::Open(kit::ExecutableOf(variantBundle));
        vstPluginMain = kit::Symbol<VstPluginMainProc>(handle, "VSTPluginMain");
        mainMacho = kit::Symbol<VstPluginMainProc>(handle, "main_macho");
        lookups = kit::Symbol<LongProc>(handle, "TestIdentifierLookups");
        liveCount = kit::Symbol<LiveCountProc>(handle, "TestLiveCount");
        inertEntry = kit::Symbol<MainEntryProc>(handle, "VERerezaVuze");
        getPluginFactory = kit::Symbol<FactoryProc>(handle, "GetPluginFactory");
        bundleEntry = kit::Symbol<BundleEntryProc>(handle, "bundleEntry");
        bundleExit = kit::Symbol<BundleExitProc>(handle, "bundleExit");
    }

    void AddMain() { mainBundle = kit::CopyBundle(kRecordingMain, variantBundle.parent_path()); }

    // The recording main as the variant loaded it (same file, same handle).
    void* MainHandle() const { return kit::Open(kit::ExecutableOf(mainBundle)); }
    int MainCalls() const { return kit::Symbol<CallsProc>(MainHandle(), "FixtureCalls")(); }
    audioMasterCallback MainLastHost() const {
        return kit::Symbol<HostProc>(MainHandle(), "FixtureLastHost")();
    }
    std::uint32_t MainLastFlags() const {
        return kit::Symbol<FlagsProc>(MainHandle(), "FixtureLastFlags")();
    }
    AEffect* MainLastAnswer() const { return kit::Symbol<AnswerProc>(MainHandle(), "FixtureLastAnswer")(); }
    void Script(const char* what, int times) const {
        kit::Symbol<ScriptProc>(MainHandle(), what)(times);
    }
    // The next `times` calls of the main entry first call `function(context)`.
    void CallOut(void (*function)(void*), void* context, int times) const {
        kit::Symbol<CallOutProc>(MainHandle(), "FixtureCallOut")(function, context, times);
    }

    // Every inert export answers zero, whatever state the bundle is in.
    void ExpectInertAnswersZero() const {
        EXPECT_EQ(inertEntry(FakeHost(0x1234), 3), nullptr);
        EXPECT_EQ(getPluginFactory(), nullptr);
        EXPECT_EQ(bundleEntry(const_cast<Install*>(this)), 0);
        EXPECT_EQ(bundleExit(), 0);
    }

    path variantBundle;
    path mainBundle;
    VstPluginMainProc vstPluginMain = nullptr;
    VstPluginMainProc mainMacho = nullptr;
    LongProc lookups = nullptr;
    LiveCountProc liveCount = nullptr;
    MainEntryProc inertEntry = nullptr;
    FactoryProc getPluginFactory = nullptr;
    BundleEntryProc bundleEntry = nullptr;
    BundleExitProc bundleExit = nullptr;
};

class GateTest : public ::testing::Test {
protected:
    void TearDown() override { gOnMainLoad = nullptr; }
    kit::TempDir temp;
};

// A thread of the host's own, which the host may cancel.
class HostThread {
public:
    explicit HostThread(std::function<void()> body) : body_(std::move(body)) {
        started_ = pthread_create(&thread_, nullptr, &Run, this) == 0;
        EXPECT_TRUE(started_);
    }
    ~HostThread() { Join(); }
    void Cancel() { pthread_cancel(thread_); }
    // True when the thread ended by being cancelled.
    bool Join() {
        if (!started_) return false;
        started_ = false;
        void* result = nullptr;
        pthread_join(thread_, &result);
        return result == PTHREAD_CANCELED;
    }

private:
    static void* Run(void* self) {
        static_cast<HostThread*>(self)->body_();
        return nullptr;
    }
    std::function<void()> body_;
    pthread_t thread_{};
    bool started_ = false;
};

// glibc loads its unwinder on the first cancellation in a process, through
// the loader's lock: that first one must not target a thread that holds the
// lock (inside a load), or pthread_cancel waits for it forever.
void LoadTheUnwinder() {
    HostThread sleeper([] {
        for (;;) pause();
    });
    sleeper.Cancel();
    EXPECT_TRUE(sleeper.Join());
}

void WaitFor(const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!flag.load()) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "never happened";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Until the thread `tid` of this process is asleep (waiting for a lock).
void WaitUntilAsleep(pid_t tid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::ifstream statFile("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "thread " << tid << " never waited";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Descriptors this process holds open now.
std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : kit::fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

void BlockUntilCancelled(void* entered) {
    static_cast<std::atomic<bool>*>(entered)->store(true);
    for (;;) pause();
}

TEST_F(GateTest, FirstCallOfEitherEntryResolvesForBoth) {
    Install install(temp.path / "VST");
    ASSERT_NE(install.mainMacho(nullptr), nullptr);
    ASSERT_NE(install.vstPluginMain(nullptr), nullptr);
    EXPECT_EQ(install.lookups(), 1);
    EXPECT_EQ(install.MainCalls(), 2);
    EXPECT_EQ(install.MainLastFlags(), 3u);
}

// A resolution that found nothing is final: no later call of either entry
// looks again, even once the install has been mended.
TEST_F(GateTest, FailedResolutionIsFinalEvenAfterTheInstallIsMended) {
    const struct {
        const char* what;
        std::function<void(Install&)> breakIt;
        std::function<void(Install&)> mend;
    } cases[] = {
        {"no main plug-in", [](Install&) {}, [](Install& i) { i.AddMain(); }},
        {"main plug-in without the entry",
         [](Install& i) { kit::CopyBundle(kNoEntryMain, i.variantBundle.parent_path()); },
         [](Install& i) {
             kit::fs::remove_all(i.variantBundle.parent_path() / kNoEntryMain.filename());
             i.AddMain();
         }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Install install(temp.path / ("VST" + std::to_string(round++)), /*withMain=*/false);
        c.breakIt(install);
        EXPECT_EQ(install.vstPluginMain(nullptr), nullptr);
        EXPECT_EQ(install.lookups(), 1);
        c.mend(install);
        EXPECT_EQ(install.vstPluginMain(nullptr), nullptr);
        EXPECT_EQ(install.mainMacho(nullptr), nullptr);
        EXPECT_EQ(install.lookups(), 1) << "a later call looked again";
    }
}

TEST_F(GateTest, EveryRequestReachesTheMainEntryWithItsOwnCallbackBitForBit) {
    Install install(temp.path / "VST");
    const std::uintptr_t callbacks[] = {0x1234567, 0, ~std::uintptr_t{0} - 7};
    int expectedCalls = 0;
    for (std::uintptr_t bits : callbacks) {
        SCOPED_TRACE(bits);
        AEffect* effect = install.vstPluginMain(FakeHost(bits));
        ASSERT_NE(effect, nullptr);
        EXPECT_EQ(effect, install.MainLastAnswer()) << "the effect comes back as the main entry gave it";
        EXPECT_EQ(install.MainCalls(), ++expectedCalls);
        EXPECT_EQ(install.MainLastHost(), FakeHost(bits));
        EXPECT_EQ(install.MainLastFlags(), 3u);
    }
}

TEST_F(GateTest, AnswersOfTheMainEntryPassThroughOneByOne) {
    Install install(temp.path / "VST");
    install.Script("FixtureAnswerNull", 1);
    EXPECT_EQ(install.vstPluginMain(nullptr), nullptr);
    EXPECT_NE(install.vstPluginMain(nullptr), nullptr);
    install.Script("FixtureThrow", 1);
    EXPECT_EQ(install.mainMacho(nullptr), nullptr);  // its exception stops here
    EXPECT_NE(install.mainMacho(nullptr), nullptr);
    EXPECT_EQ(install.MainCalls(), 4);
    EXPECT_EQ(install.lookups(), 1);
}

TEST_F(GateTest, InertExportsNeitherRunNorPreventResolution) {
    Install install(temp.path / "VST");
    install.ExpectInertAnswersZero();
    EXPECT_EQ(install.lookups(), 0);
    ASSERT_NE(install.vstPluginMain(nullptr), nullptr);
    install.ExpectInertAnswersZero();
    ASSERT_NE(install.mainMacho(nullptr), nullptr);
    install.ExpectInertAnswersZero();
    EXPECT_EQ(install.lookups(), 1);
    EXPECT_EQ(install.MainCalls(), 2);  // the variant's VERerezaVuze never forwards
}

TEST_F(GateTest, ResolutionKeepsOnlyTheBundles) {
    Install install(temp.path / "VST");
    ASSERT_NE(install.vstPluginMain(nullptr), nullptr);
    EXPECT_EQ(install.liveCount(kCFStandInString), 0);
    EXPECT_EQ(install.liveCount(kCFStandInURL), 0);
    EXPECT_EQ(install.liveCount(kCFStandInBundle), 2);  // its own and the main plug-in's
}

// Many first calls at once, through both entries: one resolution, and every
// caller gets an effect of its own. The main plug-in's load is drawn out, so
// the other calls arrive while the first one resolves.
TEST_F(GateTest, OverlappingFirstCallsResolveOnce) {
    constexpr int kThreads = 16;
    gOnMainLoad = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        Install install(temp.path / ("VST" + std::to_string(round)));
        std::vector<AEffect*> answers(kThreads, nullptr);
        kit::RunTogether(kThreads, [&](int i) {
            answers[i] = (i % 2 ? install.vstPluginMain : install.mainMacho)(nullptr);
        });

        EXPECT_EQ(install.lookups(), 1);
        EXPECT_EQ(install.MainCalls(), kThreads);
        for (AEffect* answer : answers) EXPECT_NE(answer, nullptr);
        EXPECT_EQ(std::set<AEffect*>(answers.begin(), answers.end()).size(), answers.size());
    }
}

// A call that the main plug-in's initialisers make while the first call
// loads it comes from inside the resolution, on the thread that holds the
// gate: it answers null at once and leaves the gate to that resolution. A
// call from another thread meanwhile waits for the resolution and forwards.
TEST_F(GateTest, CallFromTheMainPluginsInitialisersAnswersNullAndOthersWait) {
    Install install(temp.path / "VST");
    const auto kUnset = reinterpret_cast<AEffect*>(std::uintptr_t{1});
    AEffect* nested[2] = {kUnset, kUnset};
    std::atomic<pid_t> otherThread{0};
    AEffect* otherAnswer = nullptr;
    std::thread other;
    gOnMainLoad = [&] {
        nested[0] = install.vstPluginMain(FakeHost(0x1));
        nested[1] = install.mainMacho(FakeHost(0x2));
        other = std::thread([&] {
            otherThread = gettid();
            otherAnswer = install.vstPluginMain(FakeHost(0x3));
        });
        while (otherThread.load() == 0) std::this_thread::yield();
        WaitUntilAsleep(otherThread.load());
    };
    AEffect* first = install.vstPluginMain(FakeHost(0x4));
    gOnMainLoad = nullptr;
    other.join();

    EXPECT_EQ(nested[0], nullptr);
    EXPECT_EQ(nested[1], nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(otherAnswer, nullptr);
    EXPECT_EQ(install.lookups(), 1);
    EXPECT_EQ(install.MainCalls(), 2);  // the first call's and the other thread's
    EXPECT_NE(install.mainMacho(nullptr), nullptr);
    EXPECT_EQ(install.lookups(), 1);
}

// A main entry that calls the variant back gets its call forwarded, on the
// first request as on later ones.
TEST_F(GateTest, CallFromInsideTheMainEntryIsForwarded) {
    struct Nested {
        Install* install;
        AEffect* answer = nullptr;
    };
    for (const bool firstRequest : {true, false}) {
        SCOPED_TRACE(firstRequest ? "first request" : "later request");
        Install install(temp.path / (firstRequest ? "first" : "later"));
        if (!firstRequest) {
            ASSERT_NE(install.vstPluginMain(nullptr), nullptr);
        }
        Nested nested{&install};
        install.CallOut(
            [](void* context) {
                auto& n = *static_cast<Nested*>(context);
                n.answer = n.install->vstPluginMain(FakeHost(0x5));
            },
            &nested, 1);
        EXPECT_NE(install.vstPluginMain(FakeHost(0x6)), nullptr);
        EXPECT_NE(nested.answer, nullptr);
        EXPECT_EQ(install.MainCalls(), firstRequest ? 2 : 3);
        EXPECT_EQ(install.lookups(), 1);
    }
}

// A host thread cancelled while the main entry blocks unwinds through the
// variant as through the main entry called directly; later requests are
// forwarded as before.
TEST_F(GateTest, ThreadCancelledInsideTheMainEntryEndsCleanly) {
    for (const bool firstRequest : {true, false}) {
        SCOPED_TRACE(firstRequest ? "first request" : "later request");
        Install install(temp.path / (firstRequest ? "first" : "later"));
        if (!firstRequest) {
            ASSERT_NE(install.vstPluginMain(nullptr), nullptr);
        }
        std::atomic<bool> entered{false};
        install.CallOut(&BlockUntilCancelled, &entered, 1);
        std::atomic<bool> returned{false};
        HostThread host([&] {
            install.vstPluginMain(nullptr);
            returned = true;
        });
        WaitFor(entered);
        host.Cancel();
        EXPECT_TRUE(host.Join());
        EXPECT_FALSE(returned.load());

        EXPECT_NE(install.mainMacho(nullptr), nullptr);
        EXPECT_EQ(install.lookups(), 1);
        EXPECT_EQ(install.MainCalls(), firstRequest ? 2 : 3);
        EXPECT_EQ(install.liveCount(kCFStandInString), 0);
        EXPECT_EQ(install.liveCount(kCFStandInURL), 0);
    }
}

// Cancelled before the first call: a cancellation asked for while the host
// thread held it off is held off for the whole resolution too. The call
// resolves, closes the gate and forwards; the cancellation takes effect at
// the thread's next cancellation point after it. Nothing the resolution made
// is left alive, no file is left open, and the next call forwards without
// resolving again.
TEST_F(GateTest, ThreadCancelledBeforeItsFirstCallEndsAfterIt) {
    Install install(temp.path / "VST");
    const std::size_t descriptors = OpenDescriptors();
    std::mutex lock;
    std::condition_variable changed;
    bool ready = false;
    bool cancelled = false;
    AEffect* answer = nullptr;
    std::atomic<bool> returned{false};
    HostThread host([&] {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        {
            std::unique_lock<std::mutex> hold(lock);
            ready = true;
            changed.notify_all();
            changed.wait(hold, [&] { return cancelled; });
        }
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        answer = install.vstPluginMain(nullptr);
        returned = true;
        pthread_testcancel();
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return ready; });
        host.Cancel();
        cancelled = true;
    }
    changed.notify_all();
    EXPECT_TRUE(host.Join());
    EXPECT_TRUE(returned.load());
    EXPECT_NE(answer, nullptr);
    EXPECT_EQ(install.lookups(), 1);
    EXPECT_EQ(install.MainCalls(), 1);
    EXPECT_EQ(install.liveCount(kCFStandInString), 0);
    EXPECT_EQ(install.liveCount(kCFStandInURL), 0);
    EXPECT_EQ(OpenDescriptors(), descriptors);

    EXPECT_NE(install.mainMacho(nullptr), nullptr);
    EXPECT_EQ(install.lookups(), 1);
    EXPECT_EQ(install.MainCalls(), 2);
}

// The first call holds the host thread's cancellation off and gives it back
// the state it had: a thread that had it disabled still has it disabled
// after the call, and a cancellation asked for before stays pending, taking
// effect only when the host enables it again.
TEST_F(GateTest, FirstCallGivesTheThreadBackItsCancellationState) {
    LoadTheUnwinder();
    for (const int state : {PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DISABLE}) {
        const bool disabled = state == PTHREAD_CANCEL_DISABLE;
        SCOPED_TRACE(disabled ? "cancellation disabled" : "cancellation enabled");
        Install install(temp.path / (disabled ? "disabled" : "enabled"));
        int afterFirst = -1, afterSecond = -1;
        bool reachedEnable = false;
        HostThread host([&] {
            pthread_setcancelstate(state, nullptr);
            if (disabled) pthread_cancel(pthread_self());
            install.vstPluginMain(nullptr);
            pthread_setcancelstate(state, &afterFirst);
            pthread_testcancel();
            install.vstPluginMain(nullptr);
            pthread_setcancelstate(state, &afterSecond);
            pthread_testcancel();
            reachedEnable = true;
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
            pthread_testcancel();
        });
        EXPECT_EQ(host.Join(), disabled);
        EXPECT_EQ(afterFirst, state);
        EXPECT_EQ(afterSecond, state);
        EXPECT_TRUE(reachedEnable);
        EXPECT_EQ(install.MainCalls(), 2);
    }
}

// A host thread of asynchronous cancellation type, cancelled during the
// resolution (here by the main plug-in's initialisers), is cancelled as soon
// as the resolution gives it its state back, before the main entry is
// called; the gate is closed and the next call forwards.
TEST_F(GateTest, ThreadOfAsynchronousCancellationEndsOnLeavingTheResolution) {
    LoadTheUnwinder();
    Install install(temp.path / "VST");
    gOnMainLoad = [] { pthread_cancel(pthread_self()); };
    std::atomic<bool> returned{false};
    HostThread host([&] {
        pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
        install.vstPluginMain(nullptr);
        returned = true;
    });
    EXPECT_TRUE(host.Join());
    gOnMainLoad = nullptr;
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(install.MainCalls(), 0);
    EXPECT_EQ(install.liveCount(kCFStandInString), 0);
    EXPECT_EQ(install.liveCount(kCFStandInURL), 0);

    EXPECT_NE(install.vstPluginMain(nullptr), nullptr);
    EXPECT_EQ(install.lookups(), 1);
    EXPECT_EQ(install.MainCalls(), 1);
}

// Cancelled while the main plug-in's initialisers block: the loader, which
// holds its lock meanwhile, is not unwound (that would hang every later
// load); the cancellation takes effect once the load is over, and the gate,
// the loader and the next call are sound.
TEST_F(GateTest, ThreadCancelledWhileTheMainPluginLoadsEndsAfterTheLoad) {
    LoadTheUnwinder();
    Install install(temp.path / "VST");
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    std::atomic<bool> loading{false};
    gOnMainLoad = [&] {
        loading = true;
        char byte;
        while (read(release[0], &byte, 1) < 0) {
        }
    };
    HostThread host([&] {
        install.vstPluginMain(nullptr);
        pthread_testcancel();
    });
    WaitFor(loading);
    host.Cancel();
    ASSERT_EQ(write(release[1], "x", 1), 1);
    EXPECT_TRUE(host.Join());
    gOnMainLoad = nullptr;
    close(release[0]);
    close(release[1]);

    EXPECT_NE(install.vstPluginMain(nullptr), nullptr);
    EXPECT_EQ(install.MainCalls(), 2);
    EXPECT_EQ(install.liveCount(kCFStandInString), 0);
    EXPECT_EQ(install.liveCount(kCFStandInURL), 0);
    Install another(temp.path / "another");  // loads as usual
    EXPECT_NE(another.vstPluginMain(nullptr), nullptr);
}

// Out of memory at each allocation of the first call in turn: the host gets
// null and no exception, nothing made on the way is left alive, and the gate
// stays open so the next call resolves and forwards.
TEST_F(GateTest, RunningOutOfMemoryAtAnyAllocationOfTheFirstCallIsNotFinal) {
    for (std::size_t failAt = 1;; ++failAt) {
        SCOPED_TRACE(failAt);
        ASSERT_LT(failAt, 1000u) << "the first call never got through";
        Install install(temp.path / ("VST" + std::to_string(failAt)));
        AEffect* answer = nullptr;
        std::size_t allocations = 0;
        {
            failing_allocator::Armed armed(failAt);
            answer = install.vstPluginMain(nullptr);
            allocations = failing_allocator::count();
        }
        if (allocations < failAt) {  // no allocation failed: the sweep is through
            EXPECT_NE(answer, nullptr);
            break;
        }
        EXPECT_EQ(answer, nullptr);
        EXPECT_EQ(install.liveCount(kCFStandInString), 0);
        EXPECT_EQ(install.liveCount(kCFStandInURL), 0);
        EXPECT_EQ(install.MainCalls(), 0);

        EXPECT_NE(install.vstPluginMain(nullptr), nullptr);
        EXPECT_EQ(install.MainCalls(), 1);
        EXPECT_EQ(install.liveCount(kCFStandInString), 0);
        EXPECT_EQ(install.liveCount(kCFStandInURL), 0);
        EXPECT_EQ(install.liveCount(kCFStandInBundle), 2);
    }
}

}  // namespace
