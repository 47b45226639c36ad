// Where a first call's time goes. The replay bundle runs the resolution of a
// first call with a clock read between its steps; it is copied afresh with
// the main plug-in for each round, exactly as the first-call benchmark copies
// the variant. Each round also times, alone, the pieces the steps are made
// of: one Info.plist read, one realpath, and dlopen + dlsym of another fresh
// copy of the main plug-in.
#pragma once

namespace bench {

// `count` rounds; prints the median and mean of every step and piece.
// Answers the exit status.
int RunFirstCallSteps(long count);

}  // namespace bench
