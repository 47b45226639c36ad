// Resolution of the main plug-in against a recording CoreFoundation: the
// order and arguments of the platform calls that find the main plug-in, what
// is released after each failure, and what is left in the state. What the entry points make of a
// resolution is tested on the built bundles (tests/e2e/GateTest.cpp).
#include "FakeCoreFoundation.h"
#include "Shim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

const char kShimBundleIdentifier[] = "com.orbix.Orbix (SC Mono).Vst.1";

namespace {

using fakecf::Step;

const std::string kFolder = "/Library/Audio/Plug-Ins/VST";
const std::string kMainPath = kFolder + "/Orbix.vst";

// Written into the state before a resolution, so "left alone" and "written"
// can be told apart.
constexpr VariantFlags kUntouchedFlags = 0x40u;

// What the lookup by name finds: its address is all a resolution keeps.
AEffect* MainEntry(audioMasterCallback, std::uint32_t) { return nullptr; }

// The expected log lines.
std::string MakeString(const std::string& text, const char* encoding) {
    return "CFStringCreateWithCString(default, \"" + text + "\", " + encoding + ")";
}
const std::string kMakeIdentifier = MakeString(kShimBundleIdentifier, "0x0500");
const std::string kFindOwnBundle = "CFBundleGetBundleWithIdentifier(identifier string)";
const std::string kFreeIdentifier = "CFRelease(identifier string)";
const std::string kCopyOwnURL = "CFBundleCopyBundleURL(own bundle)";
const std::string kReadPath = "CFURLGetFileSystemRepresentation(own URL, true, 1024)";
const std::string kFreeOwnURL = "CFRelease(own URL)";
std::string MakeMainPath(const std::string& path) { return MakeString(path, "0x08000100"); }
const std::string kMakeMainPath = MakeMainPath(kMainPath);
const std::string kMakeEntryName = MakeString("VERerezaVuze", "0x0500");
const std::string kMakeMainURL = "CFURLCreateWithFileSystemPath(default, main path string, 0, true)";
const std::string kMakeMainBundle = "CFBundleCreate(default, main URL)";
const std::string kLookUpEntry = "CFBundleGetFunctionPointerForName(main bundle, entry-name string)";
const std::string kFreeEntryName = "CFRelease(entry-name string)";
const std::string kFreeMainURL = "CFRelease(main URL)";
const std::string kFreeMainPath = "CFRelease(main path string)";

// Every call of a resolution that finds the main plug-in.
const std::vector<std::string> kSuccess = {
    kMakeIdentifier, kFindOwnBundle, kFreeIdentifier, kCopyOwnURL,     kReadPath,      kFreeOwnURL,  kMakeMainPath,
    kMakeEntryName,  kMakeMainURL,   kMakeMainBundle, kLookUpEntry,    kFreeEntryName, kFreeMainURL, kFreeMainPath};

using Strings = std::vector<std::string>;

class ResolutionTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }

    // A freshly loaded bundle whose main plug-in is found.
    static void Reset(fakecf::Script script = {}) {
        if (!script.entry) script.entry = reinterpret_cast<void*>(&MainEntry);
        fakecf::Reset(script);
        gShimResolved.store(0);
        gMainEntry = nullptr;
        gVariantFlags = 0;
    }

    static fakecf::Script Failing(Step step) {
        fakecf::Script script;
        script.fail = step;
        return script;
    }

    // Whatever a test did, the shim never misused a platform object.
    void TearDown() override { EXPECT_EQ(fakecf::Errors(), Strings{}); }
};

// What every resolution keeps to, whatever it meets: each object it made is
// released once (the fake reports a second release and any misuse in Errors(),
// checked after every test) except the main bundle, which stays; no bundle is
// released; the entry is looked up at most once, in the bundle just made.
void ExpectResolutionInvariants() {
    const Strings log = fakecf::Log();
    int lookups = 0;
    bool mainBundleAsked = false;
    for (const std::string& call : log) {
        if (call.rfind("CFBundleCreate(", 0) == 0) mainBundleAsked = true;
        if (call.rfind("CFBundleGetFunctionPointerForName(", 0) == 0) {
            ++lookups;
            EXPECT_TRUE(mainBundleAsked) << "a lookup before the main bundle was made";
        }
        EXPECT_EQ(call.find("CFRelease(own bundle"), std::string::npos) << call;
        EXPECT_EQ(call.find("CFRelease(main bundle"), std::string::npos) << call;
    }
    EXPECT_LE(lookups, 1);
    const Strings live = fakecf::Live();
    EXPECT_TRUE(live.empty() || live == Strings{"main bundle"})
        << "left alive: " << ::testing::PrintToString(live);
}

