// Strings decoded from 8-bit text, and file URLs made from POSIX paths.
#include "Objects.h"

#include <InfoPlist.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Code page 1252 from 0x80 to 0x9F. The five bytes the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the C1 control characters
// of the same value; every other byte is the code point of its own value.
constexpr char32_t kWindowsLatin1High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

std::string DecodeWindowsLatin1(const char* text) {
    std::string out;
    out.reserve(std::strlen(text));  // all of it when it is ASCII, as identifiers and names are
    for (const char* p = text; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        infoplist::AppendUtf8(out, byte >= 0x80 && byte < 0xA0 ? kWindowsLatin1High[byte - 0x80] : byte);
    }
    return out;
}

// Well-formed UTF-8 only: no stray continuation bytes, no truncated or
// overlong sequences, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned char lead = *p++;
        int continuation = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
        if (lead < 0x80) {
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        for (int i = 0; i < continuation; ++i, ++p) {
            if (*p < low || *p > high) return false;  // the terminating zero fails too
            low = 0x80;
            high = 0xBF;
        }
    }
    return true;
}

bool CurrentDirectory(std::string& out) {
    std::string buffer(256, '\0');
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return false;
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    out = std::move(buffer);
    return true;
}

}  // namespace

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
    if (cStr == nullptr) return nullptr;
    std::string text;
    switch (encoding) {
    case kCFStringEncodingWindowsLatin1:
        text = DecodeWindowsLatin1(cStr);
        break;
    case kCFStringEncodingUTF8:
        if (!IsValidUtf8(cStr)) return nullptr;
        text = cStr;
        break;
    default:
        return nullptr;
    }
    return new __CFString(std::move(text));
}

// The path is kept as spelled, made absolute against the current directory
// when it is relative. Only trailing slashes are dropped: the file-system
// representation of a directory URL has none, whether or not it is marked as
// a directory.
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath, CFURLPathStyle pathStyle,
                                       Boolean) {
    if (filePath == nullptr || pathStyle != kCFURLPOSIXPathStyle || filePath->text.empty()) {
        return nullptr;
    }
    std::string path;
    if (filePath->text.front() != '/') {
        if (!CurrentDirectory(path)) return nullptr;
        if (path.back() != '/') path += '/';
    }
    path += filePath->text;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return new __CFURL(std::move(path));
}

// URLs here are always absolute, so resolving against a base changes nothing.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, uint8_t* buffer, CFIndex maxBufLen) {
    if (url == nullptr || buffer == nullptr || maxBufLen <= 0) return false;
    const std::string& path = url->path;
    if (path.size() >= static_cast<std::size_t>(maxBufLen)) return false;  // no room for the zero
    std::memcpy(buffer, path.data(), path.size());
    buffer[path.size()] = 0;
    return true;
}
