// What the hosts keep about plug-ins on disk, as the doctor reads it (never
// writes it): the folders each host searches for VST 2 plug-ins, and the
// blacklists of the plug-ins whose scan failed.
#pragma once

#include "Checks.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace doctor {

// ---- Search paths -----------------------------------------------------------

// The folders a host searches for VST 2 plug-ins on this machine, as the
// host itself takes them from its settings, its environment variables and
// its built-in folders. Both hosts search each folder recursively and follow
// links to folders.
struct SearchPath {
    Check check;
    const char* host;
    Hosts hosts;
    std::vector<std::string> folders;  // in the host's order, "~" expanded
    std::string source;                // where the list came from, for the report
    std::string unreadable;            // why the host's settings could not be read; empty when they could
    bool disabled = false;             // the host's VST 2 support is switched off
    std::string howToAdd;              // how to add a folder for this host
};

// Ardour: plugin-path-lxvst in $XDG_CONFIG_HOME/<ORBIX_ARDOUR_NAME>/config
// (default ~/.config; else in the system config,
// /etc/<ORBIX_ARDOUR_NAME>/system_config), unless
// it is unset or "@default@"; then LXVST_PATH, else LXVST_PLUGINS, else
// Ardour's built-in folders. ~/.vst is not among them. `systemRoot`: the
// folder the system's files are under ("/"; a test's own folder in tests).
SearchPath ArdourSearchPath(const fs::path& systemRoot = "/");

// Qtractor: the VST2 paths of its Options (Vst2Paths in the [Plugins] group
// of $XDG_CONFIG_HOME/rncbc.org/Qtractor.conf, else /etc/xdg/rncbc.org/);
// while that list is empty, the three lists VST2_PATH, LXVST_PATH and
// VST_PATH, each unset one replaced by those of ~/.vst2 (~/.lxvst, ~/.vst),
// /usr/local/lib64/vst2, /usr/lib64/vst2, /usr/local/lib/vst2 and
// /usr/lib/vst2 (and so on) that exist. `systemRoot`: as for
// ArdourSearchPath.
SearchPath QtractorSearchPath(const fs::path& systemRoot = "/");

// MusE: unless its settings ($XDG_CONFIG_HOME/MusE/MusE/MusE-seq.cfg) hold
// a list of its own (pluginLinuxVstPathList, written once its Global
// Settings are saved, and then not read here: not judged), the list it takes
// at its first start: LXVST_PATH, else VST_PATH, else ~/lxvst, ~/.lxvst,
// /usr/local/lib64/lxvst, /usr/local/lib/lxvst, /usr/lib64/lxvst,
// /usr/lib/lxvst and the same six for vst.
SearchPath MuseSearchPath();

// All three, from this process's environment.
std::vector<SearchPath> HostSearchPaths();

// Whether the host's scan reaches the bundle: it lies at or under one of
// the folders, compared as folders (resolved, and as spelled).
CheckResult CheckSearchPath(const fs::path& bundle, const SearchPath& path);

// The readers of the hosts' settings files, for tests.
//
// The value of <Option name="`name`" value="…"/> in the <Config> element of
// an Ardour configuration document; false when it has none. `error`
// receives why a document that is not well-formed enough to read fails.
bool ArdourConfigOption(std::string_view document, std::string_view name, std::string& value, std::string* error);
// The string list of `key` in `group` of a Qt settings file, unescaped as
// Qt reads it ("@Invalid()" is the empty list); false when it has none.
bool QtSettingsList(std::string_view document, std::string_view group, std::string_view key,
                    std::vector<std::string>& list);

// ---- Blacklists ----------------------------------------------------------------

// How a host finds an executable in its blacklist.
enum class BlacklistMatch {
    // Ardour 7: the executable's path, resolved (the path its discovery scans
    // it by), followed by a line feed, anywhere in the file's bytes: a line
    // that ends in the path counts, the path as the last line without a line
    // feed or followed by "\r\n" does not, nor another spelling of it.
    kResolvedPathAndLineFeed,
    // A line (without its "\n" or "\r\n") that is the executable's path,
    // or its name in the same folder on disk.
    kLineNamingTheFile,
    // MusE: an entry <plugin file="PATH"> of its cache of the plug-ins that
    // failed to scan (unknown_plugins.scan), PATH the executable's path or
    // another path to the same file, whose <filetime> is the file's
    // modification time in milliseconds. MusE scans every plug-in again
    // when it is started with -R, or once any plug-in file in its folders
    // is new, gone or has another time than its cache entry's (then a
    // listed variant whose main plug-in is new or changed is only a
    // warning); a changed folder alone does not count.

    kFailedScanEntry,
};

// A host blacklist: each host keeps, one executable path a line, the
// plug-ins whose scan failed, and loads none of them again until the entry
// is cleared.
struct HostBlacklist {
    Check check;
    const char* host;
    Hosts hosts;  // the host it belongs to, as a finding concerns it
    fs::path file;
    const char* howToClear;
    BlacklistMatch match;
};
// Ardour's ($XDG_CACHE_HOME, default ~/.cache,
// /<ORBIX_ARDOUR_NAME>/vst2_x64_blacklist.txt),
// Qtractor's ($XDG_DATA_HOME, default ~/.local/share,
// /Qtractor/qtractor_plugin_blacklist.data) and MusE's
// ($XDG_CACHE_HOME/MusE/MusE/scanner/unknown_plugins.scan), from this
// process's environment.
std::vector<HostBlacklist> HostBlacklists();

// What a blacklist holds of one executable.
struct BlacklistEntry {
    bool exists = false;    // the blacklist file is there
    bool readable = false;  // and could be read
    std::string error;      // why not
    std::string listed;     // the first line naming the executable
    int times = 0;          // how many lines name it
};

// Whether `blacklist` names `executable`, by its host's rule (`match`). The
// file is read once a run (again only when it changes), and each lookup
// goes through it once, looking at the folder of a line only when the line
// ends in the executable's name.
BlacklistEntry FindInBlacklist(const HostBlacklist& blacklist, const fs::path& executable);

// Whether the blacklist of `host` (kArdour, kQtractor or kMuse), from this
// process's environment, names `executable`.
BlacklistEntry BlacklistedBy(Hosts host, const fs::path& executable);

// The variant's own entries (✗: the host never loads it again), else the
// main plug-in's (⚠: the host leaves the main plug-in out of its list; the
// variant loads it by path all the same).
CheckResult CheckBlacklist(const fs::path& bundle, const BundleInfo& info, const HostBlacklist& blacklist);

}  // namespace doctor
