// A loader of Mach-O bundles into a Linux process, for testing the macOS
// build here: it maps one architecture's slice, applies the rebases and binds
// of its dyld information, resolves every import through the host's
// Resolver, turns its compact unwind entries into frame descriptions the
// unwinder reads, and looks exports up in its export trie. Anything it does
// not implement is refused with the reason, never loaded half-way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace macho {

enum class Arch { kX86_64, kArm64 };

// The architecture this host runs as.
constexpr Arch kHostArch =
#if defined(__aarch64__)
    Arch::kArm64;
#else
    Arch::kX86_64;
#endif

// A file or a part of it this loader refuses, with the reason.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The address that an import of `symbol` (its Mach-O name, leading
// underscore included) from the library with install name `library` binds
// to; throws Refused when the import is not on the host's list. A weak bind
// names no library (`library` empty): it binds to the one definition the
// process coalesced on for `symbol`, as dyld does, whichever library the
// image's ordinary bind of it names.
using Resolver = std::function<void*(const std::string& library, const std::string& symbol)>;

class Image {
public:
    // Loads the slice of `arch` of the file at `path`. Each call maps a copy
    // of its own, with its own data. Throws Refused.
    static std::unique_ptr<Image> Load(const std::string& path, Arch arch, const Resolver& resolve);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    const std::string& path() const { return path_; }
    // The address of the export of C name `name` (without the leading
    // underscore), or null.
    void* Export(const std::string& name) const;
    // The C names of every export of the trie.
    std::vector<std::string> ExportNames() const;
    bool Contains(const void* address) const;
    // Functions given a frame description made from compact unwind entries.
    std::size_t FramesDescribed() const { return fdeCount_; }

private:
    Image() = default;
    std::string path_;
    std::uint8_t* base_ = nullptr;  // the Mach-O header, where the first segment lies
    std::size_t size_ = 0;
    std::vector<std::uint8_t> exportTrie_;
    std::vector<std::uint8_t> frames_;  // registered with the unwinder while the image lives
    std::size_t fdeCount_ = 0;
};

}  // namespace macho
