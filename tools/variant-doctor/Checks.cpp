#include "Checks.h"

#include "BinaryFile.h"
#include "Loader.h"

#include <BundleLayout.h>
#include <CFRef.h>
#include <ChildLoad.h>
#include <HostProbe.h>
#include <InfoPlist.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace doctor {

namespace {

constexpr const char* kEntryName = "VSTPluginMain";
constexpr const char* kMainEntryName = "VERerezaVuze";
// A bundle's identifier is its name between these two (from the build).
constexpr const char* kIdentifierPrefix = ORBIX_BUNDLE_ID_BEFORE_NAME;
constexpr const char* kIdentifierSuffix = ORBIX_BUNDLE_ID_AFTER_NAME;
constexpr int kSearchDepth = 16;

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether the shim's parsing finds a parenthesised group in `text`.
bool HasGroup(const std::string& text) {
    std::string rest;
    VariantFlags flags = 0;
    ParseVariantPath(text, rest, &flags);
    return rest != text;
}

// The bundle name the identifier was shipped with.
std::string ShippedName(const std::string& identifier) {
    const std::string prefix = kIdentifierPrefix;
    if (identifier.size() <= prefix.size() + std::strlen(kIdentifierSuffix)) return {};
    if (identifier.compare(0, prefix.size(), prefix) != 0 || !EndsWith(identifier, kIdentifierSuffix)) return {};
    return identifier.substr(prefix.size(), identifier.size() - prefix.size() - std::strlen(kIdentifierSuffix));
}

std::string RenameHint(const fs::path& bundle, const BundleInfo& info) {
    const std::string extension = bundle.extension().string();
    const std::string shipped = ShippedName(info.identifier);
    if (!shipped.empty()) {
        return "rename the folder back to " + Quoted(shipped + extension) + ", beside the main plug-in";
    }
    return "rename the folder to the main plug-in's name plus its variant tag, e.g. " +
           Quoted("Orbix (SC)" + extension) + ", beside the main plug-in";
}

std::string Relative(const fs::path& file, const fs::path& bundle) {
    return file.lexically_relative(bundle).string();
}

// Why `info` lacks a value: `lack` when Info.plist was read, else the
// reader's reason why it was not ("Contents/Info.plist is not a regular file").
std::string Lacking(const BundleInfo& info, const char* lack) { return info.readable ? lack : info.error; }

// Why `file`, which is not a regular file, cannot be the executable.
std::string NotAFile(const fs::path& file) {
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

// `text` with every byte outside printable ASCII written as \xNN.
std::string Escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", byte);
            out += code;
        }
    }
    return out;
}

const LoaderSetting& TheLoaderSetting() {
    static const LoaderSetting setting = SystemLoaderSetting();
    return setting;
}

// One library check: the executable's libraries as the loader finds them.
CheckResult LibrariesOf(Check check, const fs::path& executable, const std::string& name) {
    // The macOS loader finds a Mach-O file's libraries, most of them in its
    // shared cache rather than on disk: nothing here can look them up.
    if (ReadExportedSymbols(executable).format == "Mach-O") {
        return Pass(check, name + " is a Mach-O file: its libraries are the macOS loader's to find, not looked up");
    }
    const LibraryReport report = FindLibraries(executable, TheLoaderSetting());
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
        return Fail(check, report.versions.front(),
                    "install the newer release of that library the plug-in was built against, or a build of "
                    "the plug-in for this system");
    }
    std::string direct;
    for (const std::string& library : report.direct) direct += (direct.empty() ? "" : ", ") + library;
    if (direct.empty()) return Pass(check, name + " needs no library");
    return Pass(check, name + " needs " + direct + ": the loader finds all " +
                           std::to_string(report.libraries.size()) + " libraries");
}

}  // namespace

CheckResult Pass(Check check, std::string detail, Hosts hosts) {
    return {check, Severity::kPass, std::move(detail), {}, hosts};
}

CheckResult Fail(Check check, std::string detail, std::string hint, Hosts hosts) {
    return {check, Severity::kFail, std::move(detail), std::move(hint), hosts};
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Canonical(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(path, error);
    return error ? ShimPath(path) : canonical.string();
}

bool IsBundleDirectory(const fs::path& directory) {
    std::error_code error;
    return directory.extension() == ".vst" || fs::exists(directory / "Contents" / "Info.plist", error);
}

const char* IdentifierSuffix() { return kIdentifierSuffix; }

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
        case Check::ArdourBlacklist: return "Ardour blacklist";
        case Check::QtractorBlacklist: return "Qtractor blacklist";
        case Check::Load: return "load";
    }
    return "?";
}

