// Our reader against its two oracles over a corpus of property lists: the
// shapes Info.plist files take, the bundles this build makes, odd but valid
// XML and hostile documents. expat: whatever ours reads, expat reads with the
// same entries; whatever expat reads, ours reads too unless ours refuses it
// by design. libplist: wherever it reads a dictionary the two agree on every
// top-level string entry, except where they differ by design (Oracle.h), and
// there ours refuses the document or the difference is the one named.
#include "Oracle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<fs::path> Corpus() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(INFOPLIST_CORPUS_DIR)) files.push_back(entry.path());
    for (const auto& entry : fs::directory_iterator(INFOPLIST_STAGE_DIR)) {
        files.push_back(entry.path() / "Contents" / "Info.plist");
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(CorpusTest, ReadsWhatExpatReadsAsExpatReadsIt) {
    int read = 0;
    for (const fs::path& file : Corpus()) {
        SCOPED_TRACE(file.string());
        const std::string document = ReadAll(file);
        infoplist::Dictionary ours, byExpat;
        const infoplist::Status status = infoplist::ParseWithPosition(document, ours);
        const infoplist::Status expatStatus = oracle::ExpatParse(document, byExpat);
        if (status == infoplist::Status::kRead) {
            EXPECT_EQ(expatStatus, infoplist::Status::kRead);
            EXPECT_TRUE(oracle::SameEntries(ours, byExpat));
            ++read;
        } else if (expatStatus == infoplist::Status::kRead) {
            const char* why = oracle::RefusedByDesign(document, status);
            EXPECT_NE(why, nullptr) << "ours: " << infoplist::Describe(status);
            if (why != nullptr) std::cout << "refused by design (" << why << "): " << file.filename() << '\n';
        }
    }
    EXPECT_GT(read, 15);
}

TEST(CorpusTest, AgreesWithLibplistOnEveryTopLevelString) {
    const std::vector<fs::path> files = Corpus();
    ASSERT_GT(files.size(), 20u);
    int compared = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        const std::string document = ReadAll(file);
        infoplist::Dictionary info;
        const infoplist::Status status = infoplist::ParseWithPosition(document, info);
        oracle::Strings expected;
        if (!oracle::LibplistStrings(document, expected)) continue;  // libplist reads no dictionary
        if (const char* why = oracle::DifferenceByDesign(document, status)) {
            std::cout << "by design (" << why << "): " << file.filename() << '\n';
            continue;
        }
        EXPECT_EQ(status, infoplist::Status::kRead);
        EXPECT_EQ(oracle::OurStrings(info), expected);
        ++compared;
    }
    EXPECT_GT(compared, 15);
}

// A read that keeps the two keys bundles are made from answers every
// document of the corpus as a read of every key does, refusals included,
// and keeps a key's last appearance whatever its value: the first key of
// each document is kept too, so that every document has one to keep.
TEST(CorpusTest, KeepingSomeKeysReadsAndRefusesAsReadingEvery) {
    int kept = 0;
    for (const fs::path& file : Corpus()) {
        SCOPED_TRACE(file.string());
        const std::string document = ReadAll(file);
        infoplist::Dictionary all;
        const infoplist::Status status = infoplist::ParseWithPosition(document, all);
        const std::string first = all.entries.empty() ? std::string() : all.entries.front().key;
        EXPECT_TRUE(oracle::KeepsOnly(document, {infoplist::kIdentifierKey, infoplist::kExecutableKey}, status, all));
        EXPECT_TRUE(oracle::KeepsOnly(document, {first}, status, all));
        kept += status == infoplist::Status::kRead && !first.empty();
    }
    EXPECT_GT(kept, 15);
}

}  // namespace
