// Running out of memory anywhere in the first call, the dynamic loader's load
// of the main plug-in included: malloc itself fails, at each allocation of the
// first call in turn, as the system's allocator fails (FailingMalloc.h). A
// failure the platform reports as a lack of memory must leave the gate open,
// as one of the bundle's own allocations does, so that the next call resolves
// and forwards; nothing made on the way may be left alive.
#include "BundleKit.h"
#include "FailingMalloc.h"

#include <CFStandIn/Inspect.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using kit::fs::path;

using LiveCountProc = long (*)(int);
using CallsProc = int (*)();

const path kVariant = ORBIX_TEST_VARIANT_BUNDLE;
const path kRecordingMain = ORBIX_RECORDING_MAIN_BUNDLE;

TEST(LoaderOutOfMemoryTest, RunningOutOfMemoryAtAnyMallocOfTheFirstCallIsNotFinal) {
    kit::TempDir temp;
    std::size_t failures = 0;
    for (std::size_t failAt = 1;; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " of the first call failed");
        ASSERT_LT(failAt, 5000u) << "the first call never got through";
        const path folder = temp.path / ("VST" + std::to_string(failAt));
        const path variant = kit::CopyBundle(kVariant, folder);
        const path main = kit::CopyBundle(kRecordingMain, folder);
        void* handle = kit::Open(kit::ExecutableOf(variant));
        const auto vstPluginMain = kit::Symbol<VstPluginMainProc>(handle, "VSTPluginMain");
        const auto liveCount = kit::Symbol<LiveCountProc>(handle, "TestLiveCount");
        ASSERT_NE(vstPluginMain, nullptr);

        AEffect* answer = nullptr;
        std::size_t allocations = 0;
        {
            failing_malloc::Armed armed(failAt);
            answer = vstPluginMain(nullptr);
            allocations = failing_malloc::count();
        }
        if (allocations < failAt) {  // no allocation failed: the sweep is through
            EXPECT_NE(answer, nullptr);
            break;
        }
        ++failures;
        EXPECT_EQ(liveCount(kCFStandInString), 0);
        EXPECT_EQ(liveCount(kCFStandInURL), 0);
        // Answered or not, the gate is not closed for good: the next call
        // forwards to the main plug-in.
        EXPECT_NE(vstPluginMain(nullptr), nullptr) << "the variant answers null for good";
        const auto calls = kit::Symbol<CallsProc>(kit::Open(kit::ExecutableOf(main)), "FixtureCalls");
        EXPECT_EQ(calls(), answer != nullptr ? 2 : 1);
        EXPECT_EQ(liveCount(kCFStandInString), 0);
        EXPECT_EQ(liveCount(kCFStandInURL), 0);
    }
    EXPECT_GT(failures, 20u) << "the first call allocates in the shim, the stand-in and the loader";
}

}  // namespace
