// The macOS bundles of a staged plug-in folder, loaded by the Mach-O host of
// this process and driven as a macOS host drives them.
//
//   macho-host-tests --stage <stage/VST> [--arch x86_64|arm64] [gtest options]
#include "Host.h"
#include "MachOImage.h"

#include <MachOFormat.h>

#include <CFStandIn/Images.h>
#include <CFStandIn/Inspect.h>
#include <vst2/Vst2Abi.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string gStage;
// Each bundle's identifier as the build gave it (--identifiers).
std::map<std::string, std::string> gIdentifiers;

// Reads "<name><tab><identifier>" lines.
bool ReadIdentifiers(const std::string& file) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos) gIdentifiers[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return !gIdentifiers.empty();
}

struct Variant {
    const char* name;
    const char* effect;  // the demo names its effect after the flags it was given
    std::int32_t inputs, outputs;
    char uniqueDigit;
};
constexpr Variant kVariants[] = {
    {"Orbix (SC Mono)", "Orbix (SC Mono)", 2, 1, '3'},
    {"Orbix (SC)", "Orbix (SC)", 4, 2, '2'},
    {"Orbix (Mono)", "Orbix (Mono)", 1, 1, '1'},
};

std::string TestNameOf(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return text;
}

std::intptr_t HostCallback(AEffect*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
    return opcode == vst2::audioMasterVersion ? 2400 : 0;
}

using Entry = AEffect* (*)(audioMasterCallback);

Entry EntryOf(const macho::Image& image, const char* name) {
    return reinterpret_cast<Entry>(image.Export(name));
}

std::string EffectName(AEffect* effect) {
    char name[64] = {};
    effect->dispatcher(effect, vst2::effGetEffectName, 0, 0, name, 0.0f);
    return name;
}

// The effect answers as the demo's effect of `variant` does: name,
// channels, unique ID and one block of processReplacing at unit gain.
void ExpectDemoEffect(AEffect* effect, const Variant& variant) {
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->magic, vst2::kEffectMagic);
    EXPECT_EQ(EffectName(effect), variant.effect);
    EXPECT_EQ(effect->numInputs, variant.inputs);
    EXPECT_EQ(effect->numOutputs, variant.outputs);
    EXPECT_EQ(effect->uniqueID, vst2::fourCC('O', 'r', 'b', variant.uniqueDigit));
    constexpr int kFrames = 64;
    std::vector<std::vector<float>> in(static_cast<std::size_t>(effect->numInputs), std::vector<float>(kFrames));
    std::vector<std::vector<float>> out(static_cast<std::size_t>(effect->numOutputs),
                                        std::vector<float>(kFrames, -7.0f));
    std::vector<float*> inputs, outputs;
    for (std::size_t c = 0; c < in.size(); ++c) {
        for (int i = 0; i < kFrames; ++i) in[c][static_cast<std::size_t>(i)] = 0.01f * static_cast<float>(i) - static_cast<float>(c);
        inputs.push_back(in[c].data());
    }
    for (auto& channel : out) outputs.push_back(channel.data());
    effect->processReplacing(effect, inputs.data(), outputs.data(), kFrames);
    for (std::size_t c = 0; c < out.size(); ++c) EXPECT_EQ(out[c], in[c]) << "output " << c;
    // Texts the demo formats with snprintf: a double, two strings, two ints
    // (on arm64 macOS every one of them is passed on the stack).
    char text[64] = {};
    effect->dispatcher(effect, vst2::effGetParamDisplay, 0, 0, text, 0.0f);
    EXPECT_STREQ(text, "0.0");
    vst2::VstPinProperties pin{};
    effect->dispatcher(effect, vst2::effGetInputProperties, 0, 0, &pin, 0.0f);
    EXPECT_STREQ(pin.label, variant.outputs == 2 ? "Input L" : "Input");
    const std::string layout = std::to_string(variant.inputs) + "in" + std::to_string(variant.outputs) + "out";
    EXPECT_EQ(effect->dispatcher(effect, vst2::effCanDo, 0, 0, const_cast<char*>(layout.c_str()), 0.0f), 1);
    effect->dispatcher(effect, vst2::effClose, 0, 0, nullptr, 0.0f);
}

