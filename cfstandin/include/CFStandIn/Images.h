/*
 * A seam of the CoreFoundation stand-in for test hosts that load bundle
 * executables of another format with a loader of their own (a Mach-O loader
 * on Linux, say). Once a host has installed one, the stand-in keeps all of its
 * semantics (strings, URLs, Info.plist, one object per bundle directory) and
 * asks the host's loader for everything the system loader did: where a
 * bundle's executable lies, loading it, looking a function up in it, and
 * which executables are loaded, for the lookup of a bundle by identifier.
 */
#ifndef ORBIX_CFSTANDIN_IMAGES_H
#define ORBIX_CFSTANDIN_IMAGES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CFStandInImageLoader {
    /* The executable's folder in a bundle directory, from "/" on, such as
     * "/Contents/MacOS", and the ending after CFBundleExecutable ("" there). */
    const char *executableFolder;
    const char *executableSuffix;
    /* Loads the executable at `path`: a handle that stays valid for good,
     * or NULL when it cannot be loaded. */
    void *(*load)(const char *path);
    /* The function that the executable of `handle` exports under the C name
     * `name`, or NULL. */
    void *(*lookup)(void *handle, const char *name);
    /* Writes the paths of the loaded executables, the one holding `address`
     * first, into `paths` (at most `capacity`; each string stays valid for
     * good) and answers how many there are. */
    size_t (*loaded)(const void *address, const char **paths, size_t capacity);
} CFStandInImageLoader;

/* Installs `loader` (NULL: the system loader again). Made before any bundle
 * is looked for; the structure must stay valid while it is installed. */
void CFStandInUseImageLoader(const CFStandInImageLoader *loader);

#ifdef __cplusplus
}
#endif

#endif
