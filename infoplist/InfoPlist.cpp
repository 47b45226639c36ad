#include "InfoPlist.h"

#include "BoundedFile.h"
#include "PlistRules.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace infoplist {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---- Characters ----------------------------------------------------------

// XML's Char: what a document may hold, literally or by reference.
bool IsXmlChar(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Where `text` stops being UTF-8 (shortest forms, no surrogates) of XML
// Chars: the first byte of the first sequence that is not; null when all of
// it is.
const char* Utf8Flaw(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        // Most of any Info.plist: sixteen ASCII bytes at a time, printable
        // or blanks (as signed bytes, those from 0x20 to 0x7F are above
        // 0x1F). The compiler's vectors keep it portable.
        if (end - p >= 16) {
            typedef signed char Bytes16 __attribute__((vector_size(16)));
            Bytes16 bytes;
            std::memcpy(&bytes, p, 16);
            const Bytes16 none = {};
            const Bytes16 taken = (bytes > none + 0x1F) | (bytes == none + '\n') | (bytes == none + '\t') |
                                  (bytes == none + '\r');
            std::uint64_t halves[2];
            std::memcpy(halves, &taken, 16);
            if ((halves[0] & halves[1]) == ~std::uint64_t{0}) {
                p += 16;
                continue;
            }
        }
        // Else the next sixteen bytes a character at a time (a sequence may
        // run past them).
        for (const auto* const stop = end - p >= 16 ? p + 16 : end; p < stop;) {
            const unsigned char lead = *p;
            if ((lead >= 0x20 && lead < 0x80) || lead == '\n' || lead == '\t' || lead == '\r') {
                ++p;
                continue;
            }
            std::uint32_t c = 0;
            std::size_t length = 0;
            if (lead < 0x80) {
                return reinterpret_cast<const char*>(p);  // a control character XML does not allow
            } else if (lead >= 0xC2 && lead <= 0xDF) {
                c = lead & 0x1Fu;
                length = 2;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                c = lead & 0x0Fu;
                length = 3;
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                c = lead & 0x07u;
                length = 4;
            } else {
                return reinterpret_cast<const char*>(p);
            }
            if (static_cast<std::size_t>(end - p) < length) return reinterpret_cast<const char*>(p);
            for (std::size_t i = 1; i < length; ++i) {
                if ((p[i] & 0xC0) != 0x80) return reinterpret_cast<const char*>(p);
                c = (c << 6) | (p[i] & 0x3Fu);
            }
            const std::uint32_t shortest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
            if (c < shortest || !IsXmlChar(c)) return reinterpret_cast<const char*>(p);
            p += length;
        }
    }
    return nullptr;
}

// Which bytes may start an ASCII name (1) or continue one (1 or 2).
struct NameBytes {
    unsigned char kind[256] = {};
    constexpr NameBytes() {
        for (int c = 'A'; c <= 'Z'; ++c) kind[c] = kind[c + ('a' - 'A')] = 1;
        kind[static_cast<unsigned char>('_')] = kind[static_cast<unsigned char>(':')] = 1;
        for (int c = '0'; c <= '9'; ++c) kind[c] = 2;
        kind[static_cast<unsigned char>('.')] = kind[static_cast<unsigned char>('-')] = 2;
    }
};
constexpr NameBytes kNameBytes;

// The characters a public identifier may hold.
struct PublicIdBytes {
    bool allowed[256] = {};
    constexpr PublicIdBytes() {
        for (int c = 'A'; c <= 'Z'; ++c) allowed[c] = allowed[c + ('a' - 'A')] = true;
        for (int c = '0'; c <= '9'; ++c) allowed[c] = true;
        for (const char c : " \r\n-'()+,./:=?;!*#@$_%") allowed[static_cast<unsigned char>(c)] = true;
        allowed[0] = false;  // the literal's own end
    }
};
constexpr PublicIdBytes kPublicIdBytes;


// ---- The scanner ---------------------------------------------------------

// Reads the XML that Info.plist files are written in: an XML declaration, a
// DOCTYPE without an internal subset, elements with attributes, text with
// the five predefined entities and character references, comments,
// processing instructions and CDATA sections. It checks what it reads as
// XML's well-formedness rules ask, in one pass over the document, and stops
// at the first thing that is not well-formed, declares or uses an entity, or
// lies outside that subset. Element names are ASCII. Where it stops, `at`
// is the first byte it could not take.
struct Scanner {
    Scanner(std::string_view document, PlistRules& into) : doc(document), rules(into) {}

