#include "Shim.h"

const char kShimBundleIdentifier[] = ORBIX_BUNDLE_ID_PREFIX ".Orbix (SC).Vst.1";
