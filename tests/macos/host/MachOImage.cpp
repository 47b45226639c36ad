// The Mach-O file format as far as this loader needs it: the records of
// the fat header, the 64-bit header, load commands, segments and sections
// from the project's header of the format (MachOFormat.h, which the doctor
// reads with too); here, the dyld information's opcode streams, the export
// trie and the compact unwind section.
#include "MachOImage.h"

#include <MachOFormat.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

extern "C" void __register_frame(void*);
extern "C" void __deregister_frame(void*);

namespace macho {
namespace {

using namespace format;

// Section types this loader refuses: initialisers and terminators it would
// have to run, thread-local data.
bool RefusedSectionType(std::uint32_t type) {
    return type == kSectionInitPointers || type == kSectionTermPointers || type == kSectionInitOffsets ||
           (type >= kSectionThreadLocalFirst && type <= kSectionThreadLocalLast);
}

std::uint32_t Swap(std::uint32_t v) { return __builtin_bswap32(v); }

template <class T>
T ReadAt(const std::vector<std::uint8_t>& bytes, std::size_t offset, const char* what) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        throw Refused(std::string("truncated ") + what);
    }
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// A reader of one of the dyld information's byte streams.
struct Stream {
    const std::uint8_t* at;
    const std::uint8_t* end;
    const char* what;

    bool done() const { return at >= end; }
    std::uint8_t Byte() {
        if (at >= end) throw Refused(std::string("truncated ") + what);
        return *at++;
    }
    std::uint64_t Uleb() {
        std::uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            const std::uint8_t b = Byte();
            if (shift >= 64) throw Refused(std::string("overlong number in ") + what);
            value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return value;
        }
    }
    std::int64_t Sleb() {
        std::int64_t value = 0;
        int shift = 0;
        std::uint8_t b;
        do {
            b = Byte();
            if (shift >= 64) throw Refused(std::string("overlong number in ") + what);
            value |= static_cast<std::int64_t>(b & 0x7F) << shift;
            shift += 7;
        } while (b & 0x80);
        if (shift < 64 && (b & 0x40)) value |= -(static_cast<std::int64_t>(1) << shift);
        return value;
    }
    std::string CString() {
        const std::uint8_t* zero = std::find(at, end, 0);
        if (zero == end) throw Refused(std::string("unterminated name in ") + what);
        std::string text(reinterpret_cast<const char*>(at), static_cast<std::size_t>(zero - at));
        at = zero + 1;
        return text;
    }
};

struct Segment {
    std::uint64_t vmAddress, vmSize, fileOffset, fileSize;
    std::uint32_t protection;
};

struct Section {
    std::string segment, name;
    std::uint64_t address, size;
};

// What the load commands say.
struct Layout {
    std::vector<Segment> segments;
    std::vector<Section> sections;
    std::vector<std::string> dylibs;  // by ordinal, from 1
    DyldInfoCommand info{};
    bool haveInfo = false;
};

// An unwinder frame description table, built from compact unwind entries.
class FrameWriter {
public:
    explicit FrameWriter(Arch arch) : arch_(arch) {}

    // One common information entry per personality (null: none).
    std::size_t Cie(std::uintptr_t personality) {
        const auto found = cies_.find(personality);
        if (found != cies_.end()) return found->second;
        const std::size_t start = Begin();
        Word(0);  // a common entry
        out_.push_back(1);  // version
        const char* augmentation = personality != 0 ? "zPLR" : "zR";
        out_.insert(out_.end(), augmentation, augmentation + std::strlen(augmentation) + 1);
        Uleb(1);                               // code alignment, as the linker's own entries have it
        Sleb(-8);                              // data alignment
        Uleb(ReturnRegister());
        if (personality != 0) {
            Uleb(1 + 8 + 1 + 1);
            out_.push_back(0x00);  // personality: an absolute pointer
            Pointer(personality);
            out_.push_back(0x00);  // language data: absolute
            out_.push_back(0x00);  // code addresses: absolute
        } else {
            Uleb(1);
            out_.push_back(0x00);
        }
        const std::vector<std::uint8_t> initial = Initial();
        out_.insert(out_.end(), initial.begin(), initial.end());
        End(start);
        cies_[personality] = start;
        return start;
    }

    // A description of the function at [begin, begin + size) whose frame
    // `rules` give, valid from after its prologue on, which is where a call,
    // and so an exception, can be.
    void Fde(std::size_t cie, bool withLsda, std::uintptr_t begin, std::uintptr_t size, std::uintptr_t lsda,
             const std::vector<std::uint8_t>& rules) {
        const std::size_t start = Begin();
        // Back to the start of its common entry, from this field on.
        Word(static_cast<std::uint32_t>(out_.size() - (cie - 4)));
        Pointer(begin);
        Pointer(size);
        if (withLsda) {
            Uleb(8);
            Pointer(lsda);
        } else {
            Uleb(0);
        }
        out_.insert(out_.end(), rules.begin(), rules.end());
        End(start);
        ++fdes_;
    }