    std::string_view doc;
    PlistRules& rules;
    std::size_t at = 0;
    bool externalDtd = false;  // a DOCTYPE names an external subset, which is never read
    bool standalone = false;
    SmallStack<std::string_view, 16> open;  // the open elements, innermost last
    // The text gathered since the last markup, for the reader: a run of the
    // document as it stands, or, once a reference, a CDATA section or a line
    // end has changed or joined it, a copy.
    std::string_view run;
    std::string piece;
    std::size_t textFrom = 0;  // where that text began: just after the markup before it
    // The document holds no reference, carriage return or "]]>": a run of
    // text is everything up to the next "<", as it stands.
    bool plainText = false;
    Status refusal = Status::kRead;

    bool Refuse(Status status) {
        refusal = status;
        return false;
    }
    bool NotXml() { return Refuse(Status::kNotXml); }
    // Refused at `where`, before what was last read.
    bool RefuseAt(std::size_t where, Status status) {
        at = where;
        return Refuse(status);
    }
    bool RefuseAt(std::string_view where, Status status) {
        return RefuseAt(static_cast<std::size_t>(where.data() - doc.data()), status);
    }

    bool AtEnd() const { return at >= doc.size(); }
    // Compared in place: short enough for the compiler to do without a call.
    bool LooksAt(std::string_view text) const {
        return at <= doc.size() && doc.size() - at >= text.size() &&
               std::memcmp(doc.data() + at, text.data(), text.size()) == 0;
    }
    bool Take(std::string_view text) {
        if (!LooksAt(text)) return false;
        at += text.size();
        return true;
    }
    bool Take(char c) {
        if (AtEnd() || doc[at] != c) return false;
        ++at;
        return true;
    }
    // The loops over bytes below keep their place in a local, which the
    // compiler can hold in a register.
    bool SkipSpace() {
        const std::size_t from = at;
        std::size_t i = from;
        while (i < doc.size() && IsSpace(doc[i])) ++i;
        at = i;
        return i != from;
    }

    static bool IsNameStart(char c) { return kNameBytes.kind[static_cast<unsigned char>(c)] == 1; }
    static bool IsNameChar(char c) { return kNameBytes.kind[static_cast<unsigned char>(c)] != 0; }

    bool Name(std::string_view& name) {
        const std::size_t from = at;
        if (AtEnd() || !IsNameStart(doc[at])) {
            return !AtEnd() && static_cast<unsigned char>(doc[at]) >= 0x80 ? Refuse(Status::kUnsupported) : NotXml();
        }
        std::size_t i = from + 1;
        while (i < doc.size() && IsNameChar(doc[i])) ++i;
        at = i;
        if (!AtEnd() && static_cast<unsigned char>(doc[at]) >= 0x80) return Refuse(Status::kUnsupported);
        name = doc.substr(from, at - from);
        return true;
    }

    // Where the "<" of the tag whose name is `name` is.
    std::size_t TagAt(std::string_view name) const { return static_cast<std::size_t>(name.data() - doc.data()) - 1; }

    // The gathered text as a copy, to change or add to.
    std::string& Piece() {
        if (!run.empty()) {
            piece.assign(run.data(), run.size());
            run = {};
        }
        return piece;
    }

    // Text as XML reads it: a carriage return, alone or before a line feed,
    // is a line feed.
    void Literal(std::string_view text) {
        std::string& into = Piece();
        std::size_t from = 0;
        for (std::size_t i = text.find('\r'); i < text.size(); ++i) {
            if (text[i] != '\r') continue;
            into.append(text.substr(from, i - from));
            into += '\n';
            from = i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1;
            i = from - 1;
        }
        into.append(text.substr(from));
    }

