# What makes a bundle: its identifier, its Info.plist and the bundle itself
# in the platform's layout. Included by this project's build and by the
# installed CMake package, where it makes a main plug-in's bundle.
include_guard(GLOBAL)

# The prefix of every bundle identifier is compiled into the bundles and
# declared in their Info.plist, where the platform compares the two; a name
# outside reverse-DNS (ASCII letters, digits and hyphens in dot-separated
# labels) cannot be matched or cannot be written, so it stops the build here.
if(DEFINED ORBIX_BUNDLE_ID_PREFIX AND NOT ORBIX_BUNDLE_ID_PREFIX MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
  message(FATAL_ERROR
    "ORBIX_BUNDLE_ID_PREFIX \"${ORBIX_BUNDLE_ID_PREFIX}\" is not a reverse-DNS name: use dot-separated labels of "
    "ASCII letters, digits and hyphens, such as com.example")
endif()

# The version every Info.plist declares, as CFBundleShortVersionString and
# CFBundleVersion: one to three dot-separated numbers, the form macOS reads
# in both keys. orbix__check_bundle_version(<version> <what>) stops the
# configuration unless <version> is one.
function(orbix__check_bundle_version version what)
  if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR
      "${what} \"${version}\" is not a bundle version: use one to three dot-separated numbers, such as 2.4.1")
  endif()
endfunction()
if(DEFINED ORBIX_BUNDLE_VERSION)
  orbix__check_bundle_version("${ORBIX_BUNDLE_VERSION}" ORBIX_BUNDLE_VERSION)
endif()

include("${CMAKE_CURRENT_LIST_DIR}/BundleLayout.cmake")
# orbix__bundle_identifier(<variable> <bundle name>): the identifier of the
# bundle of that name, "<ORBIX_BUNDLE_ID_PREFIX>.<name>.Vst.1": the one its
# Info.plist declares and, for a variant, the one it compiles in.
function(orbix__bundle_identifier variable name)
  set(${variable} "${ORBIX_BUNDLE_ID_PREFIX}.${name}.Vst.1" PARENT_SCOPE)
endfunction()


# orbix__bundle_identifier_parts(<before> <after>): the texts that
# orbix__bundle_identifier puts before and after a bundle's name, for those
# who take the name back out of an identifier.
function(orbix__bundle_identifier_parts before after)
  set(marker "<name>")
  orbix__bundle_identifier(pattern "${marker}")
  string(FIND "${pattern}" "${marker}" at)
  string(LENGTH "${marker}" length)
  math(EXPR rest "${at} + ${length}")
  string(SUBSTRING "${pattern}" 0 ${at} head)
  string(SUBSTRING "${pattern}" ${rest} -1 tail)
  set(${before} "${head}" PARENT_SCOPE)
  set(${after} "${tail}" PARENT_SCOPE)
endfunction()

