// Strings and URLs, seen the way a caller sees them: a string's text comes
// back as the UTF-8 file-system representation of a URL made from it.
#include "TestSupport.h"

#include <iconv.h>

#include <cstring>
#include <vector>

namespace cfstest {
namespace {

class StringTest : public StandInTest {};
class UrlTest : public StandInTest {};

// What a caller gets back for `bytes` decoded with `encoding`, through a URL
// made from "/" + the decoded text.
std::optional<std::string> Decoded(const std::string& bytes, CFStringEncoding encoding) {
    const auto string = String("/" + bytes, encoding);
    if (!string) return std::nullopt;
    const Owned<CFURLRef> url(
        CFURLCreateWithFileSystemPath(kCFAllocatorDefault, string.get(), kCFURLPOSIXPathStyle, false));
    if (!url) return std::nullopt;
    auto path = FileSystemPath(url.get());
    return path ? std::optional<std::string>(path->substr(1)) : std::nullopt;
}

TEST_F(StringTest, WindowsLatin1DecodesCodePage1252ByteForByte) {
    struct Case {
        const char* bytes;
        const char* utf8;
    };
    const Case cases[] = {
        {"\x80", "\u20AC"},  // euro sign
        {"\x8A", "\u0160"}, {"\x99", "\u2122"}, {"\x9F", "\u0178"},
        {"\xA0", "\u00A0"}, {"\xE9", "\u00E9"}, {"\xFF", "\u00FF"},
        // the bytes the code page leaves undefined stay C1 controls
        {"\x81", "\u0081"}, {"\x8D", "\u008D"}, {"\x8F", "\u008F"}, {"\x90", "\u0090"}, {"\x9D", "\u009D"},
        {"Effets sp\xE9" "ciaux \x80 10", "Effets sp\u00E9ciaux \u20AC 10"},
        {"\xC3\xA9", "\u00C3\u00A9"},  // UTF-8 bytes are two characters here
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decoded(c.bytes, kCFStringEncodingWindowsLatin1), std::string(c.utf8)) << c.bytes;
    }
}

// Every byte the code page defines, against the C library's own converter.
TEST_F(StringTest, WindowsLatin1AgreesWithIconvOnEveryDefinedByte) {
    const iconv_t converter = iconv_open("UTF-8", "CP1252");
    if (converter == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no CP1252 converter installed";
    int compared = 0;
    for (int value = 1; value < 256; ++value) {
        if (value == '/') continue;  // a trailing slash is dropped from the path
        char in[1] = {static_cast<char>(value)};
        char out[8] = {};
        char* inCursor = in;
        char* outCursor = out;
        std::size_t inLeft = 1, outLeft = sizeof out;
        if (iconv(converter, &inCursor, &inLeft, &outCursor, &outLeft) == static_cast<std::size_t>(-1)) {
            continue;  // undefined in the code page; checked above
        }
        EXPECT_EQ(Decoded(std::string(1, in[0]), kCFStringEncodingWindowsLatin1), std::string(out))
            << "byte " << value;
        ++compared;
    }
    iconv_close(converter);
    EXPECT_EQ(compared, 255 - 1 - 5);  // all but the slash and the undefined five
}

TEST_F(StringTest, Utf8IsTakenOnlyWhenWellFormed) {
    struct Case {
        const char* bytes;
        bool valid;
    };
    const Case cases[] = {
        {"plain ASCII", true},
        {"\xC3\xA9\xC3\x9F", true},          // é ß
        {"\xE6\x97\xA5\xE6\x9C\xAC", true},  // CJK
        {"\xF0\x9F\x8E\xB9", true},          // outside the BMP
        {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
        {"\xED\x9F\xBF", true},              // U+D7FF, just below the surrogates
        {"\x80", false},                     // stray continuation byte
        {"\xC3", false},                     // truncated
        {"\xE6\x97", false},                 // truncated
        {"\xC3(", false},                    // bad continuation
        {"\xC0\xAF", false},                 // overlong
        {"\xC1\xBF", false},                 // overlong
        {"\xE0\x80\xAF", false},             // overlong
        {"\xF0\x8F\xBF\xBF", false},         // overlong
        {"\xED\xA0\x80", false},             // surrogate
        {"\xED\xBF\xBF", false},             // surrogate
        {"\xF4\x90\x80\x80", false},         // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFE", false},
        {"\xE9t\xE9", false},  // Windows Latin 1, not UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decoded(c.bytes, kCFStringEncodingUTF8),
                  c.valid ? std::optional<std::string>(c.bytes) : std::nullopt)
            << c.bytes;
    }
}

TEST_F(StringTest, NoStringWithoutTextOrForAnotherEncoding) {
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, nullptr, kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, nullptr, kCFStringEncodingWindowsLatin1), nullptr);
    for (CFStringEncoding other : {0x0000u, 0x0600u, 0x0100u, 0x0201u, 0x08000000u, 0x0C000100u}) {
        EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "abc", other), nullptr) << other;
    }
}

