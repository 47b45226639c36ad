// The reader of Info.plist as it was built on expat, kept as an oracle: the
// same property-list rules over a full XML parser, so that whatever our
// scanner reads, expat reads as the same XML.
#include "Oracle.h"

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

// Where the parse stands. Nesting is followed with a counter, never with
// the call stack; expat itself keeps its open elements on the heap.
enum class Place {
    kProlog,     // before the root value, inside any <plist> wrappers
    kTopDict,    // directly inside the root dictionary
    kKey,        // inside a key of the root dictionary
    kString,     // inside a string value of the root dictionary
    kSkipping,   // inside a value of another type, `skipDepth` levels deep
    kAfterRoot,  // the root dictionary has ended, or the document was refused:
                 // the rest is only checked as XML
};

bool Is(const XML_Char* name, const char* expected) { return std::strcmp(name, expected) == 0; }

// The element names that are property-list values other than a string.
bool IsOtherValue(const XML_Char* name) {
    static const char* const kNames[] = {"dict", "array", "integer", "real", "true", "false", "date", "data"};
    for (const char* known : kNames) {
        if (Is(name, known)) return true;
    }
    return false;
}

bool IsBlank(const XML_Char* text, int length) {
    for (int i = 0; i < length; ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

struct Reader {
    XML_Parser parser = nullptr;
    Dictionary* out = nullptr;
    Place place = Place::kProlog;
    bool expectValue = false;  // in the root dictionary: a key was read, its value comes next
    std::size_t wrappers = 0;  // <plist> elements open directly inside the root dictionary
    std::size_t skipDepth = 0;
    std::string key;
    std::string text;
    Status failure = Status::kRead;
    std::exception_ptr thrown;  // from a handler, raised once expat has returned

    // Not a property-list dictionary. The parse goes on to the end, so that
    // a document that is not well-formed XML is reported as such wherever
    // its first flaw lies.
    void Fail(Status status) {
        if (failure == Status::kRead) failure = status;
        place = Place::kAfterRoot;
    }

    // Entities: the parse ends here, before any replacement text is used.
    void Stop() {
        failure = Status::kEntities;
        XML_StopParser(parser, XML_FALSE);
    }

    void Start(const XML_Char* name) {
        switch (place) {
        case Place::kProlog:
            if (Is(name, "plist")) return;  // a wrapper, possibly nested
            if (Is(name, "dict")) {
                place = Place::kTopDict;
            } else if (IsOtherValue(name) || Is(name, "string") || Is(name, "key")) {
                Fail(Status::kNotADictionary);
            } else {
                Fail(Status::kNotAPropertyList);
            }
            return;
        case Place::kTopDict:
            if (Is(name, "plist")) {  // a wrapper around a key or a value, as property-list readers take it
                ++wrappers;
                return;
            }
            if (!expectValue) {
                if (!Is(name, "key")) return Fail(Status::kNotAPropertyList);
                place = Place::kKey;
            } else if (Is(name, "string") || Is(name, "key")) {  // a key in a value's place reads as a string
                place = Place::kString;
            } else if (IsOtherValue(name)) {
                out->entries.push_back({std::move(key), {}, false});
                place = Place::kSkipping;
                skipDepth = 1;
            } else {
                return Fail(Status::kNotAPropertyList);
            }
            text.clear();
            return;
        case Place::kKey:
        case Place::kString:
            return Fail(Status::kNotAPropertyList);  // text only
        case Place::kSkipping:
            ++skipDepth;
            return;
        case Place::kAfterRoot:
            return;
        }
    }

    void End() {
        switch (place) {
        case Place::kProlog:  // a wrapper closes before any value
        case Place::kAfterRoot:
            return;
        case Place::kTopDict:
            if (wrappers > 0) {
                --wrappers;
                return;
            }
            place = Place::kAfterRoot;  // the root dictionary closes; a key without a value is dropped
            return;
        case Place::kKey:
            key.swap(text);
            expectValue = true;
            place = Place::kTopDict;
            return;
        case Place::kString:
            out->entries.push_back({std::move(key), std::move(text), true});
            break;
        case Place::kSkipping:
            if (--skipDepth != 0) return;
            break;
        }
        key.clear();
        text.clear();
        expectValue = false;
        place = Place::kTopDict;
    }

    void Text(const XML_Char* data, int length) {
        switch (place) {
        case Place::kKey:
        case Place::kString:
            text.append(data, static_cast<std::size_t>(length));
            return;
        case Place::kProlog:
        case Place::kTopDict:
            if (!IsBlank(data, length)) Fail(Status::kNotAPropertyList);
            return;
        case Place::kSkipping:
        case Place::kAfterRoot:
            return;
        }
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
    Reader reader;
    reader.out = &out;
    const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) throw std::bad_alloc();
    reader.parser = parser.get();
    XML_SetUserData(reader.parser, &reader);
    XML_SetElementHandler(
        reader.parser,
        [](void* data, const XML_Char* name, const XML_Char**) { Handle(data, [&](Reader& r) { r.Start(name); }); },
        [](void* data, const XML_Char*) { Handle(data, [](Reader& r) { r.End(); }); });
    XML_SetCharacterDataHandler(reader.parser, [](void* data, const XML_Char* text, int length) {
        Handle(data, [&](Reader& r) { r.Text(text, length); });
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
    Status status = reader.failure;
    if (status != Status::kEntities && parsed != XML_STATUS_OK) {
        if (XML_GetErrorCode(reader.parser) == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
        status = Status::kNotXml;
    }
    if (status == Status::kRead && reader.place != Place::kAfterRoot) status = Status::kNotAPropertyList;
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
    const infoplist::Status status = infoplist::Parse(document, some, keys);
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
