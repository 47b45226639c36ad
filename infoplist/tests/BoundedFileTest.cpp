// The bounded read on real files of every kind a plug-in folder may hold.
#include "BoundedFile.h"
#include "TempDir.h"
#include "TestName.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using bounded::FileStatus;

void Write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

struct Case {
    const char* what;
    std::function<fs::path(const fs::path& folder)> make;  // the path to read
    std::uint64_t limit;
    FileStatus status;
    bool sameAsStream = false;  // on kRead: the bytes are what an ordinary read of the file gives
};

const Case kCases[] = {
    {"a file of exactly the limit", [](const fs::path& d) { Write(d / "f", std::string(4096, 'a')); return d / "f"; },
     4096, FileStatus::kRead, true},
    {"one byte over the limit", [](const fs::path& d) { Write(d / "f", std::string(4097, 'a')); return d / "f"; },
     4096, FileStatus::kTooLarge},
    {"an empty file", [](const fs::path& d) { Write(d / "f", ""); return d / "f"; }, 4096, FileStatus::kRead, true},
    {"a symlink to a file",
     [](const fs::path& d) {
         Write(d / "f", "text");
         fs::create_symlink(d / "f", d / "link");
         return d / "link";
     },
     4096, FileStatus::kRead, true},
    // A regular file that gives its size as 0: read to its end all the same,
    // and held to the limit while it is read.
    {"a /proc file within the limit", [](const fs::path&) { return fs::path("/proc/self/status"); }, 1u << 20,
     FileStatus::kRead, true},
    {"a /proc file past the limit", [](const fs::path&) { return fs::path("/proc/self/status"); }, 16,
     FileStatus::kTooLarge},
    {"missing", [](const fs::path& d) { return d / "none"; }, 4096, FileStatus::kMissing},
    {"under a file, not a folder",
     [](const fs::path& d) {
         Write(d / "f", "");
         return d / "f" / "x";
     },
     4096, FileStatus::kMissing},
    {"a folder", [](const fs::path& d) { return d; }, 4096, FileStatus::kDirectory},
    {"a FIFO nobody writes to",
     [](const fs::path& d) {
         EXPECT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
         return d / "fifo";
     },
     4096, FileStatus::kNotAFile},
    {"/dev/zero", [](const fs::path&) { return fs::path("/dev/zero"); }, 4096, FileStatus::kNotAFile},
};

// GoogleTest names a failing case by this, not by the bytes of the record.
void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class BoundedReadTest : public ::testing::TestWithParam<Case> {};

TEST_P(BoundedReadTest, ReadsRegularFilesWithinTheLimitOnly) {
    kit::TempDir temp;
    const fs::path file = GetParam().make(temp.path);
    std::string bytes = "untouched";
    EXPECT_EQ(bounded::ReadRegularFile(file.c_str(), GetParam().limit, bytes), GetParam().status);
    if (GetParam().status != FileStatus::kRead) {
        EXPECT_EQ(bytes, "untouched");
    } else if (GetParam().sameAsStream) {
        std::ifstream in(file, std::ios::binary);
        const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A /proc file may change between two reads; its first line does not.
        EXPECT_EQ(bytes.substr(0, bytes.find('\n')), expected.substr(0, expected.find('\n')));
        if (file.string().rfind("/proc/", 0) != 0) {
            EXPECT_EQ(bytes, expected);
        }
    }
    // Into memory nothing filled first: the same answer and the same bytes.
    bounded::Bytes raw;
    EXPECT_EQ(bounded::ReadRegularFile(file.c_str(), GetParam().limit, raw), GetParam().status);
    if (GetParam().status == FileStatus::kRead) {
        const std::string_view read = raw.view();
        EXPECT_EQ(read.substr(0, read.find('\n')), std::string_view(bytes).substr(0, bytes.find('\n')));
        if (file.string().rfind("/proc/", 0) != 0) {
            EXPECT_EQ(read, bytes);
        }
    } else {
        EXPECT_EQ(raw.size, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, BoundedReadTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return kit::TestName(info.param.what); });

TEST(BoundedRegularFile, ReadsPiecesWithinTheFileAsOpened) {
    kit::TempDir temp;
    Write(temp.path / "f", "0123456789");
    const bounded::RegularFile file((temp.path / "f").c_str());
    ASSERT_TRUE(file);
    EXPECT_EQ(file.size, 10u);
    std::string piece;
    EXPECT_TRUE(file.ReadAt(3, 4, piece));
    EXPECT_EQ(piece, "3456");
    EXPECT_TRUE(file.ReadAt(10, 0, piece));
    EXPECT_EQ(piece, "");
    EXPECT_FALSE(file.ReadAt(8, 3, piece));
    EXPECT_FALSE(file.ReadAt(11, 0, piece));
    EXPECT_FALSE(file.ReadAt(1, UINT64_MAX, piece));  // no wrap-around past the end

    const bounded::RegularFile folder(temp.path.c_str());
    EXPECT_FALSE(folder);
    EXPECT_EQ(folder.status, FileStatus::kDirectory);
    EXPECT_FALSE(folder.ReadAt(0, 0, piece));
}

}  // namespace