    // A reference at "&": a character reference or one of the five
    // predefined entities, appended to `piece`. Any other entity is one
    // this document would have to declare.
    bool Reference() {
        const std::size_t from = at++;  // '&'
        if (Take('#')) {
            const bool hex = Take('x');
            std::uint32_t value = 0;
            std::size_t digits = 0;
            for (; !AtEnd() && doc[at] != ';'; ++at, ++digits) {
                const char c = doc[at];
                std::uint32_t digit = 0;
                if (c >= '0' && c <= '9') {
                    digit = static_cast<std::uint32_t>(c - '0');
                } else if (hex && c >= 'a' && c <= 'f') {
                    digit = static_cast<std::uint32_t>(c - 'a' + 10);
                } else if (hex && c >= 'A' && c <= 'F') {
                    digit = static_cast<std::uint32_t>(c - 'A' + 10);
                } else {
                    return NotXml();
                }
                value = value * (hex ? 16 : 10) + digit;
                if (value > 0x10FFFF) return NotXml();
            }
            if (digits == 0 || !Take(';')) return NotXml();
            if (!IsXmlChar(value)) return RefuseAt(from, Status::kNotXml);
            AppendUtf8(Piece(), value);
            return true;
        }
        std::string_view name;
        if (!Name(name)) return false;
        if (!Take(';')) return NotXml();
        static const std::pair<const char*, char> kPredefined[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto& [entity, c] : kPredefined) {
            if (name == entity) {
                Piece() += c;
                return true;
            }
        }
        // Declared, if at all, in an external subset that is never read.
        return RefuseAt(from, externalDtd && !standalone ? Status::kEntities : Status::kNotXml);
    }

    // A quoted attribute value, checked and dropped.
    bool AttributeValue() {
        if (AtEnd() || (doc[at] != '"' && doc[at] != '\'')) return NotXml();
        const char quote = doc[at++];
        for (;;) {
            if (AtEnd()) return NotXml();
            const char c = doc[at];
            if (c == quote) {
                ++at;
                piece.clear();
                return true;
            }
            if (c == '<') return NotXml();
            if (c == '&') {
                if (!Reference()) return false;
            } else {
                ++at;
            }
        }
    }

    // A start tag after its "<": the name, attributes of distinct names, and
    // ">" or "/>".
    bool StartTag() {
        std::string_view name;
        if (!Name(name)) return false;
        constexpr std::size_t kMaxAttributes = 32;  // keeps the check for repeated names short
        struct Span {
            std::size_t from, size;
        } attributes[kMaxAttributes];  // filled as attributes come
        std::size_t count = 0;
        for (;;) {
            const bool spaced = SkipSpace();
            if (Take('>')) break;
            if (Take("/>")) {
                rules.Start(name, TagAt(name));
                rules.End(TagAt(name));
                return true;
            }
            if (!spaced) return NotXml();
            std::string_view attribute;
            if (!Name(attribute)) return false;
            for (std::size_t i = 0; i < count; ++i) {
                if (doc.substr(attributes[i].from, attributes[i].size) == attribute) {
                    return RefuseAt(attribute, Status::kNotXml);
                }
            }
            if (count == kMaxAttributes) return RefuseAt(attribute, Status::kUnsupported);
            attributes[count++] = {static_cast<std::size_t>(attribute.data() - doc.data()), attribute.size()};
            SkipSpace();
            if (!Take('=')) return NotXml();
            SkipSpace();
            if (!AttributeValue()) return false;
        }
        open.push_back(name);
        rules.Start(name, TagAt(name));
        return true;
    }

    bool EndTag() {
        // Mostly the name of the element it closes, and ">" at once.
        if (!open.empty()) {
            const std::string_view expected = open.back();
            if (doc.size() - at > expected.size() && doc[at + expected.size()] == '>' &&
                std::memcmp(doc.data() + at, expected.data(), expected.size()) == 0) {
                at += expected.size() + 1;
                open.pop_back();
                rules.End(at - expected.size() - 3);
                return true;
            }
        }
        std::string_view name;
        if (!Name(name)) return false;
        SkipSpace();
        if (!Take('>') || open.empty() || open.back() != name) {
            // At the byte where ">" should be, or at the name of an end tag
            // that closes another element (">" taken; no name ends in one).
            return doc[at - 1] == '>' ? RefuseAt(name, Status::kNotXml) : NotXml();
        }
        open.pop_back();
        rules.End(TagAt(name) - 1);
        return true;
    }

