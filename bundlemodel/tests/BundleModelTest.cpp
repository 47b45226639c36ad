/*
 * Checks the bundle model in two ways: as pure text, where paths are built and cut apart for both
 * layouts without touching the disk, and against bundles laid out in temporary directories, where
 * the search order and the reading of Info.plist matter. Most tests walk a table of cases, with
 * SCOPED_TRACE naming the case that failed. Layouts are told apart by address, and the disk tests
 * speak of the own and the other layout, so the same expectations hold on each platform.
 */
#include <BundleModel.h>
#include <TempDir.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using bundlemodel::kLinuxLayout;
using bundlemodel::kMacOSLayout;
using bundlemodel::Layout;

namespace {

// Compares addresses, not contents, so it needs a reference to one of the two layout constants; a
// copy of kLinuxLayout would be answered with kLinuxLayout itself.
const Layout& OtherLayout(const Layout& layout) { return &layout == &kLinuxLayout ? kMacOSLayout : kLinuxLayout; }

// The parent folders are made first because opening a stream for writing does not create them. As
// a side effect the layout's folder exists wherever a file was touched.
void Touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

struct LayoutCase {
    const char* what;
    const Layout* layout;
    const char* executable;  // of "/p/Orbix (SC).vst" named "Orbix (SC)"
};
const LayoutCase kLayoutCases[] = {
    {"Linux", &kLinuxLayout, "/p/Orbix (SC).vst/Contents/x86_64-linux/Orbix (SC).so"},
    {"macOS", &kMacOSLayout, "/p/Orbix (SC).vst/Contents/MacOS/Orbix (SC)"},
};

TEST(BundleModel, EachLayoutWalksToItsExecutableAndBack) {
    for (const LayoutCase& c : kLayoutCases) {
        SCOPED_TRACE(c.what);
        const Layout& layout = *c.layout;
        EXPECT_EQ(bundlemodel::ExecutablePath("/p/Orbix (SC).vst", layout, "Orbix (SC)"), c.executable);
        // The bundle's folder and its executable share a name here, so both ways of building the
        // path must agree.
        EXPECT_EQ(bundlemodel::ExecutableNamedAfterBundle("/p/Orbix (SC).vst", layout), c.executable);
        EXPECT_EQ(bundlemodel::BundleOfExecutable(c.executable, layout), "/p/Orbix (SC).vst");
        // The other layout's folder is not this one's.
        EXPECT_EQ(bundlemodel::BundleOfExecutable(c.executable, OtherLayout(layout)), "");
        // This overload is given no layout and has to recognise it from the folder alone.
        const bundlemodel::Around around = bundlemodel::BundleOfExecutable(c.executable);
        EXPECT_EQ(around.bundle, "/p/Orbix (SC).vst");
        EXPECT_EQ(around.layout, &layout);
    }
    EXPECT_EQ(bundlemodel::InfoPlistPath("/p/Orbix.vst"), "/p/Orbix.vst/Contents/Info.plist");
}

TEST(BundleModel, APathOutsideTheLayoutHasNoBundle) {
    for (const LayoutCase& c : kLayoutCases) {
        const std::string folder(c.layout->folder);
        // In turn: no slash at all; a bundle of no name; the layout's folder name as the tail of a
        // longer one ("/p/XContents/MacOS/Orbix"); the executable folder itself taken as the file;
        // a file one level too deep; and a file one level too high.
        for (const std::string& file : {std::string("Orbix"), "/" + folder + "/Orbix", "/p/X" + folder + "/Orbix",
                                        "/p/Orbix.vst/" + folder, "/p/Orbix.vst/" + folder + "/sub/Orbix",
                                        std::string("/p/Orbix.vst/Contents/Orbix")}) {
            SCOPED_TRACE(std::string(c.what) + ": " + file);
            EXPECT_EQ(bundlemodel::BundleOfExecutable(file, *c.layout), "");
        }
    }
    EXPECT_EQ(bundlemodel::BundleOfExecutable("/p/Orbix").layout, nullptr);
}

TEST(BundleModel, ANameWithoutExtensionIsTakenWhole) {
    EXPECT_EQ(bundlemodel::ExecutableNamedAfterBundle("Orbix", kLinuxLayout), "Orbix/Contents/x86_64-linux/Orbix.so");
    // The only dot is at index 0, so nothing is cut off and the name stays ".vst".
    EXPECT_EQ(bundlemodel::ExecutableNamedAfterBundle("/p/.vst", kMacOSLayout), "/p/.vst/Contents/MacOS/.vst");
    // The dot in the parent folder "p.d" plays no part, and of "A.b.vst" just the last extension
    // goes.
    EXPECT_EQ(bundlemodel::ExecutableNamedAfterBundle("/p.d/A.b.vst", kMacOSLayout), "/p.d/A.b.vst/Contents/MacOS/A.b");
}

// Where the executable is found: the layouts in this platform's order, a
// file before a folder, a folder before none.
TEST(BundleModel, FindExecutableTriesTheLayoutsInOrder) {
    // Taken from the platform's order rather than named outright, since which layout comes first
    // differs between macOS and the rest.
    const Layout& own = bundlemodel::kOwnLayout;
    const Layout& other = OtherLayout(own);
    struct Case {
        const char* what;
        void (*make)(const fs::path& bundle, const Layout& own, const Layout& other);
        const Layout* expected;
        bool found;
    } const cases[] = {
        {"nothing there", [](const fs::path&, const Layout&, const Layout&) {}, &own, false},
        {"only the other layout's folder",
         [](const fs::path& b, const Layout&, const Layout& o) { fs::create_directories(b / o.folder); }, &other, false},
        {"both folders, no file",
         [](const fs::path& b, const Layout& m, const Layout& o) {
             // The other layout's folder is made first, so the own layout can win by its place in
             // kLayouts but not by age.
             fs::create_directories(b / o.folder);
             fs::create_directories(b / m.folder);
         },
         &own, false},
        {"the file in the other layout, the own folder empty",
         [](const fs::path& b, const Layout& m, const Layout& o) {
             // The empty own folder would decide the answer if folders were looked at before
             // files.
             fs::create_directories(b / m.folder);
             Touch(bundlemodel::ExecutablePath(b.string(), o, "Orbix"));
         },
         &other, true},
        {"the file in both layouts",
         [](const fs::path& b, const Layout& m, const Layout& o) {
             Touch(bundlemodel::ExecutablePath(b.string(), o, "Orbix"));
             Touch(bundlemodel::ExecutablePath(b.string(), m, "Orbix"));
         },
         &own, true},
        {"a folder of the executable's name in the own layout",
         [](const fs::path& b, const Layout& m, const Layout& o) {
             // A directory stands at the exact path where the own executable would be. It must not
             // pass for a file, so the search has to go on to the other layout.
             fs::create_directories(bundlemodel::ExecutablePath(b.string(), m, "Orbix"));
             Touch(bundlemodel::ExecutablePath(b.string(), o, "Orbix"));
         },
         &other, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const kit::TempDir temp;
        const fs::path bundle = temp.path / "Orbix.vst";
        // The bundle's folder exists in each case, so "nothing there" means an empty bundle and
        // not a missing one.
        fs::create_directories(bundle);
        c.make(bundle, own, other);
        const bundlemodel::Located located = bundlemodel::FindExecutable(bundle.string(), "Orbix");
        EXPECT_EQ(located.layout, c.expected);
        EXPECT_EQ(located.path, bundlemodel::ExecutablePath(bundle.string(), *c.expected, "Orbix"));
        // Asks the disk itself, since the located path looks the same whether or not a file is
        // there.
        EXPECT_EQ(fs::is_regular_file(located.path), c.found);
        // LayoutByFolders agrees with the search just when no file decided it. With the file in
        // the other layout and an empty own folder, it would answer the own layout while the
        // search answers the other.
        if (!c.found) {
            EXPECT_EQ(&bundlemodel::LayoutByFolders(bundle.string()), c.expected);
        }
    }
}

TEST(BundleModel, ReadsWhatInfoPlistDeclares) {
    const auto plist = [](const char* entries) {
        return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>") + entries +
               "</dict></plist>\n";
    };
    // The table separates the executable as written from the usable name: "../x" is kept as
    // declared but yields an empty usable name. It also separates an empty identifier, which
    // counts as declared, from one of another type, which does not.
    struct Case {
        const char* what;
        std::string document;
        bool hasIdentifier;
        const char* identifier;
        const char* declaredExecutable;
        const char* executable;
    } const cases[] = {
        {"both declared",
         plist("<key>CFBundleIdentifier</key><string>com.orbix.Orbix</string>"
               "<key>CFBundleExecutable</key><string>Orbix</string>"),
         true, "com.orbix.Orbix", "Orbix", "Orbix"},
        {"an executable outside its folder",
         plist("<key>CFBundleIdentifier</key><string></string><key>CFBundleExecutable</key><string>../x</string>"),
         true, "", "../x", ""},
        {"values of another type", plist("<key>CFBundleIdentifier</key><integer>1</integer>"
                                         "<key>CFBundleExecutable</key><true/>"),
         false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const kit::TempDir temp;
        const fs::path bundle = temp.path / "Orbix.vst";
        fs::create_directories(bundle / "Contents");
        // The stream is a temporary, closed at the end of this statement, so the document is fully
        // written before ReadInfo opens it.
        std::ofstream(bundle / bundlemodel::kInfoPlist) << c.document;
        infoplist::Dictionary info;
        // Stops the test on failure, because the checks below say nothing about a dictionary that
        // was not read.
        ASSERT_EQ(bundlemodel::ReadInfo(bundle.string(), info), infoplist::Status::kRead);
        const bundlemodel::Declared declared = bundlemodel::DeclaredBy(info);
        EXPECT_EQ(declared.hasIdentifier, c.hasIdentifier);
        EXPECT_EQ(declared.identifier, c.identifier);
        EXPECT_EQ(declared.declaredExecutable, c.declaredExecutable);
        EXPECT_EQ(declared.executable, c.executable);
    }
    const kit::TempDir temp;
    infoplist::Dictionary info;
    // A folder without Contents/Info.plist is reported as missing, a status of its own rather than
    // an empty dictionary that was read.
    EXPECT_EQ(bundlemodel::ReadInfo(temp.path.string(), info), infoplist::Status::kMissing);
}

}  // namespace
