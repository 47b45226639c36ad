// The records of the executable formats the doctor reads, as the formats lay
// them out, and the constants it needs of them; nothing here reads a file.
//
// ELF: the system's own definitions (<elf.h>), where it has them, grouped by
// class so that one reader serves 32-bit and 64-bit files. Mach-O: the
// project's header of that format (MachOFormat.h), shared with the test host.
#pragma once

#include <MachOFormat.h>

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

// Mach-O: the records and constants of MachOFormat.h, the project's one
// statement of them.
using namespace macho::format;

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