    // After "<!--": up to "-->", with no "--" inside.
    bool Comment() {
        const std::size_t dashes = doc.find("--", at);
        if (dashes == std::string_view::npos) return RefuseAt(doc.size(), Status::kNotXml);
        if (doc.compare(dashes, 3, "-->") != 0) return RefuseAt(dashes, Status::kNotXml);
        at = dashes + 3;
        return true;
    }

    // After "<?": a processing instruction of any target but "xml".
    bool ProcessingInstruction() {
        std::string_view target;
        if (!Name(target)) return false;
        if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
            (target[2] | 0x20) == 'l') {
            // The declaration, elsewhere than at the start: refused at its "<?".
            return RefuseAt(static_cast<std::size_t>(target.data() - doc.data()) - 2, Status::kNotXml);
        }
        if (Take("?>")) return true;
        if (!SkipSpace()) return NotXml();
        const std::size_t end = doc.find("?>", at);
        if (end == std::string_view::npos) return RefuseAt(doc.size(), Status::kNotXml);
        at = end + 2;
        return true;
    }

    // After "<![CDATA[": its text, up to "]]>".
    bool CData() {
        const std::size_t end = doc.find("]]>", at);
        if (end == std::string_view::npos) return RefuseAt(doc.size(), Status::kNotXml);
        Literal(doc.substr(at, end - at));
        at = end + 3;
        return true;
    }

    // A quoted literal of a DOCTYPE; a public identifier's characters are
    // those XML allows there. A "<" or ">" in a system literal is XML, but
    // readers that end the DOCTYPE at the first ">" read another document
    // from the same file: it is not read.
    bool DoctypeLiteral(bool publicId) {
        if (AtEnd() || (doc[at] != '"' && doc[at] != '\'')) return NotXml();
        const char quote = doc[at++];
        const std::size_t end = doc.find(quote, at);
        if (end == std::string_view::npos) return RefuseAt(doc.size(), Status::kNotXml);
        for (std::size_t i = at; publicId && i < end; ++i) {
            const char c = doc[i];
            if (!kPublicIdBytes.allowed[static_cast<unsigned char>(c)]) return RefuseAt(i, Status::kNotXml);
        }
        const void* const open = std::memchr(doc.data() + at, '<', end - at);
        const void* const close = std::memchr(doc.data() + at, '>', end - at);
        if (open != nullptr || close != nullptr) {
            const char* const angle = static_cast<const char*>(open == nullptr ? close
                                                               : close == nullptr ? open
                                                                                  : std::min(open, close));
            return RefuseAt(static_cast<std::size_t>(angle - doc.data()), Status::kUnsupported);
        }
        at = end + 1;
        return true;
    }

    // After "<!DOCTYPE": the root's name and an external subset's
    // identifiers. An internal subset is not read.
    bool Doctype() {
        std::string_view name;
        if (!SkipSpace()) return NotXml();
        if (!Name(name)) return false;
        if (SkipSpace() && (LooksAt("SYSTEM") || LooksAt("PUBLIC"))) {
            const bool publicId = LooksAt("PUBLIC");
            at += 6;
            if (!SkipSpace()) return NotXml();
            if (publicId && !DoctypeLiteral(true)) return false;
            if (publicId && !SkipSpace()) return NotXml();
            if (!DoctypeLiteral(false)) return false;
            externalDtd = true;
            SkipSpace();
        }
        if (LooksAt("[")) {
            const std::size_t entity = doc.find("<!ENTITY", at);
            return entity != std::string_view::npos ? RefuseAt(entity, Status::kEntities)
                                                    : Refuse(Status::kUnsupported);
        }
        return Take('>') ? true : NotXml();
    }

    // The XML declaration at the very start, if there is one: version 1.x,
    // an encoding (which the caller has taken care of) and standalone.
    bool Declaration() {
        if (!LooksAt("<?xml") || (doc.size() > at + 5 && !IsSpace(doc[at + 5]) && doc.compare(at + 5, 2, "?>") != 0)) {
            return true;  // none, or a processing instruction of another target
        }
        at += 5;
        // One pseudo-attribute: absent (nothing read), or read whole, or
        // begun and malformed, which refuses the document.
        enum class Pseudo { kAbsent, kRead, kMalformed };
        const auto pseudoAttribute = [&](const char* name, std::string_view& value) {
            const std::size_t from = at;
            if (!SkipSpace() || !Take(name)) {
                at = from;
                return Pseudo::kAbsent;
            }
            SkipSpace();
            if (!Take('=')) return Pseudo::kMalformed;
            SkipSpace();
            if (AtEnd() || (doc[at] != '"' && doc[at] != '\'')) return Pseudo::kMalformed;
            const char quote = doc[at++];
            const std::size_t end = doc.find(quote, at);
            if (end == std::string_view::npos) return Pseudo::kMalformed;
            value = doc.substr(at, end - at);
            at = end + 1;
            return Pseudo::kRead;
        };
        std::string_view version, encoding, standaloneText;
        if (pseudoAttribute("version", version) != Pseudo::kRead) return NotXml();
        if (version.empty() ||
            version.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.:-") !=
                std::string_view::npos) {
            return RefuseAt(version, Status::kNotXml);
        }
        if (version.size() < 3 || version.substr(0, 2) != "1." ||
            version.find_first_not_of("0123456789", 2) != std::string_view::npos) {
            return RefuseAt(version, Status::kUnsupported);  // not XML 1.x
        }
        const Pseudo encodingRead = pseudoAttribute("encoding", encoding);
        if (encodingRead == Pseudo::kMalformed) return NotXml();
        if (encodingRead == Pseudo::kRead) {
            const char first = encoding.empty() ? '\0' : encoding[0];
            if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) {
                return RefuseAt(encoding, Status::kNotXml);
            }
            for (const char& c : encoding) {
                if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-')) {
                    return RefuseAt(static_cast<std::size_t>(&c - doc.data()), Status::kNotXml);
                }
            }
        }
        const Pseudo standaloneRead = pseudoAttribute("standalone", standaloneText);
        if (standaloneRead == Pseudo::kMalformed) return NotXml();
        if (standaloneRead == Pseudo::kRead) {
            if (standaloneText != "yes" && standaloneText != "no") return RefuseAt(standaloneText, Status::kNotXml);
            standalone = standaloneText == "yes";
        }
        SkipSpace();
        return Take("?>") ? true : NotXml();
    }

    // Markup outside the root element: comments, processing instructions,
    // blanks, and before the root a DOCTYPE.
    bool Misc(bool beforeRoot, bool& doctypeSeen) {
        for (;;) {
            SkipSpace();
            if (AtEnd()) return true;
            if (Take("<!--")) {
                if (!Comment()) return false;
            } else if (Take("<?")) {
                if (!ProcessingInstruction()) return false;
            } else if (beforeRoot && !doctypeSeen && Take("<!DOCTYPE")) {
                doctypeSeen = true;
                if (!Doctype()) return false;
            } else {
                return true;
            }
        }
    }

    // Text up to the next markup or reference, in one pass: into `piece`
    // as XML reads it (Literal), refused at a "]]>".
    bool TextRun() {
        const char* const text = doc.data();
        const std::size_t size = doc.size();
        std::size_t from = at, i = at;
        if (plainText) {  // nothing in it but the markup's "<" stops it or changes it
            const void* const markup = std::memchr(text + at, '<', size - at);
            i = markup != nullptr ? static_cast<std::size_t>(static_cast<const char*>(markup) - text) : size;
        }
        for (; i < size; ++i) {
            const char c = text[i];
            if (c != '<' && c != '&' && c != ']' && c != '\r') continue;  // the bytes a run stops or looks twice at
            if (c == '<' || c == '&') break;
            if (c == ']') {
                if (doc.compare(i, 3, "]]>") == 0) return RefuseAt(i, Status::kNotXml);
                continue;
            }
            Piece().append(text + from, i - from);  // c is '\r'
            piece += '\n';
            if (i + 1 < size && text[i + 1] == '\n') ++i;
            from = i + 1;
        }
        at = i;
        if (run.empty() && piece.empty()) {
            run = doc.substr(from, i - from);
        } else {
            Piece().append(text + from, i - from);
        }
        return true;
    }

    // Hands the text gathered since the last markup to the reader.
    void FlushText() {
        if (!run.empty()) {
            rules.Text(run, true, textFrom);
            run = {};
        } else if (!piece.empty()) {
            rules.Text(piece, false, textFrom);
            piece.clear();
        }
    }

    // The root element and everything inside it, in a loop.
    bool Content() {
        if (!Take('<') || !StartTag()) return refusal == Status::kRead ? NotXml() : false;
        textFrom = at;
        while (!open.empty()) {
            if (AtEnd()) return NotXml();
            const char c = doc[at];
            if (c == '&') {
                if (!Reference()) return false;
                continue;
            }
            if (c != '<') {
                // Mostly the blanks between two tags, which change nothing
                // outside a key or a scalar.
                if (IsSpace(c) && run.empty() && piece.empty() && rules.IgnoresBlanks()) {
                    std::size_t i = at + 1;
                    while (i < doc.size() && IsSpace(doc[i])) ++i;
                    if (i < doc.size() && doc[i] == '<') {
                        at = i;
                        continue;
                    }
                }
                if (!TextRun()) return false;
                continue;
            }
            ++at;
            const char next = AtEnd() ? '\0' : doc[at];
            if (next == '!' && Take("![CDATA[")) {
                if (!CData()) return false;
                continue;
            }
            FlushText();
            if (next == '/') {
                ++at;
                if (!EndTag()) return false;
            } else if (next == '!' && Take("!--")) {
                if (!Comment()) return false;
            } else if (next == '?') {
                ++at;
                if (!ProcessingInstruction()) return false;
            } else if (!StartTag()) {
                return false;
            }
            textFrom = at;
        }
        return true;
    }

    bool Document() {
        if (!Declaration()) return false;
        bool doctypeSeen = false;
        if (!Misc(true, doctypeSeen)) return false;
        if (AtEnd()) return NotXml();  // no root element
        if (!Content()) return false;
        if (!Misc(false, doctypeSeen)) return false;
        return AtEnd() ? true : NotXml();
    }
};

