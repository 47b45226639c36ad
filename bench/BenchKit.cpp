#include "BenchKit.h"

#include <BundleModel.h>

#include <HostProbe.h>
#include <TempDir.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace bench {

const char kMainName[] = ORBIX_BENCH_MAIN_NAME;
const char kForwardVariantName[] = ORBIX_BENCH_FORWARD_NAME;
const std::uint32_t kForwardVariantFlags = ORBIX_BENCH_FORWARD_FLAGS;
const char kFirstCallVariantName[] = ORBIX_BENCH_FIRST_CALL_NAME;

namespace {

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "shim-bench: %s\n", message.c_str());
    std::exit(2);
}

// Unloads `executable` if it is loaded: takes a reference without loading,
// then gives back that one and one more, until the loader no longer has the
// file. False when it stays (an object the loader will not unload).
bool DropAllReferences(const fs::path& executable) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        void* handle = dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (handle == nullptr) {
            dlerror();
            return true;
        }
        dlclose(handle);
        dlclose(handle);
    }
    return dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD) == nullptr;
}

}  // namespace

fs::path StageDir() { return fs::path(ORBIX_BENCH_STAGE_DIR); }

fs::path StagedBundle(const std::string& name) { return StageDir() / (name + ".vst"); }

fs::path ExecutableIn(const fs::path& bundle, const std::string& name) {
    return bundlemodel::FindExecutable(bundle.string(), name).path;
}

audioMasterCallback Host() { return hostprobe::ProbeHostCallback; }

void* OpenOrDie(const fs::path& executable) {
    void* handle = dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) Die(std::string("cannot load: ") + dlerror());
    return handle;
}

void* SymbolOrDie(void* handle, const char* symbol) {
    void* found = dlsym(handle, symbol);
    if (found == nullptr) Die(std::string("no symbol ") + symbol);
    return found;
}


MainEntryProc StagedMainEntry() {
    static const MainEntryProc entry = [] {
        void* handle = OpenOrDie(ExecutableIn(StagedBundle(kMainName), kMainName));
        return reinterpret_cast<MainEntryProc>(SymbolOrDie(handle, "VERerezaVuze"));
    }();
    return entry;
}

VstPluginMainProc StagedForwardEntry() {
    return reinterpret_cast<VstPluginMainProc>(StagedForwardEntryAddress());
}

void* StagedForwardEntryAddress() {
    static void* const entry = [] {
        void* handle =
            OpenOrDie(ExecutableIn(StagedBundle(kForwardVariantName), kForwardVariantName));
        void* address = SymbolOrDie(handle, "VSTPluginMain");
        const auto found = reinterpret_cast<VstPluginMainProc>(address);
        AEffect* first = found(Host());
        if (first == nullptr) Die(std::string(kForwardVariantName) + " answered no effect");
        if (!AddressIn(reinterpret_cast<const void*>(first->dispatcher),
                       ExecutableIn(StagedBundle(kMainName), kMainName))) {
            Die(std::string(kForwardVariantName) + " forwarded to another main plug-in");
        }
        hostprobe::CloseEffect(first);
        return address;
    }();
    return entry;
}

namespace {

fs::path NewScratchFolder() {
    static const kit::TempDir scratch("shim-bench");
    static unsigned long next = 0;
    fs::path folder = scratch.path / std::to_string(next++);
    fs::create_directory(folder);
    return folder;
}

}  // namespace

FreshCopy::FreshCopy(Load load) : folder_(NewScratchFolder()) {
    const fs::path variant = folder_ / (std::string(kFirstCallVariantName) + ".vst");
    fs::copy(StagedBundle(kFirstCallVariantName), variant, fs::copy_options::recursive);
    executable_ = ExecutableIn(variant, kFirstCallVariantName);
    const fs::path main = folder_ / (std::string(kMainName) + ".vst");
    fs::copy(StagedBundle(kMainName), main, fs::copy_options::recursive);
    mainExecutable_ = ExecutableIn(main, kMainName);
    if (load == Load::kVariant) {
        entry_ = reinterpret_cast<VstPluginMainProc>(SymbolOrDie(OpenOrDie(executable_), "VSTPluginMain"));
    }
}

bool FreshCopy::CameFromOwnMain(const AEffect* effect) const {
    return effect != nullptr && AddressIn(reinterpret_cast<const void*>(effect->dispatcher), mainExecutable_);
}

FreshCopy::~FreshCopy() { Release(); }

bool FreshCopy::Release() {
    if (released_) return true;
    released_ = true;
    bool unloaded = DropAllReferences(executable_);
    unloaded = DropAllReferences(mainExecutable_) && unloaded;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    return unloaded;
}

bool AddressIn(const void* address, const fs::path& executable) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
    std::error_code error;
    return fs::equivalent(info.dli_fname, executable, error);
}

}  // namespace bench
