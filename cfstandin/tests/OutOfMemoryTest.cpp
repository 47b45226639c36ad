// Exhausted memory inside each operation: the allocation failure reaches
// the caller as std::bad_alloc and the operation leaves nothing behind.
#include "TestSupport.h"

#include "FailingAllocator.h"

#include <functional>
#include <new>

namespace cfstest {
namespace {

class OutOfMemoryTest : public StandInTest {};

TEST_F(OutOfMemoryTest, EveryAllocationFailurePassesOutAndLeavesNothing) {
    const fs::path bundle = MakeBundle(dir_, "Orbix (SC Mono).vst", Identifier());
    Load(ExecutableIn(bundle));
    const auto freshUrl = Url(MakeBundle(dir_, "Fresh.vst", Identifier("fresh")).string());
    const auto latin1Path = String("/a path long enough to be on the heap \xE9", kCFStringEncodingWindowsLatin1);
    const auto relative = String("a relative path long enough for the heap");
    const auto identifier = String(Identifier());
    const auto entry = String("FixtureAnswer");
    const auto known = CreateBundle(bundle);
    CFBundleRef freshBundle = nullptr;

    struct Case {
        const char* what;
        // Runs the operation; true when it gave the expected result.
        std::function<bool()> run;
    };
    const Case cases[] = {
        {"Windows Latin 1 string",
         [] {
             return Owned<CFStringRef>(CFStringCreateWithCString(
                        kCFAllocatorDefault, "Effets sp\xE9" "ciaux and more", kCFStringEncodingWindowsLatin1)) !=
                    nullptr;
         }},
        {"UTF-8 string",
         [] {
             return Owned<CFStringRef>(CFStringCreateWithCString(
                        kCFAllocatorDefault, "Effets sp\xC3\xA9" "ciaux and more", kCFStringEncodingUTF8)) != nullptr;
         }},
        {"URL from an absolute path",
         [&] {
             return Owned<CFURLRef>(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, latin1Path.get(),
                                                                  kCFURLPOSIXPathStyle, true)) != nullptr;
         }},
        {"URL from a relative path",
         [&] {
             return Owned<CFURLRef>(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, relative.get(),
                                                                  kCFURLPOSIXPathStyle, true)) != nullptr;
         }},
        {"bundle URL", [&] { return Owned<CFURLRef>(CFBundleCopyBundleURL(known.get())) != nullptr; }},
        {"bundle lookup by identifier",
         [&] { return CFBundleGetBundleWithIdentifier(identifier.get()) == known.get(); }},
        {"bundle made for a new directory",
         [&] {
             freshBundle = CFBundleCreate(kCFAllocatorDefault, freshUrl.get());
             return freshBundle != nullptr;
         }},
        {"function lookup with the executable to load",
         [&] {
             return CFBundleGetFunctionPointerForName(freshBundle, entry.get()) != nullptr;
         }},
    };

    for (const Case& c : cases) {
        const long strings = CFStandInLiveCount(kCFStandInString);
        const long urls = CFStandInLiveCount(kCFStandInURL);
        const long bundles = CFStandInLiveCount(kCFStandInBundle);
        long failures = 0;
        for (long allowed = 0;; ++allowed) {
            bool result = false;
            bool threw = false;
            try {
                const failing_allocator::Armed armed(static_cast<std::size_t>(allowed) + 1);
                result = c.run();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            if (!threw) {
                EXPECT_TRUE(result) << c.what;
                break;
            }
            ++failures;
            EXPECT_EQ(CFStandInLiveCount(kCFStandInString), strings) << c.what << ", allocation " << allowed;
            EXPECT_EQ(CFStandInLiveCount(kCFStandInURL), urls) << c.what << ", allocation " << allowed;
            EXPECT_EQ(CFStandInLiveCount(kCFStandInBundle), bundles) << c.what << ", allocation " << allowed;
            ASSERT_LT(allowed, 10000) << c.what;
        }
        EXPECT_GT(failures, 0) << c.what << " allocated nothing";
    }
    if (freshBundle) CFRelease(freshBundle);
}

}  // namespace
}  // namespace cfstest
