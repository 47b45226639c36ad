// Each deliverable's own unit: the identifier it compiles in, given by its
// build (variants/CMakeLists.txt) from the value its Info.plist declares, in
// the section where tools read it back.
#include "IdentifierSection.h"
#include "Shim.h"

ORBIX_IDENTIFIER_PLACEMENT const char kShimBundleIdentifier[] = ORBIX_SHIM_BUNDLE_IDENTIFIER;