# orbix__xml_escape(<variable> <text>): <text> as XML character data.
function(orbix__xml_escape variable text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  string(REPLACE "'" "&apos;" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# orbix__write_info_plist(<file> EXECUTABLE <name> IDENTIFIER <id> NAME <name>
#                        SIGNATURE <four chars> VERSION <v> SHORT_VERSION <v>)
# Writes a bundle's Info.plist from cmake/Info.plist.in, every value escaped.
function(orbix__write_info_plist file)
  set(keys EXECUTABLE IDENTIFIER NAME SIGNATURE VERSION SHORT_VERSION)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "${keys}" "")
  foreach(key IN LISTS keys)
    orbix__xml_escape(ORBIX_PLIST_${key} "${ARG_${key}}")
  endforeach()
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Info.plist.in" "${file}" @ONLY)
endfunction()

# orbix__bundle_constants(): sets in the caller's scope what every bundle
# shares: the layout (BundleLayout.cmake), ORBIX_BUNDLE_SIGNATURE (a bundle
# declares no creator code: CFBundleSignature and PkgInfo say "????") and
# ORBIX_MAIN_PLUGIN_NAME (the main plug-in's bundle is "Orbix.vst", the name
# each variant's bundle holds before its tag, "Orbix (SC Mono).vst"). The
# bundle functions call it, as they also run in a main plug-in's folders.
macro(orbix__bundle_constants)
  orbix__bundle_layout_variables()
  set(ORBIX_BUNDLE_SIGNATURE "????")
  set(ORBIX_MAIN_PLUGIN_NAME "Orbix")
endmacro()
orbix__bundle_constants()

# orbix__add_bundle(<target>
#     NAME <bundle name>            the bundle is "<NAME>.vst", its executable "<NAME>"
#     [IDENTIFIER <identifier>]     CFBundleIdentifier of its Info.plist, by
#                                   default orbix__bundle_identifier of NAME
#     OUTPUT_DIR <folder>           where "<NAME>.vst" is made
#     EXPORTS <symbol>...           the only symbols the executable exports
#     SOURCES <file>...
#     [LIBRARIES <target>...])      linked privately
#
# Makes a loadable plug-in bundle, its Info.plist declaring
# ORBIX_BUNDLE_VERSION, in the layout of the platform that builds
# (orbix__make_bundle).
function(orbix__add_bundle target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "NAME;IDENTIFIER;OUTPUT_DIR" "EXPORTS;SOURCES;LIBRARIES")
  foreach(required NAME OUTPUT_DIR EXPORTS SOURCES)
    if(NOT ARG_${required})
      message(FATAL_ERROR "orbix__add_bundle(${target}): ${required} is required")
    endif()
  endforeach()
  if(NOT ARG_IDENTIFIER)
    orbix__bundle_identifier(ARG_IDENTIFIER "${ARG_NAME}")
  endif()
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES})
  orbix__make_bundle(${target} NAME "${ARG_NAME}" IDENTIFIER "${ARG_IDENTIFIER}" OUTPUT_DIR "${ARG_OUTPUT_DIR}"
    VERSION "${ORBIX_BUNDLE_VERSION}" EXPORTS ${ARG_EXPORTS})
endfunction()

# orbix__make_bundle(<module target> NAME <name> IDENTIFIER <id> OUTPUT_DIR <folder>
#                    VERSION <version> [EXPORTS <symbol>...])
# Builds an existing MODULE library as the bundle "<OUTPUT_DIR>/<NAME>.vst",
# with its Info.plist, in the layout of the platform that builds
# (orbix__bundle_macos, orbix__bundle_linux; BundleLayout.cmake: where the
# executable lies). With EXPORTS the executable exports those symbols alone;
# without, it exports what the target's own settings say. The target's
# ORBIX_BUNDLE_DIR is the bundle's folder, ORBIX_BUNDLE_NAME its name,
# ORBIX_BUNDLE_IDENTIFIER its identifier and ORBIX_BUNDLE_EXECUTABLE the
# executable's path inside it.
function(orbix__make_bundle target)
  orbix__bundle_constants()
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "NAME;IDENTIFIER;OUTPUT_DIR;VERSION" "EXPORTS")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${ARG_NAME}"
    PREFIX ""
    ORBIX_BUNDLE_DIR "${ARG_OUTPUT_DIR}/${ARG_NAME}.vst"
    ORBIX_BUNDLE_NAME "${ARG_NAME}"
    ORBIX_BUNDLE_IDENTIFIER "${ARG_IDENTIFIER}")
  set(plist "${CMAKE_CURRENT_BINARY_DIR}/${target}.Info.plist")
  orbix__bundle_info_plist("${plist}" "${ARG_NAME}" "${ARG_IDENTIFIER}" "${ARG_VERSION}")
  if(APPLE)
    orbix__bundle_macos(${target} "${plist}" ${ARG_EXPORTS})
  else()
    orbix__bundle_linux(${target} "${plist}" ${ARG_EXPORTS})
  endif()
endfunction()

