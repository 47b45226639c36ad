/*
 * Judges an installed plug-in bundle from its files and reports each finding as a CheckResult: a
 * severity, a detail, a hint and the hosts it concerns. ReadBundleInfo comes first;
 * VariantExecutable turns its BundleInfo into the file that the entry, library and identifier
 * checks open, while DeriveMainPath works out from the bundle's path where the main plug-in should
 * be. IndexIdentifiers walks the folders beforehand, so CheckDuplicates and CheckMainPluginClash
 * compare one bundle with the rest without another walk. CheckLoad goes further and has the
 * plug-in's entry called through a probe. The libplist binding, the loader setting and the
 * loader's answers are kept for the whole process, and ForgetLoaderAnswers empties the last of
 * these.
 */
#include "Checks.h"

#include "BinaryFile.h"
#include "Loader.h"

#include <BundleLayout.h>
#include <BundleModel.h>
#include <CFRef.h>
#include <ChildLoad.h>
#include <HostProbe.h>
#include <InfoPlistCheck.h>

#if defined(ORBIX_DOCTOR_HAS_LIBPLIST)
#include <dlfcn.h>
#include <plist/plist.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <type_traits>

#include <sys/stat.h>

namespace doctor {

namespace {

// Spelled without a leading underscore: the symbol reader strips the one Mach-O adds, so this
// spelling serves both formats.
constexpr const char* kEntryName = "VSTPluginMain";
// The value comes from the build, while the messages below spell the name out as text. A change to
// the macro needs the same change in those messages.
constexpr const char* kMainEntryName = ORBIX_MAIN_ENTRY_NAME;
// A bundle's identifier is its name between these two (from the build).
constexpr const char* kIdentifierPrefix = ORBIX_BUNDLE_ID_BEFORE_NAME;
// Besides ending the identifier, this marks a bundle as a variant: LooksLikeVariant accepts a
// tagged bundle by it, and IdentifierSuffix hands it to other code.
constexpr const char* kIdentifierSuffix = ORBIX_BUNDLE_ID_AFTER_NAME;
// Counted as the directory iterator counts, with 0 for the entries of the searched folder itself.
// FindBundles still lists a bundle at depth 16 but enters no folder at that depth.
constexpr int kSearchDepth = 16;

// Whether the shim's parsing finds a parenthesised group in `text`.
bool HasGroup(const std::string& text) {
    // The test is whether parsing took something out of the text, not what the flags say: a group
    // that names no known variant gives flags 0 and is still a group.
    std::string rest;
    VariantFlags flags = 0;
    ParseVariantPath(text, rest, &flags);
    return rest != text;
}

// The bundle name the identifier was shipped with.
std::string ShippedName(const std::string& identifier) {
    // Takes the name from between the prefix and the suffix; an empty result means the identifier
    // does not have that form. The length test comes first and asks for at least one byte of name.
    // With a prefix of 10 bytes and a suffix of 4, an identifier of 14 bytes is refused and one of
    // 15 gives a name of one byte. Without it, a prefix and suffix that overlap in a short
    // identifier could both match, and the length passed to substr would wrap around.
    const std::string prefix = kIdentifierPrefix;
    if (identifier.size() <= prefix.size() + std::strlen(kIdentifierSuffix)) return {};
    if (identifier.compare(0, prefix.size(), prefix) != 0 || !EndsWith(identifier, kIdentifierSuffix)) return {};
    return identifier.substr(prefix.size(), identifier.size() - prefix.size() - std::strlen(kIdentifierSuffix));
}

// The identifier still holds the shipped name after a user has renamed the folder, so it gives the
// exact name to go back to. Where it has another form, the hint falls back to the general pattern.
// The bundle's present extension is kept in both.
std::string RenameHint(const fs::path& bundle, const BundleInfo& info) {
    const std::string extension = bundle.extension().string();
    const std::string shipped = ShippedName(info.identifier);
    if (!shipped.empty()) {
        return "rename the folder back to " + Quoted(shipped + extension) + ", beside the main plug-in";
    }
    return "rename the folder to the main plug-in's name plus its variant tag, e.g. " +
           Quoted("Orbix (SC)" + extension) + ", beside the main plug-in";
}

// Why `info` lacks a value: `lack` when Info.plist was read, else the
// reader's reason why it was not ("Contents/Info.plist is not a regular file").
std::string Lacking(const BundleInfo& info, const char* lack) { return info.readable ? lack : info.error; }

// Why `file`, which is not a regular file, cannot be the executable.
std::string NotAFile(const fs::path& file) {
    // The error code overload keeps a folder that cannot be searched from throwing; exists then
    // answers false and the file is called missing. A symlink whose target is gone counts as
    // missing too, as exists follows links.
    std::error_code error;
    return fs::exists(file, error) ? "is not a regular file" : "is missing";
}


// Whether the platform takes `text` as UTF-8, as the shim hands it the main
// path: a string is made from it, or none.
bool PlatformTakesAsUtf8(const std::string& text) {
    const CFOwned<CFStringRef> string{
        CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8)};
    return string != nullptr;
}

// Why the shim cannot take `path` as the bundle path it reads (too long for
// its buffer, or a main path the platform refuses as UTF-8); empty when it
// can. `what` names the path in the text ("the bundle's path").
std::string PathProblem(const MainPath& main, const std::string& what) {
    // The limit applies to the bundle's own path, the longer text the shim reads, while the
    // encoding test below applies to the main path derived from it. A path of exactly
    // kMaxBundlePath bytes is still accepted.
    if (main.bundlePath.size() > kMaxBundlePath) {
        return what + " is " + std::to_string(main.bundlePath.size()) + " bytes and the shim reads at most " +
               std::to_string(kMaxBundlePath);
    }
    if (PlatformTakesAsUtf8(main.mainPath)) return {};
    // Name the first folder the platform refuses on its own.
    std::string folder = main.mainPath;
    // Walks the parts between slashes. For "/a/b" the parts are an empty one, "a" and "b": the
    // last search finds no slash, min turns that into the length 4, and start becomes 5, which
    // ends the loop. If no part is refused on its own, folder keeps the whole path it began with.
    for (std::size_t start = 0; start < main.mainPath.size();) {
        const std::size_t end = std::min(main.mainPath.find('/', start), main.mainPath.size());
        const std::string part = main.mainPath.substr(start, end - start);
        if (!PlatformTakesAsUtf8(part)) {
            folder = part;
            break;
        }
        start = end + 1;
    }
    return main.mainPath + ": not valid UTF-8 (in " + Quoted(folder) +
           "); the shim hands the main path to the platform as UTF-8, which refuses it";
}

// Whether `bundle`'s name is its shipped name with more after it, as a
// file manager names a copy ("Orbix (SC) copy.vst", "Orbix (SC) 2.vst").
std::string CopyOf(const fs::path& bundle, const BundleInfo& info) {
    // Gives the name the copy was made from, or an empty string when this is no copy. The stem has
    // to be strictly longer than the shipped name, so the original itself does not match. With the
    // shipped name "Orbix (SC)", the folder "Orbix (SC) 2.vst" gives "Orbix (SC).vst".
    const std::string shipped = ShippedName(info.identifier);
    const std::string stem = bundle.stem().string();
    if (shipped.empty() || stem.size() <= shipped.size() || stem.compare(0, shipped.size(), shipped) != 0) return {};
    return shipped + bundle.extension().string();
}

#if defined(ORBIX_DOCTOR_HAS_LIBPLIST)
// libplist, looked for when a binary property list is first met: the doctor
// needs nothing but the C and C++ runtimes to run, and reads binary lists
// where the system has libplist (Debian 12 names it libplist-2.0.so.3,
// older releases libplist.so.3), which ships no static archive.
struct PlistLibrary {
    // Each pointer takes its type from libplist's header through decltype, which does not evaluate
    // the name. The types follow the header, yet the program gets no link-time dependency on the
    // library.
    decltype(&plist_from_bin) fromBin = nullptr;
    decltype(&plist_free) free = nullptr;
    decltype(&plist_get_node_type) nodeType = nullptr;
    decltype(&plist_dict_new_iter) newIter = nullptr;
    decltype(&plist_dict_next_item) nextItem = nullptr;
    decltype(&plist_get_string_val) stringVal = nullptr;
    // Set once all six functions are bound. Test this rather than a single pointer: when a later
    // name is lacking, the earlier pointers are already filled in.
    bool loaded = false;
};

// The lookup runs at the first call and its outcome is kept, failure included, so a libplist
// installed while the process runs is not noticed. The handle is deliberately not closed once the
// functions are bound, since closing it could unmap the code they point to.
const PlistLibrary& Plist() {
    static const PlistLibrary library = [] {
        PlistLibrary found;
        void* handle = nullptr;
        for (const char* name : {"libplist-2.0.so.3", "libplist.so.3"}) {
            // RTLD_NOW makes an unresolved symbol show up here as a failed open, so that the next
            // name is tried, instead of at a later call. RTLD_LOCAL keeps the library's names from
            // serving other libraries loaded afterwards.
            if ((handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
        }
        if (!handle) return found;
        auto bind = [handle](auto& function, const char* name) {
            // The parameter is a reference, so decltype names a reference type. It has to be
            // stripped to get the plain function pointer type that dlsym's untyped result is cast
            // to.
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
            return function != nullptr;
        };
        // The chain stops at the first name that is not found, which leaves loaded false and the
        // remaining pointers null.
        found.loaded = bind(found.fromBin, "plist_from_bin") && bind(found.free, "plist_free") &&
                       bind(found.nodeType, "plist_get_node_type") && bind(found.newIter, "plist_dict_new_iter") &&
                       bind(found.nextItem, "plist_dict_next_item") && bind(found.stringVal, "plist_get_string_val");
        return found;
    }();
    return library;
}
#endif

// Whether this process can read binary property lists.
bool HaveBinaryListReader() {
#if defined(ORBIX_DOCTOR_HAS_LIBPLIST)
    // Asking this triggers the library lookup if nothing has done so yet.
    return Plist().loaded;
#else
    return false;
#endif
}

// The top-level string entries of a binary property list whose root is a
// dictionary, as the XML reader gives them; false when it is not one, or
// when there is no reader of binary lists.
bool ReadBinaryPropertyList(const std::string& bytes, infoplist::Dictionary& out) {
#if defined(ORBIX_DOCTOR_HAS_LIBPLIST)
    const PlistLibrary& plist = Plist();
    if (!plist.loaded) return false;
    plist_t root = nullptr;
    // The length parameter has 32 bits, so the cast relies on the caller's limit: ReadBundleInfo
    // reads no more than infoplist::kMaxFileBytes before it calls this.
    plist.fromBin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    // The owner is set up before the root is tested, so the early return for a root that is not a
    // dictionary frees it as well. A null root is left alone, because unique_ptr skips its deleter
    // for null.
    const std::unique_ptr<void, void (*)(plist_t)> owned(root, plist.free);
    if (root == nullptr || plist.nodeType(root) != PLIST_DICT) return false;
    // Emptied only once the root is known to be a dictionary. On the failures above, out keeps
    // what the caller had in it.
    out.entries.clear();
    plist_dict_iter it = nullptr;
    plist.newIter(root, &it);
    // libplist allocates the iterator, the keys and the string values with malloc and leaves them
    // to the caller, hence std::free here and below. The value nodes belong to the root and must
    // not be freed on their own.
    const std::unique_ptr<void, void (*)(void*)> ownedIter(it, std::free);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist.nextItem(root, it, &key, &value);
        // libplist marks the end of the dictionary by leaving the key null; nothing else ends this
        // loop.
        if (key == nullptr) break;
        const std::unique_ptr<char, void (*)(void*)> ownedKey(key, std::free);
        // The key is listed whatever its value's type. An entry that is not a string keeps an
        // empty value with isString false, so it can be told apart from a key that is absent and
        // from an empty string.
        infoplist::Dictionary::Entry entry{key, {}, false};
        if (value != nullptr && plist.nodeType(value) == PLIST_STRING) {
            char* text = nullptr;
            plist.stringVal(value, &text);
            const std::unique_ptr<char, void (*)(void*)> ownedText(text, std::free);
            entry.value = text ? text : "";
            entry.isString = true;
        }
        out.entries.push_back(std::move(entry));
    }
    return true;
#else
    (void)bytes;
    (void)out;
    return false;
#endif
}

// Whether `info` is a binary property list left unread because this build
// has no reader of them: macOS reads them, so nothing that needs it can be
// judged for macOS.
bool Unread(const BundleInfo& info) { return info.binary && !info.readable && !HaveBinaryListReader(); }

// Ardour scans the plug-ins it finds in the order of their executables'
// full paths, whatever the order of its folders, and of two that give one
// unique ID keeps the one scanned first and blacklists the other ("VST-ID
// conflicts").
bool ArdourScansFirst(const fs::path& executable, const fs::path& other) {
    // A byte comparison of whole paths, so punctuation decides the order in ways a reader may not
    // expect. In one folder "Orbix (SC).vst" comes before "Orbix.vst", because after "Orbix" the
    // space (0x20) is less than the dot (0x2E). Equal paths give false in both directions, so a
    // bundle does not come before itself.
    return ShimPath(executable) < ShimPath(other);
}

// The executable macOS finds in the main plug-in's bundle when its
// Info.plist names none (it is missing, cannot be read, or lacks
// CFBundleExecutable): CFBundle then takes the name of the bundle itself,
// Contents/MacOS/Orbix. Empty unless the bundle is a macOS one with a Mach-O
// file there: on Linux the shim reads the main plug-in's Info.plist itself
// and finds no executable without it, so Linux bundles get no such help.
fs::path ExecutableByBundleName(const fs::path& bundle, const BundleInfo& info, Platform platform) {
    // An unread binary list may well name an executable that macOS would use, so nothing may be
    // guessed from the bundle's name in that case.
    if (platform != Platform::kMacOS || Unread(info)) return {};
    // Looks at the value as declared, not at the usable one. A CFBundleExecutable that is present
    // but unusable is still a declaration, and the bundle's name does not stand in for it.
    if (info.readable && !info.declaredExecutable.empty()) return {};
    const fs::path executable = bundlemodel::ExecutableNamedAfterBundle(bundle.string(), bundlemodel::kMacOSLayout);
    std::error_code error;
    // Asks for the recognised format, not for a complete read. A damaged file recognised as Mach-O
    // is still returned, and CheckMainEntry then reports why it cannot be read.
    if (!fs::is_regular_file(executable, error) || ReadExportedSymbols(executable).format != "Mach-O") return {};
    return executable;
}

// Determined at the first library check and kept until the process ends. ForgetLoaderAnswers does
// not renew it.
const LoaderSetting& TheLoaderSetting() {
    static const LoaderSetting setting = SystemLoaderSetting();
    return setting;
}

// What the loader answered this run, by the executable's resolved path and
// the file's identity: a main plug-in that many variants forward to is
// listed once, and again only when its file changes.
struct LoaderAnswers {
    struct Key {
        std::string path;
        dev_t device;
        ino_t inode;
        off_t size;
        // Nanoseconds since the epoch, so that a file replaced within the same second by one of
        // equal size still gets a new key where the file system records such times.
        long long modified;
        bool operator<(const Key& other) const {
            // All five fields take part. Leaving one out would make a file that differs only there
            // count as the same key and receive the old answer.
            return std::tie(path, device, inode, size, modified) <
                   std::tie(other.path, other.device, other.inode, other.size, other.modified);
        }
    };
    std::map<Key, LibraryReport> answers;
};

LoaderAnswers& TheLoaderAnswers() {
    static LoaderAnswers answers;
    return answers;
}

// The reference points into the map, whose elements stay in place as others are added; it holds
// until ForgetLoaderAnswers clears the map. For a file that stat refuses there is no identity to
// file the answer under, so it goes into one static report that the next such call overwrites. Use
// the result before asking again.
const LibraryReport& LoaderAnswer(const fs::path& executable) {
    struct stat status {};
    const std::string path = Canonical(executable);
    if (::stat(path.c_str(), &status) != 0) {
        static LibraryReport unstable;
        unstable = FindLibraries(executable, TheLoaderSetting());
        return unstable;
    }
    // The modification time is joined into one number: 2 seconds and 5 nanoseconds become
    // 2000000005. The key covers the executable alone, so installing or removing one of its
    // libraries does not change it; ForgetLoaderAnswers is what makes the loader be asked again.
    const LoaderAnswers::Key key{path, status.st_dev, status.st_ino, status.st_size,
                                 static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL +
                                     status.st_mtim.tv_nsec};
    auto& answers = TheLoaderAnswers().answers;
    const auto found = answers.find(key);
    if (found != answers.end()) return found->second;
    return answers.emplace(key, FindLibraries(executable, TheLoaderSetting())).first->second;
}

CheckResult JudgeLibraries(Check check, const LibraryReport& report, const std::string& name);

// One library check: the executable's libraries as the loader finds them.
CheckResult LibrariesOf(Check check, const fs::path& executable, const std::string& name) {
    // The macOS loader finds a Mach-O file's libraries, most of them in its
    // shared cache rather than on disk: nothing here can look them up.
    if (ReadExportedSymbols(executable).format == "Mach-O") {
        return Pass(check, name + " is a Mach-O file: its libraries are the macOS loader's to find, not looked up");
    }
    const LibraryReport& report = LoaderAnswer(executable);
    CheckResult result = JudgeLibraries(check, report, name);
    // Added after the verdict and to a pass and a failure alike, because it explains how the
    // answer was reached and does not change it.
    if (!report.auditModules.empty()) {
        result.detail += " (" + name + " names audit modules, " + report.auditModules +
                         ", which a host's dlopen ignores: judged without loading them)";
    }
    return result;
}

// What the loader's answer means for a host.
CheckResult JudgeLibraries(Check check, const LibraryReport& report, const std::string& name) {
    // The tests go from whether the file could be read at all, through whether the loader
    // answered, to what it answered, and the first that applies is the one reported. A user with
    // both a missing library and an unmet version sees the version problem after fixing the
    // library.
    if (!report.read) {
        return Fail(check, name + " cannot be loaded here: " + report.error,
                    "install a build for this system; the file is damaged or made for another platform");
    }
    if (!report.answered) {
        return Fail(check, "not looked up: " + report.error,
                    "make sure nothing in the library search path blocks or stalls a reader (a FIFO named like a "
                    "library, a network folder that does not answer), then run variant-doctor again");
    }
    if (const Library* missing = report.FirstMissing()) {
        // neededBy is empty when no library in between is recorded, and the parenthesis is then
        // left out.
        const std::string by = missing->neededBy.empty() ? "" : " (needed by " + missing->neededBy + ")";
        return Fail(check,
                    missing->name + by +
                        " is not found: the loader finds it in none of the file's RPATH/RUNPATH, "
                        "LD_LIBRARY_PATH, /etc/ld.so.cache or the default library folders",
                    "install the package that provides " + missing->name + " (Debian: apt-file search " +
                        missing->name + "), or reinstall the plug-in with the libraries it ships");
    }
    if (!report.stopped.empty()) {
        return Fail(check, "the loader stops at " + report.stopped,
                    "remove or replace that file; the loader takes the first file of that name it meets");
    }
    if (!report.versions.empty()) {
        // One line has room for one problem, so the first unmet version stands for them all.
        return Fail(check, report.versions.front(),
                    "install the newer release of that library the plug-in was built against, or a build of "
                    "the plug-in for this system");
    }
    std::string direct;
    for (const std::string& library : report.direct) direct += (direct.empty() ? "" : ", ") + library;
    if (direct.empty()) return Pass(check, name + " needs no library");
    const std::size_t named = report.direct.size();
    // The comparison guards an unsigned subtraction that would otherwise wrap to a huge count.
    // With 2 direct libraries among 7, more is 5 and the text reads "all 2, and the 5 libraries
    // they need in turn"; with 1 among 2 it reads "it, and the 1 library it needs in turn".
    const std::size_t more = report.libraries.size() > named ? report.libraries.size() - named : 0;
    std::string found = named == 1 ? "it" : "all " + std::to_string(named);
    if (more > 0) {
        found += ", and the " + std::to_string(more) + (more == 1 ? " library " : " libraries ") +
                 (named == 1 ? "it needs" : "they need") + " in turn";
    }
    return Pass(check, name + " needs " + direct + ": the loader finds " + found);
}

}  // namespace

// Needed before checking again after libraries may have changed. It ends the life of the
// references LoaderAnswer returned, so no report may still be in use.
void ForgetLoaderAnswers() { TheLoaderAnswers().answers.clear(); }

// A pass has no hint parameter, as there is nothing to act on; the field stays empty.
CheckResult Pass(Check check, std::string detail, Hosts hosts) {
    return {check, Severity::kPass, std::move(detail), {}, hosts};
}

CheckResult Fail(Check check, std::string detail, std::string hint, Hosts hosts) {
    return {check, Severity::kFail, std::move(detail), std::move(hint), hosts};
}

CheckResult Warn(Check check, std::string detail, std::string hint, Hosts hosts) {
    return {check, Severity::kWarning, std::move(detail), std::move(hint), hosts};
}

bool IsBundleDirectory(const fs::path& directory) {
    std::error_code error;
    // A name ending in .vst is enough, without a look at the disk, so a true answer does not prove
    // that the directory exists. A folder with another name counts when it has an Info.plist in
    // the bundle's place for it.
    return directory.extension() == ".vst" || fs::exists(bundlemodel::InfoPlistPath(directory.string()), error);
}

const char* IdentifierSuffix() { return kIdentifierSuffix; }

// The hints elsewhere quote these labels, as in "fix the entry point line first", so a changed
// label needs its hints changed too. The switch has no default, which lets a compiler warn about
// an enumerator without a label; the final "?" serves values outside the enumeration.
const char* CheckLabel(Check check) {
    switch (check) {
        case Check::Plist: return "Info.plist";
        case Check::Entry: return "entry point";
        case Check::Libraries: return "libraries";
        case Check::Identifier: return "compiled identifier";
        case Check::MainPath: return "main path";
        case Check::MainEntry: return "main plug-in";
        case Check::MainLibraries: return "main libraries";
        case Check::ResolvedPath: return "resolved path";
        case Check::Duplicates: return "duplicates";
        case Check::ArdourSearchPath: return "Ardour search path";
        case Check::QtractorSearchPath: return "Qtractor search path";
        case Check::MuseSearchPath: return "MusE search path";
        case Check::ArdourBlacklist: return "Ardour blacklist";
        case Check::QtractorBlacklist: return "Qtractor blacklist";
        case Check::MuseBlacklist: return "MusE cache";
        case Check::Load: return "load";
    }
    return "?";
}

// Three outcomes matter to callers. readable true means the fields below were taken from the list,
// though each may still be empty; readable false comes with a reason in error. binary with
// readable false lets Unread separate a list nobody here can read from a damaged one.
BundleInfo ReadBundleInfo(const fs::path& bundle) {
    BundleInfo info;
    infoplist::Dictionary dictionary;
    const fs::path file = bundlemodel::InfoPlistPath(bundle.string());
    const std::string name(bundlemodel::kInfoPlist);
    const infoplist::Status status = infoplist::ReadFileWithPosition(file.string(), dictionary);
    // The XML reader takes a binary property list for XML that is not
    // well-formed; its bytes are read once more, and only then.
    std::string bytes;
    // rfind with position 0 can match at the start alone, so this is a prefix test that does not
    // search the rest of the file.
    if (status == infoplist::Status::kNotXml && ReadRegularFile(file, bytes, infoplist::kMaxFileBytes) &&
        bytes.rfind("bplist00", 0) == 0) {
        // Set before the attempt to read, because Unread and the failure text depend on it even
        // when the list stays unread.
        info.binary = true;
        if (!ReadBinaryPropertyList(bytes, dictionary)) {
            info.error = HaveBinaryListReader()
                             ? name + " is a binary property list that does not read as a dictionary"
                             : name + " is a binary property list, which variant-doctor reads with "
                                      "libplist, not installed here";
            return info;
        }
    } else if (status != infoplist::Status::kRead) {
        // A file that is not XML and lacks the binary signature ends up here too, with the XML
        // reader's own reason.
        info.error = name + " " + infoplist::DescribeRefusal(status, dictionary.refused);
        return info;
    }
    info.readable = true;
    bundlemodel::Declared declared = bundlemodel::DeclaredBy(dictionary);
    info.identifier = std::move(declared.identifier);
    // The name is kept twice: as written, for messages and to know that one was declared, and in
    // the form usable as a file name inside the bundle, which is empty when the written one is
    // not.
    info.declaredExecutable = std::move(declared.declaredExecutable);
    info.executable = std::move(declared.executable);
    return info;
}

fs::path ExecutableFile(const fs::path& bundle, const BundleInfo& info) {
    // Without this an empty name would be looked up as if it were a file. A path that is returned
    // need not exist, so callers test it before reading.
    if (info.executable.empty()) return {};
    return bundlemodel::FindExecutable(bundle.string(), info.executable).path;
}

Platform BundlePlatform(const fs::path& bundle, const BundleInfo& info) {
    // The file's own format decides, whatever folder it lies in. The folders are consulted when
    // there is no executable or its format is not recognised.
    const fs::path executable = VariantExecutable(bundle, info);
    const std::string format = executable.empty() ? std::string() : ReadExportedSymbols(executable).format;
    if (format == "Mach-O") return Platform::kMacOS;
    if (format == "ELF") return Platform::kLinux;
    // Layouts are compared by address: the macOS one is recognised as that single object, and any
    // other answer counts as Linux.
    return &bundlemodel::LayoutByFolders(bundle.string()) == &bundlemodel::kMacOSLayout ? Platform::kMacOS
                                                                                     : Platform::kLinux;
}

// Tries the declared file, then the shared object named after the bundle, then a lone shared
// object in the Linux folder. When none of them serves, the result is the declared path, which may
// be empty or name a missing file. Callers must test for both, and can still name the missing file
// in their message.
fs::path VariantExecutable(const fs::path& bundle, const BundleInfo& info) {
    const fs::path declared = ExecutableFile(bundle, info);
    std::error_code error;
    if (!declared.empty() && fs::is_regular_file(declared, error)) return declared;
    // A Linux host loads the shared object by its path and never reads
    // Info.plist: the one there, or the one named after the bundle.
    const fs::path folder = bundlemodel::ExecutableFolder(bundle.string(), bundlemodel::kLinuxLayout);
    const fs::path named = bundlemodel::ExecutableNamedAfterBundle(bundle.string(), bundlemodel::kLinuxLayout);
    if (fs::is_regular_file(named, error)) return named;
    const std::string suffix(bundlemodel::kLinuxLayout.suffix);
    std::vector<fs::path> objects;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // Has its own error code, so that an entry whose type cannot be read is passed over.
        // Sharing the loop's code would end the search there.
        std::error_code status;
        if (EndsWith(it->path().filename().string(), suffix) && it->is_regular_file(status)) {
            objects.push_back(it->path());
        }
    }
    // A single object is unambiguous. With two or more nothing says which one a host would load,
    // so none is picked.
    return objects.size() == 1 ? objects.front() : declared;
}

