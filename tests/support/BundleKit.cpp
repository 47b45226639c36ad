#include "BundleKit.h"

#include <HostProbe.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <sstream>

namespace kit {

fs::path CopyBundle(const fs::path& bundle, const fs::path& folder, const std::string& newName) {
    const fs::path target =
        folder / (newName.empty() ? bundle.filename().string() : newName + ".vst");
    fs::create_directories(folder);
    fs::copy(bundle, target, fs::copy_options::recursive);
    return target;
}

fs::path ExecutableOf(const fs::path& bundle) {
    std::string error;
    const std::string executable = hostprobe::ResolveExecutable(bundle.string(), &error);
    if (executable.empty()) ADD_FAILURE() << error;
    return executable;
}

void SetPlistString(const fs::path& bundle, const std::string& key, const std::string& value) {
    const fs::path plist = bundle / "Contents" / "Info.plist";
    std::ifstream in(plist);
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    const std::string keyTag = "<key>" + key + "</key>";
    const auto keyAt = xml.find(keyTag);
    ASSERT_NE(keyAt, std::string::npos) << key << " not in " << plist;
    const auto open = xml.find("<string>", keyAt) + std::string("<string>").size();
    const auto close = xml.find("</string>", open);
    xml.replace(open, close - open, value);
    std::ofstream(plist, std::ios::trunc) << xml;
}

void* Open(const fs::path& executable) {
    void* handle = dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) ADD_FAILURE() << "dlopen: " << dlerror();
    return handle;
}

void* RawSymbol(void* handle, const char* name) {
    void* symbol = handle ? dlsym(handle, name) : nullptr;
    if (!symbol) ADD_FAILURE() << "no symbol " << name;
    return symbol;
}

AEffect* Instantiate(const fs::path& bundle, audioMasterCallback host) {
    void* handle = Open(ExecutableOf(bundle));
    auto entry = Symbol<VstPluginMainProc>(handle, "VSTPluginMain");
    return entry ? entry(host) : nullptr;
}

}  // namespace kit
