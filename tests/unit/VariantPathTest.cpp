// Deriving the main plug-in's path and the variant flags from a variant
// bundle's path.
#include "DocumentedVariantPaths.h"
#include "FailingAllocator.h"
#include "VariantPath.h"

#include <gtest/gtest.h>

#include <new>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kFolder = "/Library/Audio/Plug-Ins/VST";
// Longer than any short-string buffer, so assigning it allocated and a
// wrongly kept or appended-to output shows.
const std::string kJunk = "earlier content that must vanish entirely, never be appended to";

struct Case {
    std::string input;
    std::string mainPath;
    VariantFlags flags;
};

TEST(ParseVariantPath, DerivesMainPathAndFlags) {
    const std::string f = kFolder;
    std::vector<Case> cases;
    for (const VariantPathExample& example : DocumentedVariantPaths()) {
        cases.push_back({example.input, example.mainPath, example.flags});
    }
    const Case ownCases[] = {
        // Nothing to cut.
        {"", "", 0},
        {"   ", "   ", 0},
        {"(", "(", 0},
        {")", ")", 0},
        {")(SC Mono", ")(SC Mono", 0},
        // A complete earlier pair does not help when the last "(" follows the last ")".
        {f + " (SC Mono)/Orbix) (Mono", f + " (SC Mono)/Orbix) (Mono", 0},
        // Only the group.
        {"()", "", 0},
        {"  (SC Mono)  ", "", 3},
        // The words count inside the tag only, whole and in one piece.
        {f + "/Orbix (S)C.vst", f + "/OrbixC.vst", 0},
        {f + "/Orbix (S C Mo no).vst", f + "/Orbix.vst", 0},
        {f + "/Orbix (Mon)o.vst", f + "/Orbixo.vst", 0},
        {f + "/Orbix S(C Mono).vst", f + "/Orbix S.vst", 1},
        {"/Mono/SC/Orbix (Stereo).vst", "/Mono/SC/Orbix.vst", 0},
        {f + "/Orbix (MONO SC).vst", f + "/Orbix.vst", 2},
        // Blanks and tabs mixed: only the blanks next to the group go.
        {f + "/Orbix \t (SC) \t.vst", f + "/Orbix \t\t.vst", 2},
        {f + "/Orbix\t \t(Mono)\t \t.vst", f + "/Orbix\t \t\t \t.vst", 1},
        // The tag may hold ")" and "(" closes nothing: the last of each counts.
        {f + "/Orbix (SC) Mono).vst", f + "/Orbix.vst", 3},
        {f + "/Orbix ((SC) Mono).vst", f + "/Orbix (.vst", 3},
        // The bundle's own group wins over a parent folder's.
        {"/A (Mono)/Orbix (SC).vst", "/A (Mono)/Orbix.vst", 2},
        // Bytes above 0x7F are plain bytes: UTF-8 folder names pass through.
        {"/Effets sp\xC3\xA9" "ciaux/Stra\xC3\x9F" "e/\xE9\x9F\xB3/Orbix (SC).vst",
         "/Effets sp\xC3\xA9" "ciaux/Stra\xC3\x9F" "e/\xE9\x9F\xB3/Orbix.vst", 2},
        {"\xFF\xA0 (Mono) \xFF", "\xFF\xA0\xFF", 1},
    };
    cases.insert(cases.end(), std::begin(ownCases), std::end(ownCases));

    for (const Case& c : cases) {
        SCOPED_TRACE("input \"" + c.input + "\"");
        std::string mainPath = kJunk;
        VariantFlags flags = 0xFFFFFFFFu;
        ParseVariantPath(c.input, mainPath, &flags);
        EXPECT_EQ(mainPath, c.mainPath);
        EXPECT_EQ(flags, c.flags);
    }
}

// Running out of memory at each allocation in turn: the output keeps what it
// held, and the flags hold 0 if the tag itself could not be built, the tag's
// bits otherwise. Inputs and tag are long enough to need the heap.
TEST(ParseVariantPath, OutOfMemoryLeavesOutputAlone) {
    const Case cases[] = {
        {kFolder + "/Orbix (SC Mono, the long sidechain edition).vst", kFolder + "/Orbix.vst", 3},
        {kFolder + "/Orbix  (Mono, the long single channel edition)  ", kFolder + "/Orbix", 1},
        {kFolder + "/Orbix (a group without either word in it).vst", kFolder + "/Orbix.vst", 0},
        {kFolder + "/Orbix.vst", kFolder + "/Orbix.vst", 0},
    };

    for (const Case& c : cases) {
        bool completed = false;
        std::size_t failures = 0;
        for (std::size_t k = 1; !completed && k < 16; ++k) {
            SCOPED_TRACE("input \"" + c.input + "\", allocation " + std::to_string(k));
            std::string mainPath = kJunk;
            VariantFlags flags = 0xFFFFFFFFu;
            bool threw = false;
            {
                failing_allocator::Armed armed(k);
                try {
                    ParseVariantPath(c.input, mainPath, &flags);
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
            }
            if (threw) {
                ++failures;
                EXPECT_EQ(mainPath, kJunk);
                EXPECT_EQ(flags, k == 1 ? 0u : c.flags);
            } else {
                completed = true;
                EXPECT_LT(failing_allocator::count(), k);
                EXPECT_EQ(mainPath, c.mainPath);
                EXPECT_EQ(flags, c.flags);
            }
        }
        EXPECT_TRUE(completed) << c.input;
        EXPECT_GE(failures, 1u) << c.input;
    }
}

}  // namespace
