// The documented examples of how a variant bundle's path gives the main
// plug-in's path and the flags, shared by every test of an implementation of
// that rule. "/Library/Audio/Plug-Ins/VST" stands for any leading folders
// without parentheses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct VariantPathExample {
    std::string input;
    std::string mainPath;
    std::uint32_t flags;
};

inline const std::vector<VariantPathExample>& DocumentedVariantPaths() {
    const std::string f = "/Library/Audio/Plug-Ins/VST";
    static const std::vector<VariantPathExample> examples = {
        {f + "/Orbix (SC Mono).vst", f + "/Orbix.vst", 3},
        {f + "/Orbix (SC).vst", f + "/Orbix.vst", 2},
        {f + "/Orbix (Mono).vst", f + "/Orbix.vst", 1},
        {f + "/Orbix (Stereo).vst", f + "/Orbix.vst", 0},        // a group without either word goes too
        {f + "/Orbix ().vst", f + "/Orbix.vst", 0},              // empty tag
        {f + "/Orbix.vst", f + "/Orbix.vst", 0},                 // no parentheses
        {f + "/Orbix (SC.vst", f + "/Orbix (SC.vst", 0},         // one kind of parenthesis only
        {"a (b) c (d", "a (b) c (d", 0},                         // last "(" after last ")"
        {f + "/Orbix  (SC)  .vst", f + "/Orbix.vst", 2},         // every blank on both sides
        {f + "/Orbix\t(SC).vst", f + "/Orbix\t.vst", 2},         // a tab is not a blank
        {f + "/Orbix (x) (SC Mono).vst", f + "/Orbix (x).vst", 3},  // only the last group
        {f + "/Orbix (SC) copy.vst", f + "/Orbixcopy.vst", 2},   // nothing put in its place
        {"a (b) c)", "a", 0},                                    // last "(" and ")" need not pair
        {"/Plug-Ins (old)/Orbix.vst", "/Plug-Ins/Orbix.vst", 0},  // a parent folder's group
        {f + "/Orbix (mono sc).vst", f + "/Orbix.vst", 0},       // case-sensitive words
        {f + "/Orbix (MonoSC).vst", f + "/Orbix.vst", 3},        // words may touch
        {f + "/Orbix (SC Mono).vst/", f + "/Orbix.vst/", 3},     // trailing separator stays
        {f + "/Orbix (SC)  ", f + "/Orbix", 2},                  // empty tail
        {"(SC)x", "x", 2},                                       // empty head
        {"  (SC)x", "x", 2},                                     // only blanks before
    };
    return examples;
}