bool IsLinuxLayout(const fs::path& executable) {
    return !bundlemodel::BundleOfExecutable(executable.string(), bundlemodel::kLinuxLayout).empty();
}

// Works on the path text and does not look for the main plug-in. When there is no tag to take out,
// mainPath equals bundlePath; the checks test for that equality before they treat mainPath as
// another bundle.
MainPath DeriveMainPath(const fs::path& bundle) {
    MainPath main;
    main.bundlePath = ShimPath(bundle);
    ParseVariantPath(main.bundlePath, main.mainPath, &main.flags);
    return main;
}

std::vector<fs::path> FindBundles(const fs::path& folder) {
    std::vector<fs::path> bundles;
    std::error_code error;
    // Folders that may not be opened are skipped. Another error ends the walk, and the bundles
    // found so far are still returned.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code status;
        // is_directory follows symlinks while the iterator does not enter them: a linked bundle is
        // listed, but bundles inside a linked folder are not found.
        if (!it->is_directory(status)) continue;
        if (it->path().extension() == ".vst") {
            bundles.push_back(it->path());
            // Nothing inside a bundle is searched, so a .vst folder nested in another one is not
            // reported as a bundle of its own.
            it.disable_recursion_pending();
        } else if (it.depth() >= kSearchDepth) {
            it.disable_recursion_pending();
        }
    }
    // Directory order differs between file systems. Sorting gives the same list, and the same
    // first of several copies, on each run.
    std::sort(bundles.begin(), bundles.end());
    return bundles;
}

