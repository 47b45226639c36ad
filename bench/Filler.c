/* One of the libraries the crowded host links, as a large application links
 * its toolkits: a few exported functions whose names no bundle looks for, so
 * that every symbol a bundle imports is first looked for here in vain. */
#define ORBIX_FILLER_EXPORT __attribute__((visibility("default")))
#define ORBIX_FILLER_JOIN2(a, b) a##b
#define ORBIX_FILLER_JOIN(a, b) ORBIX_FILLER_JOIN2(a, b)
#define ORBIX_FILLER_FUNCTION(n) \
    ORBIX_FILLER_EXPORT int ORBIX_FILLER_JOIN(ORBIX_FILLER_JOIN(orbix_filler_, ORBIX_FILLER_INDEX), _##n)(int x) { return x + n; }

ORBIX_FILLER_FUNCTION(0)
ORBIX_FILLER_FUNCTION(1)
ORBIX_FILLER_FUNCTION(2)
ORBIX_FILLER_FUNCTION(3)
ORBIX_FILLER_FUNCTION(4)
ORBIX_FILLER_FUNCTION(5)
ORBIX_FILLER_FUNCTION(6)
ORBIX_FILLER_FUNCTION(7)
