// How the doctor spells texts from disk for a terminal.
#include "Text.h"
#include "TestSeed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// Texts read from disk go to the terminal as UTF-8 where they are UTF-8;
// every other byte, and every control byte, as \xNN.
TEST(DoctorText, PrintsUtf8AsItStandsAndEscapesTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {"Plug-ins f\xC3\xBCr Orbix", "Plug-ins f\xC3\xBCr Orbix"},
        {"\xF0\x9F\x8E\xB9 keys", "\xF0\x9F\x8E\xB9 keys"},    // four bytes
        {"Plug\xE9ins", "Plug\\xE9ins"},                        // Latin 1
        {std::string("a\0b", 3), "a\\x00b"},                      // a NUL read from a blacklist line
        {"line\nbreak\x7F", "line\\x0Abreak\\x7F"},
        {"cut \xC3", "cut \\xC3"},                              // a sequence cut short
        {"\xC0\xAF", "\\xC0\\xAF"},                            // an overlong "/"
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                  // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},        // beyond U+10FFFF
        {"\x1B[2J", "\\x1B[2J"},                              // ESC: a C0 control
        // C1 controls, each byte of the character as the bytes above.
        {"a\xC2\x80z", "a\\xC2\\x80z"},                         // U+0080
        {"\xC2\x9B" "2J", "\\xC2\\x9B" "2J"},                      // U+009B, the one-character ESC [
        {"\xC2\x9F", "\\xC2\\x9F"},                             // U+009F
        {"\xC2\xA0", "\xC2\xA0"},                                 // U+00A0, a no-break space: printable
        // Bidirectional embeddings, overrides and isolates.
        {"\xE2\x80\xAA", "\\xE2\\x80\\xAA"},                    // U+202A
        {"Orbix \xE2\x80\xAEtsv.", "Orbix \\xE2\\x80\\xAEtsv."},   // U+202E, right-to-left override
        {"\xE2\x80\xA9\xE2\x80\xAF", "\xE2\x80\xA9\xE2\x80\xAF"},    // U+2029, U+202F: on either side
        {"\xE2\x81\xA6", "\\xE2\\x81\\xA6"},                    // U+2066
        {"\xE2\x81\xA9", "\\xE2\\x81\\xA9"},                    // U+2069
        {"\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x81\xA5\xE2\x81\xAA"},    // U+2065, U+206A: on either side
    };
    for (const auto& [text, printed] : cases) EXPECT_EQ(doctor::Printable(text), printed) << printed;
}

// The code point of the UTF-8 sequence at `at` and its length, 0 when the
// bytes there are no well-formed sequence (a reader of its own, apart from
// the one under test).
std::pair<std::uint32_t, std::size_t> DecodeUtf8(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    if (lead < 0x80) length = 1;
    else if ((lead >> 5) == 0x6) length = 2;
    else if ((lead >> 4) == 0xE) length = 3;
    else if ((lead >> 3) == 0x1E) length = 4;
    if (length == 0 || at + length > text.size()) return {0, 0};
    std::uint32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return {0, 0};
        code = (code << 6) | (byte(k) & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
    return {code, length};
}

// At random: whatever bytes a name holds, what is printed is well-formed
// UTF-8 without a character that steers the terminal, and every character
// that does not is printed as it stands. ORBIX_TEST_SEED=<n> replays a run.
TEST(DoctorText, NoTextPrintsACharacterThatSteersTheTerminal) {
    const unsigned seed = kit::TestSeed();
    std::mt19937 random(seed);
    // Pieces near the edges of what is escaped, and bytes at random.
    const std::vector<std::string> pieces{"\x1B", "\x7F", "\xC2\x7F", "\xC2\x80", "\xC2\x9B", "\xC2\x9F",
                                          "\xC2\xA0", "\xE2\x80\xA9", "\xE2\x80\xAA", "\xE2\x80\xAE",
                                          "\xE2\x80\xAF", "\xE2\x81\xA5", "\xE2\x81\xA6", "\xE2\x81\xA9",
                                          "\xE2\x81\xAA", "\xF0\x9F\x8E\xB9", "a", "\\x", "\xE2", "\x80"};
    const auto steers = [](std::uint32_t code) {
        return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
               (code >= 0x2066 && code <= 0x2069);
    };
    for (int run = 0; run < 2000; ++run) {
        std::string text;
        const int parts = std::uniform_int_distribution<int>(0, 12)(random);
        for (int i = 0; i < parts; ++i) {
            if (random() % 3 == 0) {
                text += static_cast<char>(random() % 256);
            } else {
                text += pieces[random() % pieces.size()];
            }
        }
        const std::string printed = doctor::Printable(text);
        for (std::size_t at = 0; at < printed.size();) {
            const auto [code, length] = DecodeUtf8(printed, at);
            ASSERT_NE(length, 0u) << "seed " << seed << ": " << printed;
            ASSERT_FALSE(steers(code)) << "seed " << seed << ": U+" << std::hex << code << " in " << printed;
            at += length;
        }
        for (std::size_t at = 0; at < text.size();) {
            const auto [code, length] = DecodeUtf8(text, at);
            if (length > 1 && !steers(code)) {
                EXPECT_NE(printed.find(text.substr(at, length)), std::string::npos) << "seed " << seed;
            }
            at += length > 0 ? length : 1;
        }
    }
}

}  // namespace
