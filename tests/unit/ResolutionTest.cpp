// Resolution of the main plug-in and the entry gate, against a recording
// CoreFoundation: the order and arguments of every platform call, what is
// released after each failure, and what the entry points forward.
#include "FailingAllocator.h"
#include "FakeCoreFoundation.h"
#include "RunTogether.h"
#include "Shim.h"

#include <gtest/gtest.h>
#include <vst2/Vst2Abi.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

const char kShimBundleIdentifier[] = "com.orbix.Orbix (SC Mono).Vst.1";

namespace {

using fakecf::Step;

const std::string kFolder = "/Library/Audio/Plug-Ins/VST";
const std::string kMainPath = kFolder + "/Orbix.vst";

// Written into the state before a resolution, so "left alone" and "written"
// can be told apart.
constexpr VariantFlags kUntouchedFlags = 0x40u;

AEffect gEffect{};

audioMasterCallback Host(std::uintptr_t bits) { return reinterpret_cast<audioMasterCallback>(bits); }
const audioMasterCallback kOddHost = Host(0x7f00dead0001u);

// The main plug-in's entry: records what it is given, answers from a script.
struct EntryCall {
    std::uintptr_t host;
    std::uint32_t flags;
    bool operator==(const EntryCall& other) const { return host == other.host && flags == other.flags; }
};

struct MainEntry {
    std::mutex lock;
    std::vector<EntryCall> calls;
    std::vector<AEffect*> answers;  // answered in turn; &gEffect once used up
    bool throws = false;
} gMain;

AEffect* RecordingEntry(audioMasterCallback host, std::uint32_t flags) {
    failing_allocator::Suspend suspend;  // the main plug-in is not the shim
    std::lock_guard<std::mutex> guard(gMain.lock);
    gMain.calls.push_back({reinterpret_cast<std::uintptr_t>(host), flags});
    if (gMain.throws) throw std::runtime_error("main entry failed");
    const std::size_t i = gMain.calls.size() - 1;
    return i < gMain.answers.size() ? gMain.answers[i] : &gEffect;
}

void PrintTo(const EntryCall& call, std::ostream* os) {
    *os << "{host " << std::hex << call.host << std::dec << ", flags " << call.flags << "}";
}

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

// Every call of a resolution that finds the main plug-in at `mainPath`.
std::vector<std::string> Success(const std::string& mainPath) {
    return {kMakeIdentifier,       kFindOwnBundle,  kFreeIdentifier, kCopyOwnURL,
            kReadPath,             kFreeOwnURL,     MakeMainPath(mainPath), kMakeEntryName,
            kMakeMainURL,          kMakeMainBundle, kLookUpEntry,    kFreeEntryName,
            kFreeMainURL,          kFreeMainPath};
}
const std::vector<std::string> kSuccess = Success(kMainPath);

using Strings = std::vector<std::string>;

class ShimTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }

    // A freshly loaded bundle whose main plug-in is found and answers.
    static void Reset(fakecf::Script script = {}) {
        if (!script.entry) script.entry = reinterpret_cast<void*>(&RecordingEntry);
        fakecf::Reset(script);
        gShimResolved.store(0);
        gMainEntry = nullptr;
        gVariantFlags = 0;
        std::lock_guard<std::mutex> guard(gMain.lock);
        gMain.calls.clear();
        gMain.answers.clear();
        gMain.throws = false;
    }

    static fakecf::Script Failing(Step step) {
        fakecf::Script script;
        script.fail = step;
        return script;
    }

    static std::vector<EntryCall> EntryCalls() {
        std::lock_guard<std::mutex> guard(gMain.lock);
        return gMain.calls;
    }

    static long Resolutions() {
        const Strings log = fakecf::Log();
        return std::count(log.begin(), log.end(), kMakeIdentifier);
    }

    // Whatever a test did, the shim never misused a platform object.
    void TearDown() override { EXPECT_EQ(fakecf::Errors(), Strings{}); }
};

