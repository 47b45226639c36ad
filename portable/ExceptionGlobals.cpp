// The C++ runtime's per-thread exception state (the exceptions caught and
// the count of those not yet caught), defined in the bundle in place of the
// static runtime's own, which reaches its thread-local through
// __tls_get_addr: an import of the dynamic loader, and the loader itself as
// a needed library, both looked up at every load of the bundle.
//
// Here the thread-local is reached through a TLS descriptor
// (-mtls-dialect=gnu2), which the loader resolves itself, with no symbol to
// look up: to the static TLS block while its spare room lasts, and to a
// block of the thread's dynamic TLS otherwise, as __tls_get_addr would. Not
// initial-exec: that would take the spare room for granted, and a host that
// has used it up could not load the bundle at all.
//
// Before glibc 2.33 the loader may resolve a descriptor lazily, at its first
// use, in a way that is not safe against another thread using it meanwhile;
// the bundle's initialiser uses it once while the loader still holds the
// bundle to itself, so that by the time a host's thread can reach it it is
// resolved.
namespace __cxxabiv1 {
struct __cxa_eh_globals {
    void* caughtExceptions;
    unsigned int uncaughtExceptions;
};
}  // namespace __cxxabiv1

#define ORBIX_HIDDEN __attribute__((visibility("hidden")))

namespace {
thread_local __cxxabiv1::__cxa_eh_globals gExceptionGlobals{};
}  // namespace

extern "C" {
ORBIX_HIDDEN __cxxabiv1::__cxa_eh_globals* __cxa_get_globals_fast() noexcept { return &gExceptionGlobals; }
ORBIX_HIDDEN __cxxabiv1::__cxa_eh_globals* __cxa_get_globals() noexcept { return &gExceptionGlobals; }
}  // extern "C"

namespace {
__attribute__((constructor)) void ResolveExceptionGlobals() {
    // An asm barrier, so that the address is really taken here.
    __cxxabiv1::__cxa_eh_globals* globals = __cxa_get_globals();
    __asm__ volatile("" : : "r"(globals) : "memory");
}
}  // namespace
