/* errno of macOS's C library (one per thread, through __error()) and the
 * codes the C and C++ standards name, with Darwin's values. */
#ifndef ORBIX_SYSROOT_ERRNO_H
#define ORBIX_SYSROOT_ERRNO_H

#ifdef __cplusplus
extern "C" {
#endif

int *__error(void);
#define errno (*__error())

#define EINTR 4
#define ENOMEM 12
#define EBUSY 16
#define EINVAL 22
#define EDOM 33
#define ERANGE 34
#define EAGAIN 35
#define ETIMEDOUT 60
#define EILSEQ 92

#ifdef __cplusplus
}
#endif

#endif