# orbix__bundle_info_plist(<file> <name> <identifier> <version>): the
# Info.plist of the bundle "<name>.vst", whose executable is "<name>".
function(orbix__bundle_info_plist file name identifier version)
  orbix__bundle_constants()
  orbix__write_info_plist("${file}"
    EXECUTABLE "${name}"
    IDENTIFIER "${identifier}"
    NAME "${name}"
    SIGNATURE "${ORBIX_BUNDLE_SIGNATURE}"
    VERSION "${version}"
    SHORT_VERSION "${version}")
endfunction()

# orbix__bundle_pkginfo(<file>): a bundle's PkgInfo (macOS).
function(orbix__bundle_pkginfo file)
  orbix__bundle_constants()
  file(WRITE "${file}" "BNDL${ORBIX_BUNDLE_SIGNATURE}")
endfunction()

# orbix__bundle_macos(<target> <Info.plist> [<export>...])
# <NAME>.vst/Contents/{Info.plist, PkgInfo} and the executable, a Mach-O
# bundle for CMAKE_OSX_ARCHITECTURES whose exported-symbols list names the
# exports, where there are any; CMake's bundle support puts it in
# Contents/MacOS.
function(orbix__bundle_macos target plist)
  orbix__bundle_constants()
  get_target_property(bundle_dir ${target} ORBIX_BUNDLE_DIR)
  get_target_property(name ${target} ORBIX_BUNDLE_NAME)
  cmake_path(GET bundle_dir PARENT_PATH output_dir)
  set_target_properties(${target} PROPERTIES
    ORBIX_BUNDLE_EXECUTABLE "${ORBIX_MACOS_EXECUTABLE_FOLDER}/${name}${ORBIX_MACOS_EXECUTABLE_SUFFIX}"
    BUNDLE TRUE
    BUNDLE_EXTENSION vst
    MACOSX_BUNDLE_INFO_PLIST "${plist}"
    LIBRARY_OUTPUT_DIRECTORY "$<1:${output_dir}>")
  if(ARGN)
    set(export_list "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports")
    list(TRANSFORM ARGN PREPEND "_" OUTPUT_VARIABLE mach_names)
    list(JOIN mach_names "\n" export_text)
    file(WRITE "${export_list}" "${export_text}\n")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${export_list}")
    target_link_options(${target} PRIVATE "LINKER:-exported_symbols_list,${export_list}")
  endif()
  # The debug map names the objects relative to the build folder, so that
  # a bundle carries no path of the machine it was built on.
  target_link_options(${target} PRIVATE "LINKER:-oso_prefix,${CMAKE_BINARY_DIR}/")
  orbix__bundle_pkginfo("${CMAKE_CURRENT_BINARY_DIR}/${target}.PkgInfo")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_CURRENT_BINARY_DIR}/${target}.PkgInfo"
            "${bundle_dir}/Contents/PkgInfo"
    VERBATIM)
endfunction()

