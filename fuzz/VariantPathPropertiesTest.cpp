// Keeps the fuzzer's oracle honest: the parser gives the documented result for
// every row of the rule table and the properties hold for each, every row is
// in the seed corpus, the properties hold on every seed, and they catch the
// results a slip in the parser would give.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "DocumentedVariantPaths.h"
#include "VariantPath.h"
#include "VariantPathProperties.h"

namespace {

namespace fs = std::filesystem;

const std::string kFolder = "/Library/Audio/Plug-Ins/VST";

const std::vector<VariantPathExample>& RuleTable() {
    // Built on the first call and kept until the program ends, so the tests can share the
    // reference.
    static const std::vector<VariantPathExample> table = [] {
        std::vector<VariantPathExample> rows = DocumentedVariantPaths();
        // Edges of the bracket and word rules. A word must lie wholly inside the tag: "(SC Mon)o"
        // gives 2 for SC alone, and "(S)C" gives 0. Near-misses must not hide a match, so "MoMono
        // SSC" gives 1 + 2 = 3. Only the last group goes, which leaves "()" of "()()".
        const VariantPathExample corners[] = {
            {kFolder + "/Orbix )SC(.vst", kFolder + "/Orbix )SC(.vst", 0},
            {"", "", 0},
            {"   (Mono SC)   ", "", 3},
            {kFolder + "/Orbix ((SC)).vst", kFolder + "/Orbix (.vst", 2},
            {kFolder + "/Orbix (SC Mon)o.vst", kFolder + "/Orbixo.vst", 2},
            {"(S)C", "C", 0},
            {kFolder + "/Orbix (MoMono SSC).vst", kFolder + "/Orbix.vst", 3},
            {"x(Mono)y", "xy", 1},
            {"()()", "()", 0},
            {"a (x) (x)", "a (x)", 0},
        };
        rows.insert(rows.end(), std::begin(corners), std::end(corners));
        return rows;
    }();
    return table;
}

// Maps each file name to the file's exact bytes. The sorted map gives the tests a fixed order,
// which directory iteration does not promise.
std::map<std::string, std::string> ReadCorpus() {
    std::map<std::string, std::string> seeds;
    for (const auto& entry : fs::directory_iterator(ORBIX_FUZZ_CORPUS_DIR)) {
        if (!entry.is_regular_file()) continue;
        // Binary mode keeps line ends and other control bytes as they are stored.
        std::ifstream file(entry.path(), std::ios::binary);
        seeds[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(file),
                                                       std::istreambuf_iterator<char>());
    }
    return seeds;
}

TEST(VariantPathProperties, HoldForTheDocumentedResultOfEveryRuleRow) {
    for (const VariantPathExample& row : RuleTable()) {
        // Holds brackets and both tag words, so a parser that appended to the output or read it
        // would miss the expected path or flags.
        std::string mainPath = "stale (SC Mono) output";
        VariantFlags flags = 0xFFFFFFFFu;
        ParseVariantPath(row.input, mainPath, &flags);
        EXPECT_EQ(mainPath, row.mainPath) << "input " << Quoted(row.input);
        EXPECT_EQ(flags, row.flags) << "input " << Quoted(row.input);
        // Takes the row's own result, not the parser's, so the properties are tested against the
        // table even when the parser is wrong.
        EXPECT_EQ(BrokenVariantPathProperty(row.input, row.mainPath, row.flags), "")
            << "input " << Quoted(row.input);
    }
}

TEST(VariantPathProperties, SeedCorpusHoldsEveryRuleRow) {
    // Turned round to look seeds up by content. Seeds with equal bytes share one entry, so the
    // count is 0 or 1 however many files hold the row.
    std::map<std::string, std::string> byContent;
    for (const auto& [name, bytes] : ReadCorpus()) byContent[bytes] = name;
    for (const VariantPathExample& row : RuleTable()) {
        EXPECT_EQ(byContent.count(row.input), 1u) << "no seed holds " << Quoted(row.input);
    }
}

TEST(VariantPathProperties, HoldOnEverySeed) {
    const auto seeds = ReadCorpus();
    // Without this, an empty corpus would pass, as the loop below would check nothing.
    ASSERT_GE(seeds.size(), RuleTable().size());
    for (const auto& [name, bytes] : seeds) {
        // Trims the seed as the fuzzer does, so both give the parser the same input for the same
        // bytes.
        const std::string input(PlatformPath(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        std::string mainPath = "stale (SC Mono) output";
        VariantFlags flags = 0xFFFFFFFFu;
        ParseVariantPath(input, mainPath, &flags);
        EXPECT_EQ(BrokenVariantPathProperty(input, mainPath, flags), "") << "seed " << name;
    }
}

// Results a plausible slip in the parser gives, each one the properties must
// refuse.
TEST(VariantPathProperties, RefuseTheResultsOfASlip) {
    // The right answer for sc is main with flags 2; several rows below change just one part of
    // that.
    const std::string sc = kFolder + "/Orbix (SC).vst";
    const std::string main = kFolder + "/Orbix.vst";
    const struct {
        const char* slip;
        std::string input;
        std::string mainPath;
        VariantFlags flags;
    } slips[] = {
        {"a bit of its own", sc, main, 2 | 4},
        {"stale flags kept", kFolder + "/Orbix.vst", main, 2},
        {"the group left in", sc, sc, 2},
        {"the blank before left", sc, kFolder + "/Orbix .vst", 2},
        {"a blank after left", kFolder + "/Orbix (SC) x.vst", kFolder + "/Orbix x.vst", 2},
        {"a blank put in its place", kFolder + "/Orbix (SC) x.vst", kFolder + "/Orbix x.vst", 2},
        {"the first group cut", kFolder + "/Orbix (x) (SC).vst", kFolder + "/Orbix (SC).vst", 0},
        {"the first group's flags", kFolder + "/Orbix (SC) (Mono).vst", main, 2},
        {"a tab taken for a blank", kFolder + "/Orbix\t(SC).vst", main, 2},
        {"the words case-blind", kFolder + "/Orbix (mono).vst", main, 1},
        {"Mono for SC", sc, main, 1},
        {"a pair wanted", "a (b) c)", "a c)", 0},
        {"cut with the last \")\" before the last \"(\"", "a (b) c (d", "a c (d", 0},
        {"the trailing separator dropped", kFolder + "/Orbix (SC).vst/", main, 2},
        {"a byte lost beside the cut", sc, kFolder + "/Orbixvst", 2},
    };
    // Any broken property will do, since the reason is not compared. The tab row fails because the
    // piece cut out starts with a tab instead of "(", and 2 | 4 fails at the flag mask. A blank
    // left behind and a blank put in give the same path, so those two rows hold equal data.
    for (const auto& slip : slips) {
        EXPECT_NE(BrokenVariantPathProperty(slip.input, slip.mainPath, slip.flags), "") << slip.slip;
    }
}

TEST(VariantPathProperties, PlatformPathStopsAtNulAndAtTheBufferSize) {
    // The ")" after the zero byte must not show up in the result; sizeof passes all four bytes.
    const std::uint8_t withNul[] = {'a', '(', 0, ')'};
    EXPECT_EQ(PlatformPath(withNul, sizeof withNul), "a(");
    // With a 1024-byte buffer the limit is 1023, so these 1028 bytes must lose their last five.
    const std::vector<std::uint8_t> tooLong(kMaxPlatformPathBytes + 5, 'x');
    EXPECT_EQ(PlatformPath(tooLong.data(), tooLong.size()).size(), kMaxPlatformPathBytes);
}

}  // namespace
