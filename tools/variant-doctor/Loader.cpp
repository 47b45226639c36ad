/*
 * Asks the platform's own dynamic loader which libraries and symbol versions it finds for one
 * executable, and turns its text output into a LibraryReport. The executable's ELF data is read
 * first; a file naming audit modules is replaced by a generated ELF file in a temporary folder.
 * The loader then runs as a child with a small, fixed environment, and both its output streams are
 * collected under one deadline and one size limit. The child is waited for before its answer is
 * parsed, and missing libraries are traced back to the file that needs them last. Each failure
 * ends early with a reason in the report's error, leaving `answered` false.
 */
#include "Loader.h"

#include "BinaryFile.h"

#include <fcntl.h>
#include <elf.h>
#include <link.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace doctor {

namespace {

namespace fs = std::filesystem;

// The most the loader's answer may take: a listing is a line per library.
constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;

// The interpreter this program was linked to run under, as written in its
// PT_INTERP; empty when there is none.
int FindInterpreter(dl_phdr_info* info, std::size_t, void* data) {
    auto* interpreter = static_cast<std::string*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        // The segment's address is relative to where the program was loaded, so the load base is
        // added to reach the NUL-terminated path in memory.
        if (info->dlpi_phdr[i].p_type == PT_INTERP) {
            *interpreter = reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        }
    }
    // A non-zero return ends dl_iterate_phdr, so the loaded libraries are not visited and cannot
    // overwrite the result.
    return 1;  // the first object is the program itself
}

// "/a/b.so" gives "b.so"; a path without a slash is returned whole.
std::string FileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The length of the name $ORIGIN or ${ORIGIN} at `at` (just after a '$'),
// 0 when another name or none stands there. A name runs over letters,
// digits and '_'.
std::size_t OriginAt(const std::string& text, std::size_t at) {
    // Worked through with `at` = 1: "$ORIGIN/lib" gives start 1, end 7 and length 6; "${ORIGIN}"
    // gives start 2, end 8 and length 8, both braces counted; "$ORIGINAL" gives 0, as the name
    // runs on. `at` may equal the text's size, where compare still accepts the position and finds
    // no match.
    constexpr std::string_view kName = "ORIGIN";
    const bool braced = at < text.size() && text[at] == '{';
    const std::size_t start = at + (braced ? 1 : 0);
    if (text.compare(start, kName.size(), kName) != 0) return 0;
    const std::size_t end = start + kName.size();
    if (braced) return end < text.size() && text[end] == '}' ? end + 1 - at : 0;
    if (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) return 0;
    return end - at;
}

// `text` with each $ORIGIN or ${ORIGIN} replaced by `folder`.
std::string SpellOrigin(const std::string& text, const std::string& folder, bool& replaced) {
    // One pass from left to right: the inserted folder is not scanned again, so a '$' within it
    // stays as it is. `replaced` is set but not cleared, so one flag can gather the result of
    // several calls.
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = text[i] == '$' ? OriginAt(text, i + 1) : 0;
        if (length == 0) {
            out += text[i++];
            continue;
        }
        out += folder;
        replaced = true;
        // The 1 is the '$' itself, which OriginAt does not count.
        i += 1 + length;
    }
    return out;
}

