#include "BinaryFile.h"

#include "BinaryFormats.h"

#include <BoundedFile.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

namespace doctor {

namespace {

using namespace format;

// Copies a T from `offset` of `bytes`; false when `bytes` ends before it.
template <typename T>
bool ReadAt(std::string_view bytes, std::uint64_t offset, T& value) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return true;
}

// The zero-ended name at `offset` within a string table of `size` bytes.
bool NameAt(std::string_view bytes, std::uint64_t table, std::uint64_t size,
            std::uint64_t offset, std::string& name) {
    if (table > bytes.size() || size > bytes.size() - table || offset >= size) return false;
    const char* start = bytes.data() + table + offset;
    const void* end = std::memchr(start, '\0', size - offset);
    if (!end) return false;
    name.assign(start, static_cast<const char*>(end));
    return true;
}

// Why a file was not opened or read, for people.
std::string Why(bounded::FileStatus status, int error, std::uint64_t limit = 0) {
    switch (status) {
        case bounded::FileStatus::kDirectory: return "a folder, not a file";
        case bounded::FileStatus::kNotAFile: return "not a regular file";
        case bounded::FileStatus::kTooLarge: return "larger than " + std::to_string(limit >> 20) + " MiB";
        case bounded::FileStatus::kRead:
        case bounded::FileStatus::kMissing:
        case bounded::FileStatus::kCannotRead: break;
    }
    return std::strerror(error);
}

// A regular file opened for reading, with the reason when it was not.
struct OpenedFile {
    explicit OpenedFile(const std::filesystem::path& path) : file(path.c_str()) {
        if (!file) why = Why(file.status, file.error);
    }
    bounded::RegularFile file;
    std::string why;
};

// Hands a reader `size` bytes at `offset` of its input, or fails when the
// input ends before them.
using ReadRange = std::function<bool(std::uint64_t offset, std::uint64_t size, std::string& out)>;

// The most a reader takes of one table (section or program headers, a
// symbol table, a string table): what a plug-in needs, far from what a
// hostile file may claim.
constexpr std::uint64_t kMaxTableBytes = std::uint64_t{256} << 20;

// The bytes in memory as a ReadRange.
ReadRange MemoryRange(std::string_view bytes) {
    return [bytes](std::uint64_t offset, std::uint64_t size, std::string& out) {
        if (offset > bytes.size() || size > bytes.size() - offset) return false;
        out.assign(bytes.substr(offset, size));
        return true;
    };
}

// An open file as a ReadRange, read piece by piece, each piece within the
// file and within kMaxTableBytes.
ReadRange FileRange(const bounded::RegularFile& file) {
    return [&file](std::uint64_t offset, std::uint64_t size, std::string& out) {
        return size <= kMaxTableBytes && file.ReadAt(offset, size, out);
    };
}

// Walks the load commands of the thin 64-bit Mach-O image at `base`, handing
// each to `visit` (with the bytes of all commands and its offset in them)
// until it answers true. False, with a reason in `error`, when the image
// cannot be walked.
using CommandVisit =
    std::function<bool(const LoadCommand& command, const std::string& commands, std::uint64_t at)>;

bool WalkLoadCommands(const ReadRange& read, std::uint64_t base, std::string& error, const CommandVisit& visit) {
    MachHeader64 header{};
    std::string bytes;
    if (!read(base, sizeof header, bytes) || !ReadAt(bytes, 0, header) || header.magic != kMachMagic64) {
        error = header.magic == kMachMagic32 ? "32-bit Mach-O file" : "truncated Mach-O header";
        return false;
    }
    std::string commands;
    if (!read(base + sizeof(MachHeader64), header.sizeofcmds, commands)) {
        error = "truncated load commands";
        return false;
    }
    std::uint64_t at = 0;
    for (std::uint32_t i = 0; i < header.ncmds; ++i) {
        LoadCommand command;
        if (!ReadAt(commands, at, command) || command.cmdsize < sizeof(LoadCommand)) {
            error = "truncated load commands";
            return false;
        }
        if (visit(command, commands, at)) return true;
        at += command.cmdsize;
    }
    return true;
}

// The exports of the thin 64-bit Mach-O image at `base`: its LC_SYMTAB.
void ReadMachO(const ReadRange& read, std::uint64_t base, SymbolTable& table) {
    bool sawSymtab = false;
    const auto readSymtab = [&](const LoadCommand& command, const std::string& commands, std::uint64_t at) {
        if (command.cmd != kLoadSymtab) return false;
        sawSymtab = true;
        SymtabCommand symtab;
        if (!ReadAt(commands, at, symtab)) {
            table.error = "truncated LC_SYMTAB";
            return true;
        }
        std::string symbols;
        if (!read(base + symtab.symoff, std::uint64_t{symtab.nsyms} * sizeof(Nlist64), symbols)) {
            table.error = "truncated symbol table";
            return true;
        }
        std::string names;  // left empty when unreadable: then no name is taken
        if (!read(base + symtab.stroff, symtab.strsize, names)) names.clear();
        for (std::uint32_t s = 0; s < symtab.nsyms; ++s) {
            Nlist64 symbol;
            ReadAt(symbols, std::uint64_t{s} * sizeof(Nlist64), symbol);
            if (symbol.n_type & kNStab) continue;
            if (!(symbol.n_type & kNExternal) || (symbol.n_type & kNPrivateExternal)) continue;
            if ((symbol.n_type & kNTypeMask) != kNSection) continue;
            std::string name;
            if (!NameAt(names, 0, names.size(), symbol.n_strx, name)) continue;
            if (!name.empty() && name[0] == '_') name.erase(0, 1);
            if (!name.empty()) table.exported.insert(name);
        }
        table.read = true;
        return true;
    };
    if (WalkLoadCommands(read, base, table.error, readSymtab) && !sawSymtab) table.error = "no LC_SYMTAB";
}

// Hands `visit` the cpu type and offset of each slice of a universal file,
// in the order of its header, until it answers true. False, with a reason in
// `error`, when the header cannot be read.
using SliceVisit = std::function<bool(std::int32_t cputype, std::uint64_t offset)>;

bool WalkSlices(const ReadRange& read, std::string& error, const SliceVisit& visit) {
    std::string bytes;
    std::uint32_t count;
    if (!read(4, sizeof count, bytes) || !ReadAt(bytes, 0, count)) {
        error = "truncated universal header";
        return false;
    }
    count = BigEndian(count);
    if (count == 0) {
        error = "universal file without slices";
        return false;
    }
    std::string archs;
    if (!read(8, std::uint64_t{count} * sizeof(FatArch), archs)) {
        error = "truncated universal header";
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        FatArch arch;
        ReadAt(archs, std::uint64_t{i} * sizeof(FatArch), arch);
        if (visit(static_cast<std::int32_t>(BigEndian(arch.cputype)), BigEndian(arch.offset))) break;
    }
    return true;
}

// The exports of a universal file: of its x86_64 slice, else of its first.
void ReadUniversal(const ReadRange& read, SymbolTable& table) {
    std::uint64_t chosen = 0;
    bool first = true;
    const auto choose = [&](std::int32_t cputype, std::uint64_t offset) {
        const bool x86_64 = cputype == kCpuTypeX86_64;
        if (first || x86_64) chosen = offset;
        first = false;
        return x86_64;
    };
    if (WalkSlices(read, table.error, choose)) ReadMachO(read, chosen, table);
}

// A name of up to 16 bytes, zero-ended when shorter, as Mach-O records hold it.
std::string FixedName(const char (&name)[16]) { return std::string(name, strnlen(name, sizeof name)); }

// The named section of the thin 64-bit Mach-O image at `base`, from the
// section records of its LC_SEGMENT_64 commands.
bool ReadMachOSection(const ReadRange& read, std::uint64_t base, const SectionName& name, ImageSection& image,
                      std::string& error) {
    bool failed = false;
    const auto find = [&](const LoadCommand& command, const std::string& commands, std::uint64_t at) {
        if (command.cmd != kLoadSegment64) return false;
        SegmentCommand64 segment;
        if (!ReadAt(commands, at, segment) ||
            segment.cmdsize < sizeof segment + std::uint64_t{segment.nsects} * sizeof(Section64)) {
            error = "truncated LC_SEGMENT_64";
            failed = true;
            return true;
        }
        for (std::uint32_t s = 0; s < segment.nsects; ++s) {
            Section64 section;
            if (!ReadAt(commands, at + sizeof segment + std::uint64_t{s} * sizeof section, section)) {
                error = "truncated LC_SEGMENT_64";
                failed = true;
                return true;
            }
            if (FixedName(section.segname) != name.machoSegment || FixedName(section.sectname) != name.machoSection) {
                continue;
            }
            if ((section.flags & kSectionTypeMask) != kSectionZeroFill &&
                !read(base + section.offset, section.size, image.bytes)) {
                error = std::string("truncated section ") + name.machoSegment + "," + name.machoSection;
                failed = true;
                return true;
            }
            image.present = true;
            return true;
        }
        return false;
    };
    return WalkLoadCommands(read, base, error, find) && !failed;
}

std::string ArchitectureName(std::int32_t cputype) {
    if (cputype == kCpuTypeX86_64) return "x86_64";
    if (cputype == kCpuTypeArm64) return "arm64";
    return "cpu type " + std::to_string(cputype);
}

// More slices than any real universal file has: such a header is not read.
constexpr std::uint32_t kMaxSlices = 64;

// The named section of every slice of a universal file.
void ReadUniversalSections(const ReadRange& read, const SectionName& name, SectionContents& contents) {
    bool failed = false;
    const auto readSlice = [&](std::int32_t cputype, std::uint64_t offset) {
        if (contents.images.size() == kMaxSlices) {
            contents.error = "universal file of more than " + std::to_string(kMaxSlices) + " slices";
            failed = true;
            return true;
        }
        ImageSection image;
        image.image = ArchitectureName(cputype);
        std::string why;
        if (!ReadMachOSection(read, offset, name, image, why)) {
            contents.error = image.image + " slice: " + why;
            failed = true;
            return true;
        }
        contents.images.push_back(std::move(image));
        return false;
    };
    if (WalkSlices(read, contents.error, readSlice) && !failed) contents.read = true;
}

#ifdef ORBIX_DOCTOR_HAVE_ELF
// Reads the identification of an ELF input and hands `visit` the records of
// its class (format::Elf64 or format::Elf32). False, with a reason in
// `error`, for an input this reader does not take.
template <typename Visit>
bool WithElfClass(const ReadRange& read, std::string& error, Visit&& visit) {
    std::string ident;
    if (!read(0, EI_NIDENT, ident) || std::memcmp(ident.data(), kElfMagic, 4) != 0) {
        error = ident.size() == EI_NIDENT ? "not an ELF file" : "truncated ELF header";
        return false;
    }
    if ((ident[EI_DATA] == ELFDATA2LSB) != NativeLittleEndian()) {
        error = "ELF file of the other byte order";
        return false;
    }
    if (ident[EI_CLASS] == ELFCLASS64) {
        visit(Elf64{});
    } else if (ident[EI_CLASS] == ELFCLASS32) {
        visit(Elf32{});
    } else {
        error = "unknown ELF class";
        return false;
    }
    return true;
}

// The ELF header and the section headers of the input.
template <typename Elf>
bool ReadSectionHeaders(const ReadRange& read, typename Elf::Ehdr& header, std::string& sections,
                        std::string& error) {
    std::string bytes;
    if (!read(0, sizeof header, bytes) || !ReadAt(bytes, 0, header)) {
        error = "truncated ELF header";
        return false;
    }
    if (header.e_shoff == 0 || header.e_shnum == 0) {
        error = "no section headers";
        return false;
    }
    if (header.e_shentsize != sizeof(typename Elf::Shdr)) {
        error = "unexpected section header size";
        return false;
    }
    if (!read(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(typename Elf::Shdr), sections)) {
        error = "truncated section headers";
        return false;
    }
    return true;
}

template <typename Elf>
void ReadElfSymbols(const ReadRange& read, SymbolTable& table) {
    using Shdr = typename Elf::Shdr;
    using Sym = typename Elf::Sym;
    typename Elf::Ehdr header;
    std::string sections;
    if (!ReadSectionHeaders<Elf>(read, header, sections, table.error)) return;
    bool sawDynsym = false;
    for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
        Shdr section;
        ReadAt(sections, i * sizeof(Shdr), section);
        if (section.sh_type != SHT_DYNSYM) continue;
        sawDynsym = true;
        Shdr strings;
        if (section.sh_link >= header.e_shnum ||
            !ReadAt(sections, std::uint64_t{section.sh_link} * sizeof(Shdr), strings)) {
            table.error = "dynamic symbol table without its names";
            return;
        }
        if (section.sh_entsize != sizeof(Sym)) {
            table.error = "unexpected dynamic symbol size";
            return;
        }
        const std::uint64_t count = section.sh_size / sizeof(Sym);
        std::string symbols;
        if (!read(section.sh_offset, count * sizeof(Sym), symbols)) {
            table.error = "truncated dynamic symbol table";
            return;
        }
        std::string names;  // left empty when unreadable: then no name is taken
        if (!read(strings.sh_offset, strings.sh_size, names)) names.clear();
        for (std::uint64_t s = 0; s < count; ++s) {
            Sym symbol;
            ReadAt(symbols, s * sizeof(Sym), symbol);
            const unsigned bind = ELF64_ST_BIND(symbol.st_info);
            const unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
            if (symbol.st_shndx == SHN_UNDEF) continue;
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
            std::string name;
            if (NameAt(names, 0, names.size(), symbol.st_name, name) && !name.empty()) {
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

void ReadElfFile(const ReadRange& read, SymbolTable& table) {
    table.format = "ELF";
    WithElfClass(read, table.error, [&](auto elf) { ReadElfSymbols<decltype(elf)>(read, table); });
}

template <typename Elf>
void ReadLoadInfo(const ReadRange& read, ElfLoadInfo& info) {
    using Phdr = typename Elf::Phdr;
    using Dyn = typename Elf::Dyn;
    info.is64 = Elf::kIs64;
    std::string bytes;
    typename Elf::Ehdr header;
    if (!read(0, sizeof header, bytes) || !ReadAt(bytes, 0, header)) {
        info.error = "truncated ELF header";
        return;
    }
    info.machine = header.e_machine;
    info.type = header.e_type;
    if (header.e_phnum == 0) {
        info.error = "no program headers";
        return;
    }
    if (header.e_phentsize != sizeof(Phdr)) {
        info.error = "unexpected program header size";
        return;
    }
    std::string headers;
    if (!read(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Phdr), headers)) {
        info.error = "truncated program headers";
        return;
    }
    std::vector<Phdr> loads;
    bool haveDynamic = false;
    Phdr dynamic{};
    for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
        Phdr segment;
        ReadAt(headers, i * sizeof(Phdr), segment);
        if (segment.p_type == PT_LOAD) loads.push_back(segment);
        if (segment.p_type == PT_DYNAMIC && !haveDynamic) {
            dynamic = segment;
            haveDynamic = true;
        }
    }
    if (!haveDynamic) {
        info.error = "no dynamic segment (a static program, not a shared object)";
        return;
    }
    std::string entries;
    if (dynamic.p_filesz > kMaxTableBytes || !read(dynamic.p_offset, dynamic.p_filesz, entries)) {
        info.error = "truncated dynamic segment";
        return;
    }
    std::vector<std::uint64_t> needed;
    std::uint64_t strtab = 0, strsz = 0, verneed = 0, verneedCount = 0;
    bool haveStrtab = false;
    // Names kept until the string table is read: where each goes.
    std::vector<std::pair<std::uint64_t, std::optional<std::string>*>> named;
    for (std::uint64_t at = 0; at + sizeof(Dyn) <= entries.size(); at += sizeof(Dyn)) {
        Dyn entry;
        ReadAt(entries, at, entry);
        const auto tag = static_cast<std::int64_t>(entry.d_tag);
        const std::uint64_t value = entry.d_un.d_val;
        if (tag == DT_NULL) break;
        switch (tag) {
            case DT_NEEDED: needed.push_back(value); break;
            case DT_STRTAB: strtab = value; haveStrtab = true; break;
            case DT_STRSZ: strsz = value; break;
            case DT_RPATH: named.emplace_back(value, &info.rpath); break;
            case DT_RUNPATH: named.emplace_back(value, &info.runpath); break;
            case DT_AUDIT: named.emplace_back(value, &info.audit); break;
            case DT_DEPAUDIT: named.emplace_back(value, &info.depaudit); break;
            case DT_VERNEED: verneed = value; break;
            case DT_VERNEEDNUM: verneedCount = value; break;
            case DT_FLAGS_1:
                info.positionIndependentExecutable = (value & DF_1_PIE) != 0;
                info.noDefaultLibraries = (value & DF_1_NODEFLIB) != 0;
                break;
            default: break;
        }
    }
    // Addresses in memory: the loaded segment holding one says where it
    // lies in the file, and how much of it the file holds.
    auto inFile = [&](std::uint64_t address, std::uint64_t& offset, std::uint64_t& available) {
        const auto holder = std::find_if(loads.begin(), loads.end(), [&](const Phdr& load) {
            return address >= load.p_vaddr && address - load.p_vaddr < load.p_filesz;
        });
        if (holder == loads.end()) return false;
        offset = address - holder->p_vaddr + holder->p_offset;
        available = holder->p_filesz - (address - holder->p_vaddr);
        return true;
    };
    std::string strings;
    if (!needed.empty() || !named.empty() || verneedCount > 0) {
        if (!haveStrtab) {
            info.error = "dynamic segment without its string table";
            return;
        }
        std::uint64_t offset = 0, available = 0;
        if (!inFile(strtab, offset, available)) {
            info.error = "dynamic string table outside the loaded segments";
            return;
        }
        if (strsz == 0 || strsz > available || strsz > kMaxTableBytes || !read(offset, strsz, strings)) {
            info.error = "truncated dynamic string table";
            return;
        }
    }
    auto name = [&](std::uint64_t offset, std::string& out) {
        return NameAt(strings, 0, strings.size(), offset, out);
    };
    for (std::uint64_t offset : needed) {
        std::string library;
        if (!name(offset, library) || library.empty()) {
            info.error = "DT_NEEDED entry without a name";
            return;
        }
        info.needed.push_back(std::move(library));
    }
    for (const auto& [offset, field] : named) {
        std::string text;
        if (!name(offset, text)) {
            info.error = "dynamic entry with a name outside the string table";
            return;
        }
        *field = std::move(text);
    }
    // The version needs, a chain of records each with its own chain, each
    // record with its entries within a few KiB of it.
    constexpr std::uint64_t kMaxVersionNeedBytes = 64 << 10;
    using Verneed = typename Elf::Verneed;
    using Vernaux = typename Elf::Vernaux;
    std::uint64_t address = verneed;
    for (std::uint64_t i = 0; i < verneedCount; ++i) {
        std::uint64_t offset = 0, available = 0;
        std::string bytes;
        Verneed need;
        if (!inFile(address, offset, available) || !read(offset, std::min<std::uint64_t>(available, kMaxVersionNeedBytes), bytes) ||
            !ReadAt(bytes, 0, need) || need.vn_version != 1) {
            info.error = "unreadable version needs";
            return;
        }
        LibraryVersions library;
        if (!name(need.vn_file, library.library) || need.vn_cnt > bytes.size() / sizeof(Vernaux)) {
            info.error = "unreadable version needs";
            return;
        }
        std::uint64_t at = need.vn_aux;
        for (std::uint16_t k = 0; k < need.vn_cnt; ++k) {
            Vernaux aux;
            VersionNeed version;
            if (!ReadAt(bytes, at, aux) || !name(aux.vna_name, version.name)) {
                info.error = "unreadable version needs";
                return;
            }
            version.hash = aux.vna_hash;
            version.flags = aux.vna_flags;
            version.index = aux.vna_other;
            library.versions.push_back(std::move(version));
            if (aux.vna_next == 0) break;
            at += aux.vna_next;
        }
        info.versionNeeds.push_back(std::move(library));
        if (need.vn_next == 0) break;
        address += need.vn_next;
    }
    info.read = true;
}

void ReadLoadInfoOf(const ReadRange& read, ElfLoadInfo& info) {
    WithElfClass(read, info.error, [&](auto elf) { ReadLoadInfo<decltype(elf)>(read, info); });
}

// The section named `wanted`, found by the names the section headers give.
template <typename Elf>
void ReadElfSection(const ReadRange& read, const std::string& wanted, SectionContents& contents) {
    using Shdr = typename Elf::Shdr;
    typename Elf::Ehdr header;
    std::string sections;
    if (!ReadSectionHeaders<Elf>(read, header, sections, contents.error)) return;
    // With very many sections the index of their names' table lies in the
    // first section header.
    std::uint64_t namesIndex = header.e_shstrndx;
    Shdr first;
    if (namesIndex == SHN_XINDEX && ReadAt(sections, 0, first)) namesIndex = first.sh_link;
    Shdr namesHeader;
    if (namesIndex == SHN_UNDEF || namesIndex >= header.e_shnum ||
        !ReadAt(sections, namesIndex * sizeof(Shdr), namesHeader)) {
        contents.error = "section headers without their names";
        return;
    }
    std::string names;
    if (!read(namesHeader.sh_offset, namesHeader.sh_size, names)) {
        contents.error = "truncated section names";
        return;
    }
    ImageSection image;
    for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
        Shdr section;
        ReadAt(sections, i * sizeof(Shdr), section);
        std::string name;
        if (!NameAt(names, 0, names.size(), section.sh_name, name) || name != wanted) continue;
        if (section.sh_type != SHT_NOBITS && !read(section.sh_offset, section.sh_size, image.bytes)) {
            contents.error = "truncated section " + wanted;
            return;
        }
        image.present = true;
        break;
    }
    contents.images.push_back(std::move(image));
    contents.read = true;
}

void ReadElfSectionOf(const ReadRange& read, const SectionName& name, SectionContents& contents) {
    contents.format = "ELF";
    WithElfClass(read, contents.error, [&](auto elf) { ReadElfSection<decltype(elf)>(read, name.elf, contents); });
}
#else
// Without the system's ELF definitions an ELF file is recognised but not read.
void ReadElfFile(const ReadRange&, SymbolTable& table) {
    table.format = "ELF";
    table.error = "ELF files are not read on this platform";
}
void ReadLoadInfoOf(const ReadRange&, ElfLoadInfo& info) { info.error = "ELF files are not read on this platform"; }
void ReadElfSectionOf(const ReadRange&, const SectionName&, SectionContents& contents) {
    contents.format = "ELF";
    contents.error = "ELF files are not read on this platform";
}
#endif

}  // namespace

