#include "VariantPath.h"

void ParseVariantPath(const std::string& bundlePath, std::string& mainPath,
                      VariantFlags* flags) {
    *flags = 0;

    const std::string::size_type open = bundlePath.rfind('(');
    const std::string::size_type close = bundlePath.rfind(')');
    if (open == std::string::npos || close == std::string::npos || open >= close) {
        std::string unchanged(bundlePath);
        mainPath.swap(unchanged);
        return;
    }

    const std::string tag = bundlePath.substr(open + 1, close - open - 1);
    if (tag.find("Mono") != std::string::npos) *flags |= kVariantMono;
    if (tag.find("SC") != std::string::npos) *flags |= kVariantSC;

    // Only the space character counts as a blank; a tab stays.
    std::string::size_type headEnd = open;
    while (headEnd > 0 && bundlePath[headEnd - 1] == ' ') --headEnd;
    std::string::size_type tailStart = close + 1;
    while (tailStart < bundlePath.size() && bundlePath[tailStart] == ' ') ++tailStart;

    std::string joined = bundlePath.substr(0, headEnd);
    joined.append(bundlePath, tailStart, std::string::npos);
    mainPath.swap(joined);
}
