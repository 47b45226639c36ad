#include "HostProbe.h"

#include <BundleModel.h>
#include <InfoPlistCheck.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hostprobe {
namespace {

std::atomic<std::intptr_t> gVersionAnswer{2400};

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// The executable name the bundle's Info.plist declares (the one reader's
// decision, as the platform stand-in takes it); "" with `why` set when there
// is no usable one.
std::string DeclaredExecutable(const std::string& bundle, std::string* why) {
    infoplist::Dictionary info;
    const infoplist::Status status = infoplist::ReadFileWithPosition(bundlemodel::InfoPlistPath(bundle), info);
    if (status != infoplist::Status::kRead) {
        *why = "bundle's " + std::string(bundlemodel::kInfoPlist) + " " +
               infoplist::DescribeRefusal(status, info.refused);
        return {};
    }
    std::string name = bundlemodel::DeclaredBy(info).executable;
    if (name.empty()) {
        *why = "bundle declares no usable CFBundleExecutable (missing, empty, not a string, or not a plain file name)";
    }
    return name;
}

std::string Hex32(std::int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(value)));
    return text;
}

}  // namespace

std::intptr_t ProbeHostCallback(AEffect* /*effect*/, std::int32_t opcode, std::int32_t /*index*/,
                                std::intptr_t /*value*/, void* /*ptr*/, float /*opt*/) {
    if (opcode == vst2::audioMasterVersion) {
        return gVersionAnswer.load();
    }
    return 0;
}

void SetVersionAnswer(std::intptr_t answer) {
    gVersionAnswer.store(answer);
}

std::string ResolveExecutable(const std::string& path, std::string* error) {
    if (path.empty()) {
        *error = "empty path";
        return {};
    }
    const std::string bundle = StripTrailingSlashes(path);
    if (IsDirectory(bundle)) {
        const std::string name = DeclaredExecutable(bundle, error);
        if (name.empty()) {
            return {};
        }
        const std::string executable = bundlemodel::FindExecutable(bundle, name).path;
        if (!IsFile(executable)) {
            *error = "bundle has no executable: " + executable;
            return {};
        }
        return executable;
    }
    if (IsFile(path)) {
        return path;
    }
    *error = std::strerror(errno);
    return {};
}

bool LoadModule(const std::string& path, Module* module, std::string* error) {
    *module = Module{};
    std::string executable = ResolveExecutable(path, error);
    if (executable.empty()) {
        return false;
    }
    // Without a slash dlopen would search the library path instead.
    if (executable.find('/') == std::string::npos) {
        executable = "./" + executable;
    }
    module->executable = executable;
    ::dlerror();
    module->handle = ::dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module->handle) {
        const char* why = ::dlerror();
        *error = std::string("dlopen failed: ") + (why ? why : executable.c_str());
        return false;
    }
    for (const char* name : {"VSTPluginMain", "main_macho"}) {
        if (void* symbol = ::dlsym(module->handle, name)) {
            module->entry = reinterpret_cast<VstPluginMainProc>(symbol);
            module->entryName = name;
            return true;
        }
    }
    *error = "no entry point (neither VSTPluginMain nor main_macho)";
    return false;
}

bool ReadEffectInfo(AEffect* effect, EffectInfo* info) {
    if (!effect || effect->magic != vst2::kEffectMagic || !effect->dispatcher) {
        return false;
    }
    // Hosts hand out more room than the ABI promises; plug-ins overrun it.
    char name[256] = {};
    effect->dispatcher(effect, vst2::effGetEffectName, 0, 0, name, 0.0f);
    name[sizeof name - 1] = '\0';
    info->name = name;
    info->numInputs = effect->numInputs;
    info->numOutputs = effect->numOutputs;
    info->uniqueID = effect->uniqueID;
    return true;
}

void CloseEffect(AEffect* effect) {
    if (effect && effect->magic == vst2::kEffectMagic && effect->dispatcher) {
        effect->dispatcher(effect, vst2::effClose, 0, 0, nullptr, 0.0f);
    }
}

ProbeResult Probe(const std::string& path, audioMasterCallback host) {
    ProbeResult result;
    result.path = path;
    Module module;
    std::string error;
    if (!LoadModule(path, &module, &error)) {
        result.executable = module.executable;
        result.status = module.handle ? ProbeStatus::kNoEntryPoint : ProbeStatus::kLoadFailed;
        result.reason = error;
        return result;
    }
    result.executable = module.executable;

    AEffect* effect = nullptr;
    try {
        effect = module.entry(host);
    } catch (...) {
        result.status = ProbeStatus::kEntryThrew;
        result.reason = std::string(module.entryName) + " let an exception escape";
        return result;
    }
    if (!effect) {
        result.status = ProbeStatus::kNullEffect;
        result.reason = std::string(module.entryName) + " answered a null effect";
        return result;
    }
    if (!ReadEffectInfo(effect, &result.info)) {
        result.status = ProbeStatus::kBadMagic;
        result.reason = std::string(module.entryName) + " answered something without the effect magic (" +
                        Hex32(effect->magic) + ")";
        return result;
    }
    CloseEffect(effect);
    result.status = ProbeStatus::kEffect;
    return result;
}

const char* StatusWord(ProbeStatus status) {
    switch (status) {
    case ProbeStatus::kEffect:
        return "effect";
    case ProbeStatus::kNullEffect:
        return "null";
    default:
        return "error";
    }
}

std::string FormatUniqueID(std::int32_t id) {
    const auto bits = static_cast<std::uint32_t>(id);
    std::string code;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>((bits >> shift) & 0xFFu);
        if (!std::isprint(c)) {
            return Hex32(id);
        }
        code += static_cast<char>(c);
    }
    return "'" + code + "' " + Hex32(id);
}

}  // namespace hostprobe
