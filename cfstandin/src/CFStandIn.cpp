// placeholder, replaced by the stand-in implementation
#include <CoreFoundation/CoreFoundation.h>
