// What the hosts keep about plug-ins on disk, as the doctor reads it (never
// writes it): the blacklists of the plug-ins whose scan failed.
#pragma once

#include "Checks.h"

#include <filesystem>
#include <vector>

namespace doctor {

// A host blacklist: each host keeps, one executable path a line, the
// plug-ins whose scan failed, and loads none of them again until the entry
// is cleared.
struct HostBlacklist {
    Check check;
    const char* host;
    Hosts hosts;  // the host it belongs to, as a finding concerns it
    fs::path file;
    const char* howToClear;
};
// Ardour's ($XDG_CACHE_HOME, default ~/.cache, /ardour7/vst2_x64_blacklist.txt)
// and Qtractor's ($XDG_DATA_HOME, default ~/.local/share,
// /Qtractor/qtractor_plugin_blacklist.data), from this process's environment.
std::vector<HostBlacklist> HostBlacklists();
CheckResult CheckBlacklist(const fs::path& bundle, const BundleInfo& info, const HostBlacklist& blacklist);

}  // namespace doctor
