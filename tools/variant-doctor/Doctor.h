// variant-doctor's command: which bundles to check, the checks run on each
// (Checks.h, HostRecords.h), and the report, which ends with one verdict
// per host the bundle is built for.
#pragma once

#include "Checks.h"
#include "HostRecords.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace doctor {

struct Report {
    fs::path bundle;
    Platform platform = Platform::kLinux;
    bool mainPlugin = false;  // the main plug-in itself, not a variant
    std::vector<CheckResult> checks;
};

// Every check of one bundle, with the hosts' search paths as read once for
// the run (HostSearchPaths) and the main plug-ins the hosts scan (found once
// a run, MainPluginsScanned). `loadSeconds` 0: no load check.
Report Diagnose(const fs::path& bundle, const IdentifierIndex& index, std::size_t foldersSearched,
                const std::vector<SearchPath>& searchPaths, const std::vector<MainPluginCopy>& mainPlugins,
                int loadSeconds);

// The main plug-ins in the folders searched and in those the hosts search,
// each with the hosts whose search path reaches it.
std::vector<MainPluginCopy> MainPluginsScanned(const std::vector<fs::path>& folders,
                                               const std::vector<SearchPath>& searchPaths);

enum class Outcome { kLoads, kWillFail, kNotScanned, kNotJudged };

struct HostVerdict {
    const char* host;  // "Ardour", "Qtractor" or "macOS hosts"
    Outcome outcome = Outcome::kLoads;
    const CheckResult* cause = nullptr;  // the finding that decided it, null when it loads
};

// What each host of the bundle's platform does with it (Linux: Ardour and
// Qtractor; macOS: its hosts together): it never scans the bundle when a
// finding says so, else it gets no effect when one fails for it, else it
// loads it, unless a finding could not be judged.
std::vector<HostVerdict> Verdicts(const Report& report);

// Whether every host of the bundle's platform loads it (warnings allowed).
bool AllLoad(const Report& report);

// The bundle's heading, one line per check that did not pass (⚠ or ✗, and a
// hint line under it; `verbose`: every check, ✓ too), then one verdict line
// per host: "→ <host>: loads", "→ <host>: will fail: <cause>", "→ <host>: not
// scanned: <why>" or "→ <host>: not judged: <why>".
void PrintReport(std::ostream& out, const Report& report, bool verbose = false);

// The whole command: arguments without the program name. Returns the exit
// status: 0 when every host loads every bundle, 1 otherwise, 2 on bad usage.
int RunDoctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

void PrintUsage(std::ostream& out);

}  // namespace doctor
