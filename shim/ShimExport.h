// The one mark for what a variant bundle exports. Everything else is built
// with hidden visibility, and the bundle's export list names exactly the
// symbols carrying this mark.
#pragma once

#define ORBIX_SHIM_EXPORT extern "C" __attribute__((visibility("default")))