// The bytes of a shared object of this program's class and machine that
// asks the loader for what `info` asks, as `info`'s file in `folder` would:
// its DT_NEEDED, DT_RPATH, DT_RUNPATH and DF_1_NODEFLIB, with $ORIGIN spelled
// out, and its DT_VERNEED. One writable segment holds it all (older loaders
// write to the dynamic section); no code, no symbol, no audit module.
// False, with the reason, when the folder cannot be spelled where $ORIGIN
// stands: a search path splits at ':' before $ORIGIN is read, and '$' would
// read as a name.
bool StandInFor(const ElfLoadInfo& info, const std::string& folder, std::string& bytes, std::string& why) {
    // An ELF string table starts with a NUL, so that offset 0 is the empty name. `add` returns the
    // offset of the text it appends: with "libm.so.6" added first at 1, the next text lands at 11.
    std::string strings(1, '\0');
    auto add = [&strings](const std::string& text) {
        const std::size_t at = strings.size();
        strings += text;
        strings += '\0';
        return static_cast<ElfW(Word)>(at);
    };
    // Kept apart because ':' only matters in a search path, while '$' matters in a library name
    // too.
    bool inPath = false, inName = false;
    std::vector<ElfW(Dyn)> dynamic;
    auto entry = [&dynamic](std::int64_t tag, std::uint64_t value) {
        ElfW(Dyn) item{};
        item.d_tag = static_cast<decltype(item.d_tag)>(tag);
        item.d_un.d_val = static_cast<decltype(item.d_un.d_val)>(value);
        dynamic.push_back(item);
    };
    // The order of the needed libraries is kept, as the loader takes them in that order and the
    // listing follows it.
    for (const std::string& library : info.needed) entry(DT_NEEDED, add(SpellOrigin(library, folder, inName)));
    if (info.rpath) entry(DT_RPATH, add(SpellOrigin(*info.rpath, folder, inPath)));
    if (info.runpath) entry(DT_RUNPATH, add(SpellOrigin(*info.runpath, folder, inPath)));
    // The folder's characters matter only where it was really inserted: a file without $ORIGIN
    // passes from any folder. `bytes` is still untouched on these returns.
    if ((inPath || inName) && folder.find('$') != std::string::npos) {
        why = "its folder's name holds '$', which a stand-in's $ORIGIN cannot spell";
        return false;
    }
    if (inPath && folder.find(':') != std::string::npos) {
        why = "its folder's name holds ':', which a stand-in's search path cannot spell";
        return false;
    }
    if (info.noDefaultLibraries) entry(DT_FLAGS_1, DF_1_NODEFLIB);

    // The version needs, each library's record followed by its entries.
    std::string needs;
    // The links in these records are byte offsets from the record that holds them, so the block
    // can be built here and placed later. With 64-bit ELF, both record types take 16 bytes: a
    // library with two versions fills 16 + 2 * 16 = 48, which is its vn_next unless it is the
    // last, where 0 ends the chain.
    for (std::size_t i = 0; i < info.versionNeeds.size(); ++i) {
        const LibraryVersions& library = info.versionNeeds[i];
        ElfW(Verneed) need{};
        need.vn_version = 1;
        need.vn_cnt = static_cast<decltype(need.vn_cnt)>(library.versions.size());
        need.vn_file = add(library.library);
        need.vn_aux = sizeof need;
        const std::size_t size = sizeof need + library.versions.size() * sizeof(ElfW(Vernaux));
        need.vn_next = i + 1 < info.versionNeeds.size() ? static_cast<decltype(need.vn_next)>(size) : 0;
        needs.append(reinterpret_cast<const char*>(&need), sizeof need);
        for (std::size_t k = 0; k < library.versions.size(); ++k) {
            ElfW(Vernaux) aux{};
            // Hash, flags and index are taken over from the file's own entry, so the loader checks
            // the same version under the same conditions; only the name's offset is new, as it
            // points into this string table.
            aux.vna_hash = library.versions[k].hash;
            aux.vna_flags = library.versions[k].flags;
            aux.vna_other = library.versions[k].index;
            aux.vna_name = add(library.versions[k].name);
            aux.vna_next = k + 1 < library.versions.size() ? sizeof aux : 0;
            needs.append(reinterpret_cast<const char*>(&aux), sizeof aux);
        }
    }

    // Header, program headers, then the tables, each 8-byte aligned.
    constexpr std::size_t kSegments = 3;
    // Rounds up to the next multiple of 8: 64 stays 64, 65 becomes 72.
    auto align = [](std::size_t at) { return (at + 7) & ~std::size_t{7}; };
    const std::size_t phoff = sizeof(ElfW(Ehdr));
    // For 64-bit ELF: the header ends at 64, three program headers of 56 bytes end at 232, the
    // hash table runs to 248, the symbol to 272 and its version to 274, so the version needs start
    // at 280.
    const std::size_t hashAt = align(phoff + kSegments * sizeof(ElfW(Phdr)));
    const std::uint32_t hash[4] = {1, 1, 0, 0};  // one bucket and one chain, both empty
    const std::size_t symtabAt = align(hashAt + sizeof hash);
    // The loader reads the symbols' versions (DT_VERSYM) once it has version
    // needs: the one symbol, the null symbol, has none.
    const std::size_t versymAt = align(symtabAt + sizeof(ElfW(Sym)));
    const std::size_t needsAt = align(versymAt + sizeof(ElfW(Half)));
    // The string table must be complete here: a later `add` would shift the dynamic section placed
    // behind it. The dynamic section comes last, so it can still grow while the offsets of the
    // other tables are entered.
    const std::size_t stringsAt = align(needsAt + needs.size());
    const std::size_t dynamicAt = align(stringsAt + strings.size());
    // These tags hold addresses, yet file offsets serve: the one loaded segment maps offset 0 to
    // address 0.
    entry(DT_STRTAB, stringsAt);
    entry(DT_STRSZ, strings.size());
    entry(DT_SYMTAB, symtabAt);
    entry(DT_SYMENT, sizeof(ElfW(Sym)));
    entry(DT_HASH, hashAt);
    if (!needs.empty()) {
        entry(DT_VERSYM, versymAt);
        entry(DT_VERNEED, needsAt);
        entry(DT_VERNEEDNUM, info.versionNeeds.size());
    }
    entry(DT_NULL, 0);
    // Counted only after DT_NULL, the terminator, has been added; an entry added later would fall
    // outside the file.
    const std::size_t total = dynamicAt + dynamic.size() * sizeof(ElfW(Dyn));

    // The zero fill is also content: the null symbol, its version and the padding are not written
    // below.
    bytes.assign(total, '\0');
    ElfW(Ehdr) header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = info.machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = phoff;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof(ElfW(Phdr));
    header.e_phnum = kSegments;
    std::memcpy(&bytes[0], &header, sizeof header);
    ElfW(Phdr) segments[kSegments]{};
    // Offset and address stay zero from the initialisation, and the file size equals the memory
    // size, so every table is mapped at its own file offset.
    segments[0].p_type = PT_LOAD;
    segments[0].p_flags = PF_R | PF_W;
    segments[0].p_filesz = segments[0].p_memsz = total;
    segments[0].p_align = 0x1000;
    segments[1].p_type = PT_DYNAMIC;
    segments[1].p_flags = PF_R | PF_W;
    segments[1].p_offset = segments[1].p_vaddr = segments[1].p_paddr = dynamicAt;
    segments[1].p_filesz = segments[1].p_memsz = total - dynamicAt;
    segments[1].p_align = 8;
    // Asks for a stack that is not executable; without this header the loader may assume that an
    // executable one is needed.
    segments[2].p_type = PT_GNU_STACK;
    segments[2].p_flags = PF_R | PF_W;
    std::memcpy(&bytes[phoff], segments, sizeof segments);
    std::memcpy(&bytes[hashAt], hash, sizeof hash);
    std::memcpy(&bytes[needsAt], needs.data(), needs.size());
    std::memcpy(&bytes[stringsAt], strings.data(), strings.size());
    std::memcpy(&bytes[dynamicAt], dynamic.data(), dynamic.size() * sizeof(ElfW(Dyn)));
    return true;
}

