/* sched_yield of macOS's C library. */
#ifndef ORBIX_SYSROOT_SCHED_H
#define ORBIX_SYSROOT_SCHED_H

#ifdef __cplusplus
extern "C" {
#endif

int sched_yield(void);

#ifdef __cplusplus
}
#endif

#endif
