// Holds ParseVariantPath to the properties of its results for every input
// (VariantPathProperties.h). Stale output and a flag word with every bit set
// go in, and the result must be the one an empty output gives, so a result
// that leans on earlier content shows up.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "VariantPath.h"
#include "VariantPathProperties.h"

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& input, const std::string& mainPath,
                       VariantFlags flags) {
    std::fprintf(stderr,
                 "ParseVariantPath: %s\n"
                 "  input:     %s\n"
                 "  main path: %s flags 0x%08x\n",
                 what.c_str(), Quoted(input).c_str(), Quoted(mainPath).c_str(), static_cast<unsigned>(flags));
    std::fflush(stderr);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(PlatformPath(data, size));

    // Junk of a length that varies with the input: sometimes longer than the
    // result, sometimes shorter, and holding brackets and tag words itself.
    std::string mainPath = "stale (SC Mono) ";
    for (std::size_t i = 0; i < size % 7; ++i) mainPath += mainPath;
    VariantFlags flags = 0xFFFFFFFFu;
    ParseVariantPath(input, mainPath, &flags);

    const std::string broken = BrokenVariantPathProperty(input, mainPath, flags);
    if (!broken.empty()) Fail(broken, input, mainPath, flags);

    std::string fresh;
    VariantFlags freshFlags = 0;
    ParseVariantPath(input, fresh, &freshFlags);
    if (fresh != mainPath || freshFlags != flags) {
        Fail("the result depends on the output's earlier content", input, mainPath, flags);
    }
    return 0;
}