// The encoding name the XML declaration gives, as it stands in the
// document; empty when there is none.
std::string_view EncodingName(std::string_view document) {
    // "<?xml-stylesheet …?>" and the like are processing instructions.
    if (document.compare(0, 5, "<?xml") != 0 || document.size() < 6 || !IsSpace(document[5])) return {};
    // Its pseudo-attributes one after another, as the scanner reads them:
    // "encoding" inside another one's value is no encoding.
    std::size_t at = 5;
    const auto skipSpace = [&] {
        while (at < document.size() && IsSpace(document[at])) ++at;
    };
    for (;;) {
        skipSpace();
        const std::size_t name = at;
        while (at < document.size() && document[at] >= 'a' && document[at] <= 'z') ++at;
        const std::string_view pseudo = document.substr(name, at - name);
        skipSpace();
        if (pseudo.empty() || at >= document.size() || document[at] != '=') return {};
        ++at;
        skipSpace();
        if (at >= document.size() || (document[at] != '"' && document[at] != '\'')) return {};
        const std::size_t end = document.find(document[at], at + 1);
        if (end == std::string_view::npos) return {};
        if (pseudo == "encoding") return document.substr(at + 1, end - at - 1);
        at = end + 1;
    }
}

// The encoding the XML declaration names, in capitals, or empty.
std::string DeclaredEncoding(std::string_view document) {
    std::string name(EncodingName(document));
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

// The answer to a read refused at byte `offset` of the file.
Status Refused(Dictionary& out, Status status, std::size_t offset) {
    out.entries.clear();
    out.refused = Position{};
    out.refused.offset = offset;
    return status;
}

// The answer to a read refused before the document was looked at.
Status Unplaced(Dictionary& out, Status status) {
    out.entries.clear();
    out.refused = Position{};
    return status;
}

constexpr std::string_view kLatin1 = "ISO-8859-1";

}  // namespace

