# The development component: the main plug-in's contract header and the CMake
# package OrbixVariants, which finds the variant bundles installed with the
# same prefix (cmake/OrbixVariantsConfig.cmake.in).
include(CMakePackageConfigHelpers)

set(ORBIX_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/OrbixVariants")

# What the variants of this build were built with, for orbix_add_main_plugin
# in the build that adds this project (the package's config records the same).
set_property(GLOBAL PROPERTY ORBIX_VARIANTS_BUNDLE_VERSION "${ORBIX_BUNDLE_VERSION}")
set_property(GLOBAL PROPERTY ORBIX_VARIANTS_BUNDLE_ID_PREFIX "${ORBIX_BUNDLE_ID_PREFIX}")
set_property(GLOBAL PROPERTY ORBIX_VARIANTS_INSTALL_DIR "${ORBIX_INSTALL_VSTDIR}")

# orbix__package_imports(<variable>): the config's import of each variant.
function(orbix__package_imports variable)
  get_property(variants GLOBAL PROPERTY ORBIX_VARIANTS)
  set(text "")
  foreach(variant IN LISTS variants)
    get_target_property(name ${variant} ORBIX_BUNDLE_NAME)
    get_target_property(executable ${variant} ORBIX_BUNDLE_EXECUTABLE)
    string(APPEND text "_orbix_variants_import(${variant} \"${name}\" \"${executable}\")\n")
  endforeach()
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

orbix__package_imports(ORBIX_PACKAGE_IMPORTS)
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/OrbixVariantsConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/package/OrbixVariantsConfig.cmake"
  INSTALL_DESTINATION "${ORBIX_PACKAGE_DIR}"
  PATH_VARS ORBIX_INSTALL_VSTDIR CMAKE_INSTALL_INCLUDEDIR)
# The package's version is this project's release version; the bundles'
# ORBIX_BUNDLE_VERSION is the maker's and says nothing of the package.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/OrbixVariantsConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/package/OrbixVariantsConfig.cmake"
    "${PROJECT_BINARY_DIR}/package/OrbixVariantsConfigVersion.cmake"
    "${CMAKE_CURRENT_LIST_DIR}/OrbixVariantsUse.cmake"
    "${CMAKE_CURRENT_LIST_DIR}/OrbixBundle.cmake"
    "${CMAKE_CURRENT_LIST_DIR}/BundleLayout.cmake"
    "${CMAKE_CURRENT_LIST_DIR}/Info.plist.in"
  DESTINATION "${ORBIX_PACKAGE_DIR}" COMPONENT development ${ORBIX_ON_REQUEST})
install(FILES "${PROJECT_SOURCE_DIR}/include/orbix/MainEntry.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orbix" COMPONENT development ${ORBIX_ON_REQUEST})

# Packages, made by cpack in the build folder (top-level project only: inside
# another project, that project packages the variants with its own): a .tar.gz
# (TGZ) and a .deb (DEB) of each component, a .zip (ZIP) of the bundles on
# macOS. The .deb installs under /usr, so its bundles go to /usr/lib/vst: it
# needs a build whose bundles install under the prefix (any prefix but the
# user's plug-in folder, e.g. -DCMAKE_INSTALL_PREFIX=/usr), and ships what
# Debian asks of a package: a copyright file, a changelog (from
# CHANGELOG.md), stripped executables and the commands' manual pages.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
include("${CMAKE_CURRENT_LIST_DIR}/DebianChangelog.cmake")

set(orbix_placeholder_contact "Orbix variant bundles <packages@orbix.invalid>")
set(ORBIX_PACKAGE_CONTACT "${orbix_placeholder_contact}" CACHE STRING
    "Maintainer of the packages cpack makes: a name and an address")
set(ORBIX_PACKAGE_COPYRIGHT "2026-2027 Orbix" CACHE STRING
    "Copyright line of the packages' copyright file: years and holder")
set(ORBIX_PACKAGE_LICENSE "proprietary
 All rights reserved. The variant bundles and the tools are distributed with
 the main plug-in Orbix, under its terms.")
# A build that can make the .deb packages (its bundles install under the
# prefix) says when they would name nobody.
set(orbix_package_build OFF)
if(NOT ORBIX_INSTALL_VSTDIR STREQUAL ".")
  set(orbix_package_build ON)
endif()
if(orbix_package_build AND ORBIX_PACKAGE_CONTACT STREQUAL orbix_placeholder_contact)
  message(WARNING "ORBIX_PACKAGE_CONTACT is the placeholder \"${orbix_placeholder_contact}\": the .deb packages "
    "cpack makes name it as their maintainer. Configure with -DORBIX_PACKAGE_CONTACT=\"Your Name <address>\".")
endif()

set(CPACK_PACKAGE_NAME "orbix-variants")
set(CPACK_PACKAGE_VENDOR "Orbix")
# The packages' version is this project's release, like the CMake package's.
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Variant VST 2 bundles of the Orbix plug-in (SC Mono, SC, Mono)")
set(CPACK_PACKAGE_CONTACT "${ORBIX_PACKAGE_CONTACT}")
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_STRIP_FILES ON)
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
set(CPACK_DEBIAN_PACKAGE_SOURCE "${CPACK_PACKAGE_NAME}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_VARIANTS_PACKAGE_NAME "orbix-variants")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "orbix-variants-tools")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "orbix-variants-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION devel)
# Each .deb's description: its own synopsis, then lines of at most 80 columns.
set(CPACK_DEBIAN_VARIANTS_DESCRIPTION "variant VST 2 bundles of the Orbix plug-in (SC Mono, SC, Mono)
Three small VST 2 plug-in bundles, Orbix (SC Mono), Orbix (SC) and
Orbix (Mono), that present variants of the main plug-in Orbix to a host. Each
forwards to the main plug-in Orbix.vst, installed beside them, with the flags
its name gives.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "tools that load and check installed Orbix variant bundles
vst2-probe loads plug-in bundles as a VST 2 host does and prints what their
effects report; variant-doctor tells why an installed variant bundle would fail
in a host, without running its code.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "development files for main plug-ins of the Orbix variant bundles
The main plug-in's contract header orbix/MainEntry.h and the CMake package
OrbixVariants, which finds the installed variant bundles and makes a main
plug-in's bundle beside them.")
set(CPACK_COMPONENT_VARIANTS_DESCRIPTION
    "The three variant bundles, which forward to the main plug-in Orbix.vst installed beside them")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "vst2-probe and variant-doctor, which load and check installed variants")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "The main plug-in's contract header and the CMake package OrbixVariants")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS variants)