// A temporary folder holding one file, removed with it.
class StandInFile {
public:
    // `name` in a new folder under TMPDIR (else /tmp), holding `bytes`.
    StandInFile(const std::string& name, const std::string& bytes, std::string& why) {
        // A relative TMPDIR is passed over, so the path stays absolute, as the loader's argument
        // must be. mkdtemp writes the chosen name into `pattern` in place.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/orbix-doctor-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            why = std::string("cannot make a temporary folder: ") + std::strerror(errno);
            return;
        }
        // Recorded as soon as the folder exists, so the destructor removes it even when a later
        // step fails. If mkdtemp failed, both paths are empty and the destructor does nothing.
        folder_ = pattern;
        path_ = folder_ + "/" + name;
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool written = fd >= 0;
        // write may take only part of the bytes, so `at` advances by what was taken. An
        // interrupted call is repeated; any other error, or a write of nothing, ends the loop as a
        // failure.
        for (std::size_t at = 0; written && at < bytes.size();) {
            const ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
            if (put < 0 && errno == EINTR) continue;
            written = put > 0;
            if (written) at += static_cast<std::size_t>(put);
        }
        // A failing close counts too, since some file systems report a write error only then.
        if (fd >= 0 && ::close(fd) != 0) written = false;
        if (!written) why = "cannot write " + path_ + ": " + std::strerror(errno);
        ok_ = written;
    }
    ~StandInFile() {
        // The file goes first, as rmdir removes only an empty folder.
        if (!path_.empty()) ::unlink(path_.c_str());
        if (!folder_.empty()) ::rmdir(folder_.c_str());
    }
    // A copy would remove the same folder when it is destroyed, while the other still uses it.
    StandInFile(const StandInFile&) = delete;
    StandInFile& operator=(const StandInFile&) = delete;
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

