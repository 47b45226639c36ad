// How variant-doctor spells what it reports: paths as the shim and the hosts
// see them, names quoted, and any text from disk made safe for a terminal.
#pragma once

#include <orbix/MainEntry.h>

#include <filesystem>
#include <string>

namespace doctor {

namespace fs = std::filesystem;

bool EndsWith(const std::string& text, const std::string& suffix);

std::string Quoted(const std::string& text);

// `text` for a terminal: UTF-8 as it stands, every byte that is no part of
// valid UTF-8 and every control character written as \xNN, a byte each: C0
// (a NUL, a line break, ESC) and DEL, C1 (U+0080 to U+009F) and the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069), which would steer what the terminal shows.
std::string Printable(const std::string& text);

// A bundle path as the platform hands it to the shim: absolute, without
// "." or ".." parts and without a trailing separator.
std::string ShimPath(const fs::path& bundle);

// `path` resolved (symlinks followed, as far as it exists), else its
// ShimPath: one spelling for every way of reaching the same place.
std::string Canonical(const fs::path& path);

// `file` as a path inside `bundle` ("Contents/x86_64-linux/Orbix (SC).so").
std::string Relative(const fs::path& file, const fs::path& bundle);

// "Mono, SC", "Mono", "SC" or "none".
std::string FlagNames(VariantFlags flags);

}  // namespace doctor
