#include "ReferenceVariantPath.h"

#include <cstddef>
#include <cstdio>
#include <vector>

namespace {

constexpr std::uint32_t kMonoBit = 1;
constexpr std::uint32_t kSCBit = 2;
constexpr char kBlank = ' ';

// True when `word` occurs in bytes[begin, end). Every start offset is tried
// and compared byte by byte, so overlapping near-misses ("MoMono") are found.
bool WindowHolds(std::string_view bytes, std::size_t begin, std::size_t end,
                 std::string_view word) {
  if (end - begin < word.size()) {
    return false;
  }
  for (std::size_t start = begin; start + word.size() <= end; ++start) {
    std::size_t matched = 0;
    while (matched < word.size() && bytes[start + matched] == word[matched]) {
      ++matched;
    }
    if (matched == word.size()) {
      return true;
    }
  }
  return false;
}

}  // namespace

ReferenceVariantResult ReferenceParse(std::string_view bundlePath) {
  const std::size_t size = bundlePath.size();

  // One pass from the front; each bracket seen overwrites the previous one,
  // so what is left at the end are the last "(" and the last ")".
  bool sawOpen = false;
  bool sawClose = false;
  std::size_t open = 0;
  std::size_t close = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (bundlePath[i] == '(') {
      sawOpen = true;
      open = i;
    } else if (bundlePath[i] == ')') {
      sawClose = true;
      close = i;
    }
  }

  ReferenceVariantResult result;
  if (!sawOpen || !sawClose || close < open) {
    result.mainPath.assign(bundlePath.data(), size);
    return result;
  }

  // The tag is (open, close), exclusive on both ends.
  if (WindowHolds(bundlePath, open + 1, close, "Mono")) {
    result.flags |= kMonoBit;
  }
  if (WindowHolds(bundlePath, open + 1, close, "SC")) {
    result.flags |= kSCBit;
  }

  // Drop the group itself and every blank that touches it on either side.
  std::vector<bool> keep(size, true);
  for (std::size_t i = open; i <= close; ++i) {
    keep[i] = false;
  }
  for (std::size_t i = open; i > 0 && bundlePath[i - 1] == kBlank; --i) {
    keep[i - 1] = false;
  }
  for (std::size_t i = close + 1; i < size && bundlePath[i] == kBlank; ++i) {
    keep[i] = false;
  }

  for (std::size_t i = 0; i < size; ++i) {
    if (keep[i]) {
      result.mainPath.push_back(bundlePath[i]);
    }
  }
  return result;
}

std::string_view ReferencePlatformPath(const std::uint8_t* data, std::size_t size) {
  std::size_t length = 0;
  while (length < size && length < kReferenceMaxPathBytes && data[length] != 0) {
    ++length;
  }
  return {reinterpret_cast<const char*>(data), length};
}

std::string ReferenceQuote(std::string_view bytes) {
  std::string quoted = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      quoted += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      quoted += escaped;
    }
  }
  quoted += '"';
  return quoted;
}
