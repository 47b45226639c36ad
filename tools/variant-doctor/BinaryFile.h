// Reading a plug-in's executable as a file, without loading it: the names it
// exports, what the dynamic loader needs to load it, and the contents of its
// sections. Only regular files are read, and never more than a set size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace doctor {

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

// A section of an executable, named as each format names it.
struct SectionName {
    const char* elf;           // an ELF section's name
    const char* machoSegment;  // a Mach-O section's segment and name
    const char* machoSection;
};

// The section in one image of a file.
struct ImageSection {
    std::string image;     // a slice's architecture ("x86_64", "arm64", "cpu type N"); empty for a thin file
    bool present = false;  // the image has the section
    std::string bytes;     // its contents, when present
};

struct SectionContents {
    bool read = false;                // the file was recognised and every image's sections read
    std::string format;               // "ELF" or "Mach-O" once recognised
    std::string error;                // why it could not be read, when !read
    std::vector<ImageSection> images; // one for an ELF or thin Mach-O file, one per slice of a universal file
};

// The named section in each image of an ELF file or a 64-bit Mach-O file or
// universal file (every slice, in the order of its header), read from the
// section headers, as the linker left them.
SectionContents ParseSection(std::string_view bytes, const SectionName& name);
SectionContents ReadSection(const std::filesystem::path& file, const SectionName& name);

// A symbol version an ELF file needs of one library (an entry of its
// DT_VERNEED), as the loader checks it.
struct VersionNeed {
    std::string name;  // the version, "GLIBC_2.17"
    std::uint32_t hash = 0;
    std::uint16_t flags = 0;  // VER_FLG_WEAK
    std::uint16_t index = 0;  // vna_other
};
struct LibraryVersions {
    std::string library;  // as the library's soname is named (vn_file)
    std::vector<VersionNeed> versions;
};

// What decides whether an ELF file can be loaded into a host at all, and
// what it asks the loader for: its class, machine and type, and from its
// dynamic segment (found through the program headers, as the loader finds
// it) whether it is a program, the libraries it needs, where it says they
// are, the symbol versions it needs of them, and the audit modules it names
// (which the loader loads, and runs, for the program it starts).
struct ElfLoadInfo {
    bool read = false;
    std::string error;                   // why it could not be read, when !read
    bool is64 = false;                   // ELFCLASS64
    std::uint16_t machine = 0;           // e_machine
    std::uint16_t type = 0;              // e_type
    bool positionIndependentExecutable = false;  // DF_1_PIE: a program, not a library
    std::vector<std::string> needed;     // DT_NEEDED, in order
    std::optional<std::string> rpath;    // DT_RPATH, as written
    std::optional<std::string> runpath;  // DT_RUNPATH
    std::optional<std::string> audit;    // DT_AUDIT: audit modules of the program it is
    std::optional<std::string> depaudit; // DT_DEPAUDIT
    bool noDefaultLibraries = false;     // DF_1_NODEFLIB: not the default folders
    std::vector<LibraryVersions> versionNeeds;  // DT_VERNEED, in order
    bool NamesAuditModules() const { return audit.has_value() || depaudit.has_value(); }
};

ElfLoadInfo ParseElfLoadInfo(std::string_view bytes);
// Reads only the parts the loader reads, so a large library costs little.
ElfLoadInfo ReadElfLoadInfo(const std::filesystem::path& file);

// Whether `info` describes a shared object this process's loader can load:
// the same ELF class and machine as this program, and not an executable.
// Returns false with a reason in `why` otherwise. (The loader itself, when
// it lists, takes a program as readily as a library; a host's dlopen refuses
// one.)
bool LoadableHere(const ElfLoadInfo& info, std::string* why);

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
