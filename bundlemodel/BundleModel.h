// What a plug-in bundle directory is made of, in one place: where its
// Info.plist lies, what it declares (through the one reader), where its
// executable lies in each platform's layout, and back from an executable to
// the bundle around it.
//
//   <bundle>/Contents/Info.plist
//   <bundle>/<layout folder>/<CFBundleExecutable><layout suffix>
//
// The layouts are the build's (BundleLayout.h): Contents/MacOS/<name> and
// Contents/x86_64-linux/<name>.so. Paths are texts of bytes, as the
// platform spells them; nothing here canonicalises one. The text functions
// touch no file; the Find functions stat the files they name and nothing else.
#pragma once

#include <BundleLayout.h>
#include <InfoPlist.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace bundlemodel {

// Where a layout keeps the executable: <bundle>/<folder>/<name><suffix>.
struct Layout {
    std::string_view folder;  // relative to the bundle, no leading or trailing "/"
    std::string_view suffix;  // after CFBundleExecutable; may be empty
};

inline constexpr Layout kLinuxLayout{ORBIX_LINUX_EXECUTABLE_FOLDER, ORBIX_LINUX_EXECUTABLE_SUFFIX};
inline constexpr Layout kMacOSLayout{ORBIX_MACOS_EXECUTABLE_FOLDER, ORBIX_MACOS_EXECUTABLE_SUFFIX};

// Both layouts, this platform's own first: the order a bundle is looked into.
#if defined(__APPLE__)
inline constexpr const Layout* kLayouts[] = {&kMacOSLayout, &kLinuxLayout};
#else
inline constexpr const Layout* kLayouts[] = {&kLinuxLayout, &kMacOSLayout};
#endif
inline constexpr const Layout& kOwnLayout = *kLayouts[0];

// The Info.plist of a bundle, relative to it.
inline constexpr std::string_view kInfoPlist = "Contents/Info.plist";

// "<bundle>/Contents/Info.plist".
std::string InfoPlistPath(std::string_view bundle);

// "<bundle>/<layout folder>".
std::string ExecutableFolder(std::string_view bundle, const Layout& layout);

// "<bundle>/<layout folder>/<name><layout suffix>".
std::string ExecutablePath(std::string_view bundle, const Layout& layout, std::string_view name);

// The executable named after the bundle's own folder, its extension cut
// off (…/Orbix (SC).vst → …/Contents/x86_64-linux/Orbix (SC).so), as a host
// that loads by path expects it.
std::string ExecutableNamedAfterBundle(std::string_view bundle, const Layout& layout);

// The bundle around an executable of `layout`: `file` with "/<folder>/<name>"
// cut off, when its folder is the layout's one; empty otherwise (and for a
// bundle of no name, "/Contents/MacOS/x"). Text only: the caller decides
// whether the spelling it has leads to the file, and whether a bundle is there.
std::string_view BundleOfExecutable(std::string_view file, const Layout& layout);

// The bundle around `file` in the first layout of kLayouts that fits, and
// that layout; empty and null when none does.
struct Around {
    std::string_view bundle;
    const Layout* layout = nullptr;
};
Around BundleOfExecutable(std::string_view file);

// Reads the bundle's Info.plist with the one reader (`only` as
// infoplist::ReadFile takes it).
infoplist::Status ReadInfo(std::string_view bundle, infoplist::Dictionary& info,
                           std::initializer_list<std::string_view> only = {});

// What a bundle object is made from: the identifier and the executable name
// its Info.plist declares.
struct Declared {
    bool hasIdentifier = false;
    std::string identifier;          // CFBundleIdentifier, when a string
    std::string declaredExecutable;  // CFBundleExecutable as written, when a string
    std::string executable;          // the usable name (infoplist::ExecutableName); empty for none
};
Declared DeclaredBy(const infoplist::Dictionary& info);

// Where the executable `name` lies: in the first layout of kLayouts that
// holds a file of that name there; else where it belongs in the first one
// whose executable folder the bundle has, so that what is missing is named
// where it is missed; else in this platform's own layout. `layout` says which.
struct Located {
    std::string path;
    const Layout* layout = nullptr;
};
Located FindExecutable(std::string_view bundle, std::string_view name);

// The layout of a bundle by its folders: the first of kLayouts whose
// executable folder it has, else this platform's own.
const Layout& LayoutByFolders(std::string_view bundle);

}  // namespace bundlemodel
