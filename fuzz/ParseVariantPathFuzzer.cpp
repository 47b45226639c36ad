// Checks ParseVariantPath against the independent formulation in
// ReferenceVariantPath for every input: same main path, same flags, and no
// flag bit other than Mono (1) and SC (2). Stale output and a flag word with
// every bit set go in, so a result that leans on earlier content shows up.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ReferenceVariantPath.h"
#include "VariantPath.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& input, const std::string& shimPath,
                       VariantFlags shimFlags, const ReferenceVariantResult& expected) {
  std::fprintf(stderr,
               "ParseVariantPath mismatch: %s\n"
               "  input:     %s\n"
               "  shim:      %s flags 0x%08x\n"
               "  reference: %s flags 0x%08x\n",
               what, ReferenceQuote(input).c_str(), ReferenceQuote(shimPath).c_str(),
               static_cast<unsigned>(shimFlags), ReferenceQuote(expected.mainPath).c_str(),
               static_cast<unsigned>(expected.flags));
  std::fflush(stderr);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(ReferencePlatformPath(data, size));

  // Junk of a length that varies with the input: sometimes longer than the
  // result, sometimes shorter, and holding brackets and tag words itself.
  std::string mainPath = "stale (SC Mono) ";
  for (std::size_t i = 0; i < size % 7; ++i) {
    mainPath += mainPath;
  }
  VariantFlags flags = 0xFFFFFFFFu;

  ParseVariantPath(input, mainPath, &flags);
  const ReferenceVariantResult expected = ReferenceParse(input);

  if ((flags & ~(kVariantMono | kVariantSC)) != 0) {
    Fail("flag bits other than 1 and 2", input, mainPath, flags, expected);
  }
  if (flags != expected.flags) {
    Fail("flags differ", input, mainPath, flags, expected);
  }
  if (mainPath != expected.mainPath) {
    Fail("main path differs", input, mainPath, flags, expected);
  }
  return 0;
}