namespace {

enum class FileKind { kElf, kMachO, kUniversal, kOther };

// What the magic number at the start of the input says it is.
FileKind KindOf(const ReadRange& read) {
    std::string bytes;
    std::uint32_t magic = 0;
    if (!read(0, 4, bytes) || !ReadAt(bytes, 0, magic)) return FileKind::kOther;
    if (std::memcmp(bytes.data(), kElfMagic, 4) == 0) return FileKind::kElf;
    if (magic == kMachMagic64 || magic == kMachMagic32) return FileKind::kMachO;
    if (BigEndian(magic) == kFatMagic) return FileKind::kUniversal;
    return FileKind::kOther;
}

constexpr const char* kNeitherFormat = "neither an ELF nor a Mach-O file";

SymbolTable ExportsOf(const ReadRange& read) {
    SymbolTable table;
    switch (KindOf(read)) {
        case FileKind::kElf: ReadElfFile(read, table); break;
        case FileKind::kMachO:
            table.format = "Mach-O";
            ReadMachO(read, 0, table);
            break;
        case FileKind::kUniversal:
            table.format = "Mach-O";
            ReadUniversal(read, table);
            break;
        case FileKind::kOther: table.error = kNeitherFormat; break;
    }
    if (!table.read) table.exported.clear();
    return table;
}

SectionContents SectionOf(const ReadRange& read, const SectionName& name) {
    SectionContents contents;
    switch (KindOf(read)) {
        case FileKind::kElf: ReadElfSectionOf(read, name, contents); break;
        case FileKind::kMachO: {
            contents.format = "Mach-O";
            ImageSection image;
            if (ReadMachOSection(read, 0, name, image, contents.error)) {
                contents.images.push_back(std::move(image));
                contents.read = true;
            }
            break;
        }
        case FileKind::kUniversal:
            contents.format = "Mach-O";
            ReadUniversalSections(read, name, contents);
            break;
        case FileKind::kOther: contents.error = kNeitherFormat; break;
    }
    if (!contents.read) contents.images.clear();
    return contents;
}

}  // namespace

