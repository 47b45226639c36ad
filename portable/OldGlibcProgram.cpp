// What a program needs besides OldGlibc.cpp to run on every glibc since 2.17:
// two calls whose default version in a current glibc (2.34) is newer, sent
// here by the link (--wrap) and on to versions every glibc since 2.2.5 has.
//
// The start-up code (crt1) calls __libc_start_main; its old version leaves
// running the program's constructors to the init function it is given:
// _init and .init_array, what every glibc's own start-up runs for a program
// (the loader runs .preinit_array, and the destructors, itself).
//
// The static C++ runtime calls pthread_once, which lives in libpthread.so.0
// before glibc 2.34 (the tools therefore list it; a newer libc.so.6 keeps it
// under the old version too).
#include <pthread.h>

#include <cstddef>

#if !defined(__x86_64__) || !defined(__GLIBC__)
#error "the symbol version below is that of glibc on x86-64"
#endif

#define ORBIX_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

using OrbixMain = int (*)(int, char**, char**);
using OrbixInit = void (*)(int, char**, char**);
int OrbixLibcStartMain225(OrbixMain main, int argc, char** argv, OrbixInit init, void (*fini)(),
                          void (*rtldFini)(), void* stackEnd);
__asm__(".symver OrbixLibcStartMain225,__libc_start_main@GLIBC_2.2.5");

// From the link: the program's .init section (crti) and its .init_array.
void _init();
extern OrbixInit __init_array_start[] ORBIX_HIDDEN;
extern OrbixInit __init_array_end[] ORBIX_HIDDEN;

ORBIX_HIDDEN void OrbixRunConstructors(int argc, char** argv, char** envp) {
    _init();
    const std::size_t count = static_cast<std::size_t>(__init_array_end - __init_array_start);
    for (std::size_t i = 0; i < count; ++i) __init_array_start[i](argc, argv, envp);
}

ORBIX_HIDDEN int __wrap___libc_start_main(OrbixMain main, int argc, char** argv, OrbixInit, void (*fini)(),
                                          void (*rtldFini)(), void* stackEnd) {
    return OrbixLibcStartMain225(main, argc, argv, OrbixRunConstructors, fini, rtldFini, stackEnd);
}

int OrbixPthreadOnce225(pthread_once_t* once, void (*routine)());
__asm__(".symver OrbixPthreadOnce225,pthread_once@GLIBC_2.2.5");

ORBIX_HIDDEN int __wrap_pthread_once(pthread_once_t* once, void (*routine)()) {
    return OrbixPthreadOnce225(once, routine);
}

}  // extern "C"
