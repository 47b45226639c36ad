/* Puts an identifier string into the section orbix_bundle_id, beside a trivial function. */
__attribute__((section("orbix_bundle_id"))) extern const char kId[] = "com.orbix.X.Vst.1";
int f(void){return 1;}