    std::vector<std::uint8_t> Finish() {
        Word(0);  // the table's end
        return std::move(out_);
    }
    std::size_t fdes() const { return fdes_; }

    // At a function's first instruction: CFA is the stack pointer (plus
    // the pushed return address on x86_64).
    std::vector<std::uint8_t> Initial() const {
        std::vector<std::uint8_t> rules{0x0C};  // DW_CFA_def_cfa
        Uleb(rules, StackRegister());
        Uleb(rules, arch_ == Arch::kArm64 ? 0 : 8);
        if (arch_ == Arch::kX86_64) Offset(rules, ReturnRegister(), 1);
        return rules;
    }

    unsigned ReturnRegister() const { return arch_ == Arch::kArm64 ? 30 : 16; }
    unsigned StackRegister() const { return arch_ == Arch::kArm64 ? 31 : 7; }

    static void Uleb(std::vector<std::uint8_t>& out, std::uint64_t v) {
        do {
            std::uint8_t b = v & 0x7F;
            v >>= 7;
            if (v != 0) b |= 0x80;
            out.push_back(b);
        } while (v != 0);
    }
    // DW_CFA_offset: `reg` saved at CFA - 8 * factored.
    static void Offset(std::vector<std::uint8_t>& out, unsigned reg, unsigned factored) {
        if (reg < 64) {
            out.push_back(static_cast<std::uint8_t>(0x80 | reg));
        } else {
            out.push_back(0x05);  // DW_CFA_offset_extended
            Uleb(out, reg);
        }
        Uleb(out, factored);
    }

private:
    std::size_t Begin() {
        const std::size_t start = out_.size();
        Word(0);  // length, filled in by End
        return start + 4;  // where what the length counts begins
    }
    void End(std::size_t start) {
        while ((out_.size() - start + 4) % 8 != 0) out_.push_back(0x00);  // DW_CFA_nop
        const auto length = static_cast<std::uint32_t>(out_.size() - start);
        std::memcpy(out_.data() + start - 4, &length, 4);
    }
    void Word(std::uint32_t v) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        out_.insert(out_.end(), p, p + 4);
    }
    void Pointer(std::uint64_t v) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        out_.insert(out_.end(), p, p + 8);
    }
    void Uleb(std::uint64_t v) { Uleb(out_, v); }
    void Sleb(std::int64_t v) {
        bool more = true;
        while (more) {
            std::uint8_t b = v & 0x7F;
            v >>= 7;
            more = !((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40)));
            if (more) b |= 0x80;
            out_.push_back(b);
        }
    }
    void Offset(unsigned reg, unsigned factored) { Offset(out_, reg, factored); }

    Arch arch_;
    std::vector<std::uint8_t> out_;
    std::map<std::uintptr_t, std::size_t> cies_;
    std::size_t fdes_ = 0;
};

// Compact unwind encodings.
constexpr std::uint32_t kUnwindModeMask = 0x0F000000;
constexpr std::uint32_t kUnwindHasLsda = 0x40000000;
constexpr std::uint32_t kUnwindPersonalityMask = 0x30000000;

// The frame rules of one compact encoding, or Refused for a kind this
// loader does not turn into rules. Empty: the function has no frame to
// describe (a leaf that neither calls nor throws).
// The mode of a function whose frame the linker described in __eh_frame.
constexpr std::uint32_t DwarfMode(Arch arch) { return arch == Arch::kArm64 ? 0x03000000 : 0x04000000; }

