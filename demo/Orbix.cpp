// Orbix: the demo main plug-in. A plain gain effect whose name, unique ID and
// channel layout follow the flags word it is created with, so a host shows
// which variant asked for it (the table in demo/Shapes.cmake: 2 in / 2 out
// for flags 0, mono for kVariantMono, a sidechain as large as the main inputs
// for kVariantSC). Other bits are ignored. The sidechain inputs are accepted
// and never read. The entry follows <orbix/MainEntry.h>, as any main plug-in
// does.

#include <DemoShapes.h>
#include <orbix/MainEntry.h>
#include <vst2/Vst2Abi.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#define ORBIX_DEMO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr VariantFlags kFlagMask = kVariantMono | kVariantSC;

constexpr std::int32_t kVstVersion = 2400;
constexpr std::int32_t kParamGain = 0;
constexpr float kDefaultGain = 1.0f;

constexpr const char* kVendor = "Orbix Demo";
constexpr const char* kProduct = "Orbix Demo Gain";
constexpr const char* kProgramDefaultName = "Default";

// kDemoShapes is indexed by flags & kFlagMask.
static_assert(sizeof kDemoShapes / sizeof kDemoShapes[0] == kFlagMask + 1, "one shape for each flags word");

struct Effect {
    AEffect aeffect;  // what the host holds; aeffect.object points back here
    const DemoShape* shape;
    std::atomic<float> gain;
    char programName[vst2::kVstMaxProgNameLen];
};

Effect* FromAEffect(AEffect* effect) {
    return effect ? static_cast<Effect*>(effect->object) : nullptr;
}

// Copies text into a host buffer of `capacity` bytes, always terminated. Every
// capacity used here counts the terminating zero, the most cautious reading
// of the buffer sizes hosts pass.
void CopyText(void* destination, const char* text, std::size_t capacity) {
    if (!destination || capacity == 0) {
        return;
    }
    char* out = static_cast<char*>(destination);
    std::size_t length = std::strlen(text);
    if (length >= capacity) {
        length = capacity - 1;
    }
    std::memcpy(out, text, length);
    out[length] = '\0';
}

void FormatGain(float gain, char* out, std::size_t capacity) {
    if (gain <= 0.0f) {
        std::snprintf(out, capacity, "-inf");
    } else {
        std::snprintf(out, capacity, "%.1f", 20.0 * std::log10(static_cast<double>(gain)));
    }
}

void FillPin(const Effect& fx, std::int32_t index, bool input, vst2::VstPinProperties* pin) {
    std::memset(pin, 0, sizeof *pin);
    const std::int32_t main = fx.shape->mainChannels;
    const bool sidechain = input && index >= main;
    const std::int32_t channel = sidechain ? index - main : index;
    const bool stereo = main == 2;
    const char* side = stereo ? (channel == 0 ? " L" : " R") : "";
    char label[vst2::kVstMaxLabelLen];
    std::snprintf(label, sizeof label, "%s%s", sidechain ? "Sidechain" : (input ? "Input" : "Output"),
                  side);
    CopyText(pin->label, label, sizeof pin->label);
    std::snprintf(label, sizeof label, "%s%s", sidechain ? "SC" : (input ? "In" : "Out"), side);
    CopyText(pin->shortLabel, label, sizeof pin->shortLabel);
    pin->flags = vst2::kVstPinIsActive;
    if (stereo && channel == 0) {
        pin->flags |= vst2::kVstPinIsStereo;  // first of a stereo pair
    }
    pin->arrangementType = stereo ? vst2::kSpeakerArrStereo : vst2::kSpeakerArrMono;
}

