// Building plug-in folders on disk for tests and loading bundles from them
// the way a host does.
#pragma once

#include "TempDir.h"

#include <vst2/Vst2Abi.h>

#include <filesystem>
#include <string>

namespace kit {

namespace fs = std::filesystem;

// Copies the bundle directory `bundle` into `folder`, under `newName` + ".vst"
// when given, and returns the copy's path.
fs::path CopyBundle(const fs::path& bundle, const fs::path& folder,
                    const std::string& newName = {});

// The bundle's executable, the one its Info.plist names, as a host finds it.
fs::path ExecutableOf(const fs::path& bundle);

// Replaces the value of `key` in the bundle's Info.plist.
void SetPlistString(const fs::path& bundle, const std::string& key, const std::string& value);

// dlopen with the flags a host uses; the handle is never closed. Null and a
// test failure when the file does not load.
void* Open(const fs::path& executable);

template <typename Fn>
Fn Symbol(void* handle, const char* name);

void* RawSymbol(void* handle, const char* name);

template <typename Fn>
Fn Symbol(void* handle, const char* name) {
    return reinterpret_cast<Fn>(RawSymbol(handle, name));
}

// Opens the bundle's executable and calls its VST 2 entry with `host`.
AEffect* Instantiate(const fs::path& bundle, audioMasterCallback host = nullptr);

}  // namespace kit
