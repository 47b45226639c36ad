// The few C library calls whose default version in a current glibc is newer
// than the oldest glibc the bundles load on (2.17), bound to versions every
// glibc since then has. The bundle's link sends its references to these
// (--wrap=<name>), whether they come from our code or from a static archive.
//
// In a glibc older than 2.34 the dl* functions live in libdl.so.2, which the
// bundles therefore list; in a newer one libc.so.6 keeps them under the old
// version too. stat and fstat became functions of their own in 2.33; before,
// they were inline wrappers of __xstat and __fxstat, which every glibc keeps.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#if !defined(__x86_64__) || !defined(__GLIBC__)
#error "the symbol versions below are those of glibc on x86-64"
#endif

#define ORBIX_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

void* OrbixDlopen225(const char* file, int mode);
void* OrbixDlsym225(void* handle, const char* name);
char* OrbixDlerror225();
int OrbixDladdr225(const void* address, Dl_info* info);
int OrbixDladdr1233(const void* address, Dl_info* info, void** extra, int flags);
int OrbixDlclose225(void* handle);
int OrbixXstat225(int version, const char* path, struct stat* buf);
int OrbixFxstat225(int version, int fd, struct stat* buf);
int OrbixLxstat225(int version, const char* path, struct stat* buf);

__asm__(".symver OrbixDlopen225,dlopen@GLIBC_2.2.5");
__asm__(".symver OrbixDlsym225,dlsym@GLIBC_2.2.5");
__asm__(".symver OrbixDlerror225,dlerror@GLIBC_2.2.5");
__asm__(".symver OrbixDladdr225,dladdr@GLIBC_2.2.5");
__asm__(".symver OrbixDladdr1233,dladdr1@GLIBC_2.3.3");
__asm__(".symver OrbixDlclose225,dlclose@GLIBC_2.2.5");
__asm__(".symver OrbixXstat225,__xstat@GLIBC_2.2.5");
__asm__(".symver OrbixFxstat225,__fxstat@GLIBC_2.2.5");
__asm__(".symver OrbixLxstat225,__lxstat@GLIBC_2.2.5");

// The struct stat layout of x86-64, the one __xstat and friends fill.
constexpr int kStatVersion = 1;

ORBIX_HIDDEN void* __wrap_dlopen(const char* file, int mode) { return OrbixDlopen225(file, mode); }
ORBIX_HIDDEN void* __wrap_dlsym(void* handle, const char* name) { return OrbixDlsym225(handle, name); }
ORBIX_HIDDEN char* __wrap_dlerror() { return OrbixDlerror225(); }
ORBIX_HIDDEN int __wrap_dladdr(const void* address, Dl_info* info) { return OrbixDladdr225(address, info); }
ORBIX_HIDDEN int __wrap_dladdr1(const void* address, Dl_info* info, void** extra, int flags) {
    return OrbixDladdr1233(address, info, extra, flags);
}
ORBIX_HIDDEN int __wrap_dlclose(void* handle) { return OrbixDlclose225(handle); }
ORBIX_HIDDEN int __wrap_stat(const char* path, struct stat* buf) { return OrbixXstat225(kStatVersion, path, buf); }
ORBIX_HIDDEN int __wrap_fstat(int fd, struct stat* buf) { return OrbixFxstat225(kStatVersion, fd, buf); }
ORBIX_HIDDEN int __wrap_lstat(const char* path, struct stat* buf) { return OrbixLxstat225(kStatVersion, path, buf); }

// glibc 2.32 tells whether the process has ever started a thread in
// __libc_single_threaded, which the static C++ runtime reads to skip atomic
// operations. Older ones lack it: the bundle keeps its own copy, which says
// "threads may run", the answer that is right in any host.
ORBIX_HIDDEN char __libc_single_threaded = 0;

}  // extern "C"

// The C++ runtime translates the texts of the exceptions it throws, which
// would make every bundle import the C library's message catalogue lookup.
// A bundle ships no catalogue: the texts stay as they are.
extern "C" ORBIX_HIDDEN char* gettext(const char* text) { return const_cast<char*>(text); }

// The C++ runtime's default terminate handler prints the type of the
// exception, which would bring its demangler (some 40 KB) into every bundle.
// A bundle's code lets no exception escape; where one did, the process ends
// as it would anyway, without the message.
namespace __gnu_cxx {
[[noreturn]] ORBIX_HIDDEN void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