BundleInfo ReadBundleInfo(const fs::path& bundle) {
    BundleInfo info;
    infoplist::Dictionary dictionary;
    const infoplist::Status status = infoplist::ReadFile((bundle / "Contents" / "Info.plist").string(), dictionary);
    if (status != infoplist::Status::kRead) {
        info.error = std::string("Contents/Info.plist ") + infoplist::Describe(status);
        return info;
    }
    info.readable = true;
    if (const std::string* identifier = dictionary.String(infoplist::kIdentifierKey)) info.identifier = *identifier;
    if (const std::string* executable = dictionary.String(infoplist::kExecutableKey)) info.declaredExecutable = *executable;
    info.executable = infoplist::ExecutableName(dictionary);
    return info;
}

fs::path ExecutableFile(const fs::path& bundle, const BundleInfo& info) {
    if (info.executable.empty()) return {};
    return hostprobe::BundleExecutablePath(bundle.string(), info.executable);
}

Platform BundlePlatform(const fs::path& bundle, const BundleInfo& info) {
    const fs::path executable = ExecutableFile(bundle, info);
    const std::string format = executable.empty() ? std::string() : ReadExportedSymbols(executable).format;
    if (format == "Mach-O") return Platform::kMacOS;
    if (format == "ELF") return Platform::kLinux;
    std::error_code error;
    const bool macLayout = fs::is_directory(bundle / ORBIX_MACOS_EXECUTABLE_FOLDER, error) &&
                           !fs::is_directory(bundle / ORBIX_LINUX_EXECUTABLE_FOLDER, error);
    return macLayout ? Platform::kMacOS : Platform::kLinux;
}

std::string ShimPath(const fs::path& bundle) {
    std::error_code error;
    fs::path absolute = fs::absolute(bundle, error);
    if (error) absolute = bundle;
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

MainPath DeriveMainPath(const fs::path& bundle) {
    MainPath main;
    main.bundlePath = ShimPath(bundle);
    ParseVariantPath(main.bundlePath, main.mainPath, &main.flags);
    return main;
}

std::string FlagNames(VariantFlags flags) {
    std::string names;
    if (flags & kVariantMono) names = "Mono";
    if (flags & kVariantSC) names += names.empty() ? "SC" : ", SC";
    return names.empty() ? "none" : names;
}

std::vector<fs::path> FindBundles(const fs::path& folder) {
    std::vector<fs::path> bundles;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code status;
        if (!it->is_directory(status)) continue;
        if (it->path().extension() == ".vst") {
            bundles.push_back(it->path());
            it.disable_recursion_pending();
        } else if (it.depth() >= kSearchDepth) {
            it.disable_recursion_pending();
        }
    }
    std::sort(bundles.begin(), bundles.end());
    return bundles;
}

bool LooksLikeVariant(const fs::path& bundle) {
    const BundleInfo info = ReadBundleInfo(bundle);
    if (!HasGroup(bundle.filename().string()) && !HasGroup(info.identifier)) return false;
    if (EndsWith(info.identifier, kIdentifierSuffix)) return true;
    return ReadExportedSymbols(ExecutableFile(bundle, info)).exported.count(kMainEntryName) > 0;
}

IdentifierIndex IndexIdentifiers(const std::vector<fs::path>& folders) {
    IdentifierIndex index;
    std::set<std::string> seen;
    for (const fs::path& folder : folders) {
        for (const fs::path& bundle : FindBundles(folder)) {
            if (!seen.insert(Canonical(bundle)).second) continue;
            const BundleInfo info = ReadBundleInfo(bundle);
            if (!info.identifier.empty()) index.emplace(info.identifier, bundle);
        }
    }
    return index;
}

CheckResult CheckPlist(const BundleInfo& info) {
    const std::string restore = "restore the bundle's Contents/Info.plist from the release";
    if (!info.readable) {
        return Fail(Check::Plist, info.error, "reinstall the bundle: copy the whole .vst folder from the release");
    }
    if (info.identifier.empty()) {
        return Fail(Check::Plist, "declares no CFBundleIdentifier (the shim finds its own folder by it)", restore);
    }
    if (info.declaredExecutable.empty()) {
        return Fail(Check::Plist, "declares no CFBundleExecutable string (the platform loads the file it names)",
                    restore);
    }
    if (info.executable.empty()) {
        return Fail(Check::Plist,
                    "CFBundleExecutable " + Quoted(info.declaredExecutable) +
                        " is not a file name inside the bundle (the platform loads no executable)",
                    restore);
    }
    return Pass(Check::Plist, "CFBundleIdentifier " + Quoted(info.identifier) + ", CFBundleExecutable " +
                                  Quoted(info.executable));
}

