// expat as an oracle of the reader's XML: the reader's own property-list
// rules (PlistRules) fed by a full XML parser instead of the reader's
// scanner, so that whatever the scanner reads, expat reads as the same XML.
#include "Oracle.h"

#include <PlistRules.h>
#include <expat.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

namespace oracle {

using infoplist::Dictionary;
using infoplist::Status;

namespace {

// Our property-list rules, fed by expat.
struct Reader {
    Reader(Dictionary& out) : rules(out, {}) {}

    XML_Parser parser = nullptr;
    infoplist::PlistRules rules;
    bool entities = false;
    std::exception_ptr thrown;  // from a handler, raised once expat has returned

    std::size_t At() const { return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser)); }

    // Entities: the parse ends here, before any replacement text is used.
    void Stop() {
        entities = true;
        XML_StopParser(parser, XML_FALSE);
    }
};

// Runs `step` on the reader behind expat's user data; an exception is kept
// for after the parse instead of unwinding through expat's C frames.
template <class Step>
void Handle(void* data, Step&& step) {
    auto& reader = *static_cast<Reader*>(data);
    if (reader.thrown) return;
    try {
        step(reader);
    } catch (...) {
        reader.thrown = std::current_exception();
        XML_StopParser(reader.parser, XML_FALSE);
    }
}

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

Status ExpatParse(std::string_view document, Dictionary& out) {
    out.entries.clear();
    if (document.size() > infoplist::kMaxFileBytes) return Status::kTooLarge;

    out.entries.reserve(16);  // an Info.plist holds about ten entries
    Reader reader(out);
    const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) throw std::bad_alloc();
    reader.parser = parser.get();
    XML_SetUserData(reader.parser, &reader);
    XML_SetElementHandler(
        reader.parser,
        [](void* data, const XML_Char* name, const XML_Char**) {
            Handle(data, [&](Reader& r) { r.rules.Start(name, r.At()); });
        },
        [](void* data, const XML_Char*) { Handle(data, [](Reader& r) { r.rules.End(r.At()); }); });
    XML_SetCharacterDataHandler(reader.parser, [](void* data, const XML_Char* text, int length) {
        Handle(data, [&](Reader& r) {
            r.rules.Text(std::string_view(text, static_cast<std::size_t>(length)), false, r.At());
        });
    });
    // No entity is ever expanded: a declaration, general or parameter, ends
    // the parse before its replacement text is used, and so does a
    // reference to an entity the document leaves undefined (possible when
    // it names an external DTD, which is never fetched).
    XML_SetEntityDeclHandler(reader.parser, [](void* data, const XML_Char*, int, const XML_Char*, int,
                                                const XML_Char*, const XML_Char*, const XML_Char*,
                                                const XML_Char*) {
        static_cast<Reader*>(data)->Stop();
    });
    XML_SetSkippedEntityHandler(reader.parser, [](void* data, const XML_Char*, int) {
        static_cast<Reader*>(data)->Stop();
    });

    const XML_Status parsed =
        XML_Parse(reader.parser, document.data(), static_cast<int>(document.size()), XML_TRUE);
    if (reader.thrown) {
        out.entries.clear();
        std::rethrow_exception(reader.thrown);
    }
    Status status = Status::kEntities;
    if (!reader.entities) {
        if (parsed != XML_STATUS_OK) {
            if (XML_GetErrorCode(reader.parser) == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
            status = Status::kNotXml;
        } else {
            status = reader.rules.Finish(document.size());
        }
    }
    if (status != Status::kRead) out.entries.clear();
    return status;
}

bool ExpatErrorPosition(std::string_view document, infoplist::Position& where) {
    const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) throw std::bad_alloc();
    if (XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE) == XML_STATUS_OK) {
        return false;
    }
    where.offset = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser.get()));
    where.line = static_cast<std::size_t>(XML_GetCurrentLineNumber(parser.get()));
    where.column = static_cast<std::size_t>(XML_GetCurrentColumnNumber(parser.get())) + 1;
    return true;
}

