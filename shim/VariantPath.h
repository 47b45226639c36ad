// Deriving the main plug-in's path and the variant flags from a variant
// bundle's own path: "…/Orbix (SC Mono).vst" → "…/Orbix.vst", flags 3.
#pragma once

#include <orbix/MainEntry.h>  // VariantFlags, kVariantMono ("Mono" in the tag), kVariantSC ("SC")

#include <string>

// Clears *flags, then cuts the last parenthesised group (the last "(" up to
// the last ")", with the blanks on both sides) out of `bundlePath` and writes
// the rest to `mainPath`; when "(" is missing, ")" is missing or "(" does not
// come first, `mainPath` becomes `bundlePath` unchanged. `mainPath` is written
// only once the whole result is built, so an allocation failure leaves it as
// it was.
void ParseVariantPath(const std::string& bundlePath, std::string& mainPath,
                      VariantFlags* flags);
