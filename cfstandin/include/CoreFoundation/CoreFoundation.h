/*
 * CoreFoundation stand-in for platforms without the framework.
 *
 * Declares exactly the bundle, URL and string services the variant shim uses,
 * with types laid out as the framework lays them out on 64-bit platforms, so
 * the same shim source compiles against this header and against the real one.
 */
#ifndef ORBIX_CFSTANDIN_COREFOUNDATION_H
#define ORBIX_CFSTANDIN_COREFOUNDATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef long CFIndex;
typedef unsigned char Boolean;
typedef uint32_t CFStringEncoding;
typedef CFIndex CFURLPathStyle;

typedef const void *CFTypeRef;
typedef const struct __CFAllocator *CFAllocatorRef;
typedef const struct __CFString *CFStringRef;
typedef const struct __CFURL *CFURLRef;
typedef struct __CFBundle *CFBundleRef;

enum {
    kCFURLPOSIXPathStyle = 0
};

enum {
    kCFStringEncodingWindowsLatin1 = 0x0500,
    kCFStringEncodingUTF8 = 0x08000100
};

extern const CFAllocatorRef kCFAllocatorDefault;

/* A new string decoded from `cStr` in `encoding`, or NULL when the bytes are
 * not valid in that encoding or the encoding is not supported. */
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr,
                                      CFStringEncoding encoding);

/* The bundle among the loaded code that declares `bundleID`; not owned. */
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID);

/* A new URL of the bundle's directory. */
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);

/* Writes the URL's path in UTF-8 plus a zero byte; false if it does not fit. */
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase,
                                         uint8_t *buffer, CFIndex maxBufLen);

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory);

/* The bundle for the directory at `bundleURL` (one object per directory,
 * retained for the caller), or NULL when the directory is not a bundle. */
CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);

/* The identifier the bundle's Info.plist declares, or NULL; not owned. */
CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);

/* Whether two objects are equal: strings of the same characters, URLs of
 * the same path, else the same object. */
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);

/* Loads the bundle's executable if needed and looks `functionName` up in it.
 * NULL when the executable cannot be loaded or has no such export; a load that
 * failed for want of memory throws std::bad_alloc instead, as the stand-in's
 * own allocations do (Apple's framework answers NULL there too). */
void *CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);

/* Gives up one reference; NULL aborts the process. */
void CFRelease(CFTypeRef cf);

#ifdef __cplusplus
}
#endif

#endif
