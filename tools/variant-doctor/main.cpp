// variant-doctor: tells why an installed variant bundle would fail in a host.
// See PrintUsage in Doctor.cpp for what it checks.
#include "Doctor.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& arg : args) {
        if (arg == "--") {
            break;
        }
        if (arg == "--version") {
            std::cout << "variant-doctor " << ORBIX_VERSION_TEXT << '\n';
            return 0;
        }
    }
    return doctor::RunDoctor(args, std::cout, std::cerr);
}