// The frame rules of the function a compact encoding of DWARF mode points
// to: the instructions of its description in __eh_frame (at the encoding's
// low 24 bits), which must start from the same state as this loader's own
// common entries and hold no address. Its common entry has no language data.
std::vector<std::uint8_t> RulesFromEhFrame(Arch arch, const std::uint8_t* ehFrame, std::size_t size,
                                           std::uint32_t offset, const std::vector<std::uint8_t>& initial) {
    const auto word = [&](std::size_t at) {
        if (at + 4 > size) throw Refused("truncated __eh_frame");
        std::uint32_t v;
        std::memcpy(&v, ehFrame + at, 4);
        return v;
    };
    const std::uint32_t length = word(offset);
    const std::uint32_t cieDelta = word(offset + 4);
    if (length == 0 || length == 0xFFFFFFFF || cieDelta == 0 || cieDelta > offset + 4 ||
        offset + 4 + length > size) {
        throw Refused("malformed frame description in __eh_frame");
    }
    const std::size_t cie = offset + 4 - cieDelta;
    const std::uint32_t cieLength = word(cie);
    if (word(cie + 4) != 0 || cie + 4 + cieLength > size) throw Refused("malformed common entry in __eh_frame");
    Stream c{ehFrame + cie + 8, ehFrame + cie + 4 + cieLength, "__eh_frame"};
    if (c.Byte() != 1) throw Refused("__eh_frame entry of another version");
    const std::string augmentation = c.CString();
    const std::uint64_t codeAlign = c.Uleb();
    const std::int64_t dataAlign = c.Sleb();
    const std::uint64_t returnRegister = c.Uleb();
    if (augmentation != "zR" || codeAlign != 1 || dataAlign != -8 || returnRegister != (arch == Arch::kArm64 ? 30u : 16u)) {
        throw Refused("__eh_frame common entry \"" + augmentation + "\" of a form this loader does not copy");
    }
    const std::uint64_t augmentationSize = c.Uleb();
    const std::uint8_t pointerEncoding = c.Byte();
    if (augmentationSize != 1 || (pointerEncoding & 0x70) != 0x10) throw Refused("__eh_frame pointers not pc-relative");
    if (std::vector<std::uint8_t>(c.at, c.end) != initial) {
        // Trailing padding (DW_CFA_nop) is the only difference allowed.
        std::vector<std::uint8_t> theirs(c.at, c.end);
        while (!theirs.empty() && theirs.back() == 0) theirs.pop_back();
        std::vector<std::uint8_t> ours = initial;
        while (!ours.empty() && ours.back() == 0) ours.pop_back();
        if (theirs != ours) throw Refused("__eh_frame common entry starts from another state");
    }
    // pc begin and range, each as wide as the pointer encoding says.
    const std::size_t width = (pointerEncoding & 0x0F) == 0x0B ? 4 : 8;  // sdata4, or the pointer's width
    Stream f{ehFrame + offset + 8 + 2 * width, ehFrame + offset + 4 + length, "__eh_frame"};
    if (f.Uleb() != 0) throw Refused("__eh_frame description with augmentation data");
    std::vector<std::uint8_t> rules(f.at, f.end);
    for (Stream r{rules.data(), rules.data() + rules.size(), "__eh_frame"}; !r.done();) {
        const std::uint8_t op = r.Byte();
        if ((op & 0xC0) == 0x40) continue;  // advance_loc
        if ((op & 0xC0) == 0x80) {          // offset
            r.Uleb();
            continue;
        }
        if ((op & 0xC0) == 0xC0) continue;  // restore
        switch (op) {
        case 0x00: break;                                 // nop
        case 0x02: r.Byte(); break;                       // advance_loc1
        case 0x03: r.Byte(); r.Byte(); break;             // advance_loc2
        case 0x0C: r.Uleb(); r.Uleb(); break;             // def_cfa
        case 0x0D: r.Uleb(); break;                       // def_cfa_register
        case 0x0E: r.Uleb(); break;                       // def_cfa_offset
        case 0x05: r.Uleb(); r.Uleb(); break;             // offset_extended
        default: throw Refused("__eh_frame instruction this loader does not copy");
        }
    }
    return rules;
}

