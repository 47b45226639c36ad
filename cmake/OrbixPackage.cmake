# The development component: the main plug-in's contract header and the CMake
# package OrbixVariants, which finds the variant bundles installed with the
# same prefix (cmake/OrbixVariantsConfig.cmake.in).
include(CMakePackageConfigHelpers)

set(ORBIX_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/OrbixVariants")

# orbix_package_imports(<variable>): the config's import of each variant.
function(orbix_package_imports variable)
  get_property(variants GLOBAL PROPERTY ORBIX_VARIANTS)
  set(text "")
  foreach(variant IN LISTS variants)
    get_target_property(name ${variant} ORBIX_BUNDLE_NAME)
    get_target_property(executable ${variant} ORBIX_BUNDLE_EXECUTABLE)
    string(APPEND text "_orbix_variants_import(${variant} \"${name}\" \"${executable}\")\n")
  endforeach()
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

orbix_package_imports(ORBIX_PACKAGE_IMPORTS)
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/OrbixVariantsConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/package/OrbixVariantsConfig.cmake"
  INSTALL_DESTINATION "${ORBIX_PACKAGE_DIR}"
  PATH_VARS ORBIX_INSTALL_VSTDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/OrbixVariantsConfigVersion.cmake"
  VERSION "${ORBIX_BUNDLE_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/package/OrbixVariantsConfig.cmake"
    "${PROJECT_BINARY_DIR}/package/OrbixVariantsConfigVersion.cmake"
    "${CMAKE_CURRENT_LIST_DIR}/OrbixVariantsUse.cmake"
  DESTINATION "${ORBIX_PACKAGE_DIR}" COMPONENT development ${ORBIX_ON_REQUEST})
install(FILES "${PROJECT_SOURCE_DIR}/include/orbix/MainEntry.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orbix" COMPONENT development ${ORBIX_ON_REQUEST})
