// Loading a VST 2 plug-in the way a host does, for the probe command, the
// diagnostics and the tests: find a bundle's executable, dlopen it, look up
// VSTPluginMain (else main_macho), call it with a host callback, read what the
// effect reports and close it.
//
// Modules are never unloaded: a plug-in may keep threads or exit handlers
// alive, and a probe lives only briefly.
#pragma once

#include <vst2/Vst2Abi.h>

#include <cstdint>
#include <string>

namespace hostprobe {

// The host callback used by default: answers audioMasterVersion with the
// version answer (2400 unless changed) and every other request with 0.
std::intptr_t ProbeHostCallback(AEffect* effect, std::int32_t opcode, std::int32_t index,
                                std::intptr_t value, void* ptr, float opt);
void SetVersionAnswer(std::intptr_t answer);

// The executable a host would load for `path`: for a bundle directory the one
// its Contents/Info.plist names (CFBundleExecutable, as infoplist::
// ExecutableName accepts it), where bundlemodel::FindExecutable finds it: in
// the layout the bundle has, so that a missing file is named where it would
// be; any other
// existing file is taken as the executable itself. Returns "" and sets
// `error` when there is none.
std::string ResolveExecutable(const std::string& path, std::string* error);

struct Module {
    void* handle = nullptr;           // from dlopen, never closed
    std::string executable;           // the file that was loaded
    VstPluginMainProc entry = nullptr;
    const char* entryName = nullptr;  // "VSTPluginMain" or "main_macho"
};

// Resolves, dlopens (RTLD_NOW | RTLD_LOCAL) and looks up the entry point.
// On failure returns false with a one-line reason in `error`; `module` then
// keeps whatever was reached (the handle when only the lookup failed).
bool LoadModule(const std::string& path, Module* module, std::string* error);

// What a host reads from a fresh effect.
struct EffectInfo {
    std::string name;  // effGetEffectName
    std::int32_t numInputs = 0;
    std::int32_t numOutputs = 0;
    std::int32_t uniqueID = 0;
};

// Checks the magic first; returns false (and leaves `info` alone) when the
// pointer does not look like an effect, in which case nothing was called.
bool ReadEffectInfo(AEffect* effect, EffectInfo* info);

// Sends effClose; the effect is gone afterwards.
void CloseEffect(AEffect* effect);

enum class ProbeStatus {
    kEffect,        // an effect was returned, read and closed
    kLoadFailed,    // nothing to load, or dlopen refused it
    kNoEntryPoint,  // neither VSTPluginMain nor main_macho
    kNullEffect,    // the entry point answered null
    kEntryThrew,    // the entry point let an exception out
    kBadMagic,      // the answer is not an effect
};

struct ProbeResult {
    std::string path;  // as given
    std::string executable;
    ProbeStatus status = ProbeStatus::kLoadFailed;
    std::string reason;  // one line, empty when status is kEffect
    EffectInfo info;     // valid when status is kEffect
};

// The whole round: load, call the entry with `host`, read, close.
ProbeResult Probe(const std::string& path, audioMasterCallback host = ProbeHostCallback);

// "effect", "null" or "error".
const char* StatusWord(ProbeStatus status);

// A unique ID as "'Orb0' 0x4F726230", or just the hex when the four bytes are
// not all printable.
std::string FormatUniqueID(std::int32_t id);

}  // namespace hostprobe