// Every step failing in turn, and none: the platform calls made, in order, and
// the state left behind. The main bundle, once made, is never released.
TEST_F(ShimTest, ResolutionStopsCleanlyAtEachFailure) {
    const MainEntryProc entry = &RecordingEntry;
    const MainEntryProc stale = reinterpret_cast<MainEntryProc>(std::uintptr_t{0x1000});
    struct Row {
        Step fail;
        Strings calls;
        VariantFlags flags;
        MainEntryProc entry;
        Strings live;
    };
    const Row rows[] = {
        {Step::None, kSuccess, 3, entry, {"main bundle"}},
        {Step::IdentifierString, {kMakeIdentifier}, kUntouchedFlags, nullptr, {}},
        {Step::BundleLookup, {kMakeIdentifier, kFindOwnBundle, kFreeIdentifier}, kUntouchedFlags, nullptr, {}},
        {Step::BundleURL,
         {kMakeIdentifier, kFindOwnBundle, kFreeIdentifier, kCopyOwnURL},
         kUntouchedFlags, nullptr, {}},
        {Step::PathRead,
         {kMakeIdentifier, kFindOwnBundle, kFreeIdentifier, kCopyOwnURL, kReadPath, kFreeOwnURL},
         kUntouchedFlags, nullptr, {}},
        {Step::MainPathString,
         {kMakeIdentifier, kFindOwnBundle, kFreeIdentifier, kCopyOwnURL, kReadPath, kFreeOwnURL,
          kMakeMainPath, kMakeEntryName, kFreeEntryName},
         3, nullptr, {}},
        {Step::EntryNameString,
         {kMakeIdentifier, kFindOwnBundle, kFreeIdentifier, kCopyOwnURL, kReadPath, kFreeOwnURL,
          kMakeMainPath, kMakeEntryName, kMakeMainURL, kMakeMainBundle, kFreeMainURL, kFreeMainPath},
         3, nullptr, {"main bundle"}},
        {Step::MainURL,
         {kMakeIdentifier, kFindOwnBundle, kFreeIdentifier, kCopyOwnURL, kReadPath, kFreeOwnURL,
          kMakeMainPath, kMakeEntryName, kMakeMainURL, kFreeEntryName, kFreeMainPath},
         3, nullptr, {}},
        {Step::MainBundle,
         {kMakeIdentifier, kFindOwnBundle, kFreeIdentifier, kCopyOwnURL, kReadPath, kFreeOwnURL,
          kMakeMainPath, kMakeEntryName, kMakeMainURL, kMakeMainBundle, kFreeEntryName, kFreeMainURL,
          kFreeMainPath},
         3, nullptr, {}},
        {Step::EntryLookup, kSuccess, 3, nullptr, {"main bundle"}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE("failing step " + std::to_string(static_cast<int>(row.fail)));
        Reset(Failing(row.fail));
        gVariantFlags = kUntouchedFlags;
        gMainEntry = stale;
        ResolveMainEntry();
        EXPECT_EQ(fakecf::Log(), row.calls);
        EXPECT_EQ(gVariantFlags, row.flags);
        EXPECT_EQ(gMainEntry, row.entry);
        EXPECT_EQ(fakecf::Live(), row.live);
        EXPECT_EQ(fakecf::Errors(), Strings{});
        EXPECT_EQ(gShimResolved.load(), 0) << "resolution itself leaves the gate alone";
    }
}

// The path is read only when it fits the 1024-byte buffer with its zero byte;
// what was read is what gets parsed, not a byte more.
TEST_F(ShimTest, BundlePathUpTo1023BytesIsRead) {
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
        const Strings expected =
            length <= 1023 ? Success(folder + "/Orbix.vst")
                           : Strings{kMakeIdentifier, kFindOwnBundle, kFreeIdentifier,
                                     kCopyOwnURL, kReadPath, kFreeOwnURL};
        EXPECT_EQ(fakecf::Log(), expected);
        EXPECT_EQ(gVariantFlags, length <= 1023 ? 3u : kUntouchedFlags);
        EXPECT_EQ(gMainEntry, length <= 1023 ? &RecordingEntry : nullptr);
    }
}

// One resolution serves both entry points, each request is forwarded anew
// with its own callback bit for bit and the flags of the bundle's directory
// name (here the Mono variant's, whatever the identifier says), and the
// effect comes back unchanged, a null one included.
TEST_F(ShimTest, EntryPointsShareOneResolutionAndForwardEachRequest) {
    fakecf::Script script;
    script.bundlePath = kFolder + "/Orbix (Mono).vst";
    Reset(script);
    AEffect second{};
    gMain.answers = {nullptr, &second, &gEffect};

    EXPECT_EQ(main_macho(nullptr), nullptr);
    EXPECT_EQ(VSTPluginMain(kOddHost), &second);
    EXPECT_EQ(main_macho(Host(0x10)), &gEffect);

    EXPECT_EQ(Resolutions(), 1);
    EXPECT_EQ(EntryCalls(), (std::vector<EntryCall>{{0, 1}, {0x7f00dead0001u, 1}, {0x10, 1}}));
}

// A resolution that found nothing is final: nothing is asked of the platform
// again, even once the main plug-in could be found.
TEST_F(ShimTest, FailedResolutionIsNotRetried) {
    for (const Step step : {Step::BundleLookup, Step::MainBundle, Step::EntryLookup}) {
        SCOPED_TRACE("failing step " + std::to_string(static_cast<int>(step)));
        Reset(Failing(step));
        EXPECT_EQ(VSTPluginMain(kOddHost), nullptr);
        const Strings firstLog = fakecf::Log();

        fakecf::Script installed;
        installed.entry = reinterpret_cast<void*>(&RecordingEntry);
        fakecf::SetScript(installed);
        EXPECT_EQ(main_macho(kOddHost), nullptr);
        EXPECT_EQ(VSTPluginMain(kOddHost), nullptr);
        EXPECT_EQ(fakecf::Log(), firstLog);
        EXPECT_TRUE(EntryCalls().empty());
    }
}

