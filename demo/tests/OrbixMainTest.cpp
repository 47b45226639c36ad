// The demo main plug-in, loaded from its built executable with dlopen as a
// host or a variant would load it.

#include <DemoShapes.h>
#include <vst2/Vst2Abi.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using MainEntry = AEffect* (*)(audioMasterCallback host, std::uint32_t flags);

void* MainHandle() {
    static void* handle = dlopen(ORBIX_MAIN_EXECUTABLE, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

template <typename Proc>
Proc Symbol(const char* name) {
    void* handle = MainHandle();
    return handle ? reinterpret_cast<Proc>(dlsym(handle, name)) : nullptr;
}

struct CloseEffect {
    void operator()(AEffect* effect) const { effect->dispatcher(effect, vst2::effClose, 0, 0, nullptr, 0.0f); }
};
using EffectPtr = std::unique_ptr<AEffect, CloseEffect>;

EffectPtr Create(std::uint32_t flags, audioMasterCallback host = nullptr) {
    auto entry = Symbol<MainEntry>("VERerezaVuze");
    return EffectPtr(entry ? entry(host, flags) : nullptr);
}

std::string Text(AEffect* effect, std::int32_t opcode, std::int32_t index = 0) {
    char buffer[256] = {};
    effect->dispatcher(effect, opcode, index, 0, buffer, 0.0f);
    return buffer;
}

// What a host sees of the effect made for one flags word.
struct Shape {
    std::uint32_t flags;
    const char* name;
    std::int32_t inputs;
    std::int32_t outputs;
    std::int32_t uniqueID;
};

void PrintTo(const Shape& shape, std::ostream* os) {
    *os << "flags " << shape.flags << " \"" << shape.name << "\"";
}

// From the demo's table: the main inputs and then the sidechain, as many
// outputs as main inputs.
const std::vector<Shape> kShapes = [] {
    std::vector<Shape> shapes;
    for (const DemoShape& s : kDemoShapes) {
        shapes.push_back({s.flags, s.name, s.mainChannels + s.sidechainChannels, s.mainChannels,
                          vst2::fourCC(s.uniqueID[0], s.uniqueID[1], s.uniqueID[2], s.uniqueID[3])});
    }
    return shapes;
}();

class OrbixShape : public ::testing::TestWithParam<Shape> {
protected:
    void SetUp() override { ASSERT_NE(MainHandle(), nullptr) << dlerror(); }
};

TEST_P(OrbixShape, ReportsItsVariant) {
    const Shape& shape = GetParam();
    EffectPtr effect = Create(shape.flags);
    ASSERT_NE(effect, nullptr);
    AEffect* e = effect.get();
    EXPECT_EQ(e->magic, vst2::kEffectMagic);
    EXPECT_EQ(Text(e, vst2::effGetEffectName), shape.name);
    EXPECT_EQ(e->numInputs, shape.inputs);
    EXPECT_EQ(e->numOutputs, shape.outputs);
    EXPECT_EQ(e->uniqueID, shape.uniqueID);
    EXPECT_EQ(e->numParams, 1);
    EXPECT_EQ(e->numPrograms, 1);
    EXPECT_NE(e->flags & vst2::effFlagsCanReplacing, 0);
    EXPECT_EQ(e->dispatcher(e, vst2::effGetPlugCategory, 0, 0, nullptr, 0.0f), vst2::kPlugCategEffect);
    EXPECT_EQ(e->dispatcher(e, vst2::effGetVstVersion, 0, 0, nullptr, 0.0f), 2400);
    EXPECT_GT(e->dispatcher(e, vst2::effGetVendorVersion, 0, 0, nullptr, 0.0f), 0);
    EXPECT_FALSE(Text(e, vst2::effGetVendorString).empty());
    EXPECT_FALSE(Text(e, vst2::effGetProductString).empty());
    EXPECT_EQ(Text(e, vst2::effGetParamName), "Gain");
    EXPECT_FALSE(Text(e, vst2::effGetProgramName).empty());
    const std::string layout = std::to_string(shape.inputs) + "in" + std::to_string(shape.outputs) + "out";
    EXPECT_EQ(e->dispatcher(e, vst2::effCanDo, 0, 0, const_cast<char*>(layout.c_str()), 0.0f), 1);
}

// The main inputs come first, the sidechain after them. The sidechain is fed
// NaN, so any use of it shows in the outputs.
TEST_P(OrbixShape, ProcessingPassesTheMainInputsThroughTheGainAndIgnoresTheSidechain) {
    const Shape& shape = GetParam();
    EffectPtr effect = Create(shape.flags);
    ASSERT_NE(effect, nullptr);
    AEffect* e = effect.get();
    ASSERT_NE(e->processReplacing, nullptr);
    const float gain = 0.5f;
    e->setParameter(e, 0, gain);
    EXPECT_EQ(e->getParameter(e, 0), gain);

    constexpr int kFrames = 64;
    const auto mainInput = [](int channel, int i) { return 0.25f * static_cast<float>(channel + 1) - 0.01f * i; };
    std::vector<std::vector<float>> in(static_cast<std::size_t>(shape.inputs), std::vector<float>(kFrames));
    std::vector<std::vector<double>> inD(in.size(), std::vector<double>(kFrames));
    for (std::size_t c = 0; c < in.size(); ++c) {
        const bool sidechain = static_cast<std::int32_t>(c) >= shape.outputs;
        for (int i = 0; i < kFrames; ++i) {
            in[c][i] = sidechain ? std::numeric_limits<float>::quiet_NaN() : mainInput(static_cast<int>(c), i);
            inD[c][i] = in[c][i];
        }
    }
    // Exactly numOutputs output buffers, so a write past them is caught.
    std::vector<std::vector<float>> out(static_cast<std::size_t>(shape.outputs), std::vector<float>(kFrames));
    std::vector<std::vector<double>> outD(out.size(), std::vector<double>(kFrames));
    std::vector<float*> inPtr, outPtr;
    std::vector<double*> inPtrD, outPtrD;
    for (auto& v : in) inPtr.push_back(v.data());
    for (auto& v : out) outPtr.push_back(v.data());
    for (auto& v : inD) inPtrD.push_back(v.data());
    for (auto& v : outD) outPtrD.push_back(v.data());

    for (auto& v : out) v.assign(kFrames, 7.0f);
    e->processReplacing(e, inPtr.data(), outPtr.data(), kFrames);
    for (std::size_t c = 0; c < out.size(); ++c) {
        for (int i = 0; i < kFrames; ++i) {
            ASSERT_EQ(out[c][i], in[c][i] * gain) << "processReplacing channel " << c << " frame " << i;
        }
    }

    ASSERT_NE(e->process, nullptr);
    for (auto& v : out) v.assign(kFrames, 1.0f);
    e->process(e, inPtr.data(), outPtr.data(), kFrames);
    for (std::size_t c = 0; c < out.size(); ++c) {
        for (int i = 0; i < kFrames; ++i) {
            ASSERT_FLOAT_EQ(out[c][i], 1.0f + in[c][i] * gain) << "process channel " << c << " frame " << i;
        }
    }

    ASSERT_NE(e->flags & vst2::effFlagsCanDoubleReplacing, 0);
    ASSERT_NE(e->processDoubleReplacing, nullptr);
    e->processDoubleReplacing(e, inPtrD.data(), outPtrD.data(), kFrames);
    for (std::size_t c = 0; c < outD.size(); ++c) {
        for (int i = 0; i < kFrames; ++i) {
            ASSERT_EQ(outD[c][i], inD[c][i] * gain) << "processDoubleReplacing channel " << c << " frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, OrbixShape, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             return "Flags" + std::to_string(info.param.flags);
                         });

// The table the demo is built from follows the flags: bit 1 makes the
// effect mono, bit 2 adds a sidechain as large as the main inputs, and the
// effect bears the name of the variant with those flags.
TEST(OrbixMain, ShapeTableFollowsTheFlags) {
    for (const DemoShape& s : kDemoShapes) {
        SCOPED_TRACE(::testing::Message() << "flags " << s.flags);
        const bool mono = s.flags & 1u;
        const bool sidechain = s.flags & 2u;
        EXPECT_EQ(s.mainChannels, mono ? 1 : 2);
        EXPECT_EQ(s.sidechainChannels, sidechain ? s.mainChannels : 0);
        const std::string tag = std::string(sidechain ? "SC" : "") + (sidechain && mono ? " " : "") + (mono ? "Mono" : "");
        EXPECT_EQ(s.name, tag.empty() ? "Orbix" : "Orbix (" + tag + ")");
    }
}

TEST(OrbixMain, EachVariantHasItsOwnUniqueID) {
    std::set<std::int32_t> ids;
    for (const Shape& shape : kShapes) {
        EffectPtr effect = Create(shape.flags);
        ASSERT_NE(effect, nullptr);
        ids.insert(effect->uniqueID);
    }
    EXPECT_EQ(ids.size(), kShapes.size());
}

TEST(OrbixMain, BitsBeyondMonoAndSidechainAreIgnored) {
    const struct {
        std::uint32_t flags;
        std::uint32_t same;
    } cases[] = {{0xFFFFFFFCu, 0}, {0x80000001u, 1}, {0x00000106u, 2}, {0xFFFFFFFFu, 3}, {0x00000004u, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << c.flags);
        EffectPtr effect = Create(c.flags);
        EffectPtr reference = Create(c.same);
        ASSERT_NE(effect, nullptr);
        ASSERT_NE(reference, nullptr);
        EXPECT_EQ(Text(effect.get(), vst2::effGetEffectName), Text(reference.get(), vst2::effGetEffectName));
        EXPECT_EQ(effect->numInputs, reference->numInputs);
        EXPECT_EQ(effect->numOutputs, reference->numOutputs);
        EXPECT_EQ(effect->uniqueID, reference->uniqueID);
    }
}

// Instances are independent and each effClose frees its own (a leak or a
// double free shows under the address sanitizer).
TEST(OrbixMain, EveryCallMakesANewEffectThatEffCloseFrees) {
    std::vector<EffectPtr> effects;
    for (int round = 0; round < 2; ++round) {
        for (const Shape& shape : kShapes) {
            effects.push_back(Create(shape.flags));
            ASSERT_NE(effects.back(), nullptr);
        }
    }
    std::set<AEffect*> distinct;
    for (const auto& e : effects) distinct.insert(e.get());
    EXPECT_EQ(distinct.size(), effects.size());

    effects[0]->setParameter(effects[0].get(), 0, 0.25f);
    EXPECT_EQ(effects[0]->getParameter(effects[0].get(), 0), 0.25f);
    EXPECT_EQ(effects[4]->getParameter(effects[4].get(), 0), 1.0f);

    effects.erase(effects.begin() + 2);  // close out of creation order
    effects.clear();
}

std::vector<std::int32_t> gHostOpcodes;

std::intptr_t RecordingHost(AEffect*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
    gHostOpcodes.push_back(opcode);
    return opcode == vst2::audioMasterVersion ? 2400 : 0;
}

TEST(OrbixMain, HostEntryPointsGiveThePlainEffect) {
    for (const char* name : {"VSTPluginMain", "main_macho"}) {
        SCOPED_TRACE(name);
        auto entry = Symbol<VstPluginMainProc>(name);
        ASSERT_NE(entry, nullptr);
        gHostOpcodes.clear();
        EffectPtr effect(entry(RecordingHost));
        ASSERT_NE(effect, nullptr);
        EXPECT_EQ(Text(effect.get(), vst2::effGetEffectName), "Orbix");
        EXPECT_EQ(effect->numInputs, 2);
        EXPECT_EQ(effect->numOutputs, 2);
        EXPECT_EQ(effect->uniqueID, Create(0)->uniqueID);
        // The new effect asks the host for its version, and nothing else.
        EXPECT_FALSE(gHostOpcodes.empty()) << "the host callback was never called";
        for (std::int32_t opcode : gHostOpcodes) {
            EXPECT_EQ(opcode, vst2::audioMasterVersion);
        }
        EffectPtr silent(entry(nullptr));
        EXPECT_NE(silent, nullptr);
    }
}

// Every text answer stays inside the room the ABI promises, terminator
// included, whatever the state it reports.
TEST(OrbixMain, TextAnswersFitTheirBuffers) {
    EffectPtr effect = Create(3);
    ASSERT_NE(effect, nullptr);
    AEffect* e = effect.get();
    const std::string longName(100, 'x');
    e->dispatcher(e, vst2::effSetProgramName, 0, 0, const_cast<char*>(longName.c_str()), 0.0f);

    const struct {
        std::int32_t opcode;
        std::size_t capacity;
    } texts[] = {
        {vst2::effGetEffectName, vst2::kVstMaxEffectNameLen}, {vst2::effGetVendorString, vst2::kVstMaxVendorStrLen},
        {vst2::effGetProductString, vst2::kVstMaxProductStrLen}, {vst2::effGetParamName, vst2::kVstMaxParamStrLen},
        {vst2::effGetParamLabel, vst2::kVstMaxParamStrLen},     {vst2::effGetParamDisplay, vst2::kVstMaxParamStrLen},
        {vst2::effGetProgramName, vst2::kVstMaxProgNameLen},    {vst2::effGetProgramNameIndexed, vst2::kVstMaxProgNameLen},
    };
    for (float gain : {0.0f, 1e-30f, 0.5f, 1.0f}) {
        e->setParameter(e, 0, gain);
        for (const auto& t : texts) {
            SCOPED_TRACE(::testing::Message() << "opcode " << t.opcode << " gain " << gain);
            char buffer[256];
            std::memset(buffer, 0x7F, sizeof buffer);
            e->dispatcher(e, t.opcode, 0, 0, buffer, 0.0f);
            const void* end = std::memchr(buffer, '\0', t.capacity);
            ASSERT_NE(end, nullptr) << "no terminator within " << t.capacity << " bytes";
            for (std::size_t i = t.capacity; i < sizeof buffer; ++i) {
                ASSERT_EQ(buffer[i], 0x7F) << "byte " << i << " written";
            }
        }
    }
    e->setParameter(e, 0, 0.0f);
    EXPECT_EQ(Text(e, vst2::effGetParamDisplay), "-inf");
}

}  // namespace