private:
    std::string folder_, path_;
    bool ok_ = false;
};

// `text` with every `from` replaced by `to`.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // An empty `from` would match at every position. The search resumes behind the inserted text,
    // so a `to` that contains `from` is not replaced again.
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// kComplete means both streams ended. kLate also covers a failure of poll itself. On either of the
// other two values, FindLibraries kills the child.
enum class Answer { kComplete, kLate, kTooLarge };

// Waits for the loader's answer on `out` and `err` until both end, the
// deadline passes or the answer grows too large.
Answer Collect(int out, int err, std::chrono::steady_clock::time_point deadline, std::string& outText,
             std::string& errText) {
    // Both streams are read in turn as data arrives: reading one to its end first could block the
    // child on the other's full pipe.
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* texts[2] = {&outText, &errText};
    int open = 2;
    while (open > 0) {
        // Recomputed in each round, so a child that keeps writing a little at a time cannot extend
        // the deadline. Less than a whole millisecond left counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Answer::kLate;
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Answer::kLate;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, a hang-up included, so data left in the pipe is still
            // taken before read returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[65536];
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // poll skips a negative descriptor, so an ended stream no longer wakes it. The
                // descriptor itself is closed by the caller.
                fds[i].fd = -1;
                --open;
                continue;
            }
            texts[i]->append(chunk, static_cast<std::size_t>(got));
            // The limit holds for both streams together and is checked after each chunk, so the
            // texts exceed it by at most one chunk.
            if (outText.size() + errText.size() > kMaxAnswerBytes) return Answer::kTooLarge;
        }
    }
    return Answer::kComplete;
}

// The listing on standard output: "\tNAME => PATH (0xADDRESS)",
// "\tNAME => not found", or "\tNAME (0xADDRESS)" for what needs no search:
// the loader itself, and the kernel's vDSO, which is no file and not kept.
void ReadListing(const std::string& text, LibraryReport& report) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        line.erase(0, line.find_first_not_of(" \t"));
        if (line.empty()) continue;
        Library library;
        std::string where;
        // "libm.so.6 => /lib/libm.so.6 (0x7f00)" gives the name "libm.so.6" and the path
        // "/lib/libm.so.6". "libx.so => not found" is kept with an empty path, which is how the
        // rest of the code recognises a missing library.
        if (const std::size_t arrow = line.find(" => "); arrow != std::string::npos) {
            library.name = line.substr(0, arrow);
            where = line.substr(arrow + 4);
            if (where == "not found") {
                report.libraries.push_back(std::move(library));
                continue;
            }
        } else if (line[0] == '/') {
            where = line;
        } else {
            continue;  // the vDSO: no file
        }
        // Searched from the end, so only the address is cut off when the path itself holds " (0x".
        if (const std::size_t address = where.rfind(" (0x"); address != std::string::npos) where.erase(address);
        // A line with no arrow, such as the loader's own, is listed under its path.
        if (library.name.empty()) library.name = where;
        library.path = where;
        report.libraries.push_back(std::move(library));
    }
}

// The loader's messages on standard error, each after "<file>: ".
void ReadMessages(const std::string& text, const std::string& file, LibraryReport& report, std::string& other) {
    // Each line is sorted by its wording: the first reason for stopping, any number of missing
    // versions, or else the first unrecognised line, kept in `other` to explain a failed exit. The
    // wording is matched in English, which relies on LC_ALL=C in the child.
    const std::string prefix = file + ": ";
    const std::string stop = "error while loading shared libraries: ";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (StartsWith(line, prefix)) line.erase(0, prefix.size());
        if (StartsWith(line, stop)) {
            if (report.stopped.empty()) report.stopped = line.substr(stop.size());
        } else if (line.find(": version `") != std::string::npos && line.find("' not found") != std::string::npos) {
            report.versions.push_back(line);
        } else if (other.empty()) {
            other = line;
        }
    }
}

