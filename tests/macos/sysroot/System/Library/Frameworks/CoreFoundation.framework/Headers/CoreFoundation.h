/* The CoreFoundation declarations of the link-check sysroot: the ones of the
 * project's CoreFoundation stand-in. They are written to the framework's
 * 64-bit ABI (CFIndex a long, Boolean an unsigned char, CFStringEncoding a
 * 32-bit unsigned, CFURLPathStyle a CFIndex, plain C names), which is the ABI
 * of macOS on x86_64 and arm64, so the shim's calls compile here to the same
 * imports as against Xcode's SDK. */
#include "../../../../../../../../cfstandin/include/CoreFoundation/CoreFoundation.h"
