# The development component: the main plug-in's contract header and the CMake
# package OrbixVariants, which finds the variant bundles installed with the
# same prefix (cmake/OrbixVariantsConfig.cmake.in).
include(CMakePackageConfigHelpers)

set(ORBIX_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/OrbixVariants")

# orbix__package_imports(<variable>): the config's import of each variant.
function(orbix__package_imports variable)
  get_property(variants GLOBAL PROPERTY ORBIX_VARIANTS)
  set(text "")
  foreach(variant IN LISTS variants)
    get_target_property(name ${variant} ORBIX_BUNDLE_NAME)
    get_target_property(executable ${variant} ORBIX_BUNDLE_EXECUTABLE)
    string(APPEND text "orbix__variants_import(${variant} \"${name}\" \"${executable}\")\n")
  endforeach()
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

orbix__package_imports(ORBIX_PACKAGE_IMPORTS)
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

# Packages, made by cpack in the build folder (top-level project only: inside
# another project, that project packages the variants with its own): a .tar.gz
# (TGZ) and a .deb (DEB) of each component, a .zip (ZIP) of the bundles on
# macOS. The .deb installs under /usr, so its bundles go to /usr/lib/vst: it
# needs a build whose bundles install under the prefix (any prefix but the
# user's plug-in folder, e.g. -DCMAKE_INSTALL_PREFIX=/usr).
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
set(ORBIX_PACKAGE_CONTACT "Orbix variant bundles <packages@orbix.invalid>" CACHE STRING
    "Maintainer of the packages cpack makes: a name and an address")
set(CPACK_PACKAGE_NAME "orbix-variants")
set(CPACK_PACKAGE_VENDOR "Orbix")
set(CPACK_PACKAGE_VERSION "${ORBIX_BUNDLE_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Variant VST 2 bundles of the Orbix plug-in (SC Mono, SC, Mono)")
set(CPACK_PACKAGE_CONTACT "${ORBIX_PACKAGE_CONTACT}")
set(CPACK_VERBATIM_VARIABLES ON)
if(APPLE)
  # The three bundles, ready to sign: nothing else goes into the archive.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_COMPONENTS_ALL variants)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_COMPONENTS_ALL variants)
  if(TARGET vst2-probe)
    list(APPEND CPACK_COMPONENTS_ALL tools)
  endif()
  list(APPEND CPACK_COMPONENTS_ALL development)
endif()
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_VARIANTS_PACKAGE_NAME "orbix-variants")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "orbix-variants-tools")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "orbix-variants-dev")
set(CPACK_COMPONENT_VARIANTS_DESCRIPTION
    "The three variant bundles, which forward to the main plug-in Orbix.vst installed beside them")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "vst2-probe and variant-doctor, which load and check installed variants")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "The main plug-in's contract header and the CMake package OrbixVariants")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS variants)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/package/CPackProject.cmake")
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}" "\
# Read by cpack for each generator.
if(CPACK_GENERATOR STREQUAL \"DEB\" AND \"${ORBIX_INSTALL_VSTDIR}\" STREQUAL \".\")
  message(FATAL_ERROR \"This build installs the bundles straight into the prefix, a plug-in folder; a .deb \"
    \"would put them into /usr. Configure with -DCMAKE_INSTALL_PREFIX=/usr for it.\")
endif()
")
include(CPack)
