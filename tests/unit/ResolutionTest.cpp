// Resolution of the main plug-in against a recording CoreFoundation: the
// order and arguments of every platform call, what is released after each
// failure, and what is left in the state. What the entry points make of a
// resolution is tested on the built bundles (tests/e2e/GateTest.cpp).
#include "FakeCoreFoundation.h"
#include "Shim.h"

#include <gtest/gtest.h>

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

// Every call of a resolution that finds the main plug-in at `mainPath`.
std::vector<std::string> Success(const std::string& mainPath) {
    return {kMakeIdentifier,       kFindOwnBundle,  kFreeIdentifier, kCopyOwnURL,
            kReadPath,             kFreeOwnURL,     MakeMainPath(mainPath), kMakeEntryName,
            kMakeMainURL,          kMakeMainBundle, kLookUpEntry,    kFreeEntryName,
            kFreeMainURL,          kFreeMainPath};
}
const std::vector<std::string> kSuccess = Success(kMainPath);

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

// Every step failing in turn, and none: the platform calls made, in order, and
// the state left behind. The main bundle, once made, is never released.
TEST_F(ResolutionTest, ResolutionStopsCleanlyAtEachFailure) {
    const MainEntryProc entry = &MainEntry;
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
        const Strings expected =
            length <= 1023 ? Success(folder + "/Orbix.vst")
                           : Strings{kMakeIdentifier, kFindOwnBundle, kFreeIdentifier,
                                     kCopyOwnURL, kReadPath, kFreeOwnURL};
        EXPECT_EQ(fakecf::Log(), expected);
        EXPECT_EQ(gVariantFlags, length <= 1023 ? 3u : kUntouchedFlags);
        EXPECT_EQ(gMainEntry, length <= 1023 ? &MainEntry : nullptr);
    }
}

}  // namespace
