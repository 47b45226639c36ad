#include "FakeCoreFoundation.h"

#include "Shim.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

struct Object {
    std::string part;  // "main URL", "identifier string", ...
    std::string text;  // a string's text, a URL's path
    bool owned = true;
    bool released = false;
};

struct State {
    std::mutex lock;
    fakecf::Script script;
    std::deque<Object> objects;  // stable addresses: they are the refs
    Object ownBundle{"own bundle", "", false, false};
    std::vector<std::string> log;
    std::vector<std::string> errors;
};

State& S() {
    static State state;
    return state;
}

// A value of its own, so passing NULL or anything else for the default
// allocator shows in the log.
const char gDefaultAllocator = 0;

std::string AllocatorName(CFAllocatorRef allocator) {
    if (allocator == kCFAllocatorDefault) return "default";
    return allocator ? "another allocator" : "NULL";
}

std::string EncodingName(CFStringEncoding encoding) {
    char text[16];
    std::snprintf(text, sizeof text, encoding <= 0xFFFF ? "0x%04X" : "0x%08X",
                  static_cast<unsigned>(encoding));
    return text;
}

std::string Bool(Boolean value) { return value == 1 ? "true" : value == 0 ? "false" : "?"; }

// The object behind a ref the shim hands back, or null (with an error) for
// NULL, a ref the fake never gave out, or a released object.
Object* Find(State& s, const void* ref, const char* operation) {
    Object* found = nullptr;
    if (ref == &s.ownBundle) found = &s.ownBundle;
    for (Object& object : s.objects) {
        if (&object == ref) found = &object;
    }
    if (!found) {
        s.errors.push_back(std::string(operation) + (ref ? " given a foreign object" : " given NULL"));
    } else if (found->released) {
        s.errors.push_back(std::string(operation) + " given the released " + found->part);
        found = nullptr;
    }
    return found;
}

std::string Name(State& s, const void* ref, const char* operation) {
    const Object* object = Find(s, ref, operation);
    return object ? object->part : "<bad object>";
}

const void* Make(State& s, std::string part, std::string text) {
    s.objects.push_back(Object{std::move(part), std::move(text)});
    return &s.objects.back();
}

bool Fails(const State& s, fakecf::Step step) { return s.script.fail == step; }

}  // namespace

namespace fakecf {

void Reset(const Script& script) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.script = script;
    s.objects.clear();
    s.ownBundle.released = false;
    s.log.clear();
    s.errors.clear();
}

std::vector<std::string> Log() {
    std::lock_guard<std::mutex> guard(S().lock);
    return S().log;
}

std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> guard(S().lock);
    return S().errors;
}

std::vector<std::string> Live() {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<std::string> live;
    for (const Object& object : s.objects) {
        if (!object.released) live.push_back(object.part);
    }
    return live;
}

}  // namespace fakecf

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = reinterpret_cast<CFAllocatorRef>(&gDefaultAllocator);

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!cStr) {
        s.errors.push_back("CFStringCreateWithCString given NULL text");
        return nullptr;
    }
    s.log.push_back("CFStringCreateWithCString(" + AllocatorName(alloc) + ", \"" + cStr + "\", " +
                    EncodingName(encoding) + ")");
    const bool identifier = std::strcmp(cStr, kShimBundleIdentifier) == 0;
    const bool entryName = std::strcmp(cStr, kMainEntryName) == 0;
    const fakecf::Step step = identifier  ? fakecf::Step::IdentifierString
                              : entryName ? fakecf::Step::EntryNameString
                                          : fakecf::Step::MainPathString;
    if (Fails(s, step)) return nullptr;
    const char* part = identifier ? "identifier string" : entryName ? "entry-name string" : "main path string";
    return static_cast<CFStringRef>(Make(s, part, cStr));
}

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.log.push_back("CFBundleGetBundleWithIdentifier(" +
                    Name(s, bundleID, "CFBundleGetBundleWithIdentifier") + ")");
    if (Fails(s, fakecf::Step::BundleLookup)) return nullptr;
    return reinterpret_cast<CFBundleRef>(&s.ownBundle);
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.log.push_back("CFBundleCopyBundleURL(" + Name(s, bundle, "CFBundleCopyBundleURL") + ")");
    if (Fails(s, fakecf::Step::BundleURL)) return nullptr;
    return static_cast<CFURLRef>(Make(s, "own URL", s.script.bundlePath));
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase,
                                         uint8_t* buffer, CFIndex maxBufLen) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    const Object* object = Find(s, url, "CFURLGetFileSystemRepresentation");
    s.log.push_back("CFURLGetFileSystemRepresentation(" + (object ? object->part : "<bad object>") +
                    ", " + Bool(resolveAgainstBase) + ", " + std::to_string(maxBufLen) + ")");
    if (!object || !buffer || maxBufLen < 0) return false;
    for (CFIndex i = 0; i < maxBufLen; ++i) {
        if (buffer[i] != 0) {
            s.errors.push_back("path buffer not all zero");
            break;
        }
    }
    if (Fails(s, fakecf::Step::PathRead)) return false;
    const std::string& path = object->text;
    if (path.size() + 1 > static_cast<std::size_t>(maxBufLen)) return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    // Whatever follows the zero byte is not part of the path.
    std::memset(buffer + path.size() + 1, 'Z', static_cast<std::size_t>(maxBufLen) - path.size() - 1);
    return true;
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    const Object* path = Find(s, filePath, "CFURLCreateWithFileSystemPath");
    s.log.push_back("CFURLCreateWithFileSystemPath(" + AllocatorName(allocator) + ", " +
                    (path ? path->part : "<bad object>") + ", " + std::to_string(pathStyle) + ", " +
                    Bool(isDirectory) + ")");
    if (!path || Fails(s, fakecf::Step::MainURL)) return nullptr;
    return static_cast<CFURLRef>(Make(s, "main URL", path->text));
}

CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    const Object* url = Find(s, bundleURL, "CFBundleCreate");
    s.log.push_back("CFBundleCreate(" + AllocatorName(allocator) + ", " +
                    (url ? url->part : "<bad object>") + ")");
    if (!url || Fails(s, fakecf::Step::MainBundle)) return nullptr;
    return reinterpret_cast<CFBundleRef>(const_cast<void*>(Make(s, "main bundle", url->text)));
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.log.push_back("CFBundleGetIdentifier(" + Name(s, bundle, "CFBundleGetIdentifier") + ")");
    return nullptr;
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    const Object* a = Find(s, cf1, "CFEqual");
    const Object* b = Find(s, cf2, "CFEqual");
    s.log.push_back("CFEqual(" + (a ? a->part : "<bad object>") + ", " + (b ? b->part : "<bad object>") + ")");
    return a != nullptr && b != nullptr && a->text == b->text;
}

void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    const Object* name = Find(s, functionName, "CFBundleGetFunctionPointerForName");
    s.log.push_back("CFBundleGetFunctionPointerForName(" +
                    Name(s, bundle, "CFBundleGetFunctionPointerForName") + ", " +
                    (name ? name->part : "<bad object>") + ")");
    if (Fails(s, fakecf::Step::EntryLookup)) return nullptr;
    return s.script.entry;
}

void CFRelease(CFTypeRef cf) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    Object* object = Find(s, cf, "CFRelease");
    if (!object) return;
    s.log.push_back("CFRelease(" + object->part + ")");
    if (!object->owned) {
        s.errors.push_back("CFRelease of the not owned " + object->part);
    } else {
        object->released = true;
    }
}

}  // extern "C"