std::intptr_t CanDo(const Effect& fx, const char* what) {
    if (!what) {
        return 0;
    }
    if (std::strcmp(what, "plugAsChannelInsert") == 0 || std::strcmp(what, "plugAsSend") == 0 ||
        std::strcmp(what, "bypass") == 0) {
        return 1;
    }
    if (std::strcmp(what, "sendVstEvents") == 0 || std::strcmp(what, "sendVstMidiEvent") == 0 ||
        std::strcmp(what, "receiveVstEvents") == 0 || std::strcmp(what, "receiveVstMidiEvent") == 0) {
        return -1;
    }
    char layout[32];
    std::snprintf(layout, sizeof layout, "%din%dout", static_cast<int>(fx.aeffect.numInputs),
                  static_cast<int>(fx.aeffect.numOutputs));
    return std::strcmp(what, layout) == 0 ? 1 : 0;
}

std::intptr_t Dispatch(AEffect* effect, std::int32_t opcode, std::int32_t index,
                       std::intptr_t /*value*/, void* ptr, float /*opt*/) {
    Effect* fx = FromAEffect(effect);
    if (!fx) {
        return 0;
    }
    switch (opcode) {
    case vst2::effClose:
        delete fx;
        return 1;
    case vst2::effGetProgram:
        return 0;
    case vst2::effSetProgramName:
        if (ptr) {
            CopyText(fx->programName, static_cast<const char*>(ptr), sizeof fx->programName);
        }
        return 0;
    case vst2::effGetProgramName:
        CopyText(ptr, fx->programName, vst2::kVstMaxProgNameLen);
        return 0;
    case vst2::effGetProgramNameIndexed:
        if (index != 0) {
            return 0;
        }
        CopyText(ptr, fx->programName, vst2::kVstMaxProgNameLen);
        return 1;
    case vst2::effGetParamLabel:
        CopyText(ptr, index == kParamGain ? "dB" : "", vst2::kVstMaxParamStrLen);
        return 0;
    case vst2::effGetParamDisplay:
        if (ptr) {
            char* out = static_cast<char*>(ptr);
            if (index == kParamGain) {
                FormatGain(fx->gain.load(std::memory_order_relaxed), out, vst2::kVstMaxParamStrLen);
            } else {
                out[0] = '\0';
            }
        }
        return 0;
    case vst2::effGetParamName:
        CopyText(ptr, index == kParamGain ? "Gain" : "", vst2::kVstMaxParamStrLen);
        return 0;
    case vst2::effCanBeAutomated:
        return index == kParamGain ? 1 : 0;
    case vst2::effGetInputProperties:
    case vst2::effGetOutputProperties: {
        const bool input = opcode == vst2::effGetInputProperties;
        const std::int32_t count = input ? effect->numInputs : effect->numOutputs;
        if (!ptr || index < 0 || index >= count) {
            return 0;
        }
        FillPin(*fx, index, input, static_cast<vst2::VstPinProperties*>(ptr));
        return 1;
    }
    case vst2::effGetPlugCategory:
        return vst2::kPlugCategEffect;
    case vst2::effGetEffectName:
        CopyText(ptr, fx->shape->name, vst2::kVstMaxEffectNameLen);
        return 1;
    case vst2::effGetVendorString:
        CopyText(ptr, kVendor, vst2::kVstMaxVendorStrLen);
        return 1;
    case vst2::effGetProductString:
        CopyText(ptr, kProduct, vst2::kVstMaxProductStrLen);
        return 1;
    case vst2::effGetVendorVersion:
        return ORBIX_DEMO_VERSION;
    case vst2::effCanDo:
        return CanDo(*fx, static_cast<const char*>(ptr));
    case vst2::effGetTailSize:
        return 1;  // no tail
    case vst2::effGetVstVersion:
        return kVstVersion;
    default:
        return 0;
    }
}

void SetParameter(AEffect* effect, std::int32_t index, float value) {
    Effect* fx = FromAEffect(effect);
    if (!fx || index != kParamGain) {
        return;
    }
    if (!(value >= 0.0f)) {  // also turns NaN away
        value = 0.0f;
    } else if (value > 1.0f) {
        value = 1.0f;
    }
    fx->gain.store(value, std::memory_order_relaxed);
}