bool StartsWith(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

// What every first call's CoreFoundation calls keep, whichever way the
// bundle found itself (the order of the calls is the resolution tests'
// matter): one lookup by identifier, the default allocator everywhere, the
// identifier and the entry name as Windows Latin 1 and the main path as
// UTF-8, nothing called while the thread could be cancelled, every object a
// Create or Copy made released once, and no bundle released but the one the
// shim made of its own folder: neither the looked-up one nor the main plug-in.
void ExpectResolutionInvariants(const std::vector<std::string>& calls, const std::string& identifier,
                                const std::string& mainPath) {
    std::map<std::string, int> made, released;
    std::vector<std::string> neverReleased;
    int lookups = 0;
    bool identifierString = false, entryString = false, mainPathString = false;
    for (const std::string& call : calls) {
        SCOPED_TRACE(call);
        EXPECT_EQ(call.find(" while cancellable"), std::string::npos);
        EXPECT_EQ(call.find("(allocator "), std::string::npos) << "an allocator other than kCFAllocatorDefault";
        const std::size_t equals = call.rfind(") = ");
        const std::string result = equals == std::string::npos ? std::string() : call.substr(equals + 4);
        if (StartsWith(call, "CFBundleGetBundleWithIdentifier(")) {
            ++lookups;
            if (result != "NULL") neverReleased.push_back(result);
        } else if (StartsWith(call, "CFBundleCreate(")) {
            if (result == "bundle \"Orbix.vst\"") {
                neverReleased.push_back(result);
            } else if (result != "NULL") {
                ++made[result];
            }
        } else if (StartsWith(call, "CFStringCreateWithCString(") || StartsWith(call, "CFBundleCopyBundleURL(") ||
                   StartsWith(call, "CFURLCreateWithFileSystemPath(")) {
            if (result != "NULL") ++made[result];
            identifierString |= StartsWith(call, ("CFStringCreateWithCString(kCFAllocatorDefault, \"" + identifier +
                                                  "\", 0x0500)").c_str());
            entryString |= StartsWith(call, "CFStringCreateWithCString(kCFAllocatorDefault, \"VERerezaVuze\", 0x0500)");
            mainPathString |= StartsWith(call, ("CFStringCreateWithCString(kCFAllocatorDefault, \"" + mainPath +
                                                "\", 0x08000100)").c_str());
        } else if (StartsWith(call, "CFRelease(")) {
            ++released[call.substr(10, call.size() - 11)];
        }
    }
    EXPECT_EQ(lookups, 1);
    EXPECT_TRUE(identifierString) << "the identifier, as Windows Latin 1";
    EXPECT_TRUE(entryString) << "the entry name, as Windows Latin 1";
    EXPECT_TRUE(mainPathString) << "the main path " << mainPath << ", as UTF-8";
    for (const auto& [object, times] : made) EXPECT_EQ(released[object], times) << object << " released as often as made";
    for (const auto& [object, times] : released) EXPECT_EQ(made[object], times) << object << " released, not made";
    for (const std::string& bundle : neverReleased) EXPECT_EQ(released.count(bundle), 0u) << bundle << " released";
}

// A plug-in folder of its own in a temporary directory, with copies of
// bundles of the staged one.
class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "macho-host.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        root_ = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // Copies the staged bundle `name` in as `as`.
    std::string Copy(const std::string& name, const std::string& as) const {
        const fs::path to = root_ / (as + ".vst");
        fs::copy(fs::path(gStage) / (name + ".vst"), to, fs::copy_options::recursive);
        return to.string();
    }
    fs::path root() const { return root_; }

private:
    fs::path root_;
};

std::string Staged(const std::string& name) { return (fs::path(gStage) / (name + ".vst")).string(); }

// ------------------------------------------------------------------ tests

class EachVariant : public testing::TestWithParam<Variant> {};

TEST_P(EachVariant, BothEntriesReturnTheDemosEffectForTheFlagsOfTheName) {
    for (const char* entryName : {"VSTPluginMain", "main_macho"}) {
        SCOPED_TRACE(entryName);
        macho::Image& image = host::LoadBundle(Staged(GetParam().name));
        EXPECT_GT(image.FramesDescribed(), 0u);
        const Entry entry = EntryOf(image, entryName);
        ASSERT_NE(entry, nullptr);
        ExpectDemoEffect(entry(&HostCallback), GetParam());
        ExpectDemoEffect(entry(&HostCallback), GetParam());  // the resolved path: a new effect each call
    }
}