bool LooksLikeVariant(const fs::path& bundle) {
    const BundleInfo info = ReadBundleInfo(bundle);
    // The tag may be in either place: a variant whose folder lost its tag is still recognised by
    // its identifier, and one with an unreadable Info.plist by its folder name.
    if (!HasGroup(bundle.filename().string()) && !HasGroup(info.identifier)) return false;
    // Nothing tells it from a variant: a host tries it all the same.
    if (!info.readable) return true;
    // Parentheses alone would also match unrelated plug-ins. One of two further signs is asked
    // for: this project's identifier suffix, or an executable that exports the main entry, such as
    // a main plug-in renamed with a tag.
    if (EndsWith(info.identifier, kIdentifierSuffix)) return true;
    return ReadExportedSymbols(VariantExecutable(bundle, info)).exported.count(kMainEntryName) > 0;
}

IdentifierIndex IndexIdentifiers(const std::vector<fs::path>& folders) {
    IdentifierIndex index;
    std::set<std::string> seen;
    // Whether each main path holds a main plug-in, looked up once however
    // many copies derive it.
    std::map<std::string, bool> mainThere;
    for (const fs::path& folder : folders) {
        for (const fs::path& bundle : FindBundles(folder)) {
            std::string canonical = Canonical(bundle);
            // Overlapping folders and symlinks can lead to one bundle several times. It is indexed
            // under the first spelling met, and its canonical path keeps it from being counted as
            // its own duplicate.
            if (!seen.insert(canonical).second) continue;
            const BundleInfo info = ReadBundleInfo(bundle);
            // A bundle without an identifier is left out of the index altogether, which matches
            // CheckDuplicates: that check stops before the lookup for such a bundle.
            if (info.identifier.empty()) continue;
            IndexedBundle entry{bundle, std::move(canonical), ShimPath(VariantExecutable(bundle, info)),
                                DeriveMainPath(bundle)};
            // Without a tag there is no separate main plug-in to forward to, and givesEffect keeps
            // its initial value.
            if (entry.main.mainPath != entry.main.bundlePath) {
                const auto found = mainThere.find(entry.main.mainPath);
                entry.givesEffect = found != mainThere.end()
                                        ? found->second
                                        : mainThere.emplace(entry.main.mainPath, CheckMainEntry(entry.main).Passed())
                                              .first->second;
            }
            if (entry.givesEffect) {
                // Identifier and flags together stand for one unique ID. For each pair the map
                // keeps the executable with the lowest path among the bundles that give an effect;
                // a copy without its main plug-in is not entered, as it gives Ardour nothing to
                // conflict with.
                const auto key = std::make_pair(info.identifier, entry.main.flags);
                const auto first = index.scannedFirst.find(key);
                if (first == index.scannedFirst.end()) {
                    index.scannedFirst.emplace(key, entry.executable);
                } else if (ArdourScansFirst(entry.executable, first->second)) {
                    first->second = entry.executable;
                }
            }
            ++index.declared[info.identifier];
            index.indexed.insert(entry.canonical);
            // The entry is moved from here, so this comes last: the set above has to take its copy
            // of the canonical path first.
            index.bundles.emplace(info.identifier, std::move(entry));
        }
    }
    return index;
}

