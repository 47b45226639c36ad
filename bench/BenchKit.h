// What the benchmarks stand on: the staged plug-in folder, fresh copies of
// its bundles in a scratch folder, and loading and unloading their
// executables the way a host does.
#pragma once

#include <vst2/Vst2Abi.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace bench {

namespace fs = std::filesystem;

using ::MainEntryProc;  // the main plug-in's entry, <vst2/Vst2Types.h>

// Names and identifiers of the staged bundles, as the build made them.
extern const char kMainName[];           // "Orbix"
extern const char kForwardVariantName[];  // the variant of the per-call pair
extern const std::uint32_t kForwardVariantFlags;
extern const char kFirstCallVariantName[];  // the variant copied for first calls

fs::path StageDir();
fs::path StagedBundle(const std::string& name);  // <stage>/<name>.vst

// The executable `name` in the bundle's layout (bundlemodel::FindExecutable).
fs::path ExecutableIn(const fs::path& bundle, const std::string& name);

// The host callback every benchmark passes: answers audioMasterVersion.
audioMasterCallback Host();

// dlopen(RTLD_NOW | RTLD_LOCAL), as a host and the stand-in load; exits the
// program with a message when the file does not load or lacks `symbol`.
void* OpenOrDie(const fs::path& executable);
void* SymbolOrDie(void* handle, const char* symbol);

// The staged main plug-in's entry and the staged forwarding variant's
// VSTPluginMain, loaded on first use and resolved (the variant's first call
// made and its effect closed) so that both stay loaded for the whole run.
// Every mode loads both before it measures anything, so each first call
// scans the same set of loaded code.
MainEntryProc StagedMainEntry();
VstPluginMainProc StagedForwardEntry();
void* StagedForwardEntryAddress();  // the same, as dlsym gave it

// A fresh copy of the first-call variant and of the staged main plug-in
// beside it, in a folder of its own inside one scratch folder for the whole
// run (removed when the program ends normally), with the variant's
// executable loaded as a host loads it and its VSTPluginMain looked up;
// unloaded and removed on Release() or when the object goes. Every
// fresh-copy benchmark and callgrind mode starts from one of these, so a
// first call and a bare load see the same process.
class FreshCopy {
public:
    // kNothing: neither executable is loaded yet, for the benchmarks that
    // time the loading too.
    enum class Load { kVariant, kNothing };
    explicit FreshCopy(Load load = Load::kVariant);
    ~FreshCopy();
    FreshCopy(const FreshCopy&) = delete;
    FreshCopy& operator=(const FreshCopy&) = delete;

    VstPluginMainProc Entry() const { return entry_; }
    const fs::path& Executable() const { return executable_; }  // the variant's
    const fs::path& MainExecutable() const { return mainExecutable_; }

    // Whether `effect` is not null and comes from this copy's main plug-in,
    // not from another copy's: a first call that reached another one
    // measured nothing.
    bool CameFromOwnMain(const AEffect* effect) const;

    // Drops every reference to the copy's executables (the variant's first,
    // then the main plug-in's, which the variant's loader kept), removes the
    // folder, and answers whether every executable was really unloaded.
    bool Release();

private:
    fs::path folder_;
    fs::path executable_;
    fs::path mainExecutable_;
    VstPluginMainProc entry_ = nullptr;
    bool released_ = false;
};

// True when `address` lies in the file loaded from `executable`.
bool AddressIn(const void* address, const fs::path& executable);

}  // namespace bench