# Each package's copyright and changelog, in /usr/share/doc/<package>, where a
# system install (any prefix but the plug-in folder) puts them too.
set(orbix_docs "${PROJECT_BINARY_DIR}/package/doc")
if(orbix_package_build)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/copyright.in" "${orbix_docs}/copyright" @ONLY)
  orbix__debian_changelog("${orbix_docs}/changelog" SOURCE "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
    PACKAGE "${CPACK_PACKAGE_NAME}" VERSION "${PROJECT_VERSION}" MAINTAINER "${ORBIX_PACKAGE_CONTACT}")
  execute_process(COMMAND gzip -9 -n -c "${orbix_docs}/changelog" OUTPUT_FILE "${orbix_docs}/changelog.gz"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${orbix_docs}/changelog failed (${status})")
  endif()
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER "${component}" upper)
    install(FILES "${orbix_docs}/copyright" "${orbix_docs}/changelog.gz"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}"
            COMPONENT ${component})
  endforeach()
endif()

# The commands' manual pages, made from their --help after they are built (in
# a sanitized build too, whose leak check has no say in a page).
if(TARGET vst2-probe AND NOT CMAKE_CROSSCOMPILING)
  string(TIMESTAMP orbix_man_date "%Y-%m-%d" UTC)
  set(orbix_man_pages "")
  set(orbix_tools vst2-probe variant-doctor)
  set(orbix_tool_summaries "load VST 2 plug-ins as a host does and print what they report"
                           "tell why an installed variant bundle would fail in a host")
  foreach(tool summary IN ZIP_LISTS orbix_tools orbix_tool_summaries)
    set(page "${PROJECT_BINARY_DIR}/package/man/${tool}.1.gz")
    add_custom_command(OUTPUT "${page}"
      COMMAND "${CMAKE_COMMAND}" -E env ASAN_OPTIONS=detect_leaks=0
              "${CMAKE_COMMAND}" "-DCOMMAND=$<TARGET_FILE:${tool}>" "-DNAME=${tool}" "-DSUMMARY=${summary}"
              "-DVERSION=${ORBIX_BUNDLE_VERSION}" "-DPACKAGE_VERSION=${PROJECT_VERSION}"
              "-DDATE=${orbix_man_date}" "-DOUTPUT=${page}"
              -P "${CMAKE_CURRENT_LIST_DIR}/ManPage.cmake"
      DEPENDS ${tool} "${CMAKE_CURRENT_LIST_DIR}/ManPage.cmake"
      COMMENT "Manual page of ${tool}"
      VERBATIM)
    list(APPEND orbix_man_pages "${page}")
  endforeach()
  add_custom_target(orbix__man_pages ALL DEPENDS ${orbix_man_pages})
  install(FILES ${orbix_man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tools ${ORBIX_ON_REQUEST})
endif()

set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/package/CPackProject.cmake")
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}" "\
# Read by cpack for each generator.
if(CPACK_GENERATOR STREQUAL \"DEB\" AND \"${ORBIX_INSTALL_VSTDIR}\" STREQUAL \".\")
  message(FATAL_ERROR \"This build installs the bundles straight into the prefix, a plug-in folder; a .deb \"
    \"would put them into /usr. Configure with -DCMAKE_INSTALL_PREFIX=/usr for it.\")
endif()
if(NOT \"${CMAKE_BUILD_TYPE}\" STREQUAL \"Release\")
  message(WARNING \"This build's type is '${CMAKE_BUILD_TYPE}', not Release: its packages hold bundles and tools \"
    \"built for debugging, larger and slower. Configure a build for packages with -DCMAKE_BUILD_TYPE=Release.\")
endif()
if(\"${ORBIX_PACKAGE_CONTACT}\" STREQUAL \"${orbix_placeholder_contact}\")
  message(WARNING \"The packages name the placeholder maintainer ${orbix_placeholder_contact}: configure with \"
    \"-DORBIX_PACKAGE_CONTACT=\\\"Your Name <address>\\\".\")
endif()
# A .deb's synopsis is the first line of its own description.
if(CPACK_GENERATOR STREQUAL \"DEB\")
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
")
include(CPack)
