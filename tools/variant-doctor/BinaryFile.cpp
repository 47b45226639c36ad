#include "BinaryFile.h"

#if __has_include(<elf.h>)
#include <elf.h>
#define ORBIX_DOCTOR_HAVE_ELF 1
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace doctor {

namespace {

// Reads a T at `offset`, or fails when the file is too short for it.
template <typename T>
bool At(const std::string& bytes, std::uint64_t offset, T& value) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return true;
}

// The zero-ended name at `offset` within a string table of `size` bytes.
bool NameAt(const std::string& bytes, std::uint64_t table, std::uint64_t size,
            std::uint64_t offset, std::string& name) {
    if (table > bytes.size() || size > bytes.size() - table || offset >= size) return false;
    const char* start = bytes.data() + table + offset;
    const void* end = std::memchr(start, '\0', size - offset);
    if (!end) return false;
    name.assign(start, static_cast<const char*>(end));
    return true;
}

#ifdef ORBIX_DOCTOR_HAVE_ELF
bool NativeLittleEndian() {
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

template <typename Ehdr, typename Shdr, typename Sym>
void ReadElf(const std::string& bytes, SymbolTable& table) {
    Ehdr header;
    if (!At(bytes, 0, header)) {
        table.error = "truncated ELF header";
        return;
    }
    if (header.e_shoff == 0 || header.e_shnum == 0) {
        table.error = "no section headers";
        return;
    }
    if (header.e_shentsize != sizeof(Shdr)) {
        table.error = "unexpected section header size";
        return;
    }
    bool sawDynsym = false;
    for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
        Shdr section;
        if (!At(bytes, header.e_shoff + i * sizeof(Shdr), section)) {
            table.error = "truncated section headers";
            return;
        }
        if (section.sh_type != SHT_DYNSYM) continue;
        sawDynsym = true;
        Shdr strings;
        if (section.sh_link >= header.e_shnum ||
            !At(bytes, header.e_shoff + std::uint64_t{section.sh_link} * sizeof(Shdr), strings)) {
            table.error = "dynamic symbol table without its names";
            return;
        }
        if (section.sh_entsize != sizeof(Sym)) {
            table.error = "unexpected dynamic symbol size";
            return;
        }
        const std::uint64_t count = section.sh_size / sizeof(Sym);
        for (std::uint64_t s = 0; s < count; ++s) {
            Sym symbol;
            if (!At(bytes, section.sh_offset + s * section.sh_entsize, symbol)) {
                table.error = "truncated dynamic symbol table";
                return;
            }
            const unsigned bind = ELF64_ST_BIND(symbol.st_info);
            const unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
            if (symbol.st_shndx == SHN_UNDEF) continue;
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
            std::string name;
            if (NameAt(bytes, strings.sh_offset, strings.sh_size, symbol.st_name, name) && !name.empty()) {
                table.exported.insert(name);
            }
        }
    }
    if (!sawDynsym) {
        table.error = "no dynamic symbol table (not a shared object?)";
        return;
    }
    table.read = true;
}

void ReadElfFile(const std::string& bytes, SymbolTable& table) {
    table.format = "ELF";
    if (bytes.size() < EI_NIDENT) {
        table.error = "truncated ELF header";
        return;
    }
    const bool little = bytes[EI_DATA] == ELFDATA2LSB;
    if (little != NativeLittleEndian()) {
        table.error = "ELF file of the other byte order";
        return;
    }
    if (bytes[EI_CLASS] == ELFCLASS64) {
        ReadElf<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(bytes, table);
    } else if (bytes[EI_CLASS] == ELFCLASS32) {
        ReadElf<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(bytes, table);
    } else {
        table.error = "unknown ELF class";
    }
}
#else
// Without the system's ELF definitions an ELF file is recognised but not read.
void ReadElfFile(const std::string&, SymbolTable& table) {
    table.format = "ELF";
    table.error = "ELF files are not read on this platform";
}
#endif

// The few Mach-O records the reader needs, laid out as the format defines
// them (little-endian thin files; the universal header is big-endian).
constexpr std::uint32_t kMachMagic64 = 0xfeedfacf;
constexpr std::uint32_t kMachMagic32 = 0xfeedface;
constexpr std::uint32_t kFatMagic = 0xcafebabe;
constexpr std::int32_t kCpuTypeX86_64 = 0x01000007;
constexpr std::uint32_t kLoadSymtab = 0x2;
constexpr std::uint8_t kNStab = 0xe0;
constexpr std::uint8_t kNPrivateExternal = 0x10;
constexpr std::uint8_t kNTypeMask = 0x0e;
constexpr std::uint8_t kNExternal = 0x01;
constexpr std::uint8_t kNSection = 0x0e;

struct MachHeader64 {
    std::uint32_t magic;
    std::int32_t cputype;
    std::int32_t cpusubtype;
    std::uint32_t filetype;
    std::uint32_t ncmds;
    std::uint32_t sizeofcmds;
    std::uint32_t flags;
    std::uint32_t reserved;
};
struct LoadCommand {
    std::uint32_t cmd;
    std::uint32_t cmdsize;
};
struct SymtabCommand {
    std::uint32_t cmd;
    std::uint32_t cmdsize;
    std::uint32_t symoff;
    std::uint32_t nsyms;
    std::uint32_t stroff;
    std::uint32_t strsize;
};
struct Nlist64 {
    std::uint32_t n_strx;
    std::uint8_t n_type;
    std::uint8_t n_sect;
    std::uint16_t n_desc;
    std::uint64_t n_value;
};
struct FatArch {
    std::uint32_t cputype;
    std::uint32_t cpusubtype;
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t align;
};

std::uint32_t BigEndian(std::uint32_t value) {
    unsigned char b[4];
    std::memcpy(b, &value, 4);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// A thin 64-bit Mach-O image occupying `bytes` from `base` on.
void ReadMachO(const std::string& bytes, std::uint64_t base, SymbolTable& table) {
    MachHeader64 header{};
    if (!At(bytes, base, header) || header.magic != kMachMagic64) {
        table.error = header.magic == kMachMagic32 ? "32-bit Mach-O file" : "truncated Mach-O header";
        return;
    }
    std::uint64_t at = base + sizeof(MachHeader64);
    for (std::uint32_t i = 0; i < header.ncmds; ++i) {
        LoadCommand command;
        if (!At(bytes, at, command) || command.cmdsize < sizeof(LoadCommand)) {
            table.error = "truncated load commands";
            return;
        }
        if (command.cmd == kLoadSymtab) {
            SymtabCommand symtab;
            if (!At(bytes, at, symtab)) {
                table.error = "truncated LC_SYMTAB";
                return;
            }
            for (std::uint32_t s = 0; s < symtab.nsyms; ++s) {
                Nlist64 symbol;
                if (!At(bytes, base + symtab.symoff + std::uint64_t{s} * sizeof(Nlist64), symbol)) {
                    table.error = "truncated symbol table";
                    return;
                }
                if (symbol.n_type & kNStab) continue;
                if (!(symbol.n_type & kNExternal) || (symbol.n_type & kNPrivateExternal)) continue;
                if ((symbol.n_type & kNTypeMask) != kNSection) continue;
                std::string name;
                if (!NameAt(bytes, base + symtab.stroff, symtab.strsize, symbol.n_strx, name)) continue;
                if (!name.empty() && name[0] == '_') name.erase(0, 1);
                if (!name.empty()) table.exported.insert(name);
            }
            table.read = true;
            return;
        }
        at += command.cmdsize;
    }
    table.error = "no LC_SYMTAB";
}

void ReadUniversal(const std::string& bytes, SymbolTable& table) {
    std::uint32_t count;
    if (!At(bytes, 4, count)) {
        table.error = "truncated universal header";
        return;
    }
    count = BigEndian(count);
    std::uint64_t chosen = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        FatArch arch;
        if (!At(bytes, 8 + std::uint64_t{i} * sizeof(FatArch), arch)) {
            table.error = "truncated universal header";
            return;
        }
        const bool x86_64 = static_cast<std::int32_t>(BigEndian(arch.cputype)) == kCpuTypeX86_64;
        if (i == 0 || x86_64) chosen = BigEndian(arch.offset);
        if (x86_64) break;
    }
    if (count == 0) {
        table.error = "universal file without slices";
        return;
    }
    ReadMachO(bytes, chosen, table);
}

bool Printable(char c) { return c >= 0x20 && c <= 0x7e; }

}  // namespace

