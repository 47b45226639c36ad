// Each deliverable's own unit: the identifier it compiles in, given by its
// build (variants/CMakeLists.txt) from the value its Info.plist declares.
#include "Shim.h"

const char kShimBundleIdentifier[] = ORBIX_SHIM_BUNDLE_IDENTIFIER;
