#include "Oracle.h"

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

// Whether a start tag holds a ">" inside a quoted attribute value, which
// XML allows and libplist takes for the end of the tag.
bool AngleInAttribute(std::string_view document) {
    std::size_t at = 0;
    while ((at = document.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = document.substr(at);
        if (rest.substr(0, 4) == "<!--") {
            at = document.find("-->", at);
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            at = document.find("]]>", at);
        } else if (rest.size() > 1 && std::isalpha(static_cast<unsigned char>(rest[1]))) {
            char quote = 0;
            for (++at; at < document.size(); ++at) {
                const char c = document[at];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                    if (c == '>') return true;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>' || c == '<') {
                    break;
                }
            }
        } else {
            ++at;
        }
        if (at == std::string_view::npos) return false;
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
    Strings strings;  // the last appearance of a key decides, as Dictionary::String answers
    for (const auto& entry : info.entries) {
        if (entry.isString) {
            strings[entry.key] = entry.value;
        } else {
            strings.erase(entry.key);
        }
    }
    return strings;
}

const char* DifferenceByDesign(std::string_view document, infoplist::Status status) {
    if (document.substr(0, 6) == "bplist") return "a binary property list";
    if (status == infoplist::Status::kNotXml) return "not well-formed XML";
    if (status == infoplist::Status::kEntities) return "entities declared or left undefined";
    if (status == infoplist::Status::kTooLarge) return "larger than the reader reads";
    if (document.find('\r') != std::string_view::npos) return "carriage returns, which XML reads as line feeds";
    if (AngleInAttribute(document)) return "a \">\" inside an attribute value";
    const std::string encoding = DeclaredEncoding(document);
    if (!encoding.empty() && encoding != "UTF-8") return "an encoding other than UTF-8";
    return nullptr;
}

}  // namespace oracle
