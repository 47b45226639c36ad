#include "PlistRules.h"

#include <cstring>

namespace infoplist {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool IsBlank(std::string_view text) { return Trimmed(text).empty(); }

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((text[i] | 0x20) != lower[i]) return false;
    }
    return true;
}

// Digits from `at`, at least one; `at` moves past them.
bool Digits(std::string_view text, std::size_t& at, bool hex = false) {
    const std::size_t from = at;
    while (at < text.size() && (hex ? IsHexDigit(text[at]) : IsDigit(text[at]))) ++at;
    return at != from;
}

// <integer>: decimal digits, signed or not, or 0x-prefixed hexadecimal ones.
bool IsInteger(std::string_view text) {
    text = Trimmed(text);
    if (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0) {
        std::size_t at = 2;
        return Digits(text, at, true) && at == text.size();
    }
    std::size_t at = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
    return Digits(text, at) && at == text.size();
}

// <real>: a decimal number with an optional fraction and exponent, or
// nan and infinity as printf writes them.
bool IsReal(std::string_view text) {
    text = Trimmed(text);
    std::size_t at = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
    const std::string_view unsigned_ = text.substr(at);
    if (EqualsIgnoringCase(unsigned_, "nan") || EqualsIgnoringCase(unsigned_, "inf") ||
        EqualsIgnoringCase(unsigned_, "infinity")) {
        return true;
    }
    const bool whole = Digits(text, at);
    bool fraction = false;
    if (at < text.size() && text[at] == '.') {
        ++at;
        fraction = Digits(text, at);
    }
    if (!whole && !fraction) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (!Digits(text, at)) return false;
    }
    return at == text.size();
}

// <date>: YYYY-MM-DDTHH:MM:SSZ, as property lists write dates, of a day
// the calendar has.
bool IsDate(std::string_view text) {
    text = Trimmed(text);
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return false;
    }
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
        if (!IsDigit(text[i])) return false;
    }
    const auto number = [&](std::size_t at, std::size_t digits) {
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static const unsigned char kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year == 0 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap)) {
        return false;
    }
    return number(11, 2) < 24 && number(14, 2) < 60 && number(17, 2) < 60;
}

// <data>: Base64, blanks anywhere, in whole groups of four characters, the
// last one or two of them "=" where the data ends short of a group.
bool IsData(std::string_view text) {
    std::size_t characters = 0, padding = 0;
    for (const char c : text) {
        if (IsSpace(c)) continue;
        if (c == '=') {
            ++padding;
        } else if (padding == 0 &&
                   ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '+' || c == '/')) {
            ++characters;
        } else {
            return false;  // not Base64, or data after the padding
        }
    }
    return padding <= 2 && (characters + padding) % 4 == 0;
}

}  // namespace

// Whether `name`, of the known's length, is the known name: compared in
// place, the length being fixed.
template <std::size_t N>
bool Is(std::string_view name, const char (&known)[N]) {
    return std::memcmp(name.data(), known, N - 1) == 0;
}

// What the element `name` is in a property list; false for none.
bool PlistRules::KindOf(std::string_view name, Kind& kind) {
    switch (name.size()) {
    case 3: kind = kKey; return Is(name, "key");
    case 4:
        kind = Is(name, "dict") ? kDict
               : Is(name, "real") ? kReal
               : Is(name, "date") ? kDate
               : Is(name, "data") ? kData
                                  : kBoolean;
        return kind != kBoolean || Is(name, "true");
    case 5:
        kind = Is(name, "plist") ? kWrapper : Is(name, "array") ? kArray : kBoolean;
        return kind != kBoolean || Is(name, "false");
    case 6: kind = kString; return Is(name, "string");
    case 7: kind = kInteger; return Is(name, "integer");
    default: return false;
    }
}

PlistRules::PlistRules(Dictionary& out, std::initializer_list<std::string_view> only) : out_(out), only_(only) {
}

bool PlistRules::Wanted(std::string_view key) const {
    if (only_.size() == 0) return true;
    for (const std::string_view wanted : only_) {
        if (key == wanted) return true;
    }
    return false;
}

void PlistRules::KeepText(std::string_view data, bool inDocument) {
    if (!holding_ && text_.empty() && inDocument) {
        held_ = data;
        holding_ = true;
        return;
    }
    if (holding_) {
        text_.assign(held_.data(), held_.size());
        holding_ = false;
    }
    text_.append(data);
}