CheckResult CheckPlist(const fs::path& bundle, const BundleInfo& info) {
    const std::string restore = "restore the bundle's Contents/Info.plist from the release";
    const std::string reinstall = "reinstall the bundle: copy the whole .vst folder from the release";
    const Platform platform = BundlePlatform(bundle, info);
    if (!info.readable) {
        CheckResult result = Fail(Check::Plist, info.error, reinstall);
        // macOS reads binary lists itself, so a reader lacking here says nothing about the bundle.
        // On Linux the result stays a failure, since the shim there reads XML lists only.
        if (Unread(info) && platform == Platform::kMacOS) result.severity = Severity::kNotJudged;
        return result;
    }
    // Reached when libplist could read the list. That helps this program but not the shim, so the
    // bundle still fails for Linux hosts.
    if (info.binary && platform == Platform::kLinux) {
        return Fail(Check::Plist,
                    "Contents/Info.plist is a binary property list: on Linux the shim reads XML ones only, so it "
                    "cannot find its own folder",
                    "restore the bundle's Contents/Info.plist from the release (plistutil -f xml1 converts one)",
                    kLinuxHosts);
    }
    if (info.identifier.empty()) {
        return Fail(Check::Plist, "declares no CFBundleIdentifier (the shim finds its own folder by it)", restore);
    }
    // What the platform loads through CFBundleExecutable; a Linux host loads
    // the shared object by its path instead, so on Linux only macOS minds.
    std::string lack;
    // lack collects what is wrong with CFBundleExecutable without judging it yet, as the same
    // finding is a warning or a failure depending on what a Linux host would load.
    if (info.declaredExecutable.empty()) {
        lack = "declares no CFBundleExecutable string (the platform loads the file it names)";
    } else if (info.executable.empty()) {
        lack = "declares CFBundleExecutable " + Quoted(info.declaredExecutable) +
               ", which is not a file name inside the bundle (the platform loads no executable)";
    } else {
        std::error_code error;
        const fs::path declared = ExecutableFile(bundle, info);
        // Concerns a declared file that is absent while another shared object was found in its
        // place. When nothing was found, VariantExecutable returns the declared path itself, the
        // two are equal, and the missing file is left to CheckEntry so that it is reported once.
        if (platform == Platform::kLinux && !fs::is_regular_file(declared, error) &&
            VariantExecutable(bundle, info) != declared) {
            lack = "declares CFBundleExecutable " + Quoted(info.executable) + ", which names no file in the bundle";
        }
    }
    if (lack.empty()) {
        return Pass(Check::Plist, "CFBundleIdentifier " + Quoted(info.identifier) + ", CFBundleExecutable " +
                                      Quoted(info.executable));
    }
    const fs::path loaded = VariantExecutable(bundle, info);
    std::error_code error;
    // The milder result needs an existing file in the Linux layout, since that is what a Linux
    // host can load by path. Anything else leaves no way to load the bundle and fails.
    if (platform == Platform::kLinux && IsLinuxLayout(loaded) && fs::is_regular_file(loaded, error)) {
        return Warn(Check::Plist,
                    "on macOS the bundle would not load, as its Info.plist " + lack + "; Linux hosts load " +
                        Relative(loaded, bundle) + " by its path",
                    restore, kMacOSHosts);
    }
    return Fail(Check::Plist, lack, restore);
}