TEST_P(EachVariant, CoreFoundationCallsOfTheResolutionKeepTheirInvariants) {
    const Variant& variant = GetParam();
    macho::Image& image = host::LoadBundle(Staged(variant.name));
    host::TakeCalls();
    AEffect* effect = EntryOf(image, "VSTPluginMain")(&HostCallback);
    ExpectResolutionInvariants(host::TakeCalls(), gIdentifiers[variant.name],
                               (fs::absolute(gStage) / "Orbix.vst").string());
    int cancellation = PTHREAD_CANCEL_DISABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &cancellation);
    EXPECT_EQ(cancellation, PTHREAD_CANCEL_ENABLE) << "the first call gives the thread its cancellation back";
    EXPECT_EQ(CFStandInLiveCount(kCFStandInString), 0);
    EXPECT_EQ(CFStandInLiveCount(kCFStandInURL), 0);
    ExpectDemoEffect(effect, variant);

    EntryOf(image, "main_macho")(&HostCallback);
    EXPECT_EQ(host::TakeCalls(), std::vector<std::string>()) << "a later call resolves nothing";
}

TEST_P(EachVariant, AnAllocationFailureAtEachAllocationOfTheFirstCallLeavesTheGateOpen) {
    const Variant& variant = GetParam();
    const auto firstCall = [&](Entry entry, std::size_t failAt) {
        host::CountAllocations(failAt);
        AEffect* effect = entry(&HostCallback);
        return std::make_pair(effect, host::StopCounting());
    };
    const auto [effect, all] = firstCall(EntryOf(host::LoadBundle(Staged(variant.name)), "VSTPluginMain"), 0);
    ExpectDemoEffect(effect, variant);
    EXPECT_EQ(all.made, all.freed);
    for (std::size_t failAt = 1; failAt <= static_cast<std::size_t>(all.made); ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " of " + std::to_string(all.made) + " fails");
        const Entry entry = EntryOf(host::LoadBundle(Staged(variant.name)), "VSTPluginMain");
        host::TakeCalls();
        const auto [failed, counted] = firstCall(entry, failAt);
        EXPECT_EQ(failed, nullptr);
        EXPECT_EQ(counted.made, counted.freed) << "what was made is freed";
        EXPECT_EQ(CFStandInLiveCount(kCFStandInString), 0);
        EXPECT_EQ(CFStandInLiveCount(kCFStandInURL), 0);
        for (const std::string& call : host::TakeCalls()) {
            EXPECT_NE(call, "CFRelease(bundle \"Orbix.vst\")") << "the main plug-in's bundle stays";
        }
        ExpectDemoEffect(entry(&HostCallback), variant);  // the gate stayed open: this call resolves
    }
}

// A host whose executable replaces operator new and delete with a heap of
// its own: libc++'s out-of-line string code allocates from it (dyld binds
// libc++'s calls to the process's one definition), so the bundle's inline
// code must free with it too, through weak binds, and never with libc++abi's
// own delete.
TEST_P(EachVariant, AHostThatReplacesOperatorNewGetsNoForeignBlock) {
    struct Replacing {
        Replacing() { host::ReplaceOperatorNew(true); }
        ~Replacing() { host::ReplaceOperatorNew(false); }
    } const replacing;
    macho::Image& image = host::LoadBundle(Staged(GetParam().name));
    for (const char* entryName : {"VSTPluginMain", "main_macho", "VSTPluginMain"}) {
        SCOPED_TRACE(entryName);
        ExpectDemoEffect(EntryOf(image, entryName)(&HostCallback), GetParam());
        EXPECT_EQ(host::ForeignBlocks(), 0) << "blocks freed by the other heap than the one that made them";
    }
}

INSTANTIATE_TEST_SUITE_P(, EachVariant, testing::ValuesIn(kVariants),
                         [](const auto& info) { return TestNameOf(info.param.name); });

TEST(RenamedBundle, PassesTheFlagsOfItsNewName) {
    struct Case {
        const char* bundle;
        const char* renamed;
        const Variant& expected;
    };
    for (const Case& c : {Case{"Orbix (SC Mono)", "Orbix (Mono)", kVariants[2]},
                          Case{"Orbix (Mono)", "Orbix (SC)", kVariants[1]},
                          Case{"Orbix (SC)", "Orbix (SC Mono)", kVariants[0]}}) {
        SCOPED_TRACE(std::string(c.bundle) + " renamed " + c.renamed);
        const Folder folder;
        folder.Copy("Orbix", "Orbix");
        // Only the directory is renamed: its executable keeps the name Info.plist gives it.
        const std::string renamed = folder.Copy(c.bundle, c.renamed);
        ExpectDemoEffect(EntryOf(host::LoadBundle(renamed), "VSTPluginMain")(&HostCallback), c.expected);
    }
}

