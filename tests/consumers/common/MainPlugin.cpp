// A maker's main plug-in, reduced to its entry: each effect it hands out is
// a distinct address that tells which flags asked for it, so the host beside
// it sees the flags every variant passed. It follows <orbix/MainEntry.h> as a
// real main plug-in does.
#include <orbix/MainEntry.h>

#include <type_traits>

struct AEffect {
    VariantFlags flags;
};

namespace {
AEffect gEffects[4] = {{0}, {kVariantMono}, {kVariantSC}, {kVariantMono | kVariantSC}};
}

ORBIX_MAIN_ENTRY AEffect* VERerezaVuze(OrbixHostCallback, VariantFlags flags) {
    return flags < 4 ? &gEffects[flags] : nullptr;
}

static_assert(std::is_same_v<decltype(&VERerezaVuze), MainEntryProc>, "the entry has the contract's form");