CheckResult CheckEntry(const fs::path& bundle, const BundleInfo& info) {
    const fs::path executable = VariantExecutable(bundle, info);
    const std::string name = Relative(executable, bundle);
    const std::string reinstall = "reinstall the bundle: copy the whole .vst folder from the release";
    // Empty means that Info.plist gave no usable name and the Linux folder held no single
    // candidate; there is then no path to put in the message.
    if (executable.empty()) {
        return Fail(Check::Entry,
                    "no executable: " + Lacking(info, "Info.plist names no usable CFBundleExecutable"), reinstall);
    }
    std::error_code error;
    if (!fs::is_regular_file(executable, error)) {
        return Fail(Check::Entry, name + " " + NotAFile(executable), reinstall);
    }
    const SymbolTable symbols = ReadExportedSymbols(executable);
    // Has to come before the export test: a file that could not be read has no exported names, and
    // would be blamed for lacking VSTPluginMain.
    if (!symbols.read) {
        return Fail(Check::Entry, name + " is not a readable plug-in file (" + symbols.error + ")",
                    reinstall + "; the file is damaged or built for another platform");
    }
    if (!symbols.exported.count(kEntryName)) {
        return Fail(Check::Entry, name + " does not export VSTPluginMain",
                    "this file is not a VST 2 build of the variant: " + reinstall);
    }
    return Pass(Check::Entry, name + " exports VSTPluginMain");
}

CheckResult CheckLibraries(const fs::path& bundle, const BundleInfo& info) {
    const fs::path executable = VariantExecutable(bundle, info);
    std::error_code error;
    // CheckEntry already explains what is wrong with the file, so this line points there instead
    // of repeating the cause.
    if (!fs::is_regular_file(executable, error)) {
        return Fail(Check::Libraries, "not looked up: there is no executable", "fix the entry point line first");
    }
    return LibrariesOf(Check::Libraries, executable, Relative(executable, bundle));
}

CheckResult CheckMainLibraries(const MainPath& main, Platform platform) {
    const fs::path bundle = main.mainPath;
    const BundleInfo info = ReadBundleInfo(bundle);
    // Chosen the same way as in CheckMainEntry, so both lines speak of one file. VariantExecutable
    // is not used here, because the main plug-in is found through its Info.plist and not by
    // searching its folder.
    const fs::path byName = ExecutableByBundleName(bundle, info, platform);
    const fs::path executable = byName.empty() ? ExecutableFile(bundle, info) : byName;
    std::error_code error;
    // Without the first test, a bundle with no tag would have its own libraries reported as the
    // main plug-in's.
    if (main.mainPath == main.bundlePath || !fs::is_regular_file(executable, error)) {
        CheckResult result = Fail(Check::MainLibraries, "not looked up: there is no main plug-in executable",
                                  "fix the main plug-in line first");
        if (Unread(info)) {
            result.severity = Severity::kNotJudged;
            result.detail = "not looked up: " + info.error;
        }
        return result;
    }
    return LibrariesOf(Check::MainLibraries, executable, Quoted(bundle.filename().string()) + ": " +
                                                             Relative(executable, bundle));
}

CheckResult CheckResolvedPath(const fs::path& bundle) {
    const std::string given = ShimPath(bundle);
    std::error_code error;
    const std::string resolved = fs::canonical(given, error).string();
    if (error || resolved == given) return Pass(Check::ResolvedPath, "not reached through a symlink");
    // Derived anew from the link's target: the folder, and possibly the name, differ from the
    // link's, so the main plug-in beside the link does not help a host that resolves the path
    // first.
    const MainPath main = DeriveMainPath(resolved);
    // Qtractor loads the path it was given; Ardour the resolved one.
    const Hosts hosts = kArdour | kMacOSHosts;
    const std::string hint =
        "install the variant as a real folder beside the main plug-in (copy it, do not link it), "
        "or put the main plug-in beside " + resolved + " too";
    // The shim's limits apply to the resolved path in its own right, as a short link can lead to a
    // long path or to a folder whose name is not UTF-8.
    if (const std::string problem = PathProblem(main, "that path"); !problem.empty()) {
        return Fail(Check::ResolvedPath,
                    "resolves to " + resolved + ", which hosts that load from the resolved path (Ardour) hand the "
                    "shim: " + problem,
                    "install the variant as a real folder beside the main plug-in (copy it, do not link it), or "
                    "link to a copy in a folder with a short, UTF-8 path",
                    hosts);
    }
    if (main.mainPath == main.bundlePath) {
        return Fail(Check::ResolvedPath,
                    "resolves to " + resolved + ", whose name has no variant tag; hosts that load from the "
                    "resolved path (Ardour) find no main plug-in from there", hint, hosts);
    }
    // Judged by the Linux rules: a binary Info.plist fails, and an executable named after the
    // bundle does not make up for an Info.plist that names none.
    const CheckResult there = CheckMainEntry(main, Platform::kLinux);
    if (!there.Passed()) {
        return Fail(Check::ResolvedPath,
                    "resolves to " + resolved + "; hosts that load from the resolved path (Ardour) look for the "
                    "main plug-in at " + main.mainPath + ": " + there.detail, hint, hosts);
    }
    return Pass(Check::ResolvedPath, "resolves to " + resolved + ", and the main plug-in is beside it too", hosts);
}