TEST_F(UrlTest, FileSystemRepresentationMustFitWithItsZeroByte) {
    struct Case {
        std::size_t pathLength;
        CFIndex capacity;
        bool fits;
    };
    const Case cases[] = {
        {1023, 1024, true}, {1024, 1024, false}, {1024, 1025, true}, {1025, 1024, false},
        {1, 2, true},       {1, 1, false},
    };
    for (const Case& c : cases) {
        const std::string path = "/" + std::string(c.pathLength - 1, 'p');
        const auto url = Url(path);
        ASSERT_TRUE(url);
        std::vector<uint8_t> buffer(static_cast<std::size_t>(c.capacity) + 1, 0xAA);
        EXPECT_EQ(CFURLGetFileSystemRepresentation(url.get(), true, buffer.data(), c.capacity), c.fits)
            << c.pathLength << " into " << c.capacity;
        if (c.fits) {
            EXPECT_EQ(std::memcmp(buffer.data(), path.data(), path.size()), 0);
            EXPECT_EQ(buffer[path.size()], 0);
        }
        EXPECT_EQ(buffer[static_cast<std::size_t>(c.capacity)], 0xAA) << "wrote past the buffer";
    }
}

TEST_F(UrlTest, NoRepresentationWithoutBufferOrRoom) {
    const auto url = Url("/x");
    uint8_t buffer[8] = {};
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(url.get(), true, nullptr, 8));
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(url.get(), true, buffer, 0));
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(url.get(), true, buffer, -1));
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(nullptr, true, buffer, 8));
}

TEST_F(UrlTest, PathIsKeptAsSpelledAndMadeAbsolute) {
    const std::string cwd = fs::current_path().string();
    struct Case {
        std::string spelled;
        std::string representation;
    };
    const Case cases[] = {
        {"/x/Orbix (SC).vst", "/x/Orbix (SC).vst"},
        {"/x/Orbix (SC).vst/", "/x/Orbix (SC).vst"},
        {"/x/Orbix.vst//", "/x/Orbix.vst"},
        {"/", "/"},
        {"/a//b/../c", "/a//b/../c"},
        {"/Effets sp\u00E9ciaux/\u65E5\u672C.vst", "/Effets sp\u00E9ciaux/\u65E5\u672C.vst"},
        {"rel/Orbix.vst", cwd + "/rel/Orbix.vst"},
        {"Orbix.vst/", cwd + "/Orbix.vst"},
    };
    for (const Case& c : cases) {
        const auto url = Url(c.spelled);
        ASSERT_TRUE(url) << c.spelled;
        EXPECT_EQ(FileSystemPath(url.get()), c.representation) << c.spelled;
    }
}

TEST_F(UrlTest, RelativePathFollowsTheCurrentDirectoryAtCreation) {
    std::optional<std::string> made;
    {
        const CurrentDirectory inside(dir_);
        made = FileSystemPath(Url("Orbix.vst").get());
    }
    EXPECT_EQ(made, fs::canonical(dir_).string() + "/Orbix.vst");
}

TEST_F(UrlTest, OnlyPosixPathsMakeUrls) {
    const auto path = String("/x/Orbix.vst");
    const auto empty = String("");
    EXPECT_EQ(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path.get(), 1, true), nullptr);  // HFS
    EXPECT_EQ(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path.get(), 2, true), nullptr);  // Windows
    EXPECT_EQ(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, empty.get(), kCFURLPOSIXPathStyle, true),
              nullptr);
    EXPECT_EQ(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, nullptr, kCFURLPOSIXPathStyle, true), nullptr);
}

TEST_F(StringTest, LiveCountsFollowCreationAndRelease) {
    auto a = String("first string");
    auto b = String("second", kCFStringEncodingWindowsLatin1);
    auto url = Url("/x/y");
    EXPECT_EQ(CFStandInLiveCount(kCFStandInString), 2);
    EXPECT_EQ(CFStandInLiveCount(kCFStandInURL), 1);
    a.reset();
    EXPECT_EQ(CFStandInLiveCount(kCFStandInString), 1);
    b.reset();
    url.reset();
    EXPECT_EQ(CFStandInLiveCount(kCFStandInString), 0);
    EXPECT_EQ(CFStandInLiveCount(kCFStandInURL), 0);
    EXPECT_EQ(CFStandInLiveCount(static_cast<CFStandInKind>(3)), 0);  // no such kind
}

TEST(ReleaseDeathTest, NullAbortsWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(CFRelease(nullptr), "CFRelease.*NULL");
}

}  // namespace
}  // namespace cfstest