SymbolTable ParseExportedSymbols(std::string_view bytes) { return ExportsOf(MemoryRange(bytes)); }

SymbolTable ReadExportedSymbols(const std::filesystem::path& file) {
    const OpenedFile opened(file);
    if (!opened.file) {
        SymbolTable table;
        table.error = "cannot be read: " + opened.why;
        return table;
    }
    return ExportsOf(FileRange(opened.file));
}

SectionContents ParseSection(std::string_view bytes, const SectionName& name) {
    return SectionOf(MemoryRange(bytes), name);
}

SectionContents ReadSection(const std::filesystem::path& file, const SectionName& name) {
    const OpenedFile opened(file);
    if (!opened.file) {
        SectionContents contents;
        contents.error = "cannot be read: " + opened.why;
        return contents;
    }
    return SectionOf(FileRange(opened.file), name);
}

ElfLoadInfo ParseElfLoadInfo(std::string_view bytes) {
    ElfLoadInfo info;
    ReadLoadInfoOf(MemoryRange(bytes), info);
    return info;
}

ElfLoadInfo ReadElfLoadInfo(const std::filesystem::path& file) {
    ElfLoadInfo info;
    const OpenedFile opened(file);
    if (!opened.file) {
        info.error = opened.why;
        return info;
    }
    ReadLoadInfoOf(FileRange(opened.file), info);
    return info;
}

