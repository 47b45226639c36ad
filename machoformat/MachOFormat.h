// The records of the Mach-O format and of its universal wrapper, as the
// format lays them out, and the constants of it that this project reads: for
// variant-doctor, which reads the identifier and the exports of a bundle
// built for macOS, and for the test host that loads such bundles on Linux.
// Nothing here reads a file. A thin file's records are little-endian on the
// machines this project builds for; the universal header is big-endian.
#pragma once

#include <cstdint>

namespace macho::format {

constexpr std::uint32_t kMachMagic64 = 0xfeedfacf;
constexpr std::uint32_t kMachMagic32 = 0xfeedface;
constexpr std::uint32_t kFatMagic = 0xcafebabe;  // as read big-endian

constexpr std::int32_t kCpuTypeX86_64 = 0x01000007;
constexpr std::int32_t kCpuTypeArm64 = 0x0100000c;

constexpr std::uint32_t kFileTypeBundle = 0x8;  // a loadable bundle (a plug-in)

// Load commands. The high bit marks one that a loader must understand.
constexpr std::uint32_t kLoadRequired = 0x80000000;
constexpr std::uint32_t kLoadSymtab = 0x2;
constexpr std::uint32_t kLoadDysymtab = 0xb;
constexpr std::uint32_t kLoadDylib = 0xc;
constexpr std::uint32_t kLoadSegment64 = 0x19;
constexpr std::uint32_t kLoadUuid = 0x1b;
constexpr std::uint32_t kLoadCodeSignature = 0x1d;
constexpr std::uint32_t kLoadDyldInfoOnly = 0x22 | kLoadRequired;
constexpr std::uint32_t kLoadVersionMinMacOS = 0x24;
constexpr std::uint32_t kLoadFunctionStarts = 0x26;
constexpr std::uint32_t kLoadDataInCode = 0x29;
constexpr std::uint32_t kLoadSourceVersion = 0x2a;
constexpr std::uint32_t kLoadBuildVersion = 0x32;

// Symbol types (nlist's n_type).
constexpr std::uint8_t kNStab = 0xe0;
constexpr std::uint8_t kNPrivateExternal = 0x10;
constexpr std::uint8_t kNTypeMask = 0x0e;
constexpr std::uint8_t kNExternal = 0x01;
constexpr std::uint8_t kNSection = 0x0e;

// Section types: the low byte of a section's flags.
constexpr std::uint32_t kSectionTypeMask = 0xff;
constexpr std::uint32_t kSectionZeroFill = 0x1;  // no bytes in the file
constexpr std::uint32_t kSectionInitPointers = 0x9;
constexpr std::uint32_t kSectionTermPointers = 0xa;
constexpr std::uint32_t kSectionThreadLocalFirst = 0x11;  // thread-local data, variables and their
constexpr std::uint32_t kSectionThreadLocalLast = 0x15;   // initialisers, 0x11 to 0x15
constexpr std::uint32_t kSectionInitOffsets = 0x16;

// A segment's protections.
constexpr std::int32_t kProtRead = 0x1;
constexpr std::int32_t kProtWrite = 0x2;
constexpr std::int32_t kProtExecute = 0x4;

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
// Where the loader's compressed information lies: rebases, binds of three
// kinds, the export trie (offsets and sizes in the file).
struct DyldInfoCommand {
    std::uint32_t cmd;
    std::uint32_t cmdsize;
    std::uint32_t rebase_off;
    std::uint32_t rebase_size;
    std::uint32_t bind_off;
    std::uint32_t bind_size;
    std::uint32_t weak_bind_off;
    std::uint32_t weak_bind_size;
    std::uint32_t lazy_bind_off;
    std::uint32_t lazy_bind_size;
    std::uint32_t export_off;
    std::uint32_t export_size;
};
// A library the file needs; its name follows, `name_offset` bytes from the
// command's start.
struct DylibCommand {
    std::uint32_t cmd;
    std::uint32_t cmdsize;
    std::uint32_t name_offset;
    std::uint32_t timestamp;
    std::uint32_t current_version;
    std::uint32_t compatibility_version;
};

// The universal wrapper, every field big-endian: the header, then one
// record for each slice.
struct FatHeader {
    std::uint32_t magic;
    std::uint32_t nfat_arch;
};
struct FatArch {
    std::uint32_t cputype;
    std::uint32_t cpusubtype;
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t align;
};

static_assert(sizeof(MachHeader64) == 32 && sizeof(SegmentCommand64) == 72 && sizeof(Section64) == 80 &&
                  sizeof(Nlist64) == 16 && sizeof(DyldInfoCommand) == 48 && sizeof(DylibCommand) == 24 &&
                  sizeof(FatHeader) == 8 && sizeof(FatArch) == 20,
              "the records as the format lays them out");

}  // namespace macho::format
