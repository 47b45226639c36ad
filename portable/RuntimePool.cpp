// The C++ runtime linked into a bundle sets aside, when the bundle is loaded,
// an emergency pool (about 71 KiB) for exceptions thrown while the heap is
// exhausted, and never frees it: the runtime expects to live as long as the
// process. A bundle is loaded and unloaded as often as its host likes (every
// scan does it), and each load makes a pool of its own, so each unload would
// leave one behind. The runtime's own way to free it is __gnu_cxx::__freeres,
// which memory checkers call at exit; a bundle calls it when it is unloaded,
// as the last of its finalisers (the lowest priority runs last), when none
// of its code can throw any more. The runtime is the bundle's own and hidden,
// so this pool is the bundle's alone.
namespace __gnu_cxx {
void __freeres();
}  // namespace __gnu_cxx

namespace {

__attribute__((destructor(101))) void FreeEmergencyPool() {
    __gnu_cxx::__freeres();
}

}  // namespace
