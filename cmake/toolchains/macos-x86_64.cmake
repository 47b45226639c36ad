# Cross-build of the macOS bundles on Linux, to check them without a Mac:
# Clang compiles for x86_64-apple-macos10.13 against libc++'s headers and the
# link-check sysroot in tests/macos/sysroot, and lld's Mach-O linker links
# against that sysroot's text stubs. The bundles cannot run here; the build
# proves the compile, the link, the export list, the load commands and the
# symbols the bundles import, which tests/macos/check-bundles.sh then checks.
#
#   cmake -S . -B build-macos -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/macos-x86_64.cmake
#
# On a Mac, configure without this file: the build uses Xcode's SDK.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 17.0)  # Darwin 17, macOS 10.13

set(ORBIX_MACOS_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../tests/macos/sysroot")
get_filename_component(ORBIX_MACOS_SYSROOT "${ORBIX_MACOS_SYSROOT}" ABSOLUTE)
# Forced: the sysroot is this file's, not a choice, and a build folder made
# before it moved keeps working.
set(CMAKE_OSX_SYSROOT "${ORBIX_MACOS_SYSROOT}" CACHE PATH "Link-check sysroot (not an SDK)" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET 10.13 CACHE STRING "Oldest macOS the bundles load on")
set(CMAKE_OSX_ARCHITECTURES x86_64 CACHE STRING "Architectures of the bundles")

# Nothing built here for macOS runs here: the tools are left out; the test
# suite is, as GoogleTest is not found.
set(ORBIX_BUILD_TOOLS OFF CACHE BOOL "Build vst2-probe and variant-doctor")

# The machine's Clang, with the libc++ headers of its own version (Debian's
# libc++-<major>-dev; the sysroot is tried with 14).
find_program(ORBIX_CROSS_CLANG NAMES clang clang-14 REQUIRED)
find_program(ORBIX_CROSS_CLANGXX NAMES clang++ clang++-14 REQUIRED)
execute_process(COMMAND "${ORBIX_CROSS_CLANG}" -dumpversion OUTPUT_VARIABLE _orbix_clang_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "^[0-9]+" _orbix_clang_major "${_orbix_clang_version}")
set(CMAKE_C_COMPILER "${ORBIX_CROSS_CLANG}")
set(CMAKE_CXX_COMPILER "${ORBIX_CROSS_CLANGXX}")
# No version in the triple: the deployment target comes from
# CMAKE_OSX_DEPLOYMENT_TARGET (-mmacosx-version-min), which targets may raise.
set(CMAKE_C_COMPILER_TARGET x86_64-apple-macos)
set(CMAKE_CXX_COMPILER_TARGET x86_64-apple-macos)

find_path(ORBIX_LIBCXX_HEADERS NAMES __config
          PATHS "/usr/lib/llvm-${_orbix_clang_major}/include/c++/v1" NO_DEFAULT_PATH NO_CACHE)
if(NOT ORBIX_LIBCXX_HEADERS)
  message(FATAL_ERROR "No libc++ headers for Clang ${_orbix_clang_major}: apt-get install libc++-${_orbix_clang_major}-dev")
endif()
# lld 19 marks binds to operator new and delete weak, as Apple's linker does;
# 14 does not. -mlinker-version makes the driver pass -platform_version.
# The one of the Clang's own version first from 19 on, as ./dev installs it.
set(_orbix_lld_major 19)
if(_orbix_clang_major GREATER 19)
  set(_orbix_lld_major ${_orbix_clang_major})
endif()
find_program(ORBIX_LD64_LLD NAMES ld64.lld-${_orbix_lld_major} ld64.lld-19 ld64.lld-18 ld64.lld-17 ld64.lld-16
             ld64.lld-15 ld64.lld PATHS /usr/lib/llvm-${_orbix_lld_major}/bin /usr/lib/llvm-19/bin REQUIRED)

# libc++ from its headers, configured as on macOS by the sysroot's own
# __config_site, which is found before the one beside the headers.
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
    "${ORBIX_MACOS_SYSROOT}/usr/include/c++/config" "${ORBIX_LIBCXX_HEADERS}")
# The flags below are written into the build's command lines as they stand,
# so a path in them is quoted for the shell that runs those commands: a path
# may hold blanks and any other character but the few a double-quoted word
# still reads (" \ $ `), which stop the configuration instead.
function(orbix__quoted_path out path)
  if(path MATCHES "[\"\\$`]")
    message(FATAL_ERROR "The macOS cross-build cannot use the path \"${path}\": it holds \", \\, $ or `")
  endif()
  set(${out} "\"${path}\"" PARENT_SCOPE)
endfunction()

# With more than one architecture (-DCMAKE_OSX_ARCHITECTURES="x86_64;arm64")
# the driver builds each slice and joins them with a program named "lipo":
# LLVM's, through a link in the build tree that -B makes the driver find.
find_program(ORBIX_LLVM_LIPO NAMES llvm-lipo-19 llvm-lipo-14 llvm-lipo PATHS /usr/lib/llvm-19/bin)
if(ORBIX_LLVM_LIPO)
  set(_orbix_bin "${CMAKE_BINARY_DIR}/CMakeFiles/orbix-cross-bin")
  file(MAKE_DIRECTORY "${_orbix_bin}")
  file(CREATE_LINK "${ORBIX_LLVM_LIPO}" "${_orbix_bin}/lipo" SYMBOLIC)
  orbix__quoted_path(_orbix_bin_quoted "${_orbix_bin}")
  set(CMAKE_C_FLAGS_INIT "-B${_orbix_bin_quoted}")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -B${_orbix_bin_quoted}")
endif()

orbix__quoted_path(_orbix_lld_quoted "${ORBIX_LD64_LLD}")
set(_orbix_link "--ld-path=${_orbix_lld_quoted} -mlinker-version=711")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_orbix_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_orbix_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_orbix_link}")

# The compiler driver turns search paths in the environment into -I and -L
# options; none of this machine's belong in a macOS build.
foreach(lang C CXX)
  set(CMAKE_${lang}_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;--unset=CPATH;--unset=C_INCLUDE_PATH;--unset=CPLUS_INCLUDE_PATH")
  set(CMAKE_${lang}_LINKER_LAUNCHER "${CMAKE_COMMAND};-E;env;--unset=LIBRARY_PATH")
endforeach()
unset(ENV{LIBRARY_PATH})
unset(ENV{CPATH})
unset(ENV{C_INCLUDE_PATH})
unset(ENV{CPLUS_INCLUDE_PATH})

set(CMAKE_FIND_ROOT_PATH "${ORBIX_MACOS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