SymbolTable ParseExportedSymbols(const std::string& bytes) {
    SymbolTable table;
    std::uint32_t magic = 0;
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "\x7f" "ELF", 4) == 0) {
        ReadElfFile(bytes, table);
    } else if (At(bytes, 0, magic) && (magic == kMachMagic64 || magic == kMachMagic32)) {
        table.format = "Mach-O";
        ReadMachO(bytes, 0, table);
    } else if (At(bytes, 0, magic) && BigEndian(magic) == kFatMagic) {
        table.format = "Mach-O";
        ReadUniversal(bytes, table);
    } else {
        table.error = "neither an ELF nor a Mach-O file";
    }
    if (!table.read) table.exported.clear();
    return table;
}

SymbolTable ReadExportedSymbols(const std::filesystem::path& file) {
    std::string bytes;
    if (!ReadWholeFile(file, bytes)) {
        SymbolTable table;
        table.error = "cannot be read";
        return table;
    }
    return ParseExportedSymbols(bytes);
}

bool HasZeroEndedText(const std::string& bytes, const std::string& text) {
    if (text.empty()) return false;
    const std::string needle = text + '\0';
    for (auto at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) {
        if (at == 0 || !Printable(bytes[at - 1])) return true;
    }
    return false;
}

std::vector<std::string> ZeroEndedTextsEndingWith(const std::string& bytes, const std::string& suffix) {
    std::vector<std::string> found;
    if (!std::all_of(suffix.begin(), suffix.end(), Printable)) return found;
    const std::string needle = suffix + '\0';
    for (auto at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) {
        std::size_t start = at;
        while (start > 0 && Printable(bytes[start - 1])) --start;
        std::string text = bytes.substr(start, at + suffix.size() - start);
        if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(std::move(text));
    }
    return found;
}

bool ReadWholeFile(const std::filesystem::path& file, std::string& bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace doctor
