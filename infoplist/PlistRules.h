// The rules of a property list, over the elements and the text of an XML
// document in document order: what makes a document a property list whose
// root is a dictionary, and which of its top-level entries are kept. Fed by
// the reader's own XML scanner, and by a full XML parser where the reader is
// held against one, so that both read a property list by these rules alone.
#pragma once

#include "InfoPlist.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace infoplist {

// A stack that keeps its first elements in place and takes memory only
// for those past them, which an Info.plist never has.
template <class T, std::size_t kInPlace>
class SmallStack {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    const T& operator[](std::size_t i) const { return i < kInPlace ? inPlace_[i] : beyond_[i - kInPlace]; }
    const T& back() const { return size_ <= kInPlace ? inPlace_[size_ - 1] : beyond_.back(); }
    void push_back(const T& item) {
        if (size_ < kInPlace) {
            inPlace_[size_] = item;
        } else {
            beyond_.push_back(item);
        }
        ++size_;
    }
    void pop_back() {
        if (size_ > kInPlace) beyond_.pop_back();
        --size_;
    }

private:
    T inPlace_[kInPlace];
    std::vector<T> beyond_;
    std::size_t size_ = 0;
};

class PlistRules {
public:
    // Fills `out`, emptied by the caller, with the top-level entries of the
    // keys `only` names (every key when empty).
    PlistRules(Dictionary& out, std::initializer_list<std::string_view> only);

    // An element starts; its "<" is at byte `at` of the document.
    void Start(std::string_view name, std::size_t at);
    // The innermost open element ends; its end tag's "<" (or the start
    // tag's, for an empty-element tag) is at byte `at`.
    void End(std::size_t at);
    // Text as XML reads it (references replaced, CR LF read as LF), which
    // began at byte `at` of the document. `data` lies in the document, which
    // outlives the read, when `inDocument`; else it is gone once this returns.
    void Text(std::string_view data, bool inDocument, std::size_t at);

    // The answer once the whole document has been read as XML, and where it
    // was refused (a byte of the document, or its `end`).
    Status Finish(std::size_t end) {
        if (failure_ == Status::kRead && !rootDone_) Fail(Status::kNotAPropertyList, end);  // no root value
        return failure_;
    }
    std::size_t refusedAt() const { return failedAt_; }

    // Whether text of blanks alone changes nothing here: anywhere but
    // inside a key or a scalar value.
    bool IgnoresBlanks() const { return !InScalar(); }

private:
    // What each open element is to the rules.
    enum Kind : std::uint8_t {
        kWrapper,  // <plist>, transparent
        kDict,
        kArray,
        kKey,
        kString,
        kInteger,
        kReal,
        kDate,
        kData,
        kBoolean,
    };

    bool InScalar() const { return !open_.empty() && open_.back() >= kKey; }
    static bool KindOf(std::string_view name, Kind& kind);
    void Fail(Status status, std::size_t at) {
        if (failure_ != Status::kRead) return;
        failure_ = status;
        failedAt_ = at;
    }
    void ValueDone();
    bool TopLevel() const { return containers_ == 1; }
    std::string_view TextRead() const { return holding_ ? held_ : std::string_view(text_); }
    void ClearText() {
        text_.clear();
        holding_ = false;
    }
    void KeepText(std::string_view data, bool inDocument);
    bool Wanted(std::string_view key) const;

    Dictionary& out_;
    std::initializer_list<std::string_view> only_;
    SmallStack<Kind, 16> open_;  // the open elements' kinds, innermost last
    std::size_t containers_ = 0;  // dictionaries and arrays among them
    bool expectValue_ = false;   // in the innermost dictionary, a key was read and its value comes next
    bool rootDone_ = false;
    bool keeping_ = true;        // the entry of the top-level key just read is kept
    bool gathering_ = false;     // the open scalar's text is gathered
    std::size_t scalarAt_ = 0;   // where the open scalar's start tag is
    std::string_view keyRead_;   // the top-level key just read: in the document, or key_
    std::string key_;
    // The text of the scalar being read: while it is one piece of the
    // document, that piece, uncopied (`held_`); else a copy in `text_`.
    std::string_view held_;
    bool holding_ = false;
    std::string text_;
    Status failure_ = Status::kRead;
    std::size_t failedAt_ = 0;
};

}  // namespace infoplist