std::vector<std::uint8_t> RulesOf(Arch arch, std::uint32_t encoding, std::uintptr_t function) {
    std::vector<std::uint8_t> rules;
    const std::uint32_t mode = encoding & kUnwindModeMask;
    const auto fail = [&](const char* kind) {
        std::ostringstream text;
        text << "compact unwind " << kind << " (encoding 0x" << std::hex << encoding << ") of the function at 0x"
             << function << " is not implemented";
        throw Refused(text.str());
    };
    if (encoding == 0) return rules;
    if (arch == Arch::kX86_64) {
        // Compact register numbers 1-6: rbx, r12, r13, r14, r15, rbp.
        static constexpr unsigned kDwarf[7] = {0, 3, 12, 13, 14, 15, 6};
        if (mode == 0x01000000) {  // frame kept in rbp
            rules.push_back(0x0C);  // DW_CFA_def_cfa rbp, 16
            FrameWriter::Uleb(rules, 6);
            FrameWriter::Uleb(rules, 16);
            FrameWriter::Offset(rules, 6, 2);
            FrameWriter::Offset(rules, 16, 1);
            const unsigned offset = (encoding >> 16) & 0xFF;
            unsigned registers = encoding & 0x7FFF;
            // Saved from rbp - 8 * offset upwards, one slot per entry.
            for (unsigned i = 0; i < 5; ++i, registers >>= 3) {
                const unsigned reg = registers & 7;
                if (reg == 0) continue;
                if (reg > 6) fail("rbp frame register");
                FrameWriter::Offset(rules, kDwarf[reg], 2 + offset - i);
            }
            return rules;
        }
        if (mode == 0x02000000) {  // frameless, stack size given
            const unsigned stackSize = ((encoding >> 16) & 0xFF) * 8;
            const unsigned count = (encoding >> 10) & 0x7;
            std::uint32_t permutation = encoding & 0x3FF;
            if (count > 6) fail("frameless register count");
            rules.push_back(0x0E);  // DW_CFA_def_cfa_offset
            FrameWriter::Uleb(rules, stackSize);
            // The registers, in the order pushed, are coded as a permutation
            // of the six numbers, each picked from those not yet picked.
            static constexpr unsigned kFactorials[6][6] = {
                {1}, {5, 1}, {20, 4, 1}, {60, 12, 3, 1}, {120, 24, 6, 2, 1}, {120, 24, 6, 2, 1}};
            unsigned picks[6] = {};
            if (count > 0) {
                for (unsigned i = 0; i < count; ++i) {
                    const unsigned f = kFactorials[count - 1][i];
                    picks[i] = f != 0 ? permutation / f : 0;
                    if (f != 0) permutation -= picks[i] * f;
                }
            }
            bool used[7] = {};
            for (unsigned i = 0; i < count; ++i) {
                unsigned seen = 0, reg = 0;
                for (unsigned r = 1; r <= 6; ++r) {
                    if (used[r]) continue;
                    if (seen++ == picks[i]) {
                        reg = r;
                        break;
                    }
                }
                if (reg == 0) fail("frameless register permutation");
                used[reg] = true;
                // The i-th of `count` lies at CFA - 8 - 8 * count + 8 * i.
                FrameWriter::Offset(rules, kDwarf[reg], 1 + count - i);
            }
            return rules;
        }
        fail(mode == 0x03000000 ? "frameless with the stack size in code" : "mode");
    }
    // arm64
    if (mode == 0x04000000) {  // frame kept in x29, x29 and x30 saved below the CFA
        rules.push_back(0x0C);
        FrameWriter::Uleb(rules, 29);
        FrameWriter::Uleb(rules, 16);
        FrameWriter::Offset(rules, 29, 2);
        FrameWriter::Offset(rules, 30, 1);
        unsigned slot = 3;  // pairs from x29's slot downwards
        static constexpr unsigned kPairs[9][2] = {{19, 20}, {21, 22}, {23, 24}, {25, 26}, {27, 28},
                                                  {72, 73}, {74, 75}, {76, 77}, {78, 79}};
        static constexpr std::uint32_t kPairBits[9] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x100, 0x200, 0x400, 0x800};
        if (encoding & 0x00FFE0E0) fail("frame register");
        for (unsigned i = 0; i < 9; ++i) {
            if (!(encoding & kPairBits[i])) continue;
            FrameWriter::Offset(rules, kPairs[i][0], slot++);
            FrameWriter::Offset(rules, kPairs[i][1], slot++);
        }
        return rules;
    }
    if (mode == 0x02000000) {  // frameless: the return address stays in x30
        rules.push_back(0x0E);
        FrameWriter::Uleb(rules, ((encoding >> 12) & 0xFFF) * 16);
        return rules;
    }
    fail("mode");
    return rules;
}

}  // namespace

