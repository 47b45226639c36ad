// What any result of ParseVariantPath must satisfy, whatever the input,
// checked without deriving the result a second way: the fuzzer and the seed
// tests hold the parser to it, the documented table to exact results.
#pragma once

#include <orbix/MainEntry.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The longest path the platform hands over: the bundle's directory is read
// into ORBIX_BUNDLE_PATH_BUFFER_SIZE bytes as NUL-terminated text.
constexpr std::size_t kMaxPlatformPathBytes = ORBIX_BUNDLE_PATH_BUFFER_SIZE - 1;

// What the platform would hand over for raw bytes: the text up to the first
// NUL, and at most kMaxPlatformPathBytes of it.
std::string_view PlatformPath(const std::uint8_t* data, std::size_t size);

// Empty when (mainPath, flags) can be the result for bundlePath, else the
// property it breaks:
//  - no flag bit but Mono (1) and SC (2);
//  - an input without a ")" after its last "(" comes back unchanged, flags 0;
//  - any other comes back with one piece cut out and nothing put in its
//    place: blanks, "(", a tag without brackets, ")", blanks, with no blank
//    left on either side of the cut and no bracket after it (the last group);
//    Mono is set exactly when the tag holds "Mono", SC when it holds "SC".
std::string BrokenVariantPathProperty(std::string_view bundlePath, std::string_view mainPath,
                                      VariantFlags flags);

// Quoted, escaped form of a byte string for failure messages.
std::string Quoted(std::string_view bytes);