// The four inert exports answer zero before, between and after the forwarding
// calls, start no resolution, stop none, and never reach the main entry.
TEST_F(ShimTest, InertExportsChangeNothing) {
    const auto callInert = [] {
        EXPECT_EQ(VERerezaVuze(kOddHost, 3), nullptr);
        EXPECT_EQ(GetPluginFactory(), nullptr);
        EXPECT_EQ(bundleEntry(reinterpret_cast<void*>(kOddHost)), 0);
        EXPECT_EQ(bundleExit(), 0);
    };

    callInert();
    EXPECT_EQ(gShimResolved.load(), 0);
    EXPECT_EQ(fakecf::Log(), Strings{});

    EXPECT_EQ(VSTPluginMain(kOddHost), &gEffect);
    callInert();
    EXPECT_EQ(main_macho(nullptr), &gEffect);
    callInert();

    EXPECT_EQ(fakecf::Log(), kSuccess);
    EXPECT_EQ(EntryCalls(), (std::vector<EntryCall>{{0x7f00dead0001u, 3}, {0, 3}}));
}

// Nothing unwinds into the host: a main entry that throws is answered with
// null, and the next request is forwarded again without a new resolution.
TEST_F(ShimTest, ThrowingMainEntryAnswersNull) {
    gMain.throws = true;
    EXPECT_EQ(VSTPluginMain(kOddHost), nullptr);
    gMain.throws = false;
    EXPECT_EQ(VSTPluginMain(kOddHost), &gEffect);
    EXPECT_EQ(Resolutions(), 1);
    EXPECT_EQ(EntryCalls().size(), 2u);
}

// Out of memory at each allocation of the first call in turn: the call
// answers null, every platform object made so far is released, and the gate
// stays open so the next call resolves and forwards.
TEST_F(ShimTest, OutOfMemoryDuringFirstCallLeavesGateOpen) {
    // Long enough that neither path fits a short-string buffer.
    fakecf::Script script;
    script.bundlePath = kFolder + "/a folder name long enough to need the heap/Orbix (SC Mono).vst";
    const std::string mainPath = kFolder + "/a folder name long enough to need the heap/Orbix.vst";

    std::size_t failures = 0;
    for (std::size_t k = 1; k < 32; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        Reset(script);
        AEffect* answer;
        std::size_t allocations;
        {
            failing_allocator::Armed armed(k);
            answer = VSTPluginMain(kOddHost);
            allocations = failing_allocator::count();
        }
        if (allocations < k) {
            EXPECT_EQ(answer, &gEffect) << "no allocation failed, so the call goes through";
            EXPECT_EQ(Resolutions(), 1);
            break;
        }
        ++failures;
        EXPECT_EQ(answer, nullptr);
        EXPECT_EQ(gShimResolved.load(), 0);
        EXPECT_EQ(gMainEntry, nullptr);
        EXPECT_EQ(fakecf::Live(), Strings{});
        EXPECT_TRUE(EntryCalls().empty());

        EXPECT_EQ(VSTPluginMain(Host(0x20)), &gEffect);
        EXPECT_EQ(gVariantFlags, 3u);
        EXPECT_EQ(EntryCalls(), (std::vector<EntryCall>{{0x20, 3}}));
        EXPECT_EQ(fakecf::Live(), Strings{"main bundle"});
        const Strings log = fakecf::Log();
        const Strings success = Success(mainPath);
        EXPECT_TRUE(log.size() >= success.size() &&
                    std::equal(success.begin(), success.end(), log.end() - success.size()))
            << "the second call resolves in full";
    }
    // The buffer, the bundle path and the main path at least.
    EXPECT_GE(failures, 3u);
}

// Many first calls at once: one resolution, and every caller gets the main
// entry's answer.
TEST_F(ShimTest, OverlappingFirstCallsResolveOnce) {
    fakecf::Script script;
    script.lookupDelay = std::chrono::milliseconds(50);
    Reset(script);

    constexpr int kThreads = 16;
    std::vector<AEffect*> answers(kThreads, nullptr);
    kit::RunTogether(kThreads, [&](int i) {
        answers[i] = VSTPluginMain(Host(0x100 + static_cast<std::uintptr_t>(i)));
    });

    EXPECT_EQ(fakecf::Log(), kSuccess);
    EXPECT_EQ(answers, std::vector<AEffect*>(kThreads, &gEffect));
    std::vector<EntryCall> calls = EntryCalls();
    std::sort(calls.begin(), calls.end(),
              [](const EntryCall& a, const EntryCall& b) { return a.host < b.host; });
    std::vector<EntryCall> expected;
    for (int i = 0; i < kThreads; ++i) expected.push_back({0x100 + static_cast<std::uintptr_t>(i), 3});
    EXPECT_EQ(calls, expected);
}

}  // namespace
