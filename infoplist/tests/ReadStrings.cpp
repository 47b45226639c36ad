// infoplist-strings: the reader's answer for each file named, one line each,
// for oracles outside C++: the path, the Status as a number and, when read,
// each top-level string entry as Dictionary::String answers it, as
// tab-separated "<key in hex>=<value in hex>".
#include <InfoPlist.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void PrintHex(const std::string& text) {
    for (const char c : text) std::printf("%02x", static_cast<unsigned char>(c));
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string document = bytes.str();
        infoplist::Dictionary info;
        const infoplist::Status status = infoplist::Parse(document, info);
        std::printf("%s\t%d", argv[i], static_cast<int>(status));
        for (const auto& entry : info.entries) {
            const std::string* value = info.String(entry.key);
            if (value == nullptr) continue;
            std::printf("\t");
            PrintHex(entry.key);
            std::printf("=");
            PrintHex(*value);
        }
        std::printf("\n");
    }
    return 0;
}