TEST(UnreachableMainPlugin, AnswersNullOnEveryCall) {
    struct Case {
        const char* what;
        void (*breakIt)(const fs::path& main);
    };
    for (const Case& c : {Case{"no main plug-in", [](const fs::path& main) { fs::remove_all(main); }},
                          Case{"no main executable",
                               [](const fs::path& main) { fs::remove(host::ExecutableIn(main, "Orbix")); }}}) {
        SCOPED_TRACE(c.what);
        const Folder folder;
        c.breakIt(folder.Copy("Orbix", "Orbix"));
        macho::Image& image = host::LoadBundle(folder.Copy("Orbix (SC)", "Orbix (SC)"));
        EXPECT_EQ(EntryOf(image, "VSTPluginMain")(&HostCallback), nullptr);
        EXPECT_EQ(EntryOf(image, "main_macho")(&HostCallback), nullptr);
        EXPECT_EQ(EntryOf(image, "VSTPluginMain")(&HostCallback), nullptr);
    }
    EXPECT_EQ(host::Refusals(), std::vector<std::string>());
}

TEST(FirstCalls, SixteenThreadsTogetherResolveOnce) {
    macho::Image& image = host::LoadBundle(Staged("Orbix (SC Mono)"));
    const Entry entry = EntryOf(image, "VSTPluginMain");
    host::TakeCalls();
    constexpr int kThreads = 16;
    std::mutex lock;
    std::condition_variable go;
    int waiting = 0;
    std::vector<AEffect*> effects(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            {
                std::unique_lock<std::mutex> hold(lock);
                if (++waiting == kThreads) go.notify_all();
                go.wait(hold, [&] { return waiting == kThreads; });
            }
            effects[static_cast<std::size_t>(t)] = entry(&HostCallback);
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::vector<std::string> calls = host::TakeCalls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.rfind("CFBundleGetBundleWithIdentifier", 0) == 0; }),
              1);
    for (AEffect* effect : effects) ExpectDemoEffect(effect, kVariants[0]);
}

// Both kinds of macOS host, in a process of their own (the table of bundles
// by identifier keeps whatever any earlier test entered in it):
//   - one that opens a plug-in with CFBundleCreate, which enters it in
//     CoreFoundation's table, so the bundle's lookup by identifier finds it;
//   - one that dlopens the executable, which CoreFoundation does not see: the
//     lookup finds nothing, and the bundle opens its own folder instead.
// Each scans the four bundles one at a time, unloading each before the next
// as a scanner does, or all of them loaded together.
enum class HostKind { kCFBundleCreate, kDlopen };
struct HostCase {
    HostKind kind;
    bool oneAtATime;
    const char* name;
};

class HostKinds : public testing::TestWithParam<HostCase> {
protected:
    struct Opened {
        macho::Image* image;
        CFBundleRef bundle;  // the CFBundleCreate host's
    };
    Opened Open(const std::string& bundle) const {
        if (GetParam().kind == HostKind::kDlopen) return {&host::LoadBundle(bundle), nullptr};
        const host::CreatedBundle created = host::OpenWithCoreFoundation(bundle);
        return {created.image, created.bundle};
    }
    static void Close(const Opened& opened) {
        if (opened.bundle != nullptr) {
            host::Close({opened.bundle, opened.image});
        } else {
            host::Unload(*opened.image);
        }
    }
    // The scan of the plug-in folder's main plug-in and the variants
    // `names` (copies under those names), calling `each` with every variant
    // loaded.
    template <class Each>
    void Scan(const Folder& folder, const std::vector<std::string>& names, Each&& each) const {
        std::vector<std::string> bundles;
        for (const std::string& name : names) bundles.push_back((folder.root() / (name + ".vst")).string());
        const Opened main = Open((folder.root() / "Orbix.vst").string());  // a scanner opens it too
        Close(main);
        if (GetParam().oneAtATime) {
            for (std::size_t i = 0; i < bundles.size(); ++i) {
                const Opened opened = Open(bundles[i]);
                each(i, *opened.image);
                Close(opened);
            }
            return;
        }
        std::vector<Opened> all;
        for (const std::string& bundle : bundles) all.push_back(Open(bundle));
        for (std::size_t i = 0; i < all.size(); ++i) each(i, *all[i].image);
        for (const Opened& opened : all) Close(opened);
    }
};