# orbix__bundle_linux(<target> <Info.plist> [<export>...])
# <NAME>.vst/Contents/Info.plist and the executable, a shared object; with
# exports, its version script exports them alone and it has no undefined
# symbols.
function(orbix__bundle_linux target plist)
  orbix__bundle_constants()
  get_target_property(bundle_dir ${target} ORBIX_BUNDLE_DIR)
  get_target_property(name ${target} ORBIX_BUNDLE_NAME)
  set_target_properties(${target} PROPERTIES
    ORBIX_BUNDLE_EXECUTABLE "${ORBIX_LINUX_EXECUTABLE_FOLDER}/${name}${ORBIX_LINUX_EXECUTABLE_SUFFIX}"
    SUFFIX "${ORBIX_LINUX_EXECUTABLE_SUFFIX}"
    LIBRARY_OUTPUT_DIRECTORY "$<1:${bundle_dir}/${ORBIX_LINUX_EXECUTABLE_FOLDER}>")
  if(ARGN)
    set(export_list "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports")
    list(JOIN ARGN ";\n    " export_text)
    file(WRITE "${export_list}" "{\n  global:\n    ${export_text};\n  local:\n    *;\n};\n")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${export_list}")
    target_link_options(${target} PRIVATE
      "LINKER:--version-script=${export_list}"
      "LINKER:--exclude-libs,ALL")
    if(ORBIX_PORTABLE_BUNDLES)
      target_link_libraries(${target} PRIVATE orbix_portable)
    endif()
    # The sanitizer runtimes of Clang are supplied by the host executable,
    # so a sanitized bundle may leave their symbols undefined.
    if(NOT (ORBIX_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
      target_link_options(${target} PRIVATE "LINKER:-z,defs")
    endif()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E copy "${plist}" "${bundle_dir}/Contents/Info.plist"
    VERBATIM)
endfunction()

# orbix__bundle_prebuilt(<target> LIBRARY <file or target> NAME <name>
#                        IDENTIFIER <id> OUTPUT_DIR <folder> VERSION <version>)
# Adds <target>, built by default, that makes the bundle
# "<OUTPUT_DIR>/<NAME>.vst" of a library built elsewhere (a plug-in
# framework's shared object or Mach-O bundle): the library copied in as the
# executable, the Info.plist and, on macOS, PkgInfo. A LIBRARY that names a
# target is taken from that target's output, after it is built. The target
# carries the same ORBIX_BUNDLE_* properties as orbix__make_bundle's.
function(orbix__bundle_prebuilt target)
  orbix__bundle_constants()
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "LIBRARY;NAME;IDENTIFIER;OUTPUT_DIR;VERSION" "")
  set(bundle_dir "${ARG_OUTPUT_DIR}/${ARG_NAME}.vst")
  if(APPLE)
    set(executable "${ORBIX_MACOS_EXECUTABLE_FOLDER}/${ARG_NAME}${ORBIX_MACOS_EXECUTABLE_SUFFIX}")
  else()
    set(executable "${ORBIX_LINUX_EXECUTABLE_FOLDER}/${ARG_NAME}${ORBIX_LINUX_EXECUTABLE_SUFFIX}")
  endif()
  set(library "${ARG_LIBRARY}")
  set(depends "")
  if(TARGET "${ARG_LIBRARY}")
    set(library "$<TARGET_FILE:${ARG_LIBRARY}>")
    set(depends "${ARG_LIBRARY}")
  elseif(NOT IS_ABSOLUTE "${library}")
    set(library "${CMAKE_CURRENT_SOURCE_DIR}/${library}")
  endif()
  set(plist "${CMAKE_CURRENT_BINARY_DIR}/${target}.Info.plist")
  orbix__bundle_info_plist("${plist}" "${ARG_NAME}" "${ARG_IDENTIFIER}" "${ARG_VERSION}")
  set(outputs "${bundle_dir}/${executable}" "${bundle_dir}/Contents/Info.plist")
  set(commands
    COMMAND "${CMAKE_COMMAND}" -E copy "${library}" "${bundle_dir}/${executable}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${plist}" "${bundle_dir}/Contents/Info.plist")
  if(APPLE)
    orbix__bundle_pkginfo("${CMAKE_CURRENT_BINARY_DIR}/${target}.PkgInfo")
    list(APPEND outputs "${bundle_dir}/Contents/PkgInfo")
    list(APPEND commands
      COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_CURRENT_BINARY_DIR}/${target}.PkgInfo"
              "${bundle_dir}/Contents/PkgInfo")
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${bundle_dir}"
    ${commands}
    DEPENDS "${library}" "${plist}" ${depends}
    COMMENT "Bundling ${ARG_LIBRARY} as ${ARG_NAME}.vst"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${outputs})
  set_target_properties(${target} PROPERTIES
    ORBIX_BUNDLE_DIR "${bundle_dir}"
    ORBIX_BUNDLE_NAME "${ARG_NAME}"
    ORBIX_BUNDLE_IDENTIFIER "${ARG_IDENTIFIER}"
    ORBIX_BUNDLE_EXECUTABLE "${executable}")
endfunction()