CheckResult CheckIdentifier(const fs::path& bundle, const BundleInfo& info) {
    const fs::path executable = VariantExecutable(bundle, info);
    std::error_code error;
    if (info.identifier.empty()) {
        return Fail(Check::Identifier, "not compared: " + Lacking(info, "Info.plist declares no identifier"),
                    "fix the Info.plist line first");
    }
    // The comparison works whether char is signed or not: a byte from 0x80 up is negative and
    // fails the first half, or is above 0x7E and fails the second. Control characters fail too.
    const bool printable = std::all_of(info.identifier.begin(), info.identifier.end(),
                                       [](char c) { return c >= 0x20 && c < 0x7F; });
    if (!printable) {
        return Fail(Check::Identifier,
                    "the declared " + Quoted(info.identifier) +
                        " holds characters outside printable ASCII: the shim converts its compiled identifier "
                        "as Windows Latin 1, so it never equals this one and the shim cannot find its own folder",
                    "reinstall the bundle from a build whose identifier prefix is plain ASCII");
    }
    // A file that is not regular yields a default result with read false and no error text, and
    // the message below then leaves out the parenthesis.
    const SectionContents section = fs::is_regular_file(executable, error)
                                        ? ReadSection(executable, kIdentifierSection)
                                        : SectionContents{};
    if (!section.read) {
        return Fail(Check::Identifier,
                    "not compared: the executable cannot be read" +
                        (section.error.empty() ? std::string() : " (" + section.error + ")"),
                    "fix the entry point line first");
    }
    // What the shim hands the platform: the section's text up to its zero
    // byte, in every slice the file holds.
    const std::string name = Relative(executable, bundle);
    const std::string reinstall = "this executable is not a variant build: reinstall the bundle from the release";
    std::string compiled;
    bool first = true;
    for (const ImageSection& image : section.images) {
        const std::string where = image.image.empty() ? name : "the " + image.image + " slice of " + name;
        // The section may be longer than its text, so what follows the first zero byte is ignored:
        // the bytes "abc" followed by two zeros give 3 and the text "abc". An absent section has
        // no bytes and finds no zero either, which is why the message asks present for the reason.
        const std::size_t end = image.bytes.find('\0');
        if (!image.present || end == std::string::npos) {
            return Fail(Check::Identifier,
                        where + (image.present ? " holds no zero-ended identifier" : " has no compiled identifier") +
                            ", so the declared " + Quoted(info.identifier) + " cannot be its own",
                        reinstall);
        }
        const std::string text = image.bytes.substr(0, end);
        // Each slice is compared with the one before it. The first has nothing to be compared
        // with, so a flag marks it; an empty compiled could not, since an empty text is a possible
        // value.
        if (!first && text != compiled) {
            return Fail(Check::Identifier,
                        "the slices of " + name + " compile in different identifiers, " + Quoted(compiled) +
                            " and " + Quoted(text) + " (one of them cannot find its own folder)",
                        "reinstall the bundle from the release");
        }
        compiled = text;
        first = false;
    }
    // All slices agree by now, so one comparison covers the file. The hint changes Info.plist and
    // not the executable, because the compiled text is what the shim searches by.
    if (compiled != info.identifier) {
        return Fail(Check::Identifier,
                    "declared " + Quoted(info.identifier) + ", but the executable holds " + Quoted(compiled) +
                        " (the shim cannot find its own folder)",
                    "set CFBundleIdentifier in Contents/Info.plist back to " + Quoted(compiled));
    }
    return Pass(Check::Identifier, Quoted(info.identifier) + " is compiled into " + name);
}

CheckResult CheckMainPath(const fs::path& bundle, const MainPath& main, const BundleInfo& info) {
    const std::string found = main.mainPath + ", flags " + std::to_string(main.flags) + " (" +
                              FlagNames(main.flags) + ")";
    const std::string name = Quoted(bundle.filename().string());
    // PathProblem covers length and encoding, but the remedies differ. Taking the length first
    // means that the next call can report nothing but the encoding.
    if (main.bundlePath.size() > kMaxBundlePath) {
        return Fail(Check::MainPath, found + ", but " + PathProblem(main, "the bundle's path"),
                    "install the plug-ins in a folder with a shorter path");
    }
    if (const std::string problem = PathProblem(main, "the bundle's path"); !problem.empty()) {
        return Fail(Check::MainPath, problem, "rename that folder with a UTF-8 name (plain ASCII is safest)");
    }
    std::error_code error;
    // Comes before the tests on tag and flags, since a copy's altered name can also upset those,
    // and the advice to restore the original name is more useful. If something does exist at the
    // main path, the name evidently works and the later tests decide.
    if (const std::string original = CopyOf(bundle, info); !original.empty() && !fs::exists(main.mainPath, error)) {
        return Fail(Check::MainPath,
                    name + " looks like a copy of " + Quoted(original) + ": its name gives the main path " +
                        found + ", where no main plug-in is",
                    "rename it to " + Quoted(original) + " or remove it; keep one copy beside the main plug-in");
    }
    if (main.mainPath == main.bundlePath) {
        return Fail(Check::MainPath,
                    name + " has no parenthesised variant tag, so the main path is the bundle itself (flags 0)",
                    RenameHint(bundle, info));
    }
    if (main.flags == 0) {
        // The main plug-in then presents itself, under its own unique ID,
        // and every host loads it so. Ardour keeps one of the two plug-ins
        // with that ID and blacklists the other.
        const std::string mainName = Quoted(fs::path(main.mainPath).filename().string());
        const std::string loadsAs = found +
                                    ": the last parenthesised group of the path names neither \"Mono\" nor \"SC\", "
                                    "so it loads as the main plug-in " + mainName + " itself";
        const fs::path mainExecutable = VariantExecutable(main.mainPath, ReadBundleInfo(main.mainPath));
        // With no main plug-in executable there is no second plug-in to clash with, so the odd
        // name earns a warning for every host.
        if (mainExecutable.empty() || !fs::is_regular_file(mainExecutable, error)) {
            return Warn(Check::MainPath, loadsAs, RenameHint(bundle, info), kEveryHost);
        }
        const fs::path own = VariantExecutable(bundle, info);
        const std::string clash = loadsAs + " and clashes with its unique ID: Ardour scans ";
        // The order decides who loses. When this bundle is scanned first it loads and the main
        // plug-in is blacklisted, hence a warning here; in the other case this bundle is the one
        // that does not load in Ardour, hence a failure for that host alone.
        if (ArdourScansFirst(own, mainExecutable)) {
            return Warn(Check::MainPath,
                        clash + "this one first and then blacklists the main plug-in " +
                            ShimPath(mainExecutable) + " (\"VST-ID conflicts\"); Qtractor lists both",
                        RenameHint(bundle, info) + "; then remove the main plug-in's line from Ardour's blacklist",
                        kEveryHost);
        }
        return Fail(Check::MainPath,
                    clash + "the main plug-in first and then blacklists this one, " + ShimPath(own) +
                        " (\"VST-ID conflicts\"); Qtractor lists both",
                    RenameHint(bundle, info) + "; then remove its line from Ardour's blacklist", kArdour);
    }
    return Pass(Check::MainPath, found);
}