TEST_P(HostKinds, EveryVariantAnswersTheEffectOfItsFlags) {
    const Folder folder;
    folder.Copy("Orbix", "Orbix");
    std::vector<std::string> names;
    for (const Variant& variant : kVariants) {
        folder.Copy(variant.name, variant.name);
        names.push_back(variant.name);
    }
    const std::string main = (folder.root() / "Orbix.vst").string();
    Scan(folder, names, [&](std::size_t i, macho::Image& image) {
        const Variant& variant = kVariants[i];
        SCOPED_TRACE(variant.name);
        host::TakeCalls();
        ExpectDemoEffect(EntryOf(image, "VSTPluginMain")(&HostCallback), variant);
        const std::vector<std::string> calls = host::TakeCalls();
        ExpectResolutionInvariants(calls, gIdentifiers[variant.name], main);
        const std::string own = std::string("bundle \"") + variant.name + ".vst\"";
        const bool madeOwn = std::any_of(calls.begin(), calls.end(), [&](const std::string& call) {
            return StartsWith(call, "CFBundleCreate(") && call.size() > own.size() &&
                   call.compare(call.size() - own.size(), own.size(), own) == 0;
        });
        if (GetParam().kind == HostKind::kCFBundleCreate) {
            EXPECT_EQ(CFStandInLastLookupPass(), kCFStandInFoundInTable);
            EXPECT_FALSE(madeOwn) << "found by identifier, the bundle opens nothing of its own";
        } else {
            EXPECT_EQ(CFStandInLastLookupPass(), kCFStandInFoundNothing);
            EXPECT_TRUE(madeOwn) << "the bundle opens its own folder";
        }
        ExpectDemoEffect(EntryOf(image, "main_macho")(&HostCallback), variant);  // forwarded
    });
}

// A bundle whose Info.plist declares another identifier than the one
// compiled into it is not itself to the lookup, nor to its own folder's
// bundle: null, in both kinds of host.
TEST_P(HostKinds, AVariantDeclaringAnotherIdentifierAnswersNull) {
    const Folder folder;
    folder.Copy("Orbix", "Orbix");
    std::vector<std::string> names;
    for (const Variant& variant : kVariants) {
        const fs::path plist = fs::path(folder.Copy(variant.name, variant.name)) / "Contents" / "Info.plist";
        std::ifstream in(plist);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string& identifier = gIdentifiers[variant.name];
        const std::size_t at = text.find("<string>" + identifier + "</string>");
        ASSERT_NE(at, std::string::npos) << plist;
        text.replace(at + 8, identifier.size(), identifier + ".edited");
        std::ofstream(plist, std::ios::trunc) << text;
        names.push_back(variant.name);
    }
    Scan(folder, names, [&](std::size_t i, macho::Image& image) {
        SCOPED_TRACE(kVariants[i].name);
        EXPECT_EQ(EntryOf(image, "VSTPluginMain")(&HostCallback), nullptr);
        EXPECT_EQ(EntryOf(image, "main_macho")(&HostCallback), nullptr);
    });
    host::TakeCalls();
}