std::unique_ptr<Image> Image::Load(const std::string& path, Arch arch, const Resolver& resolve) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Refused("cannot open " + path);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // The slice.
    std::size_t sliceOffset = 0, sliceSize = file.size();
    const std::int32_t wantCpu = arch == Arch::kArm64 ? kCpuTypeArm64 : kCpuTypeX86_64;
    if (Swap(ReadAt<std::uint32_t>(file, 0, "header")) == kFatMagic) {
        const auto fat = ReadAt<FatHeader>(file, 0, "fat header");
        bool found = false;
        for (std::uint32_t i = 0; i < Swap(fat.nfat_arch) && !found; ++i) {
            const auto slice = ReadAt<FatArch>(file, sizeof(FatHeader) + i * sizeof(FatArch), "fat header");
            if (static_cast<std::int32_t>(Swap(slice.cputype)) != wantCpu) continue;
            sliceOffset = Swap(slice.offset);
            sliceSize = Swap(slice.size);
            found = true;
        }
        if (!found || sliceOffset > file.size() || file.size() - sliceOffset < sliceSize) {
            throw Refused(path + ": no slice of the host's architecture");
        }
    }
    std::vector<std::uint8_t> bytes(file.begin() + static_cast<std::ptrdiff_t>(sliceOffset),
                                    file.begin() + static_cast<std::ptrdiff_t>(sliceOffset + sliceSize));
    const auto header = ReadAt<MachHeader64>(bytes, 0, "Mach-O header");
    if (header.magic != kMachMagic64) throw Refused(path + ": not a 64-bit Mach-O file");
    if (header.cputype != wantCpu) throw Refused(path + ": another cpu type");
    if (header.filetype != kFileTypeBundle) throw Refused(path + ": not a bundle (MH_BUNDLE)");

    // The load commands.
    Layout layout;
    std::size_t at = sizeof(MachHeader64);
    for (std::uint32_t i = 0; i < header.ncmds; ++i) {
        const auto command = ReadAt<LoadCommand>(bytes, at, "load command");
        if (command.cmdsize < sizeof(LoadCommand) || at + command.cmdsize > sizeof(MachHeader64) + header.sizeofcmds) {
            throw Refused(path + ": malformed load command");
        }
        switch (command.cmd) {
        case kLoadSegment64: {
            const auto segment = ReadAt<SegmentCommand64>(bytes, at, "segment");
            if (segment.filesize > segment.vmsize || segment.fileoff + segment.filesize > bytes.size()) {
                throw Refused(path + ": segment outside the file");
            }
            layout.segments.push_back({segment.vmaddr, segment.vmsize, segment.fileoff, segment.filesize,
                                       static_cast<std::uint32_t>(segment.initprot)});
            for (std::uint32_t s = 0; s < segment.nsects; ++s) {
                const auto section = ReadAt<Section64>(bytes, at + sizeof(SegmentCommand64) + s * sizeof(Section64),
                                                       "section");
                const std::string name(section.sectname, strnlen(section.sectname, 16));
                const std::string segmentName(section.segname, strnlen(section.segname, 16));
                if (RefusedSectionType(section.flags & kSectionTypeMask)) {
                    throw Refused(path + ": section " + segmentName + "," + name +
                                  " holds initialisers or thread-local data, which this loader does not run");
                }
                layout.sections.push_back({segmentName, name, section.addr, section.size});
            }
            break;
        }
        case kLoadDyldInfoOnly:
            layout.info = ReadAt<DyldInfoCommand>(bytes, at, "dyld information");
            layout.haveInfo = true;
            break;
        case kLoadDylib: {
            const auto dylib = ReadAt<DylibCommand>(bytes, at, "dylib command");
            if (dylib.name_offset >= command.cmdsize) throw Refused(path + ": malformed dylib command");
            const char* name = reinterpret_cast<const char*>(bytes.data() + at + dylib.name_offset);
            layout.dylibs.emplace_back(name, strnlen(name, command.cmdsize - dylib.name_offset));
            break;
        }
        case kLoadSymtab:
        case kLoadDysymtab:
        case kLoadUuid:
        case kLoadCodeSignature:
        case kLoadVersionMinMacOS:
        case kLoadFunctionStarts:
        case kLoadDataInCode:
        case kLoadSourceVersion:
        case kLoadBuildVersion:
            break;  // nothing a loader must act on
        default: {
            std::ostringstream text;
            text << path << ": load command 0x" << std::hex << command.cmd
                 << (command.cmd & kLoadRequired ? " (required)" : "")
                 << " is not implemented: chained fixups, re-exported or weak libraries, run paths and the "
                    "like are refused";
            throw Refused(text.str());
        }
        }
        at += command.cmdsize;
    }
    if (!layout.haveInfo) throw Refused(path + ": no LC_DYLD_INFO_ONLY");
    if (layout.segments.empty()) throw Refused(path + ": no segments");

    // Map: one reservation for the whole span, each segment copied in.
    std::uint64_t low = UINT64_MAX, high = 0;
    for (const Segment& s : layout.segments) {
        if (s.vmSize == 0) continue;
        low = std::min(low, s.vmAddress);
        high = std::max(high, s.vmAddress + s.vmSize);
    }
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    high = (high + page - 1) / page * page;
    std::unique_ptr<Image> image(new Image);
    image->path_ = path;
    void* mapped = mmap(nullptr, high - low, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw Refused(path + ": cannot map");
    image->base_ = static_cast<std::uint8_t*>(mapped);
    image->size_ = high - low;
    std::uint8_t* const base = image->base_;
    const std::uint64_t slide = reinterpret_cast<std::uint64_t>(base) - low;
    for (const Segment& s : layout.segments) {
        std::memcpy(base + (s.vmAddress - low), bytes.data() + s.fileOffset, s.fileSize);
    }
    const auto segmentAddress = [&](std::uint64_t segment, std::uint64_t offset, const char* what) {
        if (segment >= layout.segments.size() || offset + 8 > layout.segments[segment].vmSize) {
            throw Refused(path + ": " + what + " outside its segment");
        }
        return base + (layout.segments[segment].vmAddress - low) + offset;
    };
    const auto stream = [&](std::uint32_t offset, std::uint32_t size, const char* what) {
        if (static_cast<std::uint64_t>(offset) + size > bytes.size()) throw Refused(path + ": " + what + " outside the file");
        return Stream{bytes.data() + offset, bytes.data() + offset + size, what};
    };

    // Rebases: pointers to the image itself, moved by the slide.
    {
        Stream s = stream(layout.info.rebase_off, layout.info.rebase_size, "rebase information");
        std::uint64_t segment = 0, offset = 0;
        const auto rebase = [&] {
            std::uint8_t* p = segmentAddress(segment, offset, "rebase");
            std::uint64_t value;
            std::memcpy(&value, p, 8);
            value += slide;
            std::memcpy(p, &value, 8);
            offset += 8;
        };
        while (!s.done()) {
            const std::uint8_t byte = s.Byte();
            const std::uint8_t immediate = byte & 0x0F;
            switch (byte & 0xF0) {
            case 0x00:  // done
                s.at = s.end;
                break;
            case 0x10:  // type
                if (immediate != 1) throw Refused(path + ": rebase of a type other than a pointer");
                break;
            case 0x20:
                segment = immediate;
                offset = s.Uleb();
                break;
            case 0x30:
                offset += s.Uleb();
                break;
            case 0x40:
                offset += immediate * 8u;
                break;
            case 0x50:
                for (unsigned n = 0; n < immediate; ++n) rebase();
                break;
            case 0x60:
                for (std::uint64_t n = s.Uleb(); n > 0; --n) rebase();
                break;
            case 0x70:
                rebase();
                offset += s.Uleb();
                break;
            case 0x80: {
                const std::uint64_t count = s.Uleb(), skip = s.Uleb();
                for (std::uint64_t n = 0; n < count; ++n) {
                    rebase();
                    offset += skip;
                }
                break;
            }
            default:
                throw Refused(path + ": unknown rebase opcode");
            }
        }
    }

    // Binds, the lazy ones made at once: every import is resolved before the
    // image runs, so none is left for dyld_stub_binder.
    enum class Binds { kRegular, kLazy, kWeak };
    const auto bindStream = [&](Stream s, Binds binds) {
        const bool lazy = binds == Binds::kLazy;
        std::uint64_t segment = 0, offset = 0;
        std::int64_t addend = 0;
        std::int64_t ordinal = 0;
        std::string symbol;
        bool weakImport = false;
        const auto bind = [&] {
            if (binds == Binds::kWeak) {
                // No ordinal: the definition the process coalesced on, which
                // overrides what the ordinary bind of the same slot gave.
                std::uint8_t* p = segmentAddress(segment, offset, "weak bind");
                const auto value = reinterpret_cast<std::uint64_t>(resolve(std::string(), symbol)) +
                                   static_cast<std::uint64_t>(addend);
                std::memcpy(p, &value, 8);
                offset += 8;
                return;
            }
            if (ordinal <= 0 || static_cast<std::size_t>(ordinal) > layout.dylibs.size()) {
                throw Refused(path + ": bind of " + symbol +
                              " to itself, the main program or a flat lookup is not implemented");
            }
            if (weakImport) throw Refused(path + ": weak import of " + symbol + " is not implemented");
            std::uint8_t* p = segmentAddress(segment, offset, "bind");
            const auto value = reinterpret_cast<std::uint64_t>(resolve(layout.dylibs[ordinal - 1], symbol)) +
                               static_cast<std::uint64_t>(addend);
            std::memcpy(p, &value, 8);
            offset += 8;
        };
        while (!s.done()) {
            const std::uint8_t byte = s.Byte();
            const std::uint8_t immediate = byte & 0x0F;
            switch (byte & 0xF0) {
            case 0x00:  // done; in the lazy stream it only ends one entry
                if (!lazy) s.at = s.end;
                break;
            case 0x10:
                if (binds == Binds::kWeak) throw Refused(path + ": a library ordinal in the weak binds");
                ordinal = immediate;
                break;
            case 0x20:
                ordinal = static_cast<std::int64_t>(s.Uleb());
                break;
            case 0x30:
                ordinal = immediate == 0 ? 0 : static_cast<std::int8_t>(0xF0 | immediate);
                break;
            case 0x40:
                weakImport = (immediate & 0x1) != 0;
                // In the weak binds: a strong definition of this image's own,
                // which would take part in the coalescing.
                if (immediate & 0x8) throw Refused(path + ": non-weak definition binds are not implemented");
                symbol = s.CString();
                break;
            case 0x50:
                if (immediate != 1) throw Refused(path + ": bind of a type other than a pointer");
                break;
            case 0x60:
                addend = s.Sleb();
                break;
            case 0x70:
                segment = immediate;
                offset = s.Uleb();
                break;
            case 0x80:
                offset += s.Uleb();
                break;
            case 0x90:
                bind();
                break;
            case 0xA0:
                bind();
                offset += s.Uleb();
                break;
            case 0xB0:
                bind();
                offset += immediate * 8u;
                break;
            case 0xC0: {
                const std::uint64_t count = s.Uleb(), skip = s.Uleb();
                for (std::uint64_t n = 0; n < count; ++n) {
                    bind();
                    offset += skip;
                }
                break;
            }
            default:
                throw Refused(path + ": bind opcode 0x" + std::to_string(byte >> 4) +
                              "0 is not implemented (threaded binds among them)");
            }
        }
    };
    bindStream(stream(layout.info.bind_off, layout.info.bind_size, "bind information"), Binds::kRegular);
    bindStream(stream(layout.info.lazy_bind_off, layout.info.lazy_bind_size, "lazy bind information"), Binds::kLazy);
    // Last, as dyld coalesces after binding every image: a weak bind
    // replaces the slot's ordinary bind.
    if (layout.info.weak_bind_size != 0) {
        bindStream(stream(layout.info.weak_bind_off, layout.info.weak_bind_size, "weak bind information"), Binds::kWeak);
    }

    // The export trie, kept for lookups.
    {
        Stream s = stream(layout.info.export_off, layout.info.export_size, "export trie");
        image->exportTrie_.assign(s.at, s.end);
    }

    // Compact unwind entries to frame descriptions.
    const auto sectionNamed = [&](const char* segment, const char* name) -> const Section* {
        for (const Section& section : layout.sections) {
            if (section.segment == segment && section.name == name) return &section;
        }
        return nullptr;
    };
    if (const Section* unwind = sectionNamed("__TEXT", "__unwind_info")) {
        const std::uint8_t* u = base + (unwind->address - low);
        const std::size_t usize = unwind->size;
        const auto word = [&](std::size_t offset) {
            if (offset + 4 > usize) throw Refused(path + ": truncated __unwind_info");
            std::uint32_t v;
            std::memcpy(&v, u + offset, 4);
            return v;
        };
        const auto half = [&](std::size_t offset) {
            if (offset + 2 > usize) throw Refused(path + ": truncated __unwind_info");
            std::uint16_t v;
            std::memcpy(&v, u + offset, 2);
            return v;
        };
        if (word(0) != 1) throw Refused(path + ": __unwind_info of another version");
        const std::uint32_t commonOffset = word(4), commonCount = word(8);
        const std::uint32_t personalityOffset = word(12), personalityCount = word(16);
        const std::uint32_t indexOffset = word(20), indexCount = word(24);

        // Function start and encoding, in address order, ended by the
        // sentinel's address.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> functions;
        std::uint32_t lsdaBegin = 0, lsdaEnd = 0;
        for (std::uint32_t i = 0; i < indexCount; ++i) {
            const std::size_t entry = indexOffset + i * 12u;
            const std::uint32_t first = word(entry), page = word(entry + 4), lsda = word(entry + 8);
            if (i == 0) lsdaBegin = lsda;
            lsdaEnd = lsda;
            if (page == 0) {
                functions.emplace_back(first, 0);  // the sentinel
                continue;
            }
            const std::uint32_t kind = word(page);
            if (kind == 2) {  // regular page
                const std::uint16_t entriesOffset = half(page + 4), count = half(page + 6);
                for (std::uint16_t e = 0; e < count; ++e) {
                    functions.emplace_back(word(page + entriesOffset + e * 8u),
                                           word(page + entriesOffset + e * 8u + 4));
                }
            } else if (kind == 3) {  // compressed page
                const std::uint16_t entriesOffset = half(page + 4), count = half(page + 6);
                const std::uint16_t encodingsOffset = half(page + 8), encodingsCount = half(page + 10);
                for (std::uint16_t e = 0; e < count; ++e) {
                    const std::uint32_t packed = word(page + entriesOffset + e * 4u);
                    const std::uint32_t index = packed >> 24;
                    std::uint32_t encoding;
                    if (index < commonCount) {
                        encoding = word(commonOffset + index * 4u);
                    } else if (index - commonCount < encodingsCount) {
                        encoding = word(page + encodingsOffset + (index - commonCount) * 4u);
                    } else {
                        throw Refused(path + ": compact unwind encoding index out of range");
                    }
                    functions.emplace_back(first + (packed & 0x00FFFFFF), encoding);
                }
            } else {
                throw Refused(path + ": unknown __unwind_info page kind");
            }
        }
        std::sort(functions.begin(), functions.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });

        const auto lsdaOf = [&](std::uint32_t function) -> std::uintptr_t {
            for (std::uint32_t at = lsdaBegin; at + 8 <= lsdaEnd; at += 8) {
                if (word(at) == function) return reinterpret_cast<std::uintptr_t>(base - low) + word(at + 4);
            }
            throw Refused(path + ": a function marked with language data has none in __unwind_info");
        };
        FrameWriter frames(arch);
        for (std::size_t i = 0; i + 1 < functions.size(); ++i) {
            const auto [start, encoding] = functions[i];
            const std::uint32_t end = functions[i + 1].first;
            const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(base - low) + start;
            std::vector<std::uint8_t> rules;
            if ((encoding & kUnwindModeMask) == DwarfMode(arch)) {
                const Section* eh = sectionNamed("__TEXT", "__eh_frame");
                if (eh == nullptr) throw Refused(path + ": compact unwind points into a missing __eh_frame");
                if (encoding & (kUnwindHasLsda | kUnwindPersonalityMask)) {
                    throw Refused(path + ": __eh_frame descriptions with language data are not copied");
                }
                rules = RulesFromEhFrame(arch, base + (eh->address - low), eh->size, encoding & 0x00FFFFFF,
                                         frames.Initial());
            } else {
                rules = RulesOf(arch, encoding, start);
            }
            if (rules.empty() || end <= start) continue;
            std::uintptr_t personality = 0;
            if (const std::uint32_t index = (encoding & kUnwindPersonalityMask) >> 28) {
                if (index > personalityCount) throw Refused(path + ": personality index out of range");
                const std::uint32_t slot = word(personalityOffset + (index - 1) * 4u);
                std::memcpy(&personality, base - low + slot, sizeof personality);  // a bound pointer
                if (personality == 0) throw Refused(path + ": unbound personality");
            }
            const bool hasLsda = (encoding & kUnwindHasLsda) != 0;
            if (hasLsda && personality == 0) throw Refused(path + ": language data without a personality");
            const std::size_t cie = frames.Cie(personality);
            frames.Fde(cie, personality != 0, address, end - start, hasLsda ? lsdaOf(start) : 0, rules);
        }
        image->fdeCount_ = frames.fdes();
        image->frames_ = frames.Finish();
    }

    // Protections as the segments ask, then the frames made known.
    for (const Segment& s : layout.segments) {
        if (s.vmSize == 0) continue;
        const std::uint64_t from = (s.vmAddress - low) / page * page;
        const std::uint64_t to = (s.vmAddress - low + s.vmSize + page - 1) / page * page;
        int protection = PROT_NONE;
        if (s.protection & kProtRead) protection |= PROT_READ;
        if (s.protection & kProtWrite) protection |= PROT_WRITE;
        if (s.protection & kProtExecute) protection |= PROT_EXEC;
        if (mprotect(base + from, to - from, protection) != 0) throw Refused(path + ": cannot protect a segment");
    }
    if (!image->frames_.empty()) __register_frame(image->frames_.data());
    return image;
}

