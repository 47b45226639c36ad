// Runs Ardour's own plug-in discovery headless, so that Ardour's session tools,
// which read only the plug-in cache, know the bundles in LXVST_PATH. Linked
// against Debian's libardour.so.3; the few entry points it calls are declared
// here (checked against the installed library with `nm -DC`). Ardour's scans
// run in child processes and write the cache and blacklist below
// XDG_CACHE_HOME. Exit status 0 once the refresh has returned.
//
// Ardour 7.3 mixes with AVX-512F routines wherever the CPU has them, and
// x86_avx512f_mix_buffers_no_gain writes 16 bytes past the end of a buffer at
// some alignments, which corrupts the heap of ardour7-export (its export
// channels' buffers) now and then. ARDOUR_FPU_FLAGS replaces what libpbd's
// PBD::FPU detects by the number it holds, and its bit 0x80 (HasAVX512F, the
// bit libardour's setup_hardware_optimization tests first) selects those
// routines, so the DAW tests run Ardour with the flags it detects less that bit:
//   ardour-discover --fpu-flags   prints them (run it without ARDOUR_FPU_FLAGS)
// A discovery run prints the mixing routine Ardour picks under the flags in
// its environment ("mixing: <routine>"), for the tests to check.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace PBD {
// The flags word is all there is of the object (libpbd allocates 4 bytes for
// it in FPU::instance), read as setup_hardware_optimization reads it.
class FPU {
public:
    static FPU* instance();
    static void destroy();
};
}  // namespace PBD

namespace ARDOUR {
bool init(bool try_optimization, const char* localedir, bool with_gui);
class PluginManager {
public:
    static PluginManager& instance();
    void refresh(bool cache_only);
};
extern void (*mix_buffers_no_gain)(float*, const float*, unsigned);
}  // namespace ARDOUR
void setup_hardware_optimization(bool try_optimization);

// libardour leaves the Linux VST editor hooks to the program (the GUI provides
// them); a headless program has no editor to open or close. The library binds
// them from the program, so they are exported.
#define ORBIX_DISCOVER_EXPORT __attribute__((visibility("default")))
struct _VSTState;
ORBIX_DISCOVER_EXPORT int vstfx_init(void*) {
    return 0;
}
ORBIX_DISCOVER_EXPORT void vstfx_exit() {}
ORBIX_DISCOVER_EXPORT void vstfx_destroy_editor(_VSTState*) {}

namespace {
constexpr unsigned kHasAvx512f = 0x80;

int PrintFpuFlags() {
    unsigned flags = 0;
    std::memcpy(&flags, PBD::FPU::instance(), sizeof flags);
    PBD::FPU::destroy();
    std::printf("%u\n", flags & ~kHasAvx512f);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--fpu-flags") == 0)
        return PrintFpuFlags();
    if (argc != 1) {
        std::fputs("usage: ardour-discover [--fpu-flags]\n", stderr);
        return 2;
    }
    if (!ARDOUR::init(false, "", false)) {
        std::fputs("ardour-discover: ARDOUR::init failed\n", stderr);
        return 1;
    }
    // What Ardour's Lua and export tools pick: they start with optimization.
    setup_hardware_optimization(true);
    Dl_info mixing{};
    const bool named = dladdr(reinterpret_cast<void*>(ARDOUR::mix_buffers_no_gain), &mixing) != 0 && mixing.dli_sname;
    std::printf("mixing: %s\n", named ? mixing.dli_sname : "(unknown)");
    ARDOUR::PluginManager::instance().refresh(false);
    std::puts("ardour-discover: refresh done");
    std::fflush(stdout);
    return 0;
}