// Who needs each library the loader did not find: the first file, in the
// order the loader took them, that names it.
void FindWhoNeeds(const std::string& executable, const std::vector<std::string>& direct, LibraryReport& report) {
    // The executable stands first, followed by the found libraries in listing order. If a.so needs
    // b.so and b.so needs a missing c.so, the second entry matches and c.so gets "b.so". With no
    // match, neededBy stays empty.
    std::vector<std::pair<std::string, std::vector<std::string>>> needers{{FileName(executable), direct}};
    bool read = false;
    for (Library& library : report.libraries) {
        if (!library.path.empty()) continue;
        // The found libraries are read from disk only at the first missing one, and once; a
        // complete listing costs no reading.
        if (!read) {
            for (const Library& found : report.libraries) {
                if (found.path.empty()) continue;
                ElfLoadInfo info = ReadElfLoadInfo(found.path);
                needers.emplace_back(FileName(found.path), std::move(info.needed));
            }
            read = true;
        }
        for (const auto& [name, needed] : needers) {
            if (std::find(needed.begin(), needed.end(), library.name) != needed.end()) {
                library.neededBy = name;
                break;
            }
        }
    }
}

}  // namespace

LoaderSetting SystemLoaderSetting() {
    LoaderSetting setting;
    dl_iterate_phdr(FindInterpreter, &setting.loader);
    // An unset variable leaves the optional empty, which differs from one set to an empty text:
    // only the latter is passed on to the child.
    if (const char* path = std::getenv("LD_LIBRARY_PATH")) setting.libraryPath = path;
    if (const char* tunables = std::getenv("GLIBC_TUNABLES")) setting.tunables = tunables;
    std::error_code error;
    // If the link cannot be read, the folder is empty, and LibraryPathFor then drops the entries
    // that hold $ORIGIN.
    setting.programFolder = fs::read_symlink("/proc/self/exe", error).parent_path().string();
    return setting;
}

std::string LibraryPathFor(const std::string& libraryPath, const std::string& programFolder) {
    // Unknown, the folder makes the loader drop the entry too.
    const bool folderReadsAsWritten = !programFolder.empty() && programFolder.find_first_of(":;$") == std::string::npos;
    std::string result;
    bool first = true;
    std::size_t start = 0;
    // The `<=` lets a trailing separator yield its last, empty entry: "/a:" stays "/a:". Empty
    // entries matter, since the loader reads them as the current folder.
    while (start <= libraryPath.size()) {
        const std::size_t stop = std::min(libraryPath.find_first_of(":;", start), libraryPath.size());
        const std::string entry = libraryPath.substr(start, stop - start);
        start = stop + 1;
        bool hasOrigin = false;
        const std::string expanded = SpellOrigin(entry, programFolder, hasOrigin);
        if (hasOrigin && !folderReadsAsWritten) continue;
        // With the folder "/usr/bin", "$ORIGIN/lib;/opt" becomes "/usr/bin/lib:/opt". `first`
        // changes only when an entry is kept, so a dropped one leaves no stray ':' behind, which
        // would read as an empty entry.
        result += (first ? "" : ":") + expanded;
        first = false;
    }
    return result;
}

// The pointer refers into `libraries` and holds only while that vector is unchanged. A null result
// alone does not mean the file loads; Loads() checks the other conditions too.
const Library* LibraryReport::FirstMissing() const {
    for (const Library& library : libraries) {
        if (library.path.empty()) return &library;
    }
    return nullptr;
}

