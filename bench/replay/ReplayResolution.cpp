#include "ReplayResolution.h"

#include <CoreFoundation/CoreFoundation.h>
#include <VariantPath.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

CFStringRef CreateString(const char* text, CFStringEncoding encoding) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text, encoding);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* ShimBenchReplayResolution(
    std::int64_t* nanoseconds, std::uint32_t* flags) {
    Clock::time_point at[replay::kStepCount + 1];
    std::vector<std::uint8_t> pathBuffer(1024, 0);

    at[0] = Clock::now();
    CFStringRef identifier = CreateString(ORBIX_REPLAY_IDENTIFIER, kCFStringEncodingWindowsLatin1);
    at[1] = Clock::now();
    CFBundleRef own = identifier != nullptr ? CFBundleGetBundleWithIdentifier(identifier) : nullptr;
    at[2] = Clock::now();
    if (identifier != nullptr) CFRelease(identifier);
    if (own == nullptr) return nullptr;

    CFURLRef ownURL = CFBundleCopyBundleURL(own);
    const bool read = ownURL != nullptr &&
                      CFURLGetFileSystemRepresentation(ownURL, true, pathBuffer.data(),
                                                       static_cast<CFIndex>(pathBuffer.size()));
    if (ownURL != nullptr) CFRelease(ownURL);
    at[3] = Clock::now();
    if (!read) return nullptr;

    const std::string bundlePath(reinterpret_cast<const char*>(pathBuffer.data()));
    std::string mainPath;
    ParseVariantPath(bundlePath, mainPath, flags);
    at[4] = Clock::now();

    CFStringRef mainPathString = CreateString(mainPath.c_str(), kCFStringEncodingUTF8);
    CFURLRef mainURL = mainPathString != nullptr
                           ? CFURLCreateWithFileSystemPath(kCFAllocatorDefault, mainPathString,
                                                           kCFURLPOSIXPathStyle, true)
                           : nullptr;
    CFStringRef entryName = CreateString("VERerezaVuze", kCFStringEncodingWindowsLatin1);
    at[5] = Clock::now();
    CFBundleRef mainBundle = mainURL != nullptr ? CFBundleCreate(kCFAllocatorDefault, mainURL) : nullptr;
    at[6] = Clock::now();
    void* entry = mainBundle != nullptr && entryName != nullptr
                      ? CFBundleGetFunctionPointerForName(mainBundle, entryName)
                      : nullptr;
    at[7] = Clock::now();
    if (entryName != nullptr) CFRelease(entryName);
    if (mainURL != nullptr) CFRelease(mainURL);
    if (mainPathString != nullptr) CFRelease(mainPathString);
    at[8] = Clock::now();

    for (int i = 0; i < replay::kStepCount; ++i) {
        nanoseconds[i] =
            std::chrono::duration_cast<std::chrono::nanoseconds>(at[i + 1] - at[i]).count();
    }
    return entry;
}
