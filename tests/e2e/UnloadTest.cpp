// A host loads, asks and unloads a plug-in over and over while it scans: each
// staged variant, loaded beside the demo main plug-in, asked for an effect
// (closed again) and unloaded, many times, must leave the heap as it found
// it. ORBIX_UNLOAD_CYCLES sets the cycles of each variant (default 100, for
// memcheck, which reports whatever a cycle lost; CTest also runs 10,000).
// The heap figure is glibc's (mallinfo2); under valgrind or a sanitizer,
// whose allocators replace glibc's, the checker's own leak report judges.
#include "BundleKit.h"

#include <gtest/gtest.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0  // no valgrind here to run under
#endif

#include <dlfcn.h>
#include <malloc.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace {

using kit::fs::path;

const path kStage = ORBIX_STAGE_DIR;

long CyclesWanted() {
    const char* text = std::getenv("ORBIX_UNLOAD_CYCLES");
    if (text == nullptr || *text == '\0') return 100;
    char* end = nullptr;
    const long cycles = std::strtol(text, &end, 10);
    return *end == '\0' && cycles > 0 ? cycles : -1;
}

bool GlibcHeapCounts() { return ORBIX_SANITIZED == 0 && RUNNING_ON_VALGRIND == 0; }

// One cycle as a scanning host makes it; false, with a test failure, when a
// step went wrong.
bool Cycle(const std::string& executable) {
    void* handle = dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        ADD_FAILURE() << "dlopen: " << dlerror();
        return false;
    }
    const auto entry = reinterpret_cast<VstPluginMainProc>(dlsym(handle, "VSTPluginMain"));
    AEffect* effect = entry != nullptr ? entry(nullptr) : nullptr;
    if (effect != nullptr) effect->dispatcher(effect, vst2::effClose, 0, 0, nullptr, 0.0f);
    EXPECT_NE(effect, nullptr) << executable << " answered null";
    EXPECT_EQ(dlclose(handle), 0) << dlerror();
    // Unloaded for real: a bundle the loader keeps cannot show a leak.
    void* still = dlopen(executable.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << executable << " stayed loaded after dlclose";
    if (still != nullptr) dlclose(still);
    return effect != nullptr && still == nullptr;
}

class UnloadTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UnloadTest, LoadCallUnloadLeavesNothingBehind) {
    const long cycles = CyclesWanted();
    ASSERT_GT(cycles, 0) << "ORBIX_UNLOAD_CYCLES takes a whole number above 0";
    const std::string executable = kit::ExecutableOf(kStage / (std::string(GetParam()) + ".vst")).string();
    // The first cycles load the main plug-in, which stays, and let the
    // loader grow its tables to their size: its thread-local storage records
    // grow by a few dozen bytes at each of the first loads of any library
    // with thread-local variables (the C++ runtime's exception state here),
    // up to the sixth or so, and then no more. A variant reaches its own
    // through a TLS descriptor, which the loader places in the static TLS
    // block while the room it sets aside for descriptors lasts (glibc 2.32
    // and later: 512 bytes, spent a load at a time and never given back, 16
    // bytes a load here) and in a heap block of the thread's from then on,
    // freed at the next load after an unload: the cycles after that are the
    // ones counted.
    for (int warmUp = 0; warmUp < 64; ++warmUp) ASSERT_TRUE(Cycle(executable));
    const std::size_t before = mallinfo2().uordblks;
    for (long cycle = 0; cycle < cycles; ++cycle) {
        ASSERT_TRUE(Cycle(executable)) << "cycle " << cycle;
    }
    const std::size_t after = mallinfo2().uordblks;
    if (GlibcHeapCounts()) {
        EXPECT_EQ(after, before) << cycles << " cycles grew the heap in use by "
                                 << static_cast<long long>(after - before) << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Staged, UnloadTest, ::testing::Values("Orbix (SC Mono)", "Orbix (SC)", "Orbix (Mono)"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* c = info.param; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace
