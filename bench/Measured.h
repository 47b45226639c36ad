// The code under measurement, each piece in a function of its own that is
// never inlined, so that a callgrind run can collect exactly that function
// (--toggle-collect=<name>) and the benchmarks time the same code.
#pragma once

#include "BenchKit.h"

extern "C" {

// `count` times: a new effect from the main plug-in's entry, then effClose.
void ShimBenchDirectCalls(bench::MainEntryProc entry, audioMasterCallback host,
                          std::uint32_t flags, long count);

// `count` times: a new effect through a variant's VSTPluginMain, then effClose.
void ShimBenchForwardedCalls(VstPluginMainProc entry, audioMasterCallback host, long count);

// `count` call + effClose pairs through `entry` (the main entry, or a
// variant's VSTPluginMain called with an extra argument it never reads, so
// that both run this very loop); answers nanoseconds per pair.
double ShimBenchTimedCalls(bench::MainEntryProc entry, audioMasterCallback host, std::uint32_t flags,
                           long count);

// A variant's very first call: resolution of the main plug-in and the
// forwarded call. The effect is returned for the caller to close.
AEffect* ShimBenchFirstCall(VstPluginMainProc entry, audioMasterCallback host);

// dlopen + dlsym of the main plug-in's executable; the entry, or null.
void* ShimBenchBareMainLoad(const char* executable);

// A host's first request to a variant it has not loaded yet: dlopen of the
// variant's executable, dlsym of VSTPluginMain and the call, resolution
// included, with dlopen's `mode` (RTLD_NOW as most hosts, RTLD_LAZY as
// Ardour's scanner). The effect, or null; the caller closes it.
AEffect* ShimBenchLoadAndFirstCall(const char* variantExecutable, audioMasterCallback host, int mode);

// The same request made of the main plug-in directly: dlopen, dlsym of
// VERerezaVuze and the call with `flags`.
AEffect* ShimBenchLoadAndDirectCall(const char* mainExecutable, audioMasterCallback host, std::uint32_t flags,
                                    int mode);

}  // extern "C"
