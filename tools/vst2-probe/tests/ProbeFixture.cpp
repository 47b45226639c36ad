// Small plug-in executables that answer a host the ways the probe must
// report: built once per PROBE_FIXTURE_MODE.
//   1  VSTPluginMain answers null
//   2  VSTPluginMain answers something that is not an effect
//   3  no entry point at all
//   4  only main_macho, an effect named after the host's version answer

#include <vst2/Vst2Abi.h>

#include <cstdio>

#define PROBE_FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

AEffect gEffect;
char gName[vst2::kVstMaxEffectNameLen];

std::intptr_t Dispatch(AEffect*, std::int32_t opcode, std::int32_t, std::intptr_t, void* ptr, float) {
    if (opcode == vst2::effGetEffectName && ptr) {
        std::snprintf(static_cast<char*>(ptr), sizeof gName, "%s", gName);
        return 1;
    }
    return 0;
}

[[maybe_unused]] AEffect* Answer(audioMasterCallback host) {
    gEffect = AEffect{};
    gEffect.magic = PROBE_FIXTURE_MODE == 2 ? 0x12345678 : vst2::kEffectMagic;
    gEffect.dispatcher = Dispatch;
    gEffect.numInputs = 3;
    gEffect.numOutputs = 5;
    gEffect.uniqueID = vst2::fourCC('P', 'r', 'b', 'F');
    const long version = host ? static_cast<long>(host(nullptr, vst2::audioMasterVersion, 0, 0, nullptr, 0.0f)) : -1;
    std::snprintf(gName, sizeof gName, "host version %ld", version);
    return PROBE_FIXTURE_MODE == 1 ? nullptr : &gEffect;
}

}  // namespace

#if PROBE_FIXTURE_MODE == 1 || PROBE_FIXTURE_MODE == 2
PROBE_FIXTURE_EXPORT AEffect* VSTPluginMain(audioMasterCallback host) {
    return Answer(host);
}
#elif PROBE_FIXTURE_MODE == 3
PROBE_FIXTURE_EXPORT int NotAnEntryPoint() {
    return 0;
}
#elif PROBE_FIXTURE_MODE == 4
PROBE_FIXTURE_EXPORT AEffect* main_macho(audioMasterCallback host) {
    return Answer(host);
}
#endif
