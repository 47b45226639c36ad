#include "InfoPlistCheck.h"

#include "BoundedFile.h"

#include <algorithm>

namespace infoplist {
namespace {

// Byte `offset` of `file` as a line and a column. Lines and columns count
// from the start of the file, after a byte-order mark; a character is one
// byte in ISO-8859-1, one sequence in UTF-8.
void Locate(std::string_view file, Position& where) {
    const bool latin1 = DeclaresLatin1(file);
    where.offset = std::min(where.offset, file.size());
    where.line = 1;
    where.column = 1;
    for (std::size_t i = file.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0; i < where.offset; ++i) {
        const auto c = static_cast<unsigned char>(file[i]);
        if (c == '\r' || (c == '\n' && (i == 0 || file[i - 1] != '\r'))) {
            ++where.line;
            where.column = 1;
        } else if (c != '\n' && (latin1 || (c & 0xC0) != 0x80)) {
            // UTF-8 continuation bytes (0x80 to 0xBF) add no column, so C3 A9 advances it by one,
            // but by two in ISO-8859-1.
            ++where.column;
        }
    }
}

}  // namespace

const char* Describe(Status status) {
    static_assert(kMaxFileBytes == 1u << 20, "kTooLarge's text names the limit");
    switch (status) {
    case Status::kRead: return "is a property-list dictionary";
    case Status::kMissing: return "is missing";
    case Status::kNotAFile: return "is not a regular file";
    case Status::kTooLarge: return "is larger than 1 MiB";
    case Status::kCannotRead: return "cannot be read";
    case Status::kNotXml: return "is not an XML property list (not well-formed XML, or a binary list)";
    case Status::kEntities: return "declares or uses XML entities";
    case Status::kUnsupported:
        return "uses XML that Info.plist files do not (an internal DTD subset, an encoding other than UTF-8, "
               "ISO-8859-1 or US-ASCII, names beyond ASCII)";
    case Status::kNotAPropertyList: return "is not a property list";
    case Status::kNotADictionary: return "holds no dictionary";
    }
    return "cannot be read";
}

std::string DescribeRefusal(Status status, const Position& where) {
    std::string text = Describe(status);
    if (where.line != 0) {
        text += " at line " + std::to_string(where.line) + ", column " + std::to_string(where.column) + " (byte " +
                std::to_string(where.offset) + ")";
    }
    return text;
}

Status ParseWithPosition(std::string_view document, Dictionary& out, std::initializer_list<std::string_view> only) {
    const Status status = Parse(document, out, only);
    if (status != Status::kRead && status != Status::kTooLarge) Locate(document, out.refused);
    return status;
}

Status ReadFileWithPosition(const std::string& path, Dictionary& out, std::initializer_list<std::string_view> only) {
    std::string bytes;
    const bounded::FileStatus read = bounded::ReadRegularFile(path.c_str(), kMaxFileBytes, bytes);
    if (read == bounded::FileStatus::kRead) return ParseWithPosition(bytes, out, only);
    const Status status = Unread(read);
    // Parse has not run on this path, so whatever an earlier read left in `out` is cleared here.
    out.entries.clear();
    out.refused = Position{};
    return status;
}

}  // namespace infoplist
