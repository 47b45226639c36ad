// Loading a plug-in in a child process: the whole round of Probe, in a
// process of its own, so that a crash, a hang or the loaded code's state
// stays out of the caller. A child that has not answered within the time
// limit is killed.
#pragma once

#include "HostProbe.h"

#include <string>

namespace hostprobe {

// Probes `path` in a forked child and waits at most `seconds` for its
// answer. Returns true with the child's `result` (status, effect name,
// inputs, outputs and reason) when it answered; false with a one-line
// `failure` when the child hung (and was killed), crashed, ended without an
// answer, or could not be started.
bool ProbeInChild(const std::string& path, int seconds, ProbeResult& result, std::string& failure);

}  // namespace hostprobe
