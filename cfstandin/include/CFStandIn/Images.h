/*
 * A seam of the CoreFoundation stand-in for test hosts that load bundle
 * executables of another format with a loader of their own (a Mach-O loader
 * on Linux, say). Once a host has installed one, the stand-in keeps all of its
 * semantics (strings, URLs, Info.plist, one object per bundle directory) and
 * asks the host's loader for everything the system loader did: where a
 * bundle's executable lies, loading it, looking a function up in it, and
 * which executables are loaded.
 *
 * With a host's loader, the lookup of a bundle by identifier is the macOS
 * framework's, as its published source has it, rather than the search of
 * the loaded code the stand-in makes for itself: a bundle is found only
 * once it is in the table of bundles by identifier, which CFBundleCreate
 * fills (and nothing empties: the table keeps its bundles for good), and
 * the passes that fill it from the loaded images accept framework layouts
 * alone (<name>.framework/…), never a plug-in's <name>.vst/Contents/MacOS/<name>.
 */
#ifndef ORBIX_CFSTANDIN_IMAGES_H
#define ORBIX_CFSTANDIN_IMAGES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CFStandInImageLoader {
    /* The executable's folder in a bundle directory, relative to it, such
     * as "Contents/MacOS", and the ending after CFBundleExecutable ("" there). */
    const char *executableFolder;
    const char *executableSuffix;
    /* Loads the executable at `path`: a handle that stays valid for good,
     * or NULL when it cannot be loaded. */
    void *(*load)(const char *path);
    /* The function that the executable of `handle` exports under the C name
     * `name`, or NULL. */
    void *(*lookup)(void *handle, const char *name);
    /* The path of the loaded executable that holds `address` (valid for
     * good), or NULL. */
    const char *(*imageContaining)(const void *address);
    /* Writes the paths of the loaded executables in load order into `paths`
     * (at most `capacity`; each string stays valid for good) and answers how
     * many there are. */
    size_t (*loaded)(const char **paths, size_t capacity);
} CFStandInImageLoader;

/* Installs `loader` (NULL: the system loader again). Made before any bundle
 * is looked for; the structure must stay valid while it is installed. */
void CFStandInUseImageLoader(const CFStandInImageLoader *loader);

/* What found the bundle of the last CFBundleGetBundleWithIdentifier made
 * with a host's loader: the table (a bundle CFBundleCreate had entered), or
 * the pass that entered it: the caller's own image, the images named like
 * the identifier, the rescan of every image; or nothing. */
typedef enum CFStandInLookupPass {
    kCFStandInFoundNothing = 0,
    kCFStandInFoundInTable = 1,
    kCFStandInFoundByCaller = 2,
    kCFStandInFoundByHint = 3,
    kCFStandInFoundByRescan = 4
} CFStandInLookupPass;
CFStandInLookupPass CFStandInLastLookupPass(void);

#ifdef __cplusplus
}
#endif

#endif
