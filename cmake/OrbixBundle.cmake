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
# in both keys.
if(DEFINED ORBIX_BUNDLE_VERSION AND NOT ORBIX_BUNDLE_VERSION MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?$")
  message(FATAL_ERROR
    "ORBIX_BUNDLE_VERSION \"${ORBIX_BUNDLE_VERSION}\" is not a bundle version: use one to three dot-separated "
    "numbers, such as 2.4.1")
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
#                         SIGNATURE <four chars> VERSION <v> SHORT_VERSION <v>)
# Writes a bundle's Info.plist from cmake/Info.plist.in, every value escaped.
function(orbix__write_info_plist file)
  set(keys EXECUTABLE IDENTIFIER NAME SIGNATURE VERSION SHORT_VERSION)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "${keys}" "")
  foreach(key IN LISTS keys)
    orbix__xml_escape(ORBIX_PLIST_${key} "${ARG_${key}}")
  endforeach()
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Info.plist.in" "${file}" @ONLY)
endfunction()

# A bundle declares no creator code: CFBundleSignature and PkgInfo say "????".
set(ORBIX_BUNDLE_SIGNATURE "????")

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
# (orbix__bundle_macos, orbix__bundle_linux; BundleLayout.cmake: where the
# executable lies). The target's ORBIX_BUNDLE_DIR is the bundle's folder,
# ORBIX_BUNDLE_NAME its name, ORBIX_BUNDLE_IDENTIFIER its identifier and
# ORBIX_BUNDLE_EXECUTABLE the executable's path inside it.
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
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${ARG_NAME}"
    PREFIX ""
    ORBIX_BUNDLE_DIR "${ARG_OUTPUT_DIR}/${ARG_NAME}.vst"
    ORBIX_BUNDLE_NAME "${ARG_NAME}"
    ORBIX_BUNDLE_IDENTIFIER "${ARG_IDENTIFIER}")

  set(plist "${CMAKE_CURRENT_BINARY_DIR}/${target}.Info.plist")
  orbix__write_info_plist("${plist}"
    EXECUTABLE "${ARG_NAME}"
    IDENTIFIER "${ARG_IDENTIFIER}"
    NAME "${ARG_NAME}"
    SIGNATURE "${ORBIX_BUNDLE_SIGNATURE}"
    VERSION "${ORBIX_BUNDLE_VERSION}"
    SHORT_VERSION "${ORBIX_BUNDLE_VERSION}")

  if(APPLE)
    orbix__bundle_macos(${target} "${plist}" ${ARG_EXPORTS})
  else()
    orbix__bundle_linux(${target} "${plist}" ${ARG_EXPORTS})
  endif()
endfunction()

# orbix__bundle_macos(<target> <Info.plist> <export>...)
# <NAME>.vst/Contents/{Info.plist, PkgInfo} and the executable, a Mach-O
# bundle for CMAKE_OSX_ARCHITECTURES whose exported-symbols list names the
# exports; CMake's bundle support puts it in Contents/MacOS.
function(orbix__bundle_macos target plist)
  get_target_property(bundle_dir ${target} ORBIX_BUNDLE_DIR)
  get_target_property(name ${target} ORBIX_BUNDLE_NAME)
  cmake_path(GET bundle_dir PARENT_PATH output_dir)
  set(export_list "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports")
  list(TRANSFORM ARGN PREPEND "_" OUTPUT_VARIABLE mach_names)
  list(JOIN mach_names "\n" export_text)
  file(WRITE "${export_list}" "${export_text}\n")
  set_target_properties(${target} PROPERTIES
    ORBIX_BUNDLE_EXECUTABLE "${ORBIX_MACOS_EXECUTABLE_FOLDER}/${name}${ORBIX_MACOS_EXECUTABLE_SUFFIX}"
    BUNDLE TRUE
    BUNDLE_EXTENSION vst
    MACOSX_BUNDLE_INFO_PLIST "${plist}"
    LIBRARY_OUTPUT_DIRECTORY "$<1:${output_dir}>"
    LINK_DEPENDS "${export_list}")
  target_link_options(${target} PRIVATE "LINKER:-exported_symbols_list,${export_list}")
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${target}.PkgInfo" "BNDL${ORBIX_BUNDLE_SIGNATURE}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_CURRENT_BINARY_DIR}/${target}.PkgInfo"
            "${bundle_dir}/Contents/PkgInfo"
    VERBATIM)
endfunction()

# orbix__bundle_linux(<target> <Info.plist> <export>...)
# <NAME>.vst/Contents/Info.plist and the executable, a shared object whose
# version script exports the exports alone, with no undefined symbols.
function(orbix__bundle_linux target plist)
  get_target_property(bundle_dir ${target} ORBIX_BUNDLE_DIR)
  get_target_property(name ${target} ORBIX_BUNDLE_NAME)
  set(export_list "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports")
  list(JOIN ARGN ";\n    " export_text)
  file(WRITE "${export_list}" "{\n  global:\n    ${export_text};\n  local:\n    *;\n};\n")
  set_target_properties(${target} PROPERTIES
    ORBIX_BUNDLE_EXECUTABLE "${ORBIX_LINUX_EXECUTABLE_FOLDER}/${name}${ORBIX_LINUX_EXECUTABLE_SUFFIX}"
    SUFFIX "${ORBIX_LINUX_EXECUTABLE_SUFFIX}"
    LIBRARY_OUTPUT_DIRECTORY "$<1:${bundle_dir}/${ORBIX_LINUX_EXECUTABLE_FOLDER}>"
    LINK_DEPENDS "${export_list}")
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
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E copy "${plist}" "${bundle_dir}/Contents/Info.plist"
    VERBATIM)
endfunction()
