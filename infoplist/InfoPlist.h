// Reading a bundle's Info.plist: an XML property list whose root is a
// dictionary, answered as its top-level entries, with the string values kept.
//
// The reader inside the bundles (through the CoreFoundation stand-in), and
// beneath the tools' checker (InfoPlistCheck.h), which adds what only people
// read: lines and columns, and texts. It reads regular files of at most
// kMaxFileBytes only, scans in time and memory linear in the file and with no
// recursion, and treats anything it does not read as a property-list
// dictionary (binary lists, other roots, XML that is not well-formed,
// documents declaring or using entities, XML beyond what Info.plist files are
// written in, property lists of invalid structure) as unreadable. It is a
// scanner of that XML of its own, checking well-formedness as it goes, so
// that a bundle carries no XML library; the property-list rules it applies
// are PlistRules.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace bounded {
enum class FileStatus;
}

namespace infoplist {

// Larger files are not read: a real Info.plist holds a few kilobytes.
inline constexpr std::size_t kMaxFileBytes = 1u << 20;

enum class Status {
    kRead,              // a dictionary: its entries are in the Dictionary
    kMissing,           // nothing at the path
    kNotAFile,          // a directory, FIFO, device or socket
    kTooLarge,          // more than kMaxFileBytes
    kCannotRead,        // opening or reading failed otherwise
    kNotXml,            // not well-formed XML; a binary property list is one
    kEntities,          // declares entities, or refers to ones it does not define
    kUnsupported,       // XML beyond what Info.plist files use: an internal DTD subset,
                        // UTF-16 or another encoding than UTF-8, ISO-8859-1 and US-ASCII,
                        // names beyond ASCII, more than 32 attributes on an element, a DOCTYPE
                        // literal holding "<" or ">" (which readers end the DOCTYPE at)
    kNotAPropertyList,  // well-formed XML, but not a valid property list: other elements, text
                        // between values, a key without a value or where a value belongs, a
                        // number, date, data or boolean that does not read as one, a second
                        // value after the root
    kNotADictionary,    // a property list whose root is not a dictionary
};

// The keys of Info.plist that bundles are read for.
inline constexpr std::string_view kIdentifierKey = "CFBundleIdentifier";
inline constexpr std::string_view kExecutableKey = "CFBundleExecutable";

// Where a document was refused: the first byte the reader could not take,
// or the end of the document when it ends too soon. The reader gives the
// offset; the checker (InfoPlistCheck.h) the line and column, which count
// as XML editors show them: a line ends at LF, CR LF or a lone CR; a column
// counts characters (a tab is one), from 1. No position (line 0) when the
// file itself was not read, or was too large to be looked at.
struct Position {
    std::size_t offset = 0;  // bytes from the start of the file, from 0
    std::size_t line = 0;    // from 1; 0 for no position
    std::size_t column = 0;  // from 1
};

// The top-level entries of a dictionary in document order. A key that
// appears twice has the value of its last appearance, as property-list
// readers give it.
struct Dictionary {
    struct Entry {
        std::string key;
        std::string value;  // the text of a string value
        bool isString = false;
    };
    std::vector<Entry> entries;

    // Where the document was refused: its offset, and with the checker its
    // line and column. Written only when a read answers other than kRead,
    // so that a read that succeeds pays nothing for it.
    Position refused;

    // The string value of `key`; null when it is absent or its value is of
    // another type (a number, a date, an array, a nested dictionary, …).
    const std::string* String(std::string_view key) const;
};

// Parses a whole document. `out` is emptied first and holds the entries
// only when the answer is kRead; otherwise `out.refused` says where.
// With `only`, the entries of those keys alone are kept, as a read of
// every key would have them; the document is checked all the same, and
// answered and refused as it would be. Exhausted memory passes out as
// std::bad_alloc.
Status Parse(std::string_view document, Dictionary& out, std::initializer_list<std::string_view> only = {});

// Reads and parses the file at `path` (a symlink to a regular file is read).
Status ReadFile(const std::string& path, Dictionary& out, std::initializer_list<std::string_view> only = {});

// The answer for a file that bounded::ReadRegularFile did not read.
Status Unread(bounded::FileStatus status);

// Whether the document declares ISO-8859-1, in which every byte is a
// character of its own.
bool DeclaresLatin1(std::string_view file);

// Appends code point `c` (at most U+10FFFF) to `out` as UTF-8.
void AppendUtf8(std::string& out, std::uint32_t c);

// The name of the executable a bundle declares: CFBundleExecutable when it
// is a non-empty string that names a file inside the bundle's executable
// folder (no "/", not "." or ".."); empty when the bundle has no usable one.
std::string ExecutableName(const Dictionary& info);

}  // namespace infoplist
