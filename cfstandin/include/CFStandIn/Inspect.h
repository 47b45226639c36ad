/*
 * Inspection hooks of the CoreFoundation stand-in, for tests only.
 *
 * They are hidden inside every shipped bundle; a test build of a bundle may
 * re-export them to let a test host check what the stand-in holds.
 */
#ifndef ORBIX_CFSTANDIN_INSPECT_H
#define ORBIX_CFSTANDIN_INSPECT_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum CFStandInKind {
    kCFStandInString = 0,
    kCFStandInURL = 1,
    kCFStandInBundle = 2
} CFStandInKind;

/* Objects of `kind` alive now. Bundle objects stay alive once created. */
long CFStandInLiveCount(CFStandInKind kind);

/* Bundle objects made for a directory so far (a directory asked for again
 * reuses its object and does not count). */
long CFStandInBundlesMade(void);

/* Calls of CFBundleGetBundleWithIdentifier so far. */
long CFStandInIdentifierLookups(void);

#ifdef __cplusplus
}
#endif

#endif