bool DeclaresLatin1(std::string_view file) {
    if (file.compare(0, 3, "\xEF\xBB\xBF") == 0) file.remove_prefix(3);
    return DeclaredEncoding(file) == kLatin1;
}

void AppendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

const std::string* Dictionary::String(std::string_view key) const {
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (entry->key == key) return entry->isString ? &entry->value : nullptr;
    }
    return nullptr;
}

Status Parse(std::string_view file, Dictionary& out, std::initializer_list<std::string_view> only) {
    out.entries.clear();
    if (file.size() > kMaxFileBytes) return Unplaced(out, Status::kTooLarge);

    // The document as UTF-8: a UTF-8 byte-order mark dropped, ISO-8859-1
    // widened. A UTF-16 or UTF-32 document, or another encoding, is not read.
    std::string_view document = file;
    const auto offsetInFile = [&](std::string_view inDocument) {
        return static_cast<std::size_t>(inDocument.data() - file.data());
    };
    if (document.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        document.remove_prefix(3);
        const std::string encoding = DeclaredEncoding(document);
        if (!encoding.empty() && encoding != "UTF-8") {
            return Refused(out, Status::kNotXml, offsetInFile(EncodingName(document)));
        }
    }
    if (document.compare(0, 2, "\xFE\xFF") == 0 || document.compare(0, 2, "\xFF\xFE") == 0 ||
        (document.size() >= 2 && (document[0] == '\0' || document[1] == '\0'))) {
        return Refused(out, Status::kUnsupported, offsetInFile(document));
    }
    const std::string encoding = DeclaredEncoding(document);
    std::string widened;
    const bool latin1 = encoding == kLatin1;
    if (latin1) {
        widened.reserve(document.size() * 2);
        for (const char c : document) AppendUtf8(widened, static_cast<unsigned char>(c));
        document = widened;
    } else if (encoding == "US-ASCII") {
        for (const char& c : document) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                return Refused(out, Status::kNotXml, offsetInFile({&c, 1}));
            }
        }
    } else if (!encoding.empty() && encoding != "UTF-8") {
        return Refused(out, Status::kUnsupported, offsetInFile(EncodingName(document)));
    }
    // An offset into the document as one into the file: a widened
    // character was one byte.
    const auto fileOffset = [&](std::size_t offset) {
        offset = std::min(offset, document.size());
        if (!latin1) return static_cast<std::size_t>(document.data() - file.data()) + offset;
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < offset && i < document.size(); ++i) bytes += (document[i] & 0xC0) != 0x80;
        return bytes;
    };
    if (const char* flaw = Utf8Flaw(document)) {
        const auto at = static_cast<std::size_t>(flaw - document.data());
        return Refused(out, Status::kNotXml, fileOffset(at));
    }

    // Room for what an Info.plist holds, taken once: about ten entries.
    out.entries.reserve(only.size() != 0 ? only.size() : 16);
    PlistRules rules(out, only);
    Scanner scanner(document, rules);
    scanner.plainText = std::memchr(document.data(), '&', document.size()) == nullptr &&
                        std::memchr(document.data(), '\r', document.size()) == nullptr &&
                        document.find("]]>") == std::string_view::npos;
    if (!scanner.Document()) return Refused(out, scanner.refusal, fileOffset(scanner.at));
    const Status status = rules.Finish(document.size());
    if (status != Status::kRead) {
        // At the element's "<", or at the first byte of the text that is not blank.
        std::size_t at = rules.refusedAt();
        while (at < document.size() && IsSpace(document[at])) ++at;
        return Refused(out, status, fileOffset(at));
    }
    return Status::kRead;
}

Status Unread(bounded::FileStatus status) {
    switch (status) {
    case bounded::FileStatus::kMissing: return Status::kMissing;
    case bounded::FileStatus::kDirectory:
    case bounded::FileStatus::kNotAFile: return Status::kNotAFile;
    case bounded::FileStatus::kTooLarge: return Status::kTooLarge;
    case bounded::FileStatus::kRead:
    case bounded::FileStatus::kCannotRead: break;
    }
    return Status::kCannotRead;
}

Status ReadFile(const std::string& path, Dictionary& out, std::initializer_list<std::string_view> only) {
    out.entries.clear();
    bounded::Bytes bytes;
    const bounded::FileStatus read = bounded::ReadRegularFile(path.c_str(), kMaxFileBytes, bytes);
    return read == bounded::FileStatus::kRead ? Parse(bytes.view(), out, only) : Unplaced(out, Unread(read));
}

std::string ExecutableName(const Dictionary& info) {
    const std::string* name = info.String(kExecutableKey);
    if (name == nullptr || name->empty() || *name == "." || *name == ".." ||
        name->find('/') != std::string::npos) {
        return {};
    }
    return *name;
}

}  // namespace infoplist