void PlistRules::Start(std::string_view name, std::size_t at) {
    if (failure_ != Status::kRead) return;
    const Kind inner = open_.empty() ? kWrapper : open_.back();
    if (inner >= kKey) return Fail(Status::kNotAPropertyList, at);  // a key or a scalar holds text only
    if (rootDone_) return Fail(Status::kNotAPropertyList, at);      // an element after the root value
    Kind kind;
    if (!KindOf(name, kind)) return Fail(Status::kNotAPropertyList, at);
    if (kind == kWrapper) {  // before the root, or around a key or a value
        open_.push_back(kWrapper);
        return;
    }
    if (containers_ == 0) {  // the root value
        if (kind != kDict) return Fail(Status::kNotADictionary, at);
    } else if (kind == kKey) {
        if (expectValue_) return Fail(Status::kNotAPropertyList, at);  // a key where a value belongs, or in an array
        // Only a dictionary waits for a key: an array never does.
        std::size_t i = open_.size();
        while (open_[i - 1] == kWrapper) --i;
        if (open_[i - 1] != kDict) return Fail(Status::kNotAPropertyList, at);
    } else {
        std::size_t i = open_.size();
        while (open_[i - 1] == kWrapper) --i;
        if (open_[i - 1] == kDict && !expectValue_) return Fail(Status::kNotAPropertyList, at);  // a value without a key
        if (TopLevel() && kind != kString && keeping_) {
            out_.entries.emplace_back().key.assign(keyRead_.data(), keyRead_.size());
        }
    }
    open_.push_back(kind);
    if (kind == kDict || kind == kArray) {
        ++containers_;
        expectValue_ = false;
        return;
    }
    scalarAt_ = at;
    // The text of a top-level key and of a kept string value is read; that
    // of a number, a date, data or a boolean is checked.
    gathering_ = kind == kKey ? TopLevel() : kind == kString ? TopLevel() && keeping_ : true;
    ClearText();
}

void PlistRules::End(std::size_t at) {
    if (failure_ != Status::kRead) return;
    const auto kind = open_.back();
    open_.pop_back();
    switch (kind) {
    case kWrapper: return;
    case kKey:
        if (TopLevel()) {
            keyRead_ = TextRead();
            keeping_ = Wanted(keyRead_);
            if (keeping_ && !holding_) {  // a copy, which the next text replaces
                key_.swap(text_);
                keyRead_ = key_;
            }
        }
        ClearText();
        expectValue_ = true;
        return;
    case kString:
        if (TopLevel() && keeping_) {
            Dictionary::Entry& entry = out_.entries.emplace_back();
            entry.key.assign(keyRead_.data(), keyRead_.size());
            entry.value.assign(TextRead().data(), TextRead().size());
            entry.isString = true;
        }
        break;
    case kInteger:
    case kReal:
    case kDate:
    case kData:
    case kBoolean: {
        const std::string_view text = TextRead();
        const bool valid = kind == kInteger ? IsInteger(text)
                           : kind == kReal  ? IsReal(text)
                           : kind == kDate  ? IsDate(text)
                           : kind == kData  ? IsData(text)
                                            : IsBlank(text);
        if (!valid) return Fail(Status::kNotAPropertyList, scalarAt_);
        break;
    }
    case kDict:
        if (expectValue_) return Fail(Status::kNotAPropertyList, at);  // a key without a value
        --containers_;
        break;
    case kArray: --containers_; break;
    }
    ClearText();
    gathering_ = false;
    ValueDone();
}

void PlistRules::ValueDone() {
    if (containers_ == 0) {
        rootDone_ = true;
        return;
    }
    keyRead_ = {};
    // The innermost container now waits for its next key or value.
    expectValue_ = false;
}

void PlistRules::Text(std::string_view data, bool inDocument, std::size_t at) {
    if (failure_ != Status::kRead) return;
    if (InScalar()) {
        if (gathering_) KeepText(data, inDocument);
        return;
    }
    // Between values, before the root and after it: blanks only. Refused
    // where the text begins; the reader's caller passes the blanks there.
    for (const char c : data) {
        if (!IsSpace(c)) return Fail(Status::kNotAPropertyList, at);
    }
}


}  // namespace infoplist
