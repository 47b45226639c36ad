#include "HostRecords.h"

#include "BinaryFile.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace doctor {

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
        {Check::ArdourBlacklist, "Ardour", kArdour, base("XDG_CACHE_HOME", ".cache") / "ardour7" / "vst2_x64_blacklist.txt",
         "remove that line from the file with Ardour closed, or use Window › Plugin Manager › Re-scan Faulty "
         "(Ardour keeps the plug-in out until then)"},
        {Check::QtractorBlacklist, "Qtractor", kQtractor,
         base("XDG_DATA_HOME", ".local/share") / "Qtractor" / "qtractor_plugin_blacklist.data",
         "in Qtractor: Options › Plugins › Blacklist › Clear (or remove the entry), then rescan"},
    };
}

CheckResult CheckBlacklist(const fs::path& bundle, const BundleInfo& info, const HostBlacklist& blacklist) {
    std::string bytes;
    std::error_code error;
    if (!fs::exists(blacklist.file, error)) {
        return Pass(blacklist.check, std::string("no ") + blacklist.host + " blacklist at " + blacklist.file.string(),
                    blacklist.hosts);
    }
    std::string why;
    if (!ReadRegularFile(blacklist.file, bytes, std::uint64_t{16} << 20, &why)) {
        return Fail(blacklist.check, blacklist.file.string() + " cannot be read (" + why + ")",
                    std::string("check the file; ") + blacklist.host + " cannot read it either", blacklist.hosts);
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
        return Pass(blacklist.check, std::string("not listed in ") + blacklist.file.string(), blacklist.hosts);
    }
    return Fail(blacklist.check,
                blacklist.file.string() + " lists " + Quoted(listed) +
                    (times > 1 ? " (" + std::to_string(times) + " times)" : std::string()) + ": " + blacklist.host +
                    " does not load this variant even once it is fixed",
                blacklist.howToClear, blacklist.hosts);
}

}  // namespace doctor
