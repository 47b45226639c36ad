// A fresh folder under the system's temporary directory, removed with
// everything in it when the object goes: for tests and the benchmarks.
#pragma once

#include <filesystem>
#include <string>

namespace kit {

struct TempDir {
    // The folder is "<temp>/<prefix>-XXXXXX"; throws std::runtime_error when
    // it cannot be made.
    explicit TempDir(const std::string& prefix = "orbix-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path;
};

}  // namespace kit