namespace {

// Whether the class and machine are this program's.
bool SameClassAndMachine(const ElfLoadInfo& info) {
#if defined(ORBIX_DOCTOR_HAVE_ELF) && defined(ORBIX_DOCTOR_MACHINE)
    return info.is64 == (sizeof(void*) == 8) && info.machine == ORBIX_DOCTOR_MACHINE;
#else
    (void)info;
    return false;
#endif
}

}  // namespace

bool LoadableHere(const ElfLoadInfo& info, std::string* why) {
    if (!info.read) {
        *why = "not a loadable ELF file (" + info.error + ")";
        return false;
    }
    if (!SameClassAndMachine(info)) {
        *why = std::string("built for another processor (") + (info.is64 ? "64" : "32") + "-bit, machine " +
               std::to_string(info.machine) + ")";
        return false;
    }
#ifdef ORBIX_DOCTOR_HAVE_ELF
    if (info.type != ET_DYN || info.positionIndependentExecutable) {
        *why = "a program, not a shared object: it cannot be loaded into a host";
        return false;
    }
#endif
    return true;
}

bool ReadRegularFile(const std::filesystem::path& file, std::string& bytes, std::uint64_t limit,
                     std::string* error) {
    int number = 0;
    const bounded::FileStatus status = bounded::ReadRegularFile(file.c_str(), limit, bytes, &number);
    if (status == bounded::FileStatus::kRead) return true;
    if (error) *error = Why(status, number, limit);
    return false;
}

bool ReadWholeFile(const std::filesystem::path& file, std::string& bytes) {
    return ReadRegularFile(file, bytes, kMaxFileBytes);
}

}  // namespace doctor
