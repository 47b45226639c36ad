#include "FirstCallSteps.h"

#include "BenchKit.h"

#include <HostProbe.h>
#include "Measured.h"
#include "replay/ReplayResolution.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#ifdef ORBIX_BENCH_HAVE_LIBPLIST
#include <plist/plist.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMainEntryCall = replay::kStepCount;  // after the resolution
constexpr std::size_t kRows = replay::kStepCount + 1;

constexpr std::array<const char*, kRows> kStepNames = {
    "identifier string (CFStringCreateWithCString)",
    "bundle lookup by identifier (CFBundleGetBundleWithIdentifier)",
    "own path (CFBundleCopyBundleURL + CFURLGetFileSystemRepresentation)",
    "path parse (ParseVariantPath)",
    "main path string, main URL, entry-name string",
    "main bundle object (CFBundleCreate)",
    "main load + entry lookup (CFBundleGetFunctionPointerForName)",
    "releases (CFRelease)",
    "main entry call (a new effect)",
};

enum Piece : std::size_t { kInfoPlistFile, kInfoPlistParse, kRealpath, kBareLoad, kPieceCount };

constexpr std::array<const char*, kPieceCount> kPieceNames = {
    "Info.plist file read (open, read, close)",
    "Info.plist parse (plist_from_memory, one entry, plist_free)",
    "realpath of the bundle directory",
    "dlopen + dlsym of another fresh main plug-in copy",
};

double Micros(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// What the stand-in does to read a bundle's Info.plist, in two halves: the
// whole file read, then parsed and one string entry looked up.
bool ReadWhole(const fs::path& file, std::string& bytes) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(got));
    close(fd);
    return got == 0 && !bytes.empty();
}

bool ParsePlist(const std::string& bytes) {
#ifdef ORBIX_BENCH_HAVE_LIBPLIST
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (root == nullptr) return false;
    const bool found = plist_dict_get_item(root, "CFBundleIdentifier") != nullptr;
    plist_free(root);
    return found;
#else
    return !bytes.empty();
#endif
}

struct Round {
    std::array<double, kRows> steps{};
    std::array<double, kPieceCount> pieces{};
};

bool RunRound(Round& round) {
    FreshCopy copy(ReplayBundle(), true);
    void* handle = OpenOrDie(copy.Executable());  // as a host loads it, untimed
    const auto resolve =
        reinterpret_cast<replay::ReplayResolutionProc>(SymbolOrDie(handle, replay::kEntryName));

    std::int64_t nanoseconds[replay::kStepCount] = {};
    std::uint32_t flags = 0;
    const auto entry = reinterpret_cast<MainEntryProc>(resolve(nanoseconds, &flags));
    if (entry == nullptr) return false;
    const Clock::time_point start = Clock::now();
    AEffect* effect = entry(Host(), flags);
    const Clock::time_point stop = Clock::now();
    if (effect == nullptr ||
        !AddressIn(reinterpret_cast<const void*>(effect->dispatcher), copy.MainExecutable())) {
        return false;
    }
    hostprobe::CloseEffect(effect);
    for (std::size_t i = 0; i < replay::kStepCount; ++i) round.steps[i] = nanoseconds[i] / 1e3;
    round.steps[kMainEntryCall] = Micros(start, stop);

    std::string bytes;
    Clock::time_point at = Clock::now();
    const bool fileRead = ReadWhole(copy.Bundle() / "Contents" / "Info.plist", bytes);
    round.pieces[kInfoPlistFile] = Micros(at, Clock::now());
    at = Clock::now();
    const bool parsed = ParsePlist(bytes);
    round.pieces[kInfoPlistParse] = Micros(at, Clock::now());
    at = Clock::now();
    char* canonical = realpath(copy.Bundle().c_str(), nullptr);
    round.pieces[kRealpath] = Micros(at, Clock::now());
    const bool placed = canonical != nullptr;
    free(canonical);
    copy.Release();

    // Prepared as for the first call: a fresh variant loaded beside it.
    FreshCopy other(StagedBundle(kFirstCallVariantName), true);
    OpenOrDie(other.Executable());
    const std::string executable = other.MainExecutable().string();
    at = Clock::now();
    const bool loaded = ShimBenchBareMainLoad(executable.c_str()) != nullptr;
    round.pieces[kBareLoad] = Micros(at, Clock::now());
    other.Release();
    return fileRead && parsed && placed && loaded;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

}  // namespace

int RunFirstCallSteps(long count) {
    std::array<std::vector<double>, kRows> steps;
    std::array<std::vector<double>, kPieceCount> pieces;
    std::vector<double> totals;
    for (long i = 0; i < count; ++i) {
        Round round;
        if (!RunRound(round)) {
            std::fprintf(stderr, "shim-bench: the replayed first call did not reach its own main plug-in\n");
            return 1;
        }
        double total = 0;
        for (std::size_t s = 0; s < kRows; ++s) {
            steps[s].push_back(round.steps[s]);
            total += round.steps[s];
        }
        totals.push_back(total);
        for (std::size_t p = 0; p < kPieceCount; ++p) pieces[p].push_back(round.pieces[p]);
    }

    const double totalMedian = Median(totals);
    std::printf("first call, step by step: %ld rounds on fresh copies, microseconds\n", count);
    std::printf("%-68s %9s %9s %7s\n", "step", "median", "mean", "share");
    for (std::size_t s = 0; s < kRows; ++s) {
        const double median = Median(steps[s]);
        std::printf("%-68s %9.2f %9.2f %6.1f%%\n", kStepNames[s], median, Mean(steps[s]),
                    100.0 * median / totalMedian);
    }
    std::printf("%-68s %9.2f %9.2f\n", "total", totalMedian, Mean(totals));
    std::printf("\npieces, each timed alone\n");
    for (std::size_t p = 0; p < kPieceCount; ++p) {
        std::printf("%-68s %9.2f %9.2f\n", kPieceNames[p], Median(pieces[p]), Mean(pieces[p]));
    }
    return 0;
}

}  // namespace bench