namespace {

bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value of the pseudo-attribute `name` in `declaration` (name, blanks, =,
// blanks, a quoted value); false when it is not there.
bool PseudoAttribute(std::string_view declaration, std::string_view name, std::string_view& value) {
    for (std::size_t at = declaration.find(name); at != std::string_view::npos; at = declaration.find(name, at + 1)) {
        if (at == 0 || !IsXmlBlank(declaration[at - 1])) continue;
        std::size_t i = at + name.size();
        while (i < declaration.size() && IsXmlBlank(declaration[i])) ++i;
        if (i >= declaration.size() || declaration[i] != '=') continue;
        ++i;
        while (i < declaration.size() && IsXmlBlank(declaration[i])) ++i;
        if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\'')) continue;
        const std::size_t close = declaration.find(declaration[i], i + 1);
        if (close == std::string_view::npos) return false;
        value = declaration.substr(i + 1, close - i - 1);
        return true;
    }
    return false;
}

// Whether `document` opens with an XML declaration ("<?xml", a blank, up to
// "?>") that declares a version, that version and the encoding (empty where
// none is declared).
bool Declaration(std::string_view document, std::string_view& version, std::string_view& encoding) {
    if (document.compare(0, 5, "<?xml") != 0 || document.size() < 6 || !IsXmlBlank(document[5])) return false;
    const std::size_t end = document.find("?>");
    if (end == std::string_view::npos) return false;
    const std::string_view declaration = document.substr(0, end);
    encoding = {};
    PseudoAttribute(declaration, "encoding", encoding);
    return PseudoAttribute(declaration, "version", version);
}

}  // namespace

const char* RefusedByDesign(std::string_view document, Status ours) {
    if (ours == Status::kUnsupported) return "XML beyond what Info.plist files use";
    std::string_view version, encoding;
    const bool byteOrderMark = document.compare(0, 3, "\xEF\xBB\xBF") == 0;
    if (ours == Status::kNotXml && Declaration(document.substr(byteOrderMark ? 3 : 0), version, encoding)) {
        // A UTF-8 byte-order mark before a declaration of another encoding is
        // a fatal error in XML; expat reads the document in the declared one.
        if (byteOrderMark && !encoding.empty() && encoding != "UTF-8") {
            return "a UTF-8 byte-order mark before a declaration of another encoding";
        }
        // XML's version number is "1." and digits; expat reads an empty one.
        if (version.empty()) return "an empty version in the XML declaration";
    }
    if (ours == Status::kEntities &&
        (document.find('&') != std::string_view::npos || document.find("<!ENTITY") != std::string_view::npos)) {
        return "an entity expat leaves unexpanded without a word (in an attribute value), or declared where ours "
               "does not read";
    }
    return nullptr;
}

bool SameEntries(const Dictionary& a, const Dictionary& b) {
    if (a.entries.size() != b.entries.size()) return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const auto& x = a.entries[i];
        const auto& y = b.entries[i];
        if (x.key != y.key || x.isString != y.isString || x.value != y.value) return false;
    }
    return true;
}

bool KeepsOnly(std::string_view document, std::initializer_list<std::string_view> keys, infoplist::Status allStatus,
               const Dictionary& all) {
    Dictionary some;
    const infoplist::Status status = infoplist::ParseWithPosition(document, some, keys);
    Dictionary expected;
    for (const auto& entry : all.entries) {
        for (const std::string_view key : keys) {
            if (entry.key == key) {
                expected.entries.push_back(entry);
                break;
            }
        }
    }
    const bool samePlace = status == infoplist::Status::kRead ||
                           (some.refused.offset == all.refused.offset && some.refused.line == all.refused.line &&
                            some.refused.column == all.refused.column);
    if (status == allStatus && samePlace && SameEntries(some, expected)) return true;
    std::fprintf(stderr, "keeping %zu keys: %s at byte %zu with %zu entries; every key: %s at byte %zu, %zu of them kept\n",
                 keys.size(), infoplist::Describe(status), some.refused.offset, some.entries.size(),
                 infoplist::Describe(allStatus), all.refused.offset, expected.entries.size());
    return false;
}

}  // namespace oracle