CheckResult CheckEntry(const fs::path& bundle, const BundleInfo& info) {
    const fs::path executable = ExecutableFile(bundle, info);
    const std::string name = Relative(executable, bundle);
    const std::string reinstall = "reinstall the bundle: copy the whole .vst folder from the release";
    if (executable.empty()) {
        return Fail(Check::Entry,
                    "no executable: " + Lacking(info, "Info.plist names no usable CFBundleExecutable"), reinstall);
    }
    std::error_code error;
    if (!fs::is_regular_file(executable, error)) {
        return Fail(Check::Entry, name + " " + NotAFile(executable), reinstall);
    }
    const SymbolTable symbols = ReadExportedSymbols(executable);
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
    const fs::path executable = ExecutableFile(bundle, info);
    std::error_code error;
    if (!fs::is_regular_file(executable, error)) {
        return Fail(Check::Libraries, "not looked up: there is no executable", "fix the entry point line first");
    }
    return LibrariesOf(Check::Libraries, executable, Relative(executable, bundle));
}

CheckResult CheckMainLibraries(const MainPath& main) {
    const fs::path bundle = main.mainPath;
    const fs::path executable = ExecutableFile(bundle, ReadBundleInfo(bundle));
    std::error_code error;
    if (main.mainPath == main.bundlePath || !fs::is_regular_file(executable, error)) {
        return Fail(Check::MainLibraries, "not looked up: there is no main plug-in executable",
                    "fix the main plug-in line first");
    }
    return LibrariesOf(Check::MainLibraries, executable, Quoted(bundle.filename().string()) + ": " +
                                                             Relative(executable, bundle));
}

CheckResult CheckResolvedPath(const fs::path& bundle) {
    const std::string given = ShimPath(bundle);
    std::error_code error;
    const std::string resolved = fs::canonical(given, error).string();
    if (error || resolved == given) return Pass(Check::ResolvedPath, "not reached through a symlink");
    const MainPath main = DeriveMainPath(resolved);
    const std::string hint =
        "install the variant as a real folder beside the main plug-in (copy it, do not link it), "
        "or put the main plug-in beside " + resolved + " too";
    if (main.mainPath == main.bundlePath) {
        return Fail(Check::ResolvedPath,
                    "resolves to " + resolved + ", whose name has no variant tag; hosts that load from the "
                    "resolved path (Ardour) find no main plug-in from there", hint);
    }
    const CheckResult there = CheckMainEntry(main);
    if (!there.Passed()) {
        return Fail(Check::ResolvedPath,
                    "resolves to " + resolved + "; hosts that load from the resolved path (Ardour) look for the "
                    "main plug-in at " + main.mainPath + ": " + there.detail, hint);
    }
    return Pass(Check::ResolvedPath, "resolves to " + resolved + ", and the main plug-in is beside it too");
}

CheckResult CheckIdentifier(const fs::path& bundle, const BundleInfo& info) {
    const fs::path executable = ExecutableFile(bundle, info);
    std::error_code error;
    if (info.identifier.empty()) {
        return Fail(Check::Identifier, "not compared: " + Lacking(info, "Info.plist declares no identifier"),
                    "fix the Info.plist line first");
    }
    const bool printable = std::all_of(info.identifier.begin(), info.identifier.end(),
                                       [](char c) { return c >= 0x20 && c < 0x7F; });
    if (!printable) {
        return Fail(Check::Identifier,
                    "the declared " + Quoted(info.identifier) +
                        " holds characters outside printable ASCII: the shim converts its compiled identifier "
                        "as Windows Latin 1, so it never equals this one and the shim cannot find its own folder",
                    "reinstall the bundle from a build whose identifier prefix is plain ASCII");
    }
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
        const std::size_t end = image.bytes.find('\0');
        if (!image.present || end == std::string::npos) {
            return Fail(Check::Identifier,
                        where + (image.present ? " holds no zero-ended identifier" : " has no compiled identifier") +
                            ", so the declared " + Quoted(info.identifier) + " cannot be its own",
                        reinstall);
        }
        const std::string text = image.bytes.substr(0, end);
        if (!first && text != compiled) {
            return Fail(Check::Identifier,
                        "the slices of " + name + " compile in different identifiers, " + Quoted(compiled) +
                            " and " + Quoted(text) + " (one of them cannot find its own folder)",
                        "reinstall the bundle from the release");
        }
        compiled = text;
        first = false;
    }
    if (compiled != info.identifier) {
        return Fail(Check::Identifier,
                    "declared " + Quoted(info.identifier) + ", but the executable holds " + Quoted(compiled) +
                        " (the shim cannot find its own folder)",
                    "set CFBundleIdentifier in Contents/Info.plist back to " + Quoted(compiled));
    }
    return Pass(Check::Identifier, Quoted(info.identifier) + " is compiled into " + name);
}

