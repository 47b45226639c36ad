#include "Shim.h"

const char kShimBundleIdentifier[] = ORBIX_BUNDLE_ID_PREFIX ".Orbix (SC Mono).Vst.1";
