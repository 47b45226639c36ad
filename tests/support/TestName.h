// A table case's description as a GoogleTest name: its letters and digits.
#pragma once

#include <cctype>
#include <string>

namespace kit {

inline std::string TestName(const char* description) {
    std::string name;
    for (const char* c = description; *c; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    }
    return name;
}

}  // namespace kit
