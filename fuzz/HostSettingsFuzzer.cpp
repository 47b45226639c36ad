// Feeds any bytes to variant-doctor's readers of the hosts' settings files,
// as if they were Ardour's config or Qtractor.conf in a user's home: each
// must answer without a crash, an overflow or undefined behaviour, and what
// it reads is no longer than the file (references and escapes only shorten).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "HostRecords.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "HostSettings: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::string value;
  std::string error;
  if (doctor::ArdourConfigOption(bytes, "plugin-path-lxvst", value, &error)) {
    if (!error.empty()) Fail("an option read from a document said to be malformed");
    if (value.size() > size) Fail("an option longer than the document");
  }

  std::vector<std::string> list;
  if (doctor::QtSettingsList(bytes, "Plugins", "Vst2Paths", list)) {
    std::size_t total = 0;
    for (const std::string& part : list) total += part.size();
    if (total > size) Fail("a list longer than the document");
  }
  return 0;
}