INSTANTIATE_TEST_SUITE_P(, HostKinds,
                         testing::Values(HostCase{HostKind::kCFBundleCreate, true, "CFBundleCreate_one_at_a_time"},
                                         HostCase{HostKind::kCFBundleCreate, false, "CFBundleCreate_all_at_once"},
                                         HostCase{HostKind::kDlopen, true, "dlopen_one_at_a_time"},
                                         HostCase{HostKind::kDlopen, false, "dlopen_all_at_once"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The passes of the framework's lookup that search the loaded images find
// a bundle in a framework layout, each as its rule says: the caller's own
// image in "<its name>.framework"; an image whose file name the identifier
// ends with; any image in a framework once the number loaded has changed,
// and not while it has not (then the bundle opens its own folder). A
// variant's copy in such a layout, beside a main plug-in named to match,
// as the dlopen host loads it.
TEST(HostKindsLookupPasses, FindAFrameworkLayoutEachByItsRule) {
    const Variant& variant = kVariants[1];  // Orbix (SC)
    // "<stem> (SC).framework" holding the variant's executable as `file`,
    // beside "<stem>.framework", the main plug-in; in a folder of its own,
    // gone with it, so that no case finds another's bundle in the table.
    const auto frameworkCopy = [&](const Folder& folder, const std::string& stem, const std::string& file) {
        fs::copy(Staged("Orbix"), folder.root() / (stem + ".framework"), fs::copy_options::recursive);
        const fs::path framework = folder.root() / (stem + " (SC).framework");
        fs::copy(Staged(variant.name), framework, fs::copy_options::recursive);
        const fs::path executable = host::ExecutableIn(framework, file);
        if (file != variant.name) fs::rename(host::ExecutableIn(framework, variant.name), executable);
        return executable.string();
    };
    const std::string identifier = gIdentifiers[variant.name];
    struct Case {
        const char* what;
        std::string stem, file;
        CFStandInLookupPass pass;
    };
    const Case cases[] = {
        {"the caller's own image", "Orbix", "Orbix (SC)", kCFStandInFoundByCaller},
        {"named like the identifier", "Hinted", identifier.substr(identifier.rfind('.') + 1), kCFStandInFoundByHint},
        {"a rescan, the count having changed", "Scanned", "Other", kCFStandInFoundByRescan},
    };
    // An image loaded, and later unloaded, to bring the count back to the
    // last rescan's: each case adds its main plug-in's image for good.
    const macho::Image& spare = host::LoadBundle(Staged(kVariants[2].name));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Folder folder;
        macho::Image& image = host::LoadExecutable(frameworkCopy(folder, c.stem, c.file));
        ExpectDemoEffect(EntryOf(image, "VSTPluginMain")(&HostCallback), variant);
        EXPECT_EQ(CFStandInLastLookupPass(), c.pass);
        host::Unload(image);
    }
    // As many images loaded as at the last rescan: none runs, and the bundle
    // opens its own folder.
    host::Unload(spare);
    const Folder folder;
    macho::Image& image = host::LoadExecutable(frameworkCopy(folder, "Again", "Other"));
    host::TakeCalls();
    ExpectDemoEffect(EntryOf(image, "VSTPluginMain")(&HostCallback), variant);
    EXPECT_EQ(CFStandInLastLookupPass(), kCFStandInFoundNothing);
    const std::vector<std::string> calls = host::TakeCalls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
        return StartsWith(call, "CFBundleCreate(kCFAllocatorDefault, url#1) = bundle \"Again (SC).framework\"");
    })) << "the bundle opens its own folder";
    host::Unload(image);
}

