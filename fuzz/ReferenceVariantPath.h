// A second formulation of the variant path rules, written for cross-checking
// ParseVariantPath. It is deliberately built another way: one forward pass
// notes where the brackets stand, a keep-mask over the bytes says what
// survives, and the tag words are found by comparing at every offset.
// Nothing here is used by the shipped bundles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct ReferenceVariantResult {
  std::string mainPath;
  std::uint32_t flags = 0;  // 1: tag holds "Mono"; 2: tag holds "SC"
};

ReferenceVariantResult ReferenceParse(std::string_view bundlePath);

// The longest path the platform hands over: the bundle's directory is read
// into a 1024-byte buffer as NUL-terminated text.
constexpr std::size_t kReferenceMaxPathBytes = 1023;

// What the platform would hand over for raw bytes: the text up to the first
// NUL, and at most kReferenceMaxPathBytes of it.
std::string_view ReferencePlatformPath(const std::uint8_t* data, std::size_t size);

// Quoted, escaped form of a byte string for failure messages.
std::string ReferenceQuote(std::string_view bytes);
