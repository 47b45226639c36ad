// Loads each variant bundle of a plug-in folder as a host does and checks
// that the main plug-in beside it was called with the flags of its name.
//
//   consumer-host <plug-in folder> <executable folder> <executable suffix>
//
// A bundle's executable is <bundle>/<executable folder>/<name><suffix>.
#include <dlfcn.h>

#include <cstdio>
#include <cstdint>
#include <string>

struct AEffect {
    std::uint32_t flags;
};
using VstEntry = AEffect* (*)(void* host);

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: consumer-host <plug-in folder> <executable folder> <executable suffix>\n");
        return 2;
    }
    const struct {
        const char* name;
        std::uint32_t flags;
    } kVariants[] = {{"Orbix (SC Mono)", 3}, {"Orbix (SC)", 2}, {"Orbix (Mono)", 1}};
    int failures = 0;
    for (const auto& variant : kVariants) {
        const std::string path =
            std::string(argv[1]) + "/" + variant.name + ".vst/" + argv[2] + "/" + variant.name + argv[3];
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto entry = handle ? reinterpret_cast<VstEntry>(dlsym(handle, "VSTPluginMain")) : nullptr;
        AEffect* effect = entry ? entry(nullptr) : nullptr;
        if (!effect || effect->flags != variant.flags) {
            std::printf("FAIL %s: %s\n", variant.name,
                        !handle ? dlerror() : !effect ? "no effect" : "wrong flags");
            ++failures;
        } else {
            std::printf("ok   %s: flags %u\n", variant.name, static_cast<unsigned>(effect->flags));
        }
    }
    return failures == 0 ? 0 : 1;
}