bool Called(const std::string& call) {
    const Strings log = fakecf::Log();
    return std::find(log.begin(), log.end(), call) != log.end();
}

// The order of the platform calls a resolution that finds the main plug-in
// makes: the one place it is pinned.
TEST_F(ResolutionTest, FindingTheMainPlugInCallsThePlatformInOrder) {
    gVariantFlags = kUntouchedFlags;
    ResolveMainEntry();
    EXPECT_EQ(fakecf::Log(), kSuccess);
    EXPECT_EQ(gVariantFlags, 3u);
    EXPECT_EQ(gMainEntry, &MainEntry);
    EXPECT_EQ(fakecf::Live(), Strings{"main bundle"});
    EXPECT_EQ(gShimResolved.load(), 0) << "resolution itself leaves the gate alone";
}

// Every step failing in turn: the step was reached, the state left behind,
// what is still alive, and the invariants. The main bundle, once made, is
// never released.
TEST_F(ResolutionTest, ResolutionStopsCleanlyAtEachFailure) {
    const MainEntryProc stale = reinterpret_cast<MainEntryProc>(std::uintptr_t{0x1000});
    struct Row {
        Step fail;
        std::string failingCall;
        VariantFlags flags;
        Strings live;
    };
    const Row rows[] = {
        {Step::IdentifierString, kMakeIdentifier, kUntouchedFlags, {}},
        {Step::BundleLookup, kFindOwnBundle, kUntouchedFlags, {}},
        {Step::BundleURL, kCopyOwnURL, kUntouchedFlags, {}},
        {Step::PathRead, kReadPath, kUntouchedFlags, {}},
        {Step::MainPathString, kMakeMainPath, 3, {}},
        {Step::EntryNameString, kMakeEntryName, 3, {"main bundle"}},
        {Step::MainURL, kMakeMainURL, 3, {}},
        {Step::MainBundle, kMakeMainBundle, 3, {}},
        {Step::EntryLookup, kLookUpEntry, 3, {"main bundle"}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE("failing step " + std::to_string(static_cast<int>(row.fail)));
        Reset(Failing(row.fail));
        gVariantFlags = kUntouchedFlags;
        gMainEntry = stale;
        ResolveMainEntry();
        EXPECT_TRUE(Called(row.failingCall)) << "the failing step was never reached";
        EXPECT_EQ(gVariantFlags, row.flags);
        EXPECT_EQ(gMainEntry, nullptr);
        EXPECT_EQ(fakecf::Live(), row.live);
        ExpectResolutionInvariants();
        EXPECT_EQ(fakecf::Errors(), Strings{});
        EXPECT_EQ(gShimResolved.load(), 0) << "resolution itself leaves the gate alone";
    }
}

// The path is read only when it fits the 1024-byte buffer with its zero byte;
// what was read is what gets parsed, not a byte more.
TEST_F(ResolutionTest, BundlePathUpTo1023BytesIsRead) {
    const std::string name = "/Orbix (SC Mono).vst";
    for (const std::size_t length : {name.size(), std::size_t{1022}, std::size_t{1023},
                                     std::size_t{1024}, std::size_t{5000}}) {
        SCOPED_TRACE("path of " + std::to_string(length) + " bytes");
        const std::string folder(length - name.size(), 'd');
        fakecf::Script script;
        script.bundlePath = folder + name;
        Reset(script);
        gVariantFlags = kUntouchedFlags;
        ResolveMainEntry();
        const bool fits = length <= 1023;
        EXPECT_TRUE(Called(kReadPath));
        EXPECT_EQ(Called(MakeMainPath(folder + "/Orbix.vst")), fits);
        EXPECT_EQ(gVariantFlags, fits ? 3u : kUntouchedFlags);
        EXPECT_EQ(gMainEntry, fits ? &MainEntry : nullptr);
        ExpectResolutionInvariants();
        if (!fits) {
            EXPECT_EQ(fakecf::Live(), Strings{}) << "nothing made once the path does not fit";
        }
    }
}

}  // namespace
