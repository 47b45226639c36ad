// Keeps the fuzzer's oracle honest: the reference formulation must give the
// documented results for the rule table, every row of that table must be in
// the seed corpus, and the shim must agree with the reference on every seed.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "DocumentedVariantPaths.h"
#include "ReferenceVariantPath.h"
#include "VariantPath.h"

namespace {

namespace fs = std::filesystem;

const std::string kFolder = "/Library/Audio/Plug-Ins/VST";

struct RuleCase {
  std::string input;
  std::string mainPath;
  std::uint32_t flags;
};

const std::vector<RuleCase>& RuleTable() {
  static const std::vector<RuleCase> table = [] {
    std::vector<RuleCase> rows;
    for (const VariantPathExample& example : DocumentedVariantPaths()) {
      rows.push_back({example.input, example.mainPath, example.flags});
    }
    const RuleCase corners[] = {
      // Corners of the reference's own algorithm.
      {kFolder + "/Orbix )SC(.vst", kFolder + "/Orbix )SC(.vst", 0},
      {"", "", 0},
      {"   (Mono SC)   ", "", 3},
      {kFolder + "/Orbix ((SC)).vst", kFolder + "/Orbix (.vst", 2},
      {kFolder + "/Orbix (SC Mon)o.vst", kFolder + "/Orbixo.vst", 2},
      {"(S)C", "C", 0},
      {kFolder + "/Orbix (MoMono SSC).vst", kFolder + "/Orbix.vst", 3},
      {"x(Mono)y", "xy", 1},
    };
    rows.insert(rows.end(), std::begin(corners), std::end(corners));
    return rows;
  }();
  return table;
}

std::map<std::string, std::string> ReadCorpus() {
  std::map<std::string, std::string> seeds;
  for (const auto& entry : fs::directory_iterator(ORBIX_FUZZ_CORPUS_DIR)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    std::ifstream file(entry.path(), std::ios::binary);
    seeds[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(file),
                                                   std::istreambuf_iterator<char>());
  }
  return seeds;
}

TEST(ReferenceVariantPath, GivesTheDocumentedResultForEveryRuleRow) {
  for (const RuleCase& row : RuleTable()) {
    const ReferenceVariantResult result = ReferenceParse(row.input);
    EXPECT_EQ(result.mainPath, row.mainPath) << "input " << ReferenceQuote(row.input);
    EXPECT_EQ(result.flags, row.flags) << "input " << ReferenceQuote(row.input);
  }
}

TEST(ReferenceVariantPath, SeedCorpusHoldsEveryRuleRow) {
  std::map<std::string, std::string> byContent;
  for (const auto& [name, bytes] : ReadCorpus()) {
    byContent[bytes] = name;
  }
  for (const RuleCase& row : RuleTable()) {
    EXPECT_EQ(byContent.count(row.input), 1u) << "no seed holds " << ReferenceQuote(row.input);
  }
}

TEST(ReferenceVariantPath, PlatformPathStopsAtNulAndAtTheBufferSize) {
  const std::uint8_t withNul[] = {'a', '(', 0, ')'};
  EXPECT_EQ(ReferencePlatformPath(withNul, sizeof withNul), "a(");
  const std::vector<std::uint8_t> tooLong(kReferenceMaxPathBytes + 5, 'x');
  EXPECT_EQ(ReferencePlatformPath(tooLong.data(), tooLong.size()).size(), kReferenceMaxPathBytes);
}

TEST(ReferenceVariantPath, ShimAgreesOnEverySeed) {
  const auto seeds = ReadCorpus();
  ASSERT_GE(seeds.size(), RuleTable().size());
  for (const auto& [name, bytes] : seeds) {
    const std::string input(ReferencePlatformPath(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::string mainPath = "stale (SC Mono) output";
    VariantFlags flags = 0xFFFFFFFFu;
    ParseVariantPath(input, mainPath, &flags);
    const ReferenceVariantResult expected = ReferenceParse(input);
    EXPECT_EQ(mainPath, expected.mainPath) << "seed " << name;
    EXPECT_EQ(flags, expected.flags) << "seed " << name;
  }
}

}  // namespace
