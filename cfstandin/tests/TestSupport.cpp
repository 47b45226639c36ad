#include "TestSupport.h"

#include <dlfcn.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace cfstest {

Owned<CFStringRef> String(const std::string& text, CFStringEncoding encoding) {
    return Owned<CFStringRef>(CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), encoding));
}

Owned<CFURLRef> Url(const std::string& path) {
    const auto string = String(path);
    if (!string) return nullptr;
    return Owned<CFURLRef>(
        CFURLCreateWithFileSystemPath(kCFAllocatorDefault, string.get(), kCFURLPOSIXPathStyle, true));
}

Owned<CFBundleRef> CreateBundle(const fs::path& directory) {
    const auto url = Url(directory.string());
    if (!url) return nullptr;
    return Owned<CFBundleRef>(CFBundleCreate(kCFAllocatorDefault, url.get()));
}

CFBundleRef BundleWithIdentifier(const std::string& identifier) {
    const auto string = String(identifier);
    return string ? CFBundleGetBundleWithIdentifier(string.get()) : nullptr;
}

std::optional<std::string> FileSystemPath(CFURLRef url, CFIndex capacity) {
    std::vector<uint8_t> buffer(static_cast<std::size_t>(capacity) + 1, 0xAA);
    if (!CFURLGetFileSystemRepresentation(url, true, buffer.data(), capacity)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(buffer.data()));
}

void WriteInfoPlist(const fs::path& bundle, const std::string& identifier, const std::string& executable) {
    fs::create_directories(bundle / "Contents");
    std::ofstream out(bundle / "Contents" / "Info.plist");
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n";
    if (!executable.empty()) out << "\t<key>CFBundleExecutable</key>\n\t<string>" << executable << "</string>\n";
    if (!identifier.empty()) out << "\t<key>CFBundleIdentifier</key>\n\t<string>" << identifier << "</string>\n";
    out << "\t<key>CFBundlePackageType</key>\n\t<string>BNDL</string>\n</dict>\n</plist>\n";
}

fs::path MakeBundle(const fs::path& parent, const std::string& name, const std::string& identifier,
                    const fs::path& executable) {
    const fs::path bundle = parent / name;
    WriteInfoPlist(bundle, identifier);
    if (!executable.empty()) {
        fs::create_directories(ExecutableIn(bundle).parent_path());
        fs::copy_file(executable, ExecutableIn(bundle));
    }
    return bundle;
}

void* Load(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    return handle;
}

CurrentDirectory::CurrentDirectory(const fs::path& to) : previous_(fs::current_path()) {
    fs::current_path(to);
}

CurrentDirectory::~CurrentDirectory() { fs::current_path(previous_); }

void StandInTest::SetUp() {
    temp_ = std::make_unique<kit::TempDir>("cfstandin");
    dir_ = temp_->path;
}

void StandInTest::TearDown() {
    EXPECT_EQ(CFStandInLiveCount(kCFStandInString), 0);
    EXPECT_EQ(CFStandInLiveCount(kCFStandInURL), 0);
    temp_.reset();
}

std::string StandInTest::Identifier(const std::string& suffix) const {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("org.cfstandin.test.") + test->test_suite_name() + "." + test->name() + "." + suffix;
}

}  // namespace cfstest
