# Where a bundle directory keeps its executable: <bundle>/<FOLDER>/<name><SUFFIX>,
# <name> being the bundle's CFBundleExecutable. The one statement of the
# layout: the bundle function builds to it, and the code and the scripts that
# look into a bundle get it from here, C++ through the generated header
# BundleLayout.h (target orbix_bundle_layout), the scripts through the
# environment their tests set. On macOS, CMake's bundle support puts the
# executable in Contents/MacOS itself; the macOS check reads it where these
# variables say. Installed with the CMake package (without the header's
# template), where a main plug-in's build reads the variables alone.
include_guard(GLOBAL)

# orbix__bundle_layout_variables(): sets the four in the caller's scope; the
# functions that make bundles call it, since they also run in a main plug-in's
# folders, where this file's variables are not.
macro(orbix__bundle_layout_variables)
  set(ORBIX_LINUX_EXECUTABLE_FOLDER "Contents/x86_64-linux")
  set(ORBIX_LINUX_EXECUTABLE_SUFFIX ".so")
  set(ORBIX_MACOS_EXECUTABLE_FOLDER "Contents/MacOS")
  set(ORBIX_MACOS_EXECUTABLE_SUFFIX "")
endmacro()
orbix__bundle_layout_variables()

# The header's template is in the source tree only, not in the package.
if(NOT CMAKE_SCRIPT_MODE_FILE AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/BundleLayout.h.in")
  set(ORBIX_BUNDLE_LAYOUT_INCLUDE_DIR "${PROJECT_BINARY_DIR}/generated/bundle-layout")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/BundleLayout.h.in" "${ORBIX_BUNDLE_LAYOUT_INCLUDE_DIR}/BundleLayout.h"
                 @ONLY)
  add_library(orbix_bundle_layout INTERFACE)
  target_include_directories(orbix_bundle_layout INTERFACE "${ORBIX_BUNDLE_LAYOUT_INCLUDE_DIR}")
endif()
