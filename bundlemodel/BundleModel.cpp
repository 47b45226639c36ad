/*
 * Builds the paths inside a plug-in bundle by joining text, cuts a bundle back out of an
 * executable's path, and picks the layout a bundle on disk follows. The path builders all go
 * through Joined, and the reverse walk undoes what ExecutablePath makes. FindExecutable and
 * LayoutByFolders add stat calls and go through kLayouts in order, so the platform's own layout
 * wins a tie. No state is kept between calls.
 */
#include "BundleModel.h"

#include <sys/stat.h>

namespace bundlemodel {
namespace {

// stat follows symlinks, so a link to a folder counts as one. A failing stat, whatever its reason,
// counts as no directory.
bool IsDirectory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Anything but a directory: what a loader would try to open.
bool IsFile(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

std::string Joined(std::string_view bundle, std::string_view inside) {
    std::string path;
    path.reserve(bundle.size() + 1 + inside.size());
    path.append(bundle).append(1, '/').append(inside);
    return path;
}

}  // namespace

std::string InfoPlistPath(std::string_view bundle) { return Joined(bundle, kInfoPlist); }

std::string ExecutableFolder(std::string_view bundle, const Layout& layout) { return Joined(bundle, layout.folder); }

std::string ExecutablePath(std::string_view bundle, const Layout& layout, std::string_view name) {
    std::string path = ExecutableFolder(bundle, layout);
    path.reserve(path.size() + 1 + name.size() + layout.suffix.size());
    path.append(1, '/').append(name).append(layout.suffix);
    return path;
}

std::string ExecutableNamedAfterBundle(std::string_view bundle, const Layout& layout) {
    std::string_view name = bundle.substr(bundle.rfind('/') + 1);  // npos + 1 == 0
    const std::size_t dot = name.rfind('.');
    // A dot at the very start belongs to the name: ".vst" stays ".vst" instead of becoming empty,
    // while "A.b.vst" loses its last extension alone.
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return ExecutablePath(bundle, layout, name);
}

std::string_view BundleOfExecutable(std::string_view file, const Layout& layout) {
    const std::size_t slash = file.rfind('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view folder = file.substr(0, slash);
    // "/<layout folder>" ends the folder, with a bundle of some name before it.
    const std::size_t tail = layout.folder.size() + 1;
    // The length test comes first because the subtractions after it would wrap around on a shorter
    // folder; its "<=" also turns away a bundle of no name. For "/p/O.vst/Contents/MacOS/O" the
    // folder has 23 characters and tail is 15, so the slash is looked for at index 8.
    if (folder.size() <= tail || folder.substr(folder.size() - layout.folder.size()) != layout.folder ||
        folder[folder.size() - tail] != '/') {
        return {};
    }
    // The result is a view into the caller's text and must not outlive it.
    return folder.substr(0, folder.size() - tail);
}

Around BundleOfExecutable(std::string_view file) {
    for (const Layout* layout : kLayouts) {
        const std::string_view bundle = BundleOfExecutable(file, *layout);
        if (!bundle.empty()) return {bundle, layout};
    }
    return {};
}

infoplist::Status ReadInfo(std::string_view bundle, infoplist::Dictionary& info,
                           std::initializer_list<std::string_view> only) {
    return infoplist::ReadFile(InfoPlistPath(bundle), info, only);
}

Declared DeclaredBy(const infoplist::Dictionary& info) {
    Declared declared;
    // An identifier that is present but empty still sets hasIdentifier, which keeps it apart from
    // one that is absent or not a string.
    if (const std::string* identifier = info.String(infoplist::kIdentifierKey)) {
        declared.hasIdentifier = true;
        declared.identifier = *identifier;
    }
    if (const std::string* executable = info.String(infoplist::kExecutableKey)) {
        declared.declaredExecutable = *executable;
    }
    declared.executable = infoplist::ExecutableName(info);
    return declared;
}

Located FindExecutable(std::string_view bundle, std::string_view name) {
    // Every layout is tried for a file before any folder is considered, so a file in the second
    // layout beats an empty folder in the first.
    for (const Layout* layout : kLayouts) {
        std::string path = ExecutablePath(bundle, *layout, name);
        if (IsFile(path)) return {std::move(path), layout};
    }
    // Nothing was found: the path returned names a place where no file was seen, so callers cannot
    // take a non-empty path as proof of one.
    const Layout& layout = LayoutByFolders(bundle);
    return {ExecutablePath(bundle, layout, name), &layout};
}

const Layout& LayoutByFolders(std::string_view bundle) {
    for (const Layout* layout : kLayouts) {
        if (IsDirectory(ExecutableFolder(bundle, *layout))) return *layout;
    }
    return kOwnLayout;
}

}  // namespace bundlemodel
