/*
 * Judges a parse result by looking for a cut in the input that explains it, instead of parsing the
 * path again. BrokenVariantPathProperty first settles the flag mask and the inputs without a
 * group, then CutLastGroup tries the possible cut positions and asks HasGroupShape about each
 * removed piece. The tag found that way decides which flags are right. Tags and platform paths are
 * views into the caller's bytes, which must outlive them.
 */
#include "VariantPathProperties.h"

#include <cstdio>
#include <cstring>

namespace {

bool HasGroupShape(std::string_view cut, std::string_view* tag) {
    const std::size_t open = cut.find_first_not_of(' ');
    const std::size_t close = cut.find_last_not_of(' ');
    // A piece of blanks alone gives npos, so that test must come before the indexing.
    if (open == std::string_view::npos || open == close || cut[open] != '(' || cut[close] != ')') return false;
    *tag = cut.substr(open + 1, close - open - 1);
    // Only "(" is barred: the group runs to the last ")", so cutting "(SC))" out of "((SC))" gives
    // the tag "SC)".
    return tag->find('(') == std::string_view::npos;
}

// Whether output is input with one piece cut out (input = head + piece +
// tail, output = head + tail) that is the last group with every blank beside
// it, and that group's tag; else why not, for the split that came closest.
bool CutLastGroup(std::string_view input, std::string_view output, std::string_view* tag, std::string* why) {
    *why = "the main path is not the input with a group and its blanks cut out";
    // The unsigned difference and the indexing below need input to be the longer one.
    if (output.size() >= input.size()) return false;
    const std::size_t cut = input.size() - output.size();
    std::size_t prefix = 0;
    while (prefix < output.size() && input[prefix] == output[prefix]) ++prefix;
    // Repeated text lets prefix and suffix overlap, so one cut may fit in several places. For "a
    // (x) (x)" and "a (x)" the prefix is 5 and the suffix 4: heads 1 and 2 leave a bracket behind,
    // 3 and 4 lack the group shape, 5 fits.
    std::size_t suffix = 0;
    while (suffix < output.size() && input[input.size() - 1 - suffix] == output[output.size() - 1 - suffix]) {
        ++suffix;
    }
    // The head is at most the common prefix, the tail at most the common suffix.
    for (std::size_t head = output.size() - suffix; head <= prefix; ++head) {
        if (!HasGroupShape(input.substr(head, cut), tag)) continue;
        const std::string_view tail = input.substr(head + cut);
        if (tail.find_first_of("()") != std::string_view::npos) {
            *why = "a bracket after the cut: not the last group";
        } else if (head > 0 && input[head - 1] == ' ') {
            *why = "a blank left before the cut";
        } else if (!tail.empty() && tail.front() == ' ') {
            *why = "a blank left after the cut";
        } else {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string_view PlatformPath(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t length = 0;
    while (length < size && length < kMaxPlatformPathBytes && text[length] != '\0') ++length;
    return {text, length};
}

std::string BrokenVariantPathProperty(std::string_view bundlePath, std::string_view mainPath,
                                      VariantFlags flags) {
    if ((flags & ~(kVariantMono | kVariantSC)) != 0) return "flag bits other than Mono (1) and SC (2)";
    // A ")" before the last "(" does not count: "a (b) c (d" must come back whole.
    const std::size_t lastOpen = bundlePath.rfind('(');
    if (lastOpen == std::string_view::npos || bundlePath.find(')', lastOpen) == std::string_view::npos) {
        if (mainPath != bundlePath) return "no \")\" after the last \"(\", yet the path changed";
        if (flags != 0) return "no group, yet flags";
        return {};
    }
    std::string_view tag;
    std::string why;
    if (!CutLastGroup(bundlePath, mainPath, &tag, &why)) return why;
    const bool mono = tag.find("Mono") != std::string_view::npos;
    const bool sc = tag.find("SC") != std::string_view::npos;
    if (((flags & kVariantMono) != 0) != mono) return "Mono set other than when the tag holds \"Mono\"";
    if (((flags & kVariantSC) != 0) != sc) return "SC set other than when the tag holds \"SC\"";
    return {};
}

std::string Quoted(std::string_view bytes) {
    std::string quoted = "\"";
    for (const char c : bytes) {
        // Without the cast, a negative char would print as more than two hex digits and be cut off
        // by the buffer.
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
