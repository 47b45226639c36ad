// The seed of a test that draws at random: ORBIX_TEST_SEED when it is set,
// so that a failure can be replayed, else a fresh one; printed either way,
// with the line that replays it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>

namespace kit {

inline unsigned TestSeed() {
    const char* given = std::getenv("ORBIX_TEST_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                           : std::random_device{}();
    std::printf("seed %u (ORBIX_TEST_SEED=%u replays it)\n", seed, seed);
    std::fflush(stdout);
    return seed;
}

}  // namespace kit
