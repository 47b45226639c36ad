// A table case's description as a GoogleTest name: each run of characters
// other than letters and digits becomes one '_', none at either end, so the
// name keeps the description's word boundaries and can be typed in ctest -R.
#pragma once

#include <cctype>
#include <string>

namespace kit {

inline std::string TestName(const char* description) {
    std::string name;
    bool gap = false;
    for (const char* c = description; *c; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) {
            if (gap && !name.empty()) name += '_';
            name += *c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return name;
}

}  // namespace kit
