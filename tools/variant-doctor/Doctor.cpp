#include "Doctor.h"

#include "BinaryFile.h"
#include "Loader.h"

#include <CoreFoundation/CoreFoundation.h>
#include <HostProbe.h>
#include <InfoPlist.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <set>
#include <sstream>

namespace doctor {

namespace {

constexpr const char* kEntryName = "VSTPluginMain";
constexpr const char* kMainEntryName = "VERerezaVuze";
// A bundle's identifier is its name between these two (from the build).
constexpr const char* kIdentifierPrefix = ORBIX_BUNDLE_ID_BEFORE_NAME;
constexpr const char* kIdentifierSuffix = ORBIX_BUNDLE_ID_AFTER_NAME;
constexpr int kSearchDepth = 16;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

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

CheckResult Pass(Check check, std::string detail) { return {check, true, std::move(detail), {}}; }

CheckResult Fail(Check check, std::string detail, std::string hint) {
    return {check, false, std::move(detail), std::move(hint)};
}

std::string Canonical(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(path, error);
    return error ? ShimPath(path) : canonical.string();
}

bool IsBundleDirectory(const fs::path& directory) {
    std::error_code error;
    return directory.extension() == ".vst" || fs::exists(directory / "Contents" / "Info.plist", error);
}

std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Whether the platform takes `text` as UTF-8, as the shim hands it the main
// path: a string is made from it, or none.
bool PlatformTakesAsUtf8(const std::string& text) {
    const CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
    if (string == nullptr) return false;
    CFRelease(string);
    return true;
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

// Loads the bundle with the host probe in a child process, so that a crash,
// a hang or the loaded code's state stays out of this process. The child
// sends back: status, name, inputs, outputs and reason, one per line; it is
// killed when it has not finished within `seconds`.
bool ProbeInChild(const fs::path& bundle, int seconds, hostprobe::ProbeResult& result, std::string& failure) {
    int channel[2];
    if (pipe(channel) != 0) {
        failure = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        failure = std::string("cannot fork: ") + std::strerror(errno);
        close(channel[0]);
        close(channel[1]);
        return false;
    }
    if (child == 0) {
        close(channel[0]);
        dup2(STDERR_FILENO, STDOUT_FILENO);  // whatever the plug-in prints stays off the report
        const hostprobe::ProbeResult probe = hostprobe::Probe(bundle.string());
        std::ostringstream message;
        message << static_cast<int>(probe.status) << '\n'
                << OneLine(probe.info.name) << '\n'
                << probe.info.numInputs << '\n'
                << probe.info.numOutputs << '\n'
                << OneLine(probe.reason) << '\n';
        const std::string text = message.str();
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = write(channel[1], text.data() + sent, text.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(channel[1]);
    // Read until the pipe closes or the child ends (a process the plug-in
    // started may hold the pipe open), and no longer than the time limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string text;
    char chunk[512];
    int status = 0;
    bool ended = false, hung = false;
    for (bool open = true; open;) {
        if (waitpid(child, &status, WNOHANG) == child) ended = true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!ended && left.count() <= 0) {
            hung = true;
            break;
        }
        pollfd ready{channel[0], POLLIN, 0};
        const int polled = poll(&ready, 1, ended ? 0 : static_cast<int>(std::min<long long>(left.count(), 100)));
        if (polled < 0 && errno != EINTR) break;
        if (polled <= 0) {
            if (ended) break;
            continue;
        }
        const ssize_t n = read(channel[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) open = false;
        else text.append(chunk, static_cast<std::size_t>(n));
    }
    close(channel[0]);
    if (!ended) {
        if (hung) kill(child, SIGKILL);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (hung) {
        failure = "no answer within " + std::to_string(seconds) + " s: the variant hung, and the loading process was killed";
        return false;
    }
    if (WIFSIGNALED(status)) {
        failure = "the bundle crashed the loading process (signal " + std::to_string(WTERMSIG(status)) + ", " +
                  strsignal(WTERMSIG(status)) + ")";
        return false;
    }
    std::istringstream lines(text);
    std::string statusLine, inputs, outputs;
    if (!std::getline(lines, statusLine) || !std::getline(lines, result.info.name) ||
        !std::getline(lines, inputs) || !std::getline(lines, outputs) || !std::getline(lines, result.reason)) {
        failure = "the loading process ended without an answer (exit status " +
                  std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
        return false;
    }
    result.status = static_cast<hostprobe::ProbeStatus>(std::atoi(statusLine.c_str()));
    result.info.numInputs = std::atoi(inputs.c_str());
    result.info.numOutputs = std::atoi(outputs.c_str());
    return true;
}

}  // namespace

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
        info.error = "Contents/Info.plist " + infoplist::DescribeRefusal(status, dictionary.refused);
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
    if (!there.ok) {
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

std::vector<HostBlacklist> HostBlacklists() {
    // Where each host's toolkit puts its folder: the XDG variable when set,
    // else the default under HOME.
    auto base = [](const char* variable, const char* underHome) {
        const char* set = std::getenv(variable);
        if (set && *set) return fs::path(set);
        const char* home = std::getenv("HOME");
        return fs::path(home ? home : "") / underHome;
    };
    return {
        {Check::ArdourBlacklist, "Ardour", base("XDG_CACHE_HOME", ".cache") / "ardour7" / "vst2_x64_blacklist.txt",
         "remove that line from the file with Ardour closed, or use Window › Plugin Manager › Re-scan Faulty "
         "(Ardour keeps the plug-in out until then)"},
        {Check::QtractorBlacklist, "Qtractor",
         base("XDG_DATA_HOME", ".local/share") / "Qtractor" / "qtractor_plugin_blacklist.data",
         "in Qtractor: Options › Plugins › Blacklist › Clear (or remove the entry), then rescan"},
    };
}

CheckResult CheckBlacklist(const fs::path& bundle, const BundleInfo& info, const HostBlacklist& blacklist) {
    std::string bytes;
    std::error_code error;
    if (!fs::exists(blacklist.file, error)) {
        return Pass(blacklist.check, std::string("no ") + blacklist.host + " blacklist at " + blacklist.file.string());
    }
    std::string why;
    if (!ReadRegularFile(blacklist.file, bytes, std::uint64_t{16} << 20, &why)) {
        return Fail(blacklist.check, blacklist.file.string() + " cannot be read (" + why + ")",
                    std::string("check the file; ") + blacklist.host + " cannot read it either");
    }
    // A host lists the executable by the path it scanned, which may be
    // another spelling of this one (a symlinked folder): the same file, or
    // the same path once resolved, is this variant.
    const fs::path executable = ShimPath(ExecutableFile(bundle, info));
    struct stat own {};
    const bool ownExists = ::stat(executable.c_str(), &own) == 0;
    const std::string ownResolved = Canonical(executable);
    std::string listed;
    int times = 0;
    std::istringstream lines(bytes);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        struct stat other {};
        const bool same = line == executable.string() || Canonical(line) == ownResolved ||
                          (ownExists && ::stat(line.c_str(), &other) == 0 && other.st_dev == own.st_dev &&
                           other.st_ino == own.st_ino);
        if (!same) continue;
        if (listed.empty()) listed = line;
        ++times;
    }
    if (times == 0) {
        return Pass(blacklist.check, std::string("not listed in ") + blacklist.file.string());
    }
    return Fail(blacklist.check,
                blacklist.file.string() + " lists " + Quoted(listed) +
                    (times > 1 ? " (" + std::to_string(times) + " times)" : std::string()) + ": " + blacklist.host +
                    " does not load this variant even once it is fixed",
                blacklist.howToClear);
}

CheckResult CheckLoad(const fs::path& bundle, const BundleInfo& info, int seconds) {
    if (!ReadExportedSymbols(ExecutableFile(bundle, info)).exported.count(kEntryName)) {
        return Fail(Check::Load, "not tried: there is no VSTPluginMain to call", "fix the entry point line first");
    }
    hostprobe::ProbeResult result;
    std::string failure;
    if (!ProbeInChild(bundle, seconds, result, failure)) {
        return Fail(Check::Load, failure, "a host will fail the same way: run vst2-probe on the bundle to see more");
    }
    switch (result.status) {
        case hostprobe::ProbeStatus::kEffect:
            return Pass(Check::Load, "VSTPluginMain gave " + Quoted(result.info.name) + ", " +
                                         std::to_string(result.info.numInputs) + " in / " +
                                         std::to_string(result.info.numOutputs) + " out");
        case hostprobe::ProbeStatus::kNullEffect:
            return Fail(Check::Load, "VSTPluginMain answered null",
                        "a host marks the plug-in as failed: fix the first ✗ above, then rescan");
        default:
            return Fail(Check::Load, result.reason.empty() ? "the bundle did not load" : result.reason,
                        "a host will fail the same way: run vst2-probe on the bundle to see more");
    }
}

bool Report::Passed() const { return FirstFailure() == nullptr; }

const CheckResult* Report::FirstFailure() const {
    for (const CheckResult& check : checks) {
        if (!check.ok) return &check;
    }
    return nullptr;
}

Report Diagnose(const fs::path& bundle, const IdentifierIndex& index, std::size_t foldersSearched,
                int loadSeconds) {
    Report report;
    report.bundle = bundle;
    const BundleInfo info = ReadBundleInfo(bundle);
    const MainPath main = DeriveMainPath(bundle);
    report.checks.push_back(CheckPlist(info));
    report.checks.push_back(CheckEntry(bundle, info));
    report.checks.push_back(CheckLibraries(bundle, info));
    report.checks.push_back(CheckIdentifier(bundle, info));
    report.checks.push_back(CheckMainPath(bundle, main, info));
    report.checks.push_back(CheckMainEntry(main));
    report.checks.push_back(CheckMainLibraries(main));
    report.checks.push_back(CheckResolvedPath(bundle));
    report.checks.push_back(CheckDuplicates(bundle, info, index, foldersSearched));
    for (const HostBlacklist& blacklist : HostBlacklists()) {
        report.checks.push_back(CheckBlacklist(bundle, info, blacklist));
    }
    if (loadSeconds > 0) report.checks.push_back(CheckLoad(bundle, info, loadSeconds));
    return report;
}

void PrintReport(std::ostream& out, const Report& report) {
    out << ShimPath(report.bundle) << '\n';
    for (const CheckResult& check : report.checks) {
        out << "  " << (check.ok ? "✓ " : "✗ ") << CheckLabel(check.check) << ": " << check.detail << '\n';
        if (!check.ok) out << "      hint: " << check.hint << '\n';
    }
    if (const CheckResult* first = report.FirstFailure()) {
        out << "  → will fail: " << CheckLabel(first->check) << ": " << first->detail << '\n';
    } else {
        out << "  → loads\n";
    }
}

void PrintUsage(std::ostream& out) {
    out << "usage: variant-doctor [--load | --load-timeout=SECONDS] <bundle.vst | plug-in folder>...\n"
           "\n"
           "Tells why an installed variant bundle would fail in a host. For each bundle it prints\n"
           "one line per check, ✓ or ✗ with a hint, and ends with \"loads\" or \"will fail: <cause>\":\n"
           "  Info.plist           it reads and declares CFBundleIdentifier and CFBundleExecutable\n"
           "  entry point          the executable exists and exports VSTPluginMain\n"
           "  libraries            the loader finds every library the executable needs, with the\n"
           "                       symbol versions it needs (asked of the system's loader, as ldd)\n"
           "  compiled identifier  the declared identifier is the one compiled into the executable\n"
           "                       (its identifier section, in every slice of a universal file)\n"
           "  main path            the main plug-in's path and the flags the bundle's path gives\n"
           "                       (✗ without a variant tag, with flags 0, or over 1023 bytes)\n"
           "  main plug-in         a bundle is there and its executable exports VERerezaVuze\n"
           "  main libraries       the loader finds every library the main plug-in needs\n"
           "  resolved path        reached through a symlink, the main plug-in is beside the target\n"
           "                       too (Ardour loads plug-ins from their resolved paths)\n"
           "  duplicates           no other bundle in the searched folders declares the identifier\n"
           "  Ardour blacklist     $XDG_CACHE_HOME/ardour7/vst2_x64_blacklist.txt (default ~/.cache)\n"
           "  Qtractor blacklist   $XDG_DATA_HOME/Qtractor/qtractor_plugin_blacklist.data\n"
           "                       (default ~/.local/share): neither lists the variant; read only\n"
           "  load (--load only)   the variant loads and its VSTPluginMain gives an effect within\n"
           "                       the time limit (10 s, or --load-timeout=SECONDS)\n"
           "\n"
           "Executables are read as files; no plug-in code runs unless --load is given, which\n"
           "loads each variant in a child process and calls its entry as a host does.\n"
           "\n"
           "A folder is searched recursively (not inside bundles) for variant bundles: *.vst\n"
           "directories whose name or declared identifier holds a parenthesised group and that\n"
           "either declare an identifier ending in \""
        << kIdentifierSuffix
        << "\" or export VERerezaVuze. Give a bundle\n"
           "itself to check it whatever its name. Duplicates are looked for in the folders given\n"
           "and in each bundle's own folder.\n"
           "\n"
           "Exit status: 0 when every check of every bundle passed, 1 otherwise, 2 on bad usage.\n";
}

int RunDoctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    bool load = false;
    int loadSeconds = kDefaultLoadSeconds;
    bool optionsEnded = false;
    std::vector<fs::path> given;
    for (const std::string& arg : args) {
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (arg == "-h" || arg == "--help")) {
            PrintUsage(out);
            return 0;
        } else if (!optionsEnded && arg == "--load") {
            load = true;
        } else if (!optionsEnded && arg.rfind("--load-timeout=", 0) == 0) {
            const std::string value = arg.substr(std::strlen("--load-timeout="));
            char* end = nullptr;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || seconds < 1 || seconds > 3600) {
                err << "variant-doctor: --load-timeout takes a number of seconds from 1 to 3600\n";
                return 2;
            }
            load = true;
            loadSeconds = static_cast<int>(seconds);
        } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            err << "variant-doctor: unknown option " << arg << "\n";
            PrintUsage(err);
            return 2;
        } else {
            given.emplace_back(arg);
        }
    }
    if (given.empty()) {
        PrintUsage(err);
        return 2;
    }

