// Built only by the test macos.availability_markup, which expects it not to
// compile: std::to_chars is in macOS's libc++ from 10.15 on, and libc++'s
// headers must say so for the bundles' deployment target of 10.13, as they do
// against the SDK.
#include <charconv>

bool OrbixAvailabilityProbe(char* first, char* last, int value) {
    return std::to_chars(first, last, value).ec == std::errc();
}
