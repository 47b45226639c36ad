// vst2-probe: loads VST 2 plug-in bundles the way a host does and prints
// what each one answers.
//
//   vst2-probe [--version-answer N] <bundle.vst | executable>...
//   vst2-probe --version
//
// One row per argument; a one-line reason on stderr for each that failed.
// Exit status 0 when every argument gave an effect, 1 otherwise, 2 on bad
// usage.

#include "HostProbe.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: vst2-probe [--version-answer N] <bundle.vst | executable>...\n"
                 "       vst2-probe --version\n"
                 "Loads each plug-in like a VST 2 host (VSTPluginMain, else main_macho), prints what\n"
                 "its effect reports and closes it. The host callback answers audioMasterVersion\n"
                 "with N (default 2400). Exit status 1 when any plug-in failed or answered null.\n");
}

bool ParseInteger(const char* text, long* value) {
    if (!text || !*text) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    *value = std::strtol(text, &end, 0);
    return errno == 0 && end && *end == '\0';
}

void PrintTable(const std::vector<hostprobe::ProbeResult>& results) {
    const std::vector<std::string> header = {"Bundle", "Result", "Name", "In", "Out", "Unique ID"};
    std::vector<std::vector<std::string>> rows;
    for (const hostprobe::ProbeResult& r : results) {
        const bool ok = r.status == hostprobe::ProbeStatus::kEffect;
        rows.push_back({r.path, hostprobe::StatusWord(r.status), ok ? r.info.name : "-",
                        ok ? std::to_string(r.info.numInputs) : "-",
                        ok ? std::to_string(r.info.numOutputs) : "-",
                        ok ? hostprobe::FormatUniqueID(r.info.uniqueID) : "-"});
    }
    std::vector<std::size_t> widths(header.size());
    for (std::size_t c = 0; c < header.size(); ++c) {
        widths[c] = header[c].size();
        for (const auto& row : rows) {
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    auto print = [&](const std::vector<std::string>& row) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) {
                line.append(widths[c] - row[c].size() + 2, ' ');
            }
        }
        std::printf("%s\n", line.c_str());
    };
    print(header);
    for (const auto& row : rows) {
        print(row);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> paths;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (options && std::strcmp(arg, "--") == 0) {
            options = false;
        } else if (options && (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0)) {
            Usage(stdout);
            return 0;
        } else if (options && std::strcmp(arg, "--version") == 0) {
            std::printf("vst2-probe %s\n", ORBIX_VERSION_TEXT);
            return 0;
        } else if (options && std::strcmp(arg, "--version-answer") == 0) {
            long answer = 0;
            if (i + 1 >= argc || !ParseInteger(argv[i + 1], &answer)) {
                std::fprintf(stderr, "vst2-probe: --version-answer needs an integer\n");
                return 2;
            }
            hostprobe::SetVersionAnswer(static_cast<std::intptr_t>(answer));
            ++i;
        } else if (options && arg[0] == '-' && arg[1] != '\0') {
            std::fprintf(stderr, "vst2-probe: unknown option %s\n", arg);
            Usage(stderr);
            return 2;
        } else {
            paths.emplace_back(arg);
        }
    }
    if (paths.empty()) {
        Usage(stderr);
        return 2;
    }

    std::vector<hostprobe::ProbeResult> results;
    bool failed = false;
    for (const std::string& path : paths) {
        results.push_back(hostprobe::Probe(path));
        const hostprobe::ProbeResult& r = results.back();
        if (r.status != hostprobe::ProbeStatus::kEffect) {
            failed = true;
            std::fprintf(stderr, "vst2-probe: %s: %s\n", path.c_str(), r.reason.c_str());
        }
    }
    std::fflush(stderr);
    PrintTable(results);
    return failed ? 1 : 0;
}
