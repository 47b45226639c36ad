#include "Measured.h"

#include <dlfcn.h>

#include <chrono>

#define SHIM_BENCH_MEASURED __attribute__((noinline))

extern "C" {

SHIM_BENCH_MEASURED void ShimBenchDirectCalls(bench::MainEntryProc entry,
                                              audioMasterCallback host, std::uint32_t flags,
                                              long count) {
    for (long i = 0; i < count; ++i) {
        AEffect* effect = entry(host, flags);
        effect->dispatcher(effect, vst2::effClose, 0, 0, nullptr, 0.0f);
    }
}

SHIM_BENCH_MEASURED void ShimBenchForwardedCalls(VstPluginMainProc entry, audioMasterCallback host,
                                                 long count) {
    for (long i = 0; i < count; ++i) {
        AEffect* effect = entry(host);
        effect->dispatcher(effect, vst2::effClose, 0, 0, nullptr, 0.0f);
    }
}

// A variant's VSTPluginMain comes here through the main entry's two-argument
// type, on purpose (Measured.h); Clang's function-type sanitizer is told so.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
SHIM_BENCH_MEASURED double ShimBenchTimedCalls(bench::MainEntryProc entry, audioMasterCallback host,
                                               std::uint32_t flags, long count) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        AEffect* effect = entry(host, flags);
        effect->dispatcher(effect, vst2::effClose, 0, 0, nullptr, 0.0f);
    }
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(count);
}

SHIM_BENCH_MEASURED AEffect* ShimBenchFirstCall(VstPluginMainProc entry, audioMasterCallback host) {
    return entry(host);
}

SHIM_BENCH_MEASURED void* ShimBenchBareMainLoad(const char* executable) {
    void* handle = dlopen(executable, RTLD_NOW | RTLD_LOCAL);
    return handle != nullptr ? dlsym(handle, "VERerezaVuze") : nullptr;
}

SHIM_BENCH_MEASURED AEffect* ShimBenchLoadAndFirstCall(const char* variantExecutable, audioMasterCallback host,
                                                       int mode) {
    void* handle = dlopen(variantExecutable, mode | RTLD_LOCAL);
    void* entry = handle != nullptr ? dlsym(handle, "VSTPluginMain") : nullptr;
    return entry != nullptr ? reinterpret_cast<VstPluginMainProc>(entry)(host) : nullptr;
}

SHIM_BENCH_MEASURED AEffect* ShimBenchLoadAndDirectCall(const char* mainExecutable, audioMasterCallback host,
                                                        std::uint32_t flags, int mode) {
    void* handle = dlopen(mainExecutable, mode | RTLD_LOCAL);
    void* entry = handle != nullptr ? dlsym(handle, "VERerezaVuze") : nullptr;
    return entry != nullptr ? reinterpret_cast<bench::MainEntryProc>(entry)(host, flags) : nullptr;
}

}  // extern "C"
