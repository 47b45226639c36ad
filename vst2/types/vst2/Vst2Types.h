// The VST 2 types as code that only passes effects along sees them: the
// effect is an incomplete type, the host callback and the main plug-in's
// entry are pointers to call or to hand on. What an effect holds, and the
// opcodes, are in <vst2/Vst2Abi.h>, for code that reads effects.
#pragma once

#include <cstdint>

extern "C" {

struct AEffect;

using audioMasterCallback = std::intptr_t (*)(AEffect* effect, std::int32_t opcode,
                                              std::int32_t index, std::intptr_t value,
                                              void* ptr, float opt);

}  // extern "C"

// The main plug-in's entry "VERerezaVuze", MainEntryProc: the host callback,
// passed on unchanged, and the variant flags; it answers with an effect or null.
#include <orbix/MainEntry.h>