CheckResult CheckMainPath(const fs::path& bundle, const MainPath& main, const BundleInfo& info) {
    const std::string found = Escaped(main.mainPath) + ", flags " + std::to_string(main.flags) + " (" +
                              FlagNames(main.flags) + ")";
    const std::string name = Quoted(bundle.filename().string());
    if (main.bundlePath.size() > kMaxBundlePath) {
        return Fail(Check::MainPath,
                    found + ", but the bundle's path is " + std::to_string(main.bundlePath.size()) +
                        " bytes and the shim reads at most " + std::to_string(kMaxBundlePath),
                    "install the plug-ins in a folder with a shorter path");
    }
    if (!PlatformTakesAsUtf8(main.mainPath)) {
        // Name the first folder the platform refuses on its own.
        std::string folder = main.mainPath;
        for (std::size_t start = 0; start < main.mainPath.size();) {
            const std::size_t end = std::min(main.mainPath.find('/', start), main.mainPath.size());
            const std::string part = main.mainPath.substr(start, end - start);
            if (!PlatformTakesAsUtf8(part)) {
                folder = part;
                break;
            }
            start = end + 1;
        }
        return Fail(Check::MainPath,
                    Escaped(main.mainPath) + ": not valid UTF-8 (in " + Quoted(Escaped(folder)) +
                        "); the shim hands the main path to the platform as UTF-8, which refuses it",
                    "rename that folder with a UTF-8 name (plain ASCII is safest)");
    }
    if (main.mainPath == main.bundlePath) {
        return Fail(Check::MainPath,
                    name + " has no parenthesised variant tag, so the main path is the bundle itself (flags 0)",
                    RenameHint(bundle, info));
    }
    if (main.flags == 0) {
        return Fail(Check::MainPath,
                    found + ": the last parenthesised group of the path names neither \"Mono\" nor \"SC\"",
                    RenameHint(bundle, info));
    }
    return Pass(Check::MainPath, found);
}

CheckResult CheckMainEntry(const MainPath& main) {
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
    if (!info.readable) {
        return Fail(Check::MainEntry, name + ": " + info.error, reinstall);
    }
    const fs::path executable = ExecutableFile(bundle, info);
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
    return Pass(Check::MainEntry, main.mainPath + " exports VERerezaVuze");
}

CheckResult CheckDuplicates(const fs::path& bundle, const BundleInfo& info, const IdentifierIndex& index,
                            std::size_t foldersSearched) {
    if (info.identifier.empty()) {
        return Fail(Check::Duplicates, "not checked: " + Lacking(info, "Info.plist declares no identifier"),
                    "fix the Info.plist line first");
    }
    const std::string self = Canonical(bundle);
    std::vector<fs::path> others;
    const auto range = index.equal_range(info.identifier);
    for (auto it = range.first; it != range.second; ++it) {
        if (Canonical(it->second) != self) others.push_back(it->second);
    }
    if (!others.empty()) {
        std::string detail = Quoted(info.identifier) + " is also declared by " + ShimPath(others.front());
        if (others.size() > 1) detail += " and " + std::to_string(others.size() - 1) + " more";
        return Fail(Check::Duplicates, detail,
                    "remove the other copies (hosts search subfolders too) and keep one beside the main plug-in");
    }
    return Pass(Check::Duplicates, "no other bundle in " + std::to_string(foldersSearched) + " searched folder" +
                                       (foldersSearched == 1 ? "" : "s") + " declares " + Quoted(info.identifier));
}
CheckResult CheckLoad(const fs::path& bundle, const BundleInfo& info, int seconds) {
    if (!ReadExportedSymbols(ExecutableFile(bundle, info)).exported.count(kEntryName)) {
        return Fail(Check::Load, "not tried: there is no VSTPluginMain to call", "fix the entry point line first",
                    kHostsHere);
    }
    const std::string probeHint = "a host will fail the same way: run vst2-probe on the bundle to see more";
    hostprobe::ProbeResult result;
    std::string failure;
    if (!hostprobe::ProbeInChild(bundle.string(), seconds, result, failure)) {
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
            return Fail(Check::Load, "VSTPluginMain answered null",
                        "a host marks the plug-in as failed: fix the first ✗ above, then rescan", kHostsHere);
        default:
            return Fail(Check::Load, result.reason.empty() ? "the bundle did not load" : result.reason, probeHint,
                        kHostsHere);
    }
}

}  // namespace doctor
