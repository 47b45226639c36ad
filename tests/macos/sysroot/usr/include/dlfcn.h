/* dladdr of macOS's loader interface (libdyld, through libSystem): the image
 * that holds an address. Dl_info's four pointers in Darwin's order. */
#ifndef ORBIX_SYSROOT_DLFCN_H
#define ORBIX_SYSROOT_DLFCN_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dl_info {
    const char *dli_fname; /* the path the image was loaded from */
    void *dli_fbase;       /* its Mach-O header */
    const char *dli_sname; /* the nearest symbol, or NULL */
    void *dli_saddr;       /* its address, or NULL */
} Dl_info;

/* Non-zero, with `info` filled, when an image holds `address`. */
int dladdr(const void *address, Dl_info *info);

#ifdef __cplusplus
}
#endif

#endif
