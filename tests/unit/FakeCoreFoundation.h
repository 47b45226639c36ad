// A recording CoreFoundation for the resolution tests: the operations the
// shim calls, each logged with its arguments, each able to fail on request.
//
// Log lines name the objects by the part they play, so a test can state a
// whole expected sequence:
//   CFStringCreateWithCString(default, "VERerezaVuze", 0x0500)
//   CFBundleGetFunctionPointerForName(main bundle, entry-name string)
//   CFRelease(entry-name string)
// Misuse that the real framework would punish (a NULL or foreign object, an
// object used or released after its release, a dirty path buffer) is not
// logged as a call but collected in Errors().
#pragma once

#include <string>
#include <vector>

namespace fakecf {

// The step of a resolution that answers NULL (or false).
enum class Step {
    None,
    IdentifierString,  // CFStringCreateWithCString for the bundle identifier
    BundleLookup,      // CFBundleGetBundleWithIdentifier
    BundleURL,         // CFBundleCopyBundleURL
    PathRead,          // CFURLGetFileSystemRepresentation
    MainPathString,    // CFStringCreateWithCString for the main path
    EntryNameString,   // CFStringCreateWithCString for the entry name
    MainURL,           // CFURLCreateWithFileSystemPath
    MainBundle,        // CFBundleCreate
    EntryLookup,       // CFBundleGetFunctionPointerForName
};

struct Script {
    Step fail = Step::None;
    // The own bundle's directory. It is written into the caller's buffer only
    // when it fits there with its zero byte.
    std::string bundlePath = "/Library/Audio/Plug-Ins/VST/Orbix (SC Mono).vst";
    // What the lookup by name answers when it does not fail.
    void* entry = nullptr;
};

// Forgets every object, the log and the errors, and follows `script`.
void Reset(const Script& script);

std::vector<std::string> Log();
std::vector<std::string> Errors();
// Parts of the owned objects created and not yet released, in creation order
// (the main bundle among them once made: it is never released).
std::vector<std::string> Live();

}  // namespace fakecf