    bool usageError = false;
    for (const fs::path& path : given) {
        std::error_code error;
        if (!fs::exists(path, error)) {
            err << "variant-doctor: no such bundle or folder: " << path.string() << "\n";
            usageError = true;
        } else if (!fs::is_directory(path, error)) {
            err << "variant-doctor: not a bundle or folder: " << path.string() << "\n";
            usageError = true;
        }
    }
    if (usageError) return 2;

    std::vector<fs::path> bundles;
    std::vector<fs::path> folders;
    std::set<std::string> seenBundles;
    std::set<std::string> seenFolders;
    auto addFolder = [&](const fs::path& folder) {
        if (seenFolders.insert(Canonical(folder)).second) folders.push_back(folder);
    };
    auto addBundle = [&](const fs::path& bundle) {
        if (seenBundles.insert(Canonical(bundle)).second) bundles.push_back(bundle);
    };
    bool allPassed = true;
    for (const fs::path& path : given) {
        const fs::path normal = ShimPath(path);
        if (IsBundleDirectory(normal)) {
            addBundle(normal);
            continue;
        }
        addFolder(normal);
        bool found = false;
        for (const fs::path& bundle : FindBundles(normal)) {
            if (!LooksLikeVariant(bundle)) continue;
            addBundle(bundle);
            found = true;
        }
        if (!found) {
            out << normal.string() << ": no variant bundles found\n\n";
            allPassed = false;
        }
    }
    for (const fs::path& bundle : bundles) addFolder(bundle.parent_path());
    // A folder inside another searched folder is searched with it.
    std::vector<fs::path> roots;
    for (const fs::path& folder : folders) {
        const std::string path = Canonical(folder);
        const bool nested = std::any_of(folders.begin(), folders.end(), [&](const fs::path& other) {
            const std::string outer = Canonical(other);
            return path.size() > outer.size() && path.compare(0, outer.size(), outer) == 0 &&
                   (outer.back() == '/' || path[outer.size()] == '/');
        });
        if (!nested) roots.push_back(folder);
    }
    folders = roots;

    const IdentifierIndex index = IndexIdentifiers(folders);
    std::size_t failed = 0;
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        if (i > 0) out << '\n';
        const Report report = Diagnose(bundles[i], index, folders.size(), load ? loadSeconds : 0);
        PrintReport(out, report);
        out.flush();
        if (!report.Passed()) ++failed;
    }
    if (bundles.size() > 1) {
        out << '\n'
            << bundles.size() << " variant bundles: "
            << (failed == 0 ? "all load" : std::to_string(failed) + " will fail") << '\n';
    }
    return allPassed && failed == 0 ? 0 : 1;
}

}  // namespace doctor
