// The entry gate and the whole chain on the built code: a test build of the
// variant bundle and a recording main plug-in, copied into fresh folders and
// loaded with the real dynamic loader.
#include "BundleKit.h"
#include "FailingAllocator.h"
#include "RunTogether.h"

#include <CFStandIn/Inspect.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using kit::fs::path;

using FactoryProc = void* (*)();
using BundleEntryProc = std::intptr_t (*)(void*);
using BundleExitProc = std::intptr_t (*)();
using LongProc = long (*)();
using LiveCountProc = long (*)(int);
using CallsProc = int (*)();
using HostProc = audioMasterCallback (*)();
using FlagsProc = std::uint32_t (*)();
using ScriptProc = void (*)(int);

const path kVariant = ORBIX_TEST_VARIANT_BUNDLE;   // "…/Orbix (SC Mono).vst"
const path kRecordingMain = ORBIX_RECORDING_MAIN_BUNDLE;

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
    void Script(const char* what, int times) const {
        kit::Symbol<ScriptProc>(MainHandle(), what)(times);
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
    kit::TempDir temp;
};

TEST_F(GateTest, FirstCallOfEitherEntryResolvesForBoth) {
    Install install(temp.path / "VST");
    ASSERT_NE(install.mainMacho(nullptr), nullptr);
    ASSERT_NE(install.vstPluginMain(nullptr), nullptr);
    EXPECT_EQ(install.lookups(), 1);
    EXPECT_EQ(install.MainCalls(), 2);
    EXPECT_EQ(install.MainLastFlags(), 3u);
}

TEST_F(GateTest, FailedResolutionIsFinalEvenAfterTheMainPluginAppears) {
    Install install(temp.path / "VST", /*withMain=*/false);
    EXPECT_EQ(install.vstPluginMain(nullptr), nullptr);
    install.AddMain();
    EXPECT_EQ(install.vstPluginMain(nullptr), nullptr);
    EXPECT_EQ(install.mainMacho(nullptr), nullptr);
    EXPECT_EQ(install.lookups(), 1);
    EXPECT_EQ(install.MainCalls(), 0);
}

TEST_F(GateTest, EveryRequestReachesTheMainEntryWithItsOwnCallbackBitForBit) {
    Install install(temp.path / "VST");
    const std::uintptr_t callbacks[] = {0x1234567, 0, ~std::uintptr_t{0} - 7};
    int expectedCalls = 0;
    for (std::uintptr_t bits : callbacks) {
        SCOPED_TRACE(bits);
        AEffect* effect = install.vstPluginMain(FakeHost(bits));
        ASSERT_NE(effect, nullptr);
        EXPECT_EQ(effect->magic, vst2::kEffectMagic);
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

TEST_F(GateTest, OverlappingFirstCallsResolveOnce) {
    constexpr int kThreads = 16;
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
            EXPECT_GT(failAt, 1u);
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