LibraryReport FindLibraries(const fs::path& executable, const LoaderSetting& setting) {
    LibraryReport report;
    const ElfLoadInfo info = ReadElfLoadInfo(executable);
    if (!LoadableHere(info, &report.error)) return report;
    report.read = true;
    report.direct = info.needed;
    if (setting.loader.empty() || setting.loader[0] != '/') {
        report.error = "no dynamic loader to ask (this program names " +
                       (setting.loader.empty() ? std::string("none") : setting.loader) + ")";
        return report;
    }
    // An absolute path, so that no name can read as one of the loader's options.
    std::error_code error;
    // Made absolute without resolving links, so the loader sees the file by the path the caller
    // gave.
    const std::string file = fs::absolute(executable, error).string();
    // A file that names audit modules is traced through a stand-in.
    std::optional<StandInFile> standIn;
    if (info.NamesAuditModules()) {
        if (info.audit) report.auditModules = "DT_AUDIT " + *info.audit;
        if (info.depaudit) report.auditModules += (info.audit ? ", DT_DEPAUDIT " : "DT_DEPAUDIT ") + *info.depaudit;
        std::string bytes, why;
        const std::string folder = file.substr(0, file.rfind('/'));
        // The same file name is kept, and `why` receives the reason from whichever of the two
        // steps fails. `standIn` lives until the function returns, so its file is there for as
        // long as the child runs.
        if (StandInFor(info, folder, bytes, why)) standIn.emplace(FileName(file), bytes, why);
        if (!standIn || !standIn->ok()) {
            report.error = "not traced, as it names audit modules (" + report.auditModules +
                           "), which the loader would run, and " + why;
            return report;
        }
    }
    const std::string traced = standIn ? standIn->path() : file;

    std::vector<std::string> environment{"LD_TRACE_LOADED_OBJECTS=1", "LC_ALL=C"};
    if (setting.libraryPath) {
        environment.push_back("LD_LIBRARY_PATH=" + LibraryPathFor(*setting.libraryPath, setting.programFolder));
    }
    if (setting.tunables) environment.push_back("GLIBC_TUNABLES=" + *setting.tunables);
    std::vector<char*> envp;
    // Pointers are taken only once `environment` is complete: another push_back could move the
    // strings and leave them dangling.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string loader = setting.loader;
    std::string argument = traced;
    char* argv[] = {loader.data(), argument.data(), nullptr};

    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the loader; the copies made by dup2 on its
    // standard output and error stay open.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        report.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return report;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        report.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return report;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t child = -1;
    // posix_spawn returns the error number instead of setting errno, and it does not search PATH
    // for the loader.
    const int spawned = ::posix_spawn(&child, loader.c_str(), &actions, nullptr, argv, envp.data());
    // This process must then close its own write ends before collecting: while one is open, the
    // pipes never end and Collect would wait until the deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    std::string listing, messages;
    Answer answer = Answer::kComplete;
    if (spawned == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(setting.timeoutSeconds);
        answer = Collect(out[0], err[0], deadline, listing, messages);
        if (answer != Answer::kComplete) ::kill(child, SIGKILL);
    }
    ::close(out[0]);
    ::close(err[0]);
    // Without a child there is nothing to wait for, so this return comes before waitpid.
    if (spawned != 0) {
        report.error = "cannot run the loader " + setting.loader + ": " + std::strerror(spawned);
        return report;
    }
    int status = 0;
    // Also reached after a kill, so that a stopped child is reaped and does not stay behind as a
    // zombie.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Checked before the exit status, or a child killed here would be reported as having ended on
    // a signal of its own.
    if (answer == Answer::kTooLarge) {
        report.error = "the loader " + setting.loader + " answered with more than " +
                       std::to_string(kMaxAnswerBytes >> 20) + " MiB and was stopped";
        return report;
    }
    if (answer == Answer::kLate) {
        report.error = "the loader " + setting.loader + " gave no answer within " +
                       std::to_string(setting.timeoutSeconds) + " s and was stopped (a FIFO or a slow file "
                       "system in its search?)";
        return report;
    }
    // What the loader says of the stand-in, it says of the file.
    if (standIn) {
        // Done before parsing, because ReadMessages removes the prefix made from `file`, not from
        // the temporary path.
        ReplaceAll(listing, traced, file);
        ReplaceAll(messages, traced, file);
    }
    std::string other;
    ReadListing(listing, report);
    ReadMessages(messages, file, report, other);
    if (WIFSIGNALED(status)) {
        report.error = "the loader " + setting.loader + " ended on signal " + std::to_string(WTERMSIG(status));
        return report;
    }
    // A non-zero exit with a recorded reason for stopping is a valid answer about the file.
    // Without one, the loader itself failed, and its first unrecognised message is added.
    if (WEXITSTATUS(status) != 0 && report.stopped.empty()) {
        report.error = "the loader " + setting.loader + " exited with " + std::to_string(WEXITSTATUS(status)) +
                       (other.empty() ? std::string() : ": " + other);
        return report;
    }
    // Set even when libraries or versions are missing: it says that the loader answered, not that
    // the file loads.
    report.answered = true;
    FindWhoNeeds(file, report.direct, report);
    return report;
}

}  // namespace doctor
