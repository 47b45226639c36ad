// The start-up code the compiler links into every shared object asks, by
// weak references, for a profiler's hook and for the transactional-memory
// runtime's registration of clone tables. A variant has neither, yet the
// loader would look each one up in every library of the host, in vain, each
// time the variant is loaded: defined here as what they do for a variant,
// nothing, and hidden, so that the references bind inside the bundle.
#include <cstddef>

#define ORBIX_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

ORBIX_HIDDEN void __gmon_start__() {}
ORBIX_HIDDEN void _ITM_registerTMCloneTable(void*, std::size_t) {}
ORBIX_HIDDEN void _ITM_deregisterTMCloneTable(void*) {}

}  // extern "C"
