/* The contract between the variant bundles and the main plug-in, Orbix.
 *
 * A variant bundle, "Orbix (<tag>).vst", finds the bundle "Orbix.vst" in the
 * same folder, loads it and looks up one function by name,
 * ORBIX_MAIN_ENTRY_NAME. Each time a host asks the variant for an effect, the
 * variant calls that function with the host's callback, unchanged, and the
 * flags that its folder name gives, and hands the effect it returns to the
 * host unchanged. From then on host and main plug-in deal with each other
 * directly.
 *
 * What the main plug-in's bundle must export, besides the host entries it has
 * of its own:
 *   - a function named "VERerezaVuze", with C linkage and default visibility
 *     (ORBIX_MAIN_ENTRY does both): the symbol "_VERerezaVuze" in the Mach-O
 *     executable Contents/MacOS/Orbix on macOS, "VERerezaVuze" in the shared
 *     object Contents/x86_64-linux/Orbix.so on Linux;
 *   - of the form MainEntryProc: the host callback first, the flags second,
 *     an effect pointer back, null for none; with the platform's standard
 *     calling convention.
 * It is called once for every effect a host asks a variant for, on the
 * host's thread, any number of times, and each call wants a new effect. A
 * null answer is final for that request only: the next one is passed on
 * again.
 *
 * Declare the entry with the types of your VST 2 headers; they have the
 * form given here, whatever their names. */
#ifndef ORBIX_MAIN_ENTRY_H
#define ORBIX_MAIN_ENTRY_H

#include <stdint.h>

/* The entry's name, as the variants look it up. */
#define ORBIX_MAIN_ENTRY_NAME "VERerezaVuze"

/* The bytes a variant reads its own bundle's path into, the ending zero byte
 * included: a variant whose bundle path is longer than one less than this
 * cannot find the main plug-in, and answers null. */
#define ORBIX_BUNDLE_PATH_BUFFER_SIZE 1024

#ifdef __cplusplus
#define ORBIX_MAIN_ENTRY extern "C" __attribute__((visibility("default")))
extern "C" {
#else
#define ORBIX_MAIN_ENTRY __attribute__((visibility("default")))
#endif

/* The VST 2 effect, defined by the main plug-in's VST 2 headers. */
struct AEffect;

/* The VST 2 host callback, passed on bit for bit. */
typedef intptr_t (*OrbixHostCallback)(struct AEffect* effect, int32_t opcode, int32_t index, intptr_t value,
                                      void* ptr, float opt);

/* Which variant asks: bits read from the variant's folder name, the last
 * parenthesised group of its path. No other bit is ever set; a main plug-in
 * ignores any it does not know. Flags 0 is the main plug-in itself. */
typedef uint32_t VariantFlags;
#ifdef __cplusplus
constexpr VariantFlags kVariantMono = 1; /* the group holds "Mono": a mono effect */
constexpr VariantFlags kVariantSC = 2;   /* the group holds "SC": with a sidechain input */
#else
#define kVariantMono ((VariantFlags)1)
#define kVariantSC ((VariantFlags)2)
#endif

/* The form of the main entry. */
typedef struct AEffect* (*MainEntryProc)(OrbixHostCallback host, VariantFlags flags);

#ifdef __cplusplus
}
#endif

#endif
