// The records of the executable formats the doctor reads, as the formats lay
// them out, and the constants it needs of them; nothing here reads a file.
//
// ELF: the system's own definitions (<elf.h>), where it has them, grouped by
// class so that one reader serves 32-bit and 64-bit files. Mach-O: the few
// records and constants the reader needs, as the format defines them
// (thin files little-endian; the universal header big-endian).
#pragma once

#include <cstdint>
#include <cstring>

#if __has_include(<elf.h>)
#include <elf.h>
#define ORBIX_DOCTOR_HAVE_ELF 1
// The ELF machine of this program: the loader takes only libraries built for it.
#if defined(__x86_64__)
#define ORBIX_DOCTOR_MACHINE EM_X86_64
#elif defined(__aarch64__)
#define ORBIX_DOCTOR_MACHINE EM_AARCH64
#elif defined(__i386__)
#define ORBIX_DOCTOR_MACHINE EM_386
#elif defined(__arm__)
#define ORBIX_DOCTOR_MACHINE EM_ARM
#endif
#endif

namespace doctor::format {

#ifdef ORBIX_DOCTOR_HAVE_ELF
// The records of one ELF class.
struct Elf64 {
    static constexpr bool kIs64 = true;
    using Ehdr = Elf64_Ehdr;
    using Shdr = Elf64_Shdr;
    using Phdr = Elf64_Phdr;
    using Sym = Elf64_Sym;
    using Dyn = Elf64_Dyn;
    using Verneed = Elf64_Verneed;
    using Vernaux = Elf64_Vernaux;
};
struct Elf32 {
    static constexpr bool kIs64 = false;
    using Ehdr = Elf32_Ehdr;
    using Shdr = Elf32_Shdr;
    using Phdr = Elf32_Phdr;
    using Sym = Elf32_Sym;
    using Dyn = Elf32_Dyn;
    using Verneed = Elf32_Verneed;
    using Vernaux = Elf32_Vernaux;
};
#endif

constexpr char kElfMagic[] = "\x7f" "ELF";

constexpr std::uint32_t kMachMagic64 = 0xfeedfacf;
constexpr std::uint32_t kMachMagic32 = 0xfeedface;
constexpr std::uint32_t kFatMagic = 0xcafebabe;  // as read big-endian
constexpr std::int32_t kCpuTypeX86_64 = 0x01000007;
constexpr std::int32_t kCpuTypeArm64 = 0x0100000c;
constexpr std::uint32_t kLoadSymtab = 0x2;
constexpr std::uint32_t kLoadSegment64 = 0x19;
constexpr std::uint8_t kNStab = 0xe0;
constexpr std::uint8_t kNPrivateExternal = 0x10;
constexpr std::uint8_t kNTypeMask = 0x0e;
constexpr std::uint8_t kNExternal = 0x01;
constexpr std::uint8_t kNSection = 0x0e;
constexpr std::uint32_t kSectionTypeMask = 0xff;
constexpr std::uint32_t kSectionZeroFill = 0x1;  // no bytes in the file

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
struct SegmentCommand64 {
    std::uint32_t cmd;
    std::uint32_t cmdsize;
    char segname[16];
    std::uint64_t vmaddr;
    std::uint64_t vmsize;
    std::uint64_t fileoff;
    std::uint64_t filesize;
    std::int32_t maxprot;
    std::int32_t initprot;
    std::uint32_t nsects;
    std::uint32_t flags;
};
struct Section64 {
    char sectname[16];
    char segname[16];
    std::uint64_t addr;
    std::uint64_t size;
    std::uint32_t offset;
    std::uint32_t align;
    std::uint32_t reloff;
    std::uint32_t nreloc;
    std::uint32_t flags;
    std::uint32_t reserved1;
    std::uint32_t reserved2;
    std::uint32_t reserved3;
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

// Whether this program stores numbers little-endian first.
inline bool NativeLittleEndian() {
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// A number stored big-endian, as the universal header stores them.
inline std::uint32_t BigEndian(std::uint32_t stored) {
    unsigned char b[4];
    std::memcpy(b, &stored, 4);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace doctor::format