// Follows the path a variant takes to its main plug-in: bundle, Info.plist, executable, exported
// entry. Each step relies on the one before, and the first that breaks is reported.
// IndexIdentifiers and CheckResolvedPath call this too, so a change in what passes also changes
// which copies count as giving an effect.
CheckResult CheckMainEntry(const MainPath& main, Platform platform) {
    if (main.mainPath == main.bundlePath) {
        return Fail(Check::MainEntry, "not looked for: the main path is this bundle itself (its VERerezaVuze is inert)",
                    "fix the main path line first");
    }
    const fs::path bundle = main.mainPath;
    const std::string name = Quoted(bundle.filename().string());
    const std::string reinstall = "reinstall the main plug-in " + name + " beside the variants";
    std::error_code error;
    if (!fs::is_directory(bundle, error)) {
        return Fail(Check::MainEntry, "no bundle at " + main.mainPath,
                    "install the main plug-in " + name +
                        " in the same folder as this variant, under exactly that name");
    }
    const BundleInfo info = ReadBundleInfo(bundle);
    // Tests binary and not readable: even a list that libplist reads here remains closed to the
    // shim on Linux.
    if (info.binary && platform == Platform::kLinux) {
        return Fail(Check::MainEntry,
                    name + ": Contents/Info.plist is a binary property list: on Linux the shim reads XML ones only",
                    reinstall + " (or convert its Info.plist: plistutil -f xml1)", kLinuxHosts);
    }
    // Looked up before readable is tested, because on macOS the bundle's own name can stand in for
    // a missing or damaged Info.plist.
    const fs::path byName = ExecutableByBundleName(bundle, info, platform);
    if (!info.readable && byName.empty()) {
        CheckResult result = Fail(Check::MainEntry, name + ": " + info.error, reinstall);
        // The list may be perfectly good for macOS, so the outcome is left open.
        if (Unread(info)) result.severity = Severity::kNotJudged;
        return result;
    }
    const fs::path executable = byName.empty() ? ExecutableFile(bundle, info) : byName;
    if (executable.empty()) {
        return Fail(Check::MainEntry, name + " has no executable: its Info.plist names no usable CFBundleExecutable",
                    reinstall);
    }
    if (!fs::is_regular_file(executable, error)) {
        return Fail(Check::MainEntry,
                    name + " has no executable: " + Relative(executable, bundle) + " " + NotAFile(executable),
                    reinstall);
    }
    const SymbolTable symbols = ReadExportedSymbols(executable);
    if (!symbols.read) {
        return Fail(Check::MainEntry,
                    name + ": " + Relative(executable, bundle) + " is not a readable plug-in file (" +
                        symbols.error + ")",
                    reinstall);
    }
    if (!symbols.exported.count(kMainEntryName)) {
        return Fail(Check::MainEntry,
                    main.mainPath + " does not export VERerezaVuze (" + Relative(executable, bundle) + ")",
                    "this " + name +
                        " is not the main plug-in the variants forward to, or a version without the variant "
                        "entry: install the matching one");
    }
    // Left until the entry has been found, so the warning is given when the fallback leads to a
    // working main plug-in and nothing but the Info.plist is amiss.
    if (!byName.empty()) {
        const std::string lack = info.readable ? "its Info.plist names no CFBundleExecutable" : info.error;
        return Warn(Check::MainEntry,
                    name + ": " + lack + ", so macOS takes the executable's name from the bundle's, and " +
                        Relative(executable, bundle) + " exports VERerezaVuze",
                    reinstall + " (its Info.plist is part of it)", kMacOSHosts);
    }
    return Pass(Check::MainEntry, main.mainPath + " exports VERerezaVuze");
}

CheckResult CheckDuplicates(const fs::path& bundle, const BundleInfo& info, const IdentifierIndex& index,
                            std::size_t foldersSearched) {
    if (info.identifier.empty()) {
        return Fail(Check::Duplicates, "not checked: " + Lacking(info, "Info.plist declares no identifier"),
                    "fix the Info.plist line first");
    }
    const std::string self = Canonical(bundle);
    // The index holds each bundle once: the others are the identifier's
    // bundles but this one, and the first of them is one of its first two.
    const auto range = index.bundles.equal_range(info.identifier);
    const IndexedBundle* firstOther = nullptr;
    // Stops at the first bundle that is not this one. Since the index holds each canonical path
    // once, at most two entries are looked at however many copies exist.
    for (auto it = range.first; it != range.second && !firstOther; ++it) {
        if (it->second.canonical != self) firstOther = &it->second;
    }
    const auto declared = index.declared.find(info.identifier);
    // This bundle is subtracted only if the index counted it, as it may lie outside the searched
    // folders. With 3 declared and this one among them, others is 2 and the text ends in "and 1
    // more"; if it was not indexed, others is 3 and the text says "and 2 more".
    const std::size_t others = declared == index.declared.end()
                                   ? 0
                                   : declared->second - (index.indexed.count(self) ? 1 : 0);
    if (firstOther) {
        std::string detail = Quoted(info.identifier) + " is also declared by " + ShimPath(firstOther->bundle);
        if (others > 1) detail += " and " + std::to_string(others - 1) + " more";
        const std::string hint =
            "remove the other copies (hosts search subfolders too) and keep one beside the main plug-in";
        if (BundlePlatform(bundle, info) == Platform::kMacOS) return Fail(Check::Duplicates, detail, hint);
        // On Linux each copy finds its own folder through its own file. But
        // Ardour scans its plug-ins in the order of their paths and keeps the
        // first with a unique ID: it blacklists a later copy ("VST-ID
        // conflicts") when an earlier one gives an effect with the same flags.
        const MainPath own = DeriveMainPath(bundle);
        const std::string ownExecutable = ShimPath(VariantExecutable(bundle, info));
        const auto first = index.scannedFirst.find(std::make_pair(info.identifier, own.flags));
        // Two copies with different flags give different unique IDs and are not compared. If this
        // copy is itself the first scanned, the strict comparison is false and it passes.
        if (first != index.scannedFirst.end() && ArdourScansFirst(first->second, ownExecutable)) {
            const std::string& executable = first->second;
            return Fail(Check::Duplicates,
                        detail + ": Ardour loads " + executable + " first and blacklists this copy, which "
                            "gives the same unique ID (\"VST-ID conflicts\"); Qtractor loads each copy from "
                            "its own folder",
                        hint + ", then clear Ardour's blacklist entry of this one", kArdour);
        }
        return Pass(Check::Duplicates, detail + ": Linux hosts load each copy from its own folder", kLinuxHosts);
    }
    return Pass(Check::Duplicates, "no other bundle in " + std::to_string(foldersSearched) + " searched folder" +
                                       (foldersSearched == 1 ? "" : "s") + " declares " + Quoted(info.identifier));
}

bool IsMainPlugin(const fs::path& bundle, const BundleInfo& info) {
    if (HasGroup(bundle.filename().string())) return false;
    const fs::path executable = VariantExecutable(bundle, info);
    if (!ReadExportedSymbols(executable).exported.count(kMainEntryName)) return false;
    const SectionContents section = ReadSection(executable, kIdentifierSection);
    // A variant carries the compiled identifier section and the main plug-in does not, in any
    // slice. section.read is required because none_of is true for an empty list, and an unreadable
    // file would otherwise count as a main plug-in.
    return section.read && std::none_of(section.images.begin(), section.images.end(),
                                        [](const ImageSection& image) { return image.present; });
}

CheckResult CheckMainPluginItself(const fs::path& bundle, const BundleInfo& info) {
    // Tests nothing itself: it states what IsMainPlugin established, and is meant for a bundle
    // that function accepted.
    return Pass(Check::MainEntry,
                Quoted(bundle.filename().string()) + " is the main plug-in, not a variant: " +
                    Relative(VariantExecutable(bundle, info), bundle) +
                    " exports VERerezaVuze; checked here is what a host needs of it");
}

// The clash of CheckMainPath's flags 0 case seen from the main plug-in's side, so the two have to
// agree on who is scanned first. No value means no clash; otherwise the first variant that
// qualifies is reported.
std::optional<CheckResult> CheckMainPluginClash(const fs::path& bundle, const BundleInfo& info,
                                                const IdentifierIndex& index) {
    const std::string self = ShimPath(bundle);
    const fs::path own = VariantExecutable(bundle, info);
    for (const auto& entry : index.bundles) {
        const fs::path& other = entry.second.bundle;
        const MainPath& theirs = entry.second.main;
        // Compares values the index already holds, which rules out bundles without opening a file.
        // What remains is a variant with a tag, flags 0 and this very bundle as its main path.
        if (theirs.flags != 0 || theirs.mainPath == theirs.bundlePath || theirs.mainPath != self) continue;
        // Only a variant that finds itself and its entry passes flags 0 on.
        const BundleInfo otherInfo = ReadBundleInfo(other);
        if (!CheckEntry(other, otherInfo).Passed() || !CheckIdentifier(other, otherInfo).Passed()) continue;
        const fs::path executable = VariantExecutable(other, otherInfo);
        const std::string detail =
            Quoted(other.filename().string()) + ", a variant whose tag gives flags 0, loads as this plug-in with "
            "its unique ID: Ardour scans ";
        const std::string shipped = ShippedName(otherInfo.identifier);
        const std::string rename = "rename " + Quoted(other.filename().string()) + " back to " +
                                   (shipped.empty() ? "its variant's name"
                                                    : Quoted(shipped + other.extension().string()));
        // Severity is from this plug-in's side: being blacklisted by Ardour is a failure, while
        // blacklisting the other one is a warning.
        if (ArdourScansFirst(executable, own)) {
            return Fail(Check::Duplicates,
                        detail + ShimPath(executable) + " first and then blacklists this one, " + ShimPath(own) +
                            " (\"VST-ID conflicts\"); Qtractor lists both",
                        rename + ", then remove this plug-in's line from Ardour's blacklist", kArdour);
        }
        return Warn(Check::Duplicates,
                    detail + "this one first and then blacklists that variant, " + ShimPath(executable) +
                        " (\"VST-ID conflicts\"); Qtractor lists both",
                    rename + ", then remove its line from Ardour's blacklist", kArdour);
    }
    return std::nullopt;
}