Image::~Image() {
    if (!frames_.empty()) __deregister_frame(frames_.data());
    if (base_ != nullptr) munmap(base_, size_);
}

bool Image::Contains(const void* address) const {
    const auto* p = static_cast<const std::uint8_t*>(address);
    return p >= base_ && p < base_ + size_;
}

namespace {

// Walks the trie: calls `visit` with each exported name and its terminal
// information.
template <class Visit>
void WalkTrie(const std::vector<std::uint8_t>& trie, std::size_t node, std::string& prefix, int depth, Visit& visit) {
    if (depth > 128 || node >= trie.size()) throw Refused("malformed export trie");
    Stream s{trie.data() + node, trie.data() + trie.size(), "export trie"};
    const std::uint64_t terminalSize = s.Uleb();
    if (terminalSize != 0) {
        Stream terminal{s.at, s.at + std::min<std::uint64_t>(terminalSize, static_cast<std::uint64_t>(s.end - s.at)),
                        "export trie"};
        visit(prefix, terminal);
    }
    s.at += terminalSize;
    const std::uint8_t children = s.Byte();
    for (std::uint8_t i = 0; i < children; ++i) {
        const std::string edge = s.CString();
        const std::uint64_t child = s.Uleb();
        const std::size_t length = prefix.size();
        prefix += edge;
        WalkTrie(trie, child, prefix, depth + 1, visit);
        prefix.resize(length);
    }
}

}  // namespace

void* Image::Export(const std::string& name) const {
    void* found = nullptr;
    const std::string wanted = "_" + name;
    std::string prefix;
    auto visit = [&](const std::string& exported, Stream& terminal) {
        if (exported != wanted) return;
        const std::uint64_t flags = terminal.Uleb();
        if (flags & 0x08) throw Refused(path_ + ": " + exported + " is re-exported, which is not implemented");
        if (flags & 0x10) throw Refused(path_ + ": " + exported + " has a resolver, which is not implemented");
        if ((flags & 0x03) != 0) throw Refused(path_ + ": " + exported + " is not a regular export");
        const std::uint64_t offset = terminal.Uleb();
        if (offset >= size_) throw Refused(path_ + ": " + exported + " lies outside the image");
        found = base_ + offset;
    };
    WalkTrie(exportTrie_, 0, prefix, 0, visit);
    return found;
}

std::vector<std::string> Image::ExportNames() const {
    std::vector<std::string> names;
    std::string prefix;
    auto visit = [&](const std::string& exported, Stream&) {
        names.push_back(exported.size() > 1 && exported[0] == '_' ? exported.substr(1) : exported);
    };
    WalkTrie(exportTrie_, 0, prefix, 0, visit);
    return names;
}

}  // namespace macho
