// Reading a plug-in's executable as a file, without loading it: the names it
// exports, what the dynamic loader needs to load it, and the zero-ended texts
// it holds. Only regular files are read, and never more than a set size.
// Also the two byte-level helpers it shares with the loader cache's reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace doctor {

// Copies a T from `offset` of `bytes`; false when `bytes` ends before it.
template <typename T>
bool ReadAt(std::string_view bytes, std::uint64_t offset, T& value) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return true;
}

// Whether this program stores numbers little-endian first.
inline bool NativeLittleEndian() {
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

struct SymbolTable {
    bool read = false;               // the file was recognised and its table read
    std::string format;              // "ELF" or "Mach-O" once recognised
    std::string error;               // why it could not be read, when !read
    std::set<std::string> exported;  // defined, externally visible names
};

// The exported names of an ELF shared object (its dynamic symbol table) or of
// a 64-bit Mach-O file or universal file (the external defined symbols of its
// LC_SYMTAB, x86_64 slice preferred, without the leading underscore). Which
// reader runs follows from the file's magic number, on every platform.
SymbolTable ParseExportedSymbols(std::string_view bytes);
SymbolTable ReadExportedSymbols(const std::filesystem::path& file);

// Whether `text` stands in `bytes` as a whole zero-ended text: followed by a
// zero byte and preceded by the start of the file or a byte that is not
// printable ASCII.
bool HasZeroEndedText(std::string_view bytes, const std::string& text);

// Every whole zero-ended run of printable ASCII in `bytes` that ends with
// `suffix`, each once, in the order they first appear.
std::vector<std::string> ZeroEndedTextsEndingWith(std::string_view bytes,
                                                  const std::string& suffix);

// What the dynamic loader reads of an ELF file to load it into a process:
// its class and machine, and from its dynamic segment (found through the
// program headers, as the loader finds it) the libraries it needs and where
// it asks for them to be looked up.
struct ElfLoadInfo {
    bool read = false;
    std::string error;                   // why it could not be read, when !read
    bool is64 = false;                   // ELFCLASS64
    std::uint16_t machine = 0;           // e_machine
    std::uint16_t type = 0;              // e_type
    bool positionIndependentExecutable = false;  // DF_1_PIE: a program, not a library
    bool noDefaultLibraries = false;     // DF_1_NODEFLIB: no loader cache, no default folders
    std::vector<std::string> needed;     // DT_NEEDED, in order
    std::optional<std::string> rpath;    // DT_RPATH, as written (":"-separated)
    std::optional<std::string> runpath;  // DT_RUNPATH, as written
};

ElfLoadInfo ParseElfLoadInfo(std::string_view bytes);
// Reads only the parts the loader reads, so a large library costs little.
ElfLoadInfo ReadElfLoadInfo(const std::filesystem::path& file);

// Whether `info` describes a shared object this process's loader can load:
// the same ELF class and machine as this program, and not an executable.
// Returns false with a reason in `why` otherwise.
bool LoadableHere(const ElfLoadInfo& info, std::string* why);
// Whether the class and machine are this program's (the loader passes over a
// library of another class or machine and searches on).
bool SameClassAndMachine(const ElfLoadInfo& info);

// The most any reader takes from one file: larger files are not read.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{512} << 20;

// The whole of a regular file (following symlinks) of at most `limit` bytes;
// false with a reason in `error` (when given) for anything else: a missing
// file, a directory, a FIFO, a device, a larger file.
bool ReadRegularFile(const std::filesystem::path& file, std::string& bytes, std::uint64_t limit,
                     std::string* error = nullptr);

// ReadRegularFile with kMaxFileBytes.
bool ReadWholeFile(const std::filesystem::path& file, std::string& bytes);

}  // namespace doctor
