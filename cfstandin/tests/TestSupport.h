// Helpers for the stand-in's tests: owning references, temporary bundle
// directories on disk and a fixture that checks nothing is left alive.
#ifndef ORBIX_CFSTANDIN_TEST_SUPPORT_H
#define ORBIX_CFSTANDIN_TEST_SUPPORT_H

#include <BundleLayout.h>
#include <CFStandIn/Inspect.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include "TempDir.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace cfstest {

namespace fs = std::filesystem;

struct Release {
    void operator()(CFTypeRef object) const { CFRelease(object); }
};
template <class Ref>
using Owned = std::unique_ptr<std::remove_pointer_t<Ref>, Release>;

Owned<CFStringRef> String(const std::string& text, CFStringEncoding encoding = kCFStringEncodingUTF8);
Owned<CFURLRef> Url(const std::string& path);
Owned<CFBundleRef> CreateBundle(const fs::path& directory);
CFBundleRef BundleWithIdentifier(const std::string& identifier);

// The URL's file-system representation, or nothing when it does not fit.
std::optional<std::string> FileSystemPath(CFURLRef url, CFIndex capacity = 4096);

// Writes Contents/Info.plist; an empty value leaves its key out.
void WriteInfoPlist(const fs::path& bundle, const std::string& identifier,
                    const std::string& executable = "Fixture");

// Makes "<parent>/<name>" with an Info.plist and, when `executable` is
// given, a copy of it as the bundle's executable (ExecutableIn).
fs::path MakeBundle(const fs::path& parent, const std::string& name, const std::string& identifier,
                    const fs::path& executable = CFSTANDIN_FIXTURE);

// The executable's folder in a bundle, and the file name of the "Fixture"
// executable that WriteInfoPlist declares by default.
inline const fs::path kExecutableFolder = ORBIX_LINUX_EXECUTABLE_FOLDER;
inline const std::string kFixtureFile = "Fixture" ORBIX_LINUX_EXECUTABLE_SUFFIX;

inline fs::path ExecutableIn(const fs::path& bundle) { return bundle / kExecutableFolder / kFixtureFile; }

// dlopen(RTLD_NOW | RTLD_LOCAL), as a host loads a plug-in; never closed.
void* Load(const std::string& path);

// Changes the current directory for its lifetime.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const fs::path& to);
    ~CurrentDirectory();

private:
    fs::path previous_;
};

// Each test gets a fresh folder and must leave no string or URL alive.
class StandInTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // An identifier of this test's own, so bundles of other tests in the
    // same process never answer for it.
    std::string Identifier(const std::string& suffix = "bundle") const;

    std::unique_ptr<kit::TempDir> temp_;
    fs::path dir_;
};

}  // namespace cfstest

#endif
