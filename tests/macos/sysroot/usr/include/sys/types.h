/* Basic system types of macOS on x86_64, as its C library defines their sizes
 * and signedness (LP64; 64-bit off_t). Shared by the other headers here. */
#ifndef ORBIX_SYSROOT_SYS_TYPES_H
#define ORBIX_SYSROOT_SYS_TYPES_H

#define __need_size_t
#define __need_NULL
#include <stddef.h>
#include <stdint.h>

typedef long ssize_t;
typedef long long off_t;
typedef long time_t;
typedef unsigned long clock_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned short mode_t;

#endif
