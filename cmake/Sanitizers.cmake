# ORBIX_SANITIZE applies one sanitizer set to every target, bundles included,
# so a test host and the bundles it loads share one runtime.
set(ORBIX_SANITIZER_FLAGS "")
if(ORBIX_SANITIZE)
  string(REPLACE ";" "," _orbix_sanitizers "${ORBIX_SANITIZE}")
  set(ORBIX_SANITIZER_FLAGS -fsanitize=${_orbix_sanitizers} -fno-omit-frame-pointer)
  if("undefined" IN_LIST ORBIX_SANITIZE)
    list(APPEND ORBIX_SANITIZER_FLAGS -fno-sanitize-recover=all)
  endif()
  add_compile_options(${ORBIX_SANITIZER_FLAGS})
  add_link_options(${ORBIX_SANITIZER_FLAGS})
endif()