std::optional<CheckResult> CheckMainPluginPath(const fs::path& bundle) {
    const std::string path = ShimPath(bundle);
    // The length limit is not tested, as it concerns the path of a variant. MusE is absent from
    // the hosts below because it loads a plug-in from such a path.
    if (PlatformTakesAsUtf8(path)) return std::nullopt;
    return Fail(Check::MainPath,
                path + " is not valid UTF-8: Ardour and Qtractor fail the scan of a plug-in at such a path (Ardour "
                       "lists it as failed, Qtractor's scanner gives no record; MusE loads it), and the variants "
                       "cannot hand it to the platform",
                "rename that folder with a UTF-8 name (plain ASCII is safest)", kArdour | kQtractor | kMacOSHosts);
}

std::vector<fs::path> FindMainPlugins(const std::vector<fs::path>& folders) {
    std::vector<fs::path> mains;
    std::set<std::string> seen;
    for (const fs::path& folder : folders) {
        for (const fs::path& bundle : FindBundles(folder)) {
            // The name is tested first, and a tagged name is not recorded as seen. A tagged link
            // to the main plug-in therefore does not hide the real folder when that comes up
            // later.
            if (HasGroup(bundle.filename().string()) || !seen.insert(Canonical(bundle)).second) continue;
            if (IsMainPlugin(bundle, ReadBundleInfo(bundle))) mains.push_back(bundle);
        }
    }
    // FindBundles sorts within one folder; this puts the bundles of all folders into one order.
    std::sort(mains.begin(), mains.end(),
              [](const fs::path& a, const fs::path& b) { return ShimPath(a) < ShimPath(b); });
    return mains;
}

std::optional<CheckResult> CheckMainPluginCopies(const fs::path& bundle, const BundleInfo& info, Hosts scannedBy,
                                                 const std::vector<MainPluginCopy>& copies) {
    if (info.identifier.empty()) return std::nullopt;
    const std::string self = Canonical(bundle);
    const std::string own = ShimPath(VariantExecutable(bundle, info));
    for (const MainPluginCopy& copy : copies) {
        if (copy.identifier != info.identifier || Canonical(copy.bundle) == self) continue;
        // The hosts that search both places. If one copy is scanned by Ardour and Qtractor and the
        // other by Qtractor alone, only Qtractor remains and the result is a warning; with no host
        // in common the copies do not meet and are passed over.
        const Hosts both = copy.scannedBy & scannedBy;
        if (both == 0) continue;
        const std::string detail = "another copy of the main plug-in, " + ShimPath(copy.bundle) + ", declares " +
                                   Quoted(info.identifier) + " too and gives the same unique ID";
        const std::string hint = "keep one copy of the main plug-in, with every variant beside it, and remove "
                                 "the other";
        if (!(both & kArdour)) {
            return Warn(Check::Duplicates, detail + "; the hosts that search both list both", hint, both);
        }
        // Once Ardour scans both, the order decides: the copy that comes later is blacklisted, so
        // this bundle fails if it is the later one and gets a warning if it is the earlier.
        if (ArdourScansFirst(copy.executable, own)) {
            return Fail(Check::Duplicates,
                        detail + ": Ardour scans " + copy.executable + " first and then blacklists this one, " +
                            own + " (\"VST-ID conflicts\"); Qtractor lists both",
                        hint + ", then remove this one's line from Ardour's blacklist", kArdour);
        }
        return Warn(Check::Duplicates,
                    detail + ": Ardour scans this one first and then blacklists that copy, " + copy.executable +
                        " (\"VST-ID conflicts\"); Qtractor lists both",
                    hint + ", then remove its line from Ardour's blacklist", both);
    }
    return std::nullopt;
}

std::string MoveBesideMainHint(const MainPath& main, const std::vector<MainPluginCopy>& copies, Hosts hosts) {
    const std::string name = fs::path(main.mainPath).filename().string();
    const MainPluginCopy* best = nullptr;
    for (const MainPluginCopy& copy : copies) {
        // The folder name must match exactly, because the variant derives that very name from its
        // own path. A copy that no host scans would be no better a place.
        if (copy.bundle.filename().string() != name || copy.scannedBy == 0) continue;
        // The one every host of the platform scans, else the first any scans.
        if (!best || ((copy.scannedBy & hosts) == hosts && (best->scannedBy & hosts) != hosts)) best = &copy;
    }
    // An empty string tells the caller that there is no place to suggest.
    if (!best) return {};
    const std::string folder = ShimPath(best->bundle.parent_path());
    return "move this variant into " + folder + ", beside the main plug-in " + Quoted(name) +
           " there (do not copy the main plug-in here: hosts that find two copies keep one)";
}

fs::path BundleOfExecutable(const fs::path& file) {
    const std::string spelled = ShimPath(file);
    for (const bundlemodel::Layout* layout : bundlemodel::kLayouts) {
        const fs::path bundle(std::string(bundlemodel::BundleOfExecutable(spelled, *layout)));
        // A path can fit a layout by its shape alone, so the candidate must also look like a
        // bundle before it is accepted; otherwise the next layout is tried.
        if (!bundle.empty() && IsBundleDirectory(bundle)) return bundle;
    }
    return {};
}

CheckResult CheckLoad(const fs::path& bundle, const BundleInfo& info, int seconds) {
    const fs::path executable = VariantExecutable(bundle, info);
    const SymbolTable symbols = ReadExportedSymbols(executable);
#if !defined(__APPLE__)
    if (symbols.format == "Mach-O") {
        return Warn(Check::Load, "not tried: a Mach-O file loads on macOS only",
                    "run variant-doctor --load on macOS to load it", kHostsHere);
    }
#endif
    // Nothing is started when the entry is known to be lacking, and the hint points to the check
    // that explains why.
    if (!symbols.exported.count(kEntryName)) {
        return Fail(Check::Load, "not tried: there is no VSTPluginMain to call", "fix the entry point line first",
                    kHostsHere);
    }
    const std::string probeHint = "a host will fail the same way: run vst2-probe on the bundle to see more";
    hostprobe::ProbeResult result;
    std::string failure;
    // The two kinds of host are imitated here: a Linux host is given the shared object's path, and
    // a macOS one the bundle.
    const std::string loaded = IsLinuxLayout(executable) ? ShimPath(executable) : ShimPath(bundle);
    // A false return leaves no result to interpret; the text in failure is then all there is to
    // report.
    if (!hostprobe::ProbeInChild(loaded, seconds, result, failure)) {
        return Fail(Check::Load, failure, probeHint, kHostsHere);
    }
    switch (result.status) {
        case hostprobe::ProbeStatus::kEffect:
            return Pass(Check::Load,
                        "VSTPluginMain gave " + Quoted(result.info.name) + ", " +
                            std::to_string(result.info.numInputs) + " in / " +
                            std::to_string(result.info.numOutputs) + " out",
                        kHostsHere);
        case hostprobe::ProbeStatus::kNullEffect:
            // The entry ran and declined, which usually has a cause the earlier checks have found.
            // The hint refers to them as "above", so this line has to be printed after theirs.
            return Fail(Check::Load, "VSTPluginMain answered null",
                        "a host marks the plug-in as failed: fix the first ✗ above, then rescan", kHostsHere);
        // Takes in the remaining statuses, so a status added to the probe later is reported as a
        // failure until it gets a case of its own.
        default:
            return Fail(Check::Load, result.reason.empty() ? "the bundle did not load" : result.reason, probeHint,
                        kHostsHere);
    }
}

}  // namespace doctor
