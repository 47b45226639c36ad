// A chain of folders that gives a file inside it a path of an exact length,
// for tests of the limits on a path's length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>

namespace kit {

// A folder chain under `under` that makes "<chain>/<name>" exactly `length`
// bytes long (`length` must exceed "<under>/<name>" by two bytes at least).
// Each folder is at most 200 bytes long, and none is empty.
inline std::filesystem::path FolderForPathOf(const std::filesystem::path& under, const std::string& name,
                                             std::size_t length) {
    std::filesystem::path folder = under;
    std::size_t remaining = length - (name.size() + 1) - folder.string().size();
    while (remaining > 0) {
        std::size_t part = std::min<std::size_t>(remaining - 1, 200);  // one byte goes to '/'
        if (remaining - (part + 1) == 1) --part;                       // never leave room for an empty name
        folder /= std::string(part, 'd');
        remaining -= part + 1;
    }
    return folder;
}

}  // namespace kit