// The loader refuses what it does not implement, saying what it was.
TEST(Loader, RefusesWhatItDoesNotImplement) {
    const fs::path original = host::ExecutableIn(Staged("Orbix (SC)"), "Orbix (SC)");
    std::ifstream in(original, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 32u);
    // Of a universal file, the host's slice alone: a thin file of its own.
    const auto bigEndian = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, &bytes[at], 4);
        return __builtin_bswap32(v);
    };
    namespace format = macho::format;
    if (bigEndian(0) == format::kFatMagic) {
        const std::int32_t cpu =
            macho::kHostArch == macho::Arch::kArm64 ? format::kCpuTypeArm64 : format::kCpuTypeX86_64;
        std::vector<char> slice;
        for (std::uint32_t i = 0; i < bigEndian(offsetof(format::FatHeader, nfat_arch)); ++i) {
            const std::size_t entry = sizeof(format::FatHeader) + i * sizeof(format::FatArch);
            if (static_cast<std::int32_t>(bigEndian(entry + offsetof(format::FatArch, cputype))) != cpu) continue;
            const std::size_t offset = bigEndian(entry + offsetof(format::FatArch, offset)),
                              size = bigEndian(entry + offsetof(format::FatArch, size));
            ASSERT_LE(offset + size, bytes.size());
            slice.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                         bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
        }
        ASSERT_FALSE(slice.empty()) << "no slice of the host's architecture";
        bytes = std::move(slice);
    }
    const auto replaceFirst = [](std::vector<char>& file, const std::string& from, const std::string& to) {
        const auto at = std::search(file.begin(), file.end(), from.begin(), from.end());
        if (at == file.end()) return false;
        std::copy(to.begin(), to.end(), at);
        return true;
    };
    struct Case {
        const char* what;
        bool (*plant)(std::vector<char>&, decltype(replaceFirst)&);
        const char* refusal;
    };
    const auto setCommand = [](std::vector<char>& file, std::uint32_t from, std::uint32_t to) {
        for (std::size_t at = sizeof(format::MachHeader64); at + sizeof(format::LoadCommand) <= file.size();) {
            std::uint32_t cmd, size;
            std::memcpy(&cmd, &file[at], 4);
            std::memcpy(&size, &file[at + 4], 4);
            if (cmd == from) {
                std::memcpy(&file[at], &to, 4);
                return true;
            }
            if (size == 0) return false;
            at += size;
        }
        return false;
    };
    static decltype(setCommand)* set = nullptr;
    set = &setCommand;
    const Case cases[] = {
        {"an import not on the list",
         [](std::vector<char>& f, decltype(replaceFirst)& r) { return r(f, std::string("_memchr\0", 8), std::string("_memchx\0", 8)); },
         "import _memchx of /usr/lib/libSystem.B.dylib is not on the host's allow-list"},
        {"chained fixups", [](std::vector<char>& f, decltype(replaceFirst)&) { return (*set)(f, format::kLoadFunctionStarts, 0x80000034); },
         "load command 0x80000034 (required) is not implemented"},
        {"an unknown required load command",
         [](std::vector<char>& f, decltype(replaceFirst)&) { return (*set)(f, format::kLoadDataInCode, 0x800000F0); },
         "load command 0x800000f0 (required) is not implemented"},
        {"a re-exported library", [](std::vector<char>& f, decltype(replaceFirst)&) { return (*set)(f, format::kLoadDylib, 0x8000001F); },
         "load command 0x8000001f (required) is not implemented"},
        {"thread-local data",
         [](std::vector<char>& f, decltype(replaceFirst)& r) {
             // __common, a zero-fill section (type 1), made one of thread-local zero-fill (type 0x12).
             const std::string name("__common\0\0\0\0\0\0\0\0__DATA", 22);
             const auto at = std::search(f.begin(), f.end(), name.begin(), name.end());
             if (at == f.end()) return false;
             const std::size_t flags = static_cast<std::size_t>(at - f.begin()) + offsetof(format::Section64, flags);
             f[flags] = 0x12;
             (void)r;
             return true;
         },
         "holds initialisers or thread-local data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> planted = bytes;
        ASSERT_TRUE(c.plant(planted, replaceFirst)) << "the fault could not be planted";
        const Folder folder;
        const fs::path bundle = folder.Copy("Orbix (SC)", "Orbix (SC)");
        std::ofstream(host::ExecutableIn(bundle, "Orbix (SC)"), std::ios::binary)
            .write(planted.data(), static_cast<std::streamsize>(planted.size()));
        try {
            host::LoadBundle(bundle.string());
            ADD_FAILURE() << "loaded";
        } catch (const macho::Refused& refused) {
            EXPECT_NE(std::string(refused.what()).find(c.refusal), std::string::npos) << refused.what();
        }
    }
}

// Nothing the loads made through CoreFoundation met was refused.
class NoRefusals : public testing::Environment {
    void TearDown() override { EXPECT_EQ(host::Refusals(), std::vector<std::string>()); }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    macho::Arch arch = macho::kHostArch;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--stage" && i + 1 < argc) gStage = argv[++i];
        else if (arg == "--identifiers" && i + 1 < argc) {
            if (!ReadIdentifiers(argv[++i])) {
                std::fprintf(stderr, "%s: no identifiers in %s\n", argv[0], argv[i]);
                return 2;
            }
        }
        else if (arg == "--arch" && i + 1 < argc) {
            const std::string name = argv[++i];
            arch = name == "arm64" ? macho::Arch::kArm64 : macho::Arch::kX86_64;
        } else {
            std::fprintf(stderr, "usage: %s --stage <stage/VST> --identifiers <file> [--arch x86_64|arm64]\n", argv[0]);
            return 2;
        }
    }
    if (gStage.empty() || gIdentifiers.empty()) {
        std::fprintf(stderr, "%s: --stage and --identifiers are needed\n", argv[0]);
        return 2;
    }
    if (arch != macho::kHostArch) {
        std::fprintf(stderr, "%s: this host runs as the other architecture\n", argv[0]);
        return 2;
    }
    host::Install(arch);
    testing::AddGlobalTestEnvironment(new NoRefusals);
    return RUN_ALL_TESTS();
}
