#include "Oracle.h"

#include <set>
#include <string_view>

#include <plist/plist.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace oracle {
namespace {

// The encoding an XML declaration at the start names; empty without one.
std::string DeclaredEncoding(std::string_view document) {
    if (document.substr(0, 3) == "\xEF\xBB\xBF") document.remove_prefix(3);
    if (document.substr(0, 5) != "<?xml") return {};
    const std::string_view declaration = document.substr(0, document.find("?>"));
    std::size_t at = declaration.find("encoding");
    if (at == std::string_view::npos) return {};
    at = declaration.find_first_of("\"'", at);
    if (at == std::string_view::npos) return {};
    const std::size_t end = declaration.find(declaration[at], at + 1);
    std::string name(declaration.substr(at + 1, end == std::string_view::npos ? end : end - at - 1));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// Where a construct that starts at `from` ends for a reader that skips
// quoted runs: the first `end` outside quotes.
std::size_t EndOutsideQuotes(std::string_view document, std::size_t from, std::string_view end) {
    char quote = 0;
    for (std::size_t at = from; at < document.size(); ++at) {
        const char c = document[at];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (document.substr(at, end.size()) == end) {
            return at;
        }
    }
    return std::string_view::npos;
}

// Whether libplist ends a tag or a processing instruction elsewhere than
// XML does. XML ends a start tag at the first ">" outside its attribute
// values' quotes, libplist at the first ">"; XML ends a processing
// instruction at the first "?>", libplist at the first one outside quotes.
bool QuotesMisread(std::string_view document) {
    std::size_t at = 0;
    while ((at = document.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = document.substr(at);
        std::size_t end = at;
        if (rest.substr(0, 4) == "<!--") {
            end = document.find("-->", at);
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            end = document.find("]]>", at);
        } else if (rest.substr(0, 2) == "<?") {
            end = document.find("?>", at + 2);
            if (end != EndOutsideQuotes(document, at + 2, "?>")) return true;
        } else if (rest.size() > 1 && std::isalpha(static_cast<unsigned char>(rest[1]))) {
            end = EndOutsideQuotes(document, at + 1, ">");
            if (end != document.find('>', at + 1)) return true;
        }
        if (end == std::string_view::npos) return false;
        at = end + 1;
    }
    return false;
}

}  // namespace

bool LibplistStrings(std::string_view document, Strings& strings) {
    strings.clear();
    plist_t root = nullptr;
    plist_from_memory(document.data(), static_cast<std::uint32_t>(document.size()), &root);
    if (root == nullptr) return false;
    const bool dictionary = plist_get_node_type(root) == PLIST_DICT;
    if (dictionary) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(root, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(root, it, &key, &value);
            if (value == nullptr) break;
            if (plist_get_node_type(value) == PLIST_STRING) {
                std::uint64_t length = 0;
                const char* text = plist_get_string_ptr(value, &length);
                strings[key] = std::string(text, static_cast<std::size_t>(length));
            }
            std::free(key);
        }
        std::free(it);
    }
    plist_free(root);
    return dictionary;
}

Strings OurStrings(const infoplist::Dictionary& info) {
    Strings strings;  // as the reader's users see them: through Dictionary::String
    // Each key asked once; a lookup walks the entries, so a document of tens
    // of thousands of distinct keys has the last entry of each key taken as
    // String takes it, and String itself asked for a thousand of them.
    std::set<std::string_view> asked;
    const std::size_t viaLookup = 1000;
    for (auto entry = info.entries.rbegin(); entry != info.entries.rend(); ++entry) {
        if (!asked.insert(entry->key).second) continue;
        if (asked.size() <= viaLookup) {
            if (const std::string* value = info.String(entry->key)) strings[entry->key] = *value;
        } else if (entry->isString) {
            strings[entry->key] = entry->value;
        }
    }
    return strings;
}

const char* DifferenceByDesign(std::string_view document, infoplist::Status status) {
    if (document.substr(0, 6) == "bplist") return "a binary property list";
    if (status == infoplist::Status::kNotXml) return "not well-formed XML";
    if (status == infoplist::Status::kEntities) return "entities declared or left undefined";
    if (status == infoplist::Status::kTooLarge) return "larger than the reader reads";
    if (status == infoplist::Status::kUnsupported) return "XML beyond what Info.plist files use";
    if (status == infoplist::Status::kNotAPropertyList) {
        return "a property list of invalid structure (a key without a value or in a value's place, a scalar that "
               "does not read as its type, a second root value), which libplist reads";
    }
    if (document.find('\r') != std::string_view::npos) return "carriage returns, which XML reads as line feeds";
    if (QuotesMisread(document)) return "quotes that libplist skips in a tag or a processing instruction";
    const std::string encoding = DeclaredEncoding(document);
    if (!encoding.empty() && encoding != "UTF-8") return "an encoding other than UTF-8";
    return nullptr;
}

}  // namespace oracle
