// reader-bench: the bundles' Info.plist reader on one file, for callgrind.
//
//   reader-bench <Info.plist>...
//
// Reads each file as the stand-in inside a bundle does (the two keys a
// bundle is made from), in ReaderBenchRead, which callgrind collects alone
// (--toggle-collect=ReaderBenchRead); bench/callgrind-reader.sh runs it on
// the staged files and on padded ones. Exits non-zero when a file is not read.
#include <InfoPlist.h>

#include <cstdio>

extern "C" __attribute__((noinline)) int ReaderBenchRead(const char* path) {
    infoplist::Dictionary info;
    return infoplist::ReadFile(path, info, {infoplist::kIdentifierKey, infoplist::kExecutableKey}) ==
                   infoplist::Status::kRead
               ? 0
               : 1;
}

int main(int argc, char** argv) {
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        if (ReaderBenchRead(argv[i]) != 0) {
            std::fprintf(stderr, "reader-bench: %s is not read\n", argv[i]);
            failed = 1;
        }
    }
    return argc < 2 ? 2 : failed;
}
