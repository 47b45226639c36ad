#include "Text.h"

#include <cstdio>

namespace doctor {

namespace {

// Whether the well-formed sequence of `length` bytes at `at` is a character
// that changes how a terminal shows what follows: a C1 control (U+0080 to
// U+009F; U+009B starts an escape sequence as ESC [ does) or a bidirectional
// embedding, override or isolate (U+202A to U+202E, U+2066 to U+2069), which
// reorders the rest of the line.
bool SteersTheTerminal(const std::string& text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    if (length == 2) return byte(0) == 0xC2 && byte(1) <= 0x9F;
    if (length != 3 || byte(0) != 0xE2) return false;
    return (byte(1) == 0x80 && byte(2) >= 0xAA && byte(2) <= 0xAE) ||
           (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9);
}

}  // namespace

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Printable(const std::string& text) {
    std::string out;
    auto escape = [&out](unsigned char byte) {
        char code[5];
        std::snprintf(code, sizeof code, "\\x%02X", byte);
        out += code;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
            ++i;
            continue;
        }
        if (byte < 0x80) {
            out += text[i++];
            continue;
        }
        // The length of a well-formed sequence (no overlong form, no
        // surrogate, nothing above U+10FFFF), 0 when this is none.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) length = 2;
        else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            if (byte == 0xE0) low = 0xA0;
            if (byte == 0xED) high = 0x9F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            if (byte == 0xF0) low = 0x90;
            if (byte == 0xF4) high = 0x8F;
        }
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        }
        if (valid && !SteersTheTerminal(text, i, length)) {
            out.append(text, i, length);
            i += length;
        } else if (valid) {
            for (std::size_t k = 0; k < length; ++k) escape(static_cast<unsigned char>(text[i + k]));
            i += length;
        } else {
            escape(byte);
            ++i;
        }
    }
    return out;
}

std::string ShimPath(const fs::path& bundle) {
    std::error_code error;
    fs::path absolute = fs::absolute(bundle, error);
    if (error) absolute = bundle;
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string Canonical(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(path, error);
    return error ? ShimPath(path) : canonical.string();
}

std::string Relative(const fs::path& file, const fs::path& bundle) {
    return file.lexically_relative(bundle).string();
}

std::string FlagNames(VariantFlags flags) {
    std::string names;
    if (flags & kVariantMono) names = "Mono";
    if (flags & kVariantSC) names += names.empty() ? "SC" : ", SC";
    return names.empty() ? "none" : names;
}

}  // namespace doctor
