// Runs Ardour's own plug-in discovery headless, so that Ardour's session tools,
// which read only the plug-in cache, know the bundles in LXVST_PATH. Linked
// against Debian's libardour.so.3; the few entry points it calls are declared
// here (checked against the installed library with `nm -DC`). Ardour's scans
// run in child processes and write the cache and blacklist below
// XDG_CACHE_HOME. Exit status 0 once the refresh has returned.
#include <cstdio>

namespace ARDOUR {
bool init(bool try_optimization, const char* localedir, bool with_gui);
class PluginManager {
public:
    static PluginManager& instance();
    void refresh(bool cache_only);
};
}  // namespace ARDOUR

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

int main() {
    if (!ARDOUR::init(false, "", false)) {
        std::fputs("ardour-discover: ARDOUR::init failed\n", stderr);
        return 1;
    }
    ARDOUR::PluginManager::instance().refresh(false);
    std::puts("ardour-discover: refresh done");
    std::fflush(stdout);
    return 0;
}