float GetParameter(AEffect* effect, std::int32_t index) {
    Effect* fx = FromAEffect(effect);
    return fx && index == kParamGain ? fx->gain.load(std::memory_order_relaxed) : 0.0f;
}

// Only the main inputs (the first numOutputs) feed the outputs; the sidechain
// channels that follow them are not read.
template <typename Sample, bool kAccumulate>
void Render(AEffect* effect, Sample** inputs, Sample** outputs, std::int32_t frames) {
    Effect* fx = FromAEffect(effect);
    if (!fx || !inputs || !outputs || frames <= 0) {
        return;
    }
    const Sample gain = static_cast<Sample>(fx->gain.load(std::memory_order_relaxed));
    for (std::int32_t c = 0; c < fx->shape->mainChannels; ++c) {
        const Sample* in = inputs[c];
        Sample* out = outputs[c];
        if (!in || !out) {
            continue;
        }
        for (std::int32_t i = 0; i < frames; ++i) {
            if constexpr (kAccumulate) {
                out[i] += in[i] * gain;
            } else {
                out[i] = in[i] * gain;
            }
        }
    }
}

void Process(AEffect* effect, float** inputs, float** outputs, std::int32_t frames) {
    Render<float, true>(effect, inputs, outputs, frames);
}

void ProcessReplacing(AEffect* effect, float** inputs, float** outputs, std::int32_t frames) {
    Render<float, false>(effect, inputs, outputs, frames);
}

void ProcessDoubleReplacing(AEffect* effect, double** inputs, double** outputs, std::int32_t frames) {
    Render<double, false>(effect, inputs, outputs, frames);
}

AEffect* CreateEffect(audioMasterCallback host, VariantFlags flags) {
    std::unique_ptr<Effect> owner(new Effect{});
    Effect* fx = owner.get();
    const DemoShape& shape = kDemoShapes[flags & kFlagMask];
    fx->shape = &shape;
    fx->gain.store(kDefaultGain, std::memory_order_relaxed);
    CopyText(fx->programName, kProgramDefaultName, sizeof fx->programName);

    AEffect& e = fx->aeffect;
    e.magic = vst2::kEffectMagic;
    e.dispatcher = Dispatch;
    e.process = Process;
    e.setParameter = SetParameter;
    e.getParameter = GetParameter;
    e.numPrograms = 1;
    e.numParams = 1;
    e.numInputs = shape.mainChannels + shape.sidechainChannels;
    e.numOutputs = shape.mainChannels;
    e.flags = vst2::effFlagsCanReplacing | vst2::effFlagsCanDoubleReplacing;
    e.ioRatio = 1.0f;
    e.object = fx;
    e.uniqueID = vst2::fourCC(shape.uniqueID[0], shape.uniqueID[1], shape.uniqueID[2], shape.uniqueID[3]);
    e.version = ORBIX_DEMO_VERSION;
    e.processReplacing = ProcessReplacing;
    e.processDoubleReplacing = ProcessDoubleReplacing;

    // A new effect asks its host's version, as plug-ins do; the demo behaves
    // the same whatever the answer.
    if (host) {
        host(&e, vst2::audioMasterVersion, 0, 0, nullptr, 0.0f);
    }
    owner.release();  // from here on freed by effClose
    return &e;
}

}  // namespace

// The main entry: a new effect for every call, shaped by the variant flags.
ORBIX_MAIN_ENTRY AEffect* VERerezaVuze(audioMasterCallback host, VariantFlags flags) {
    try {
        return CreateEffect(host, flags);
    } catch (...) {
        return nullptr;
    }
}
static_assert(std::is_same_v<decltype(&VERerezaVuze), MainEntryProc>, "the main entry has the contract's form");

// The host entry points, so the main plug-in also loads on its own.
ORBIX_DEMO_EXPORT AEffect* VSTPluginMain(audioMasterCallback host) {
    return VERerezaVuze(host, 0);
}

ORBIX_DEMO_EXPORT AEffect* main_macho(audioMasterCallback host) {
    return VERerezaVuze(host, 0);
}
