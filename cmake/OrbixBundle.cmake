# The prefix of every bundle identifier is compiled into the bundles and
# declared in their Info.plist, where the platform compares the two; a name
# outside reverse-DNS (ASCII letters, digits and hyphens in dot-separated
# labels) cannot be matched or cannot be written, so it stops the build here.
if(DEFINED ORBIX_BUNDLE_ID_PREFIX AND NOT ORBIX_BUNDLE_ID_PREFIX MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
  message(FATAL_ERROR
    "ORBIX_BUNDLE_ID_PREFIX \"${ORBIX_BUNDLE_ID_PREFIX}\" is not a reverse-DNS name: use dot-separated labels of "
    "ASCII letters, digits and hyphens, such as com.example")
endif()

# orbix_xml_escape(<variable> <text>): <text> as XML character data.
function(orbix_xml_escape variable text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  string(REPLACE "'" "&apos;" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# orbix_write_info_plist(<file> EXECUTABLE <name> IDENTIFIER <id> NAME <name>
#                        SIGNATURE <four chars> VERSION <v> SHORT_VERSION <v>)
# Writes a bundle's Info.plist from cmake/Info.plist.in, every value escaped.
function(orbix_write_info_plist file)
  set(keys EXECUTABLE IDENTIFIER NAME SIGNATURE VERSION SHORT_VERSION)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "${keys}" "")
  foreach(key IN LISTS keys)
    orbix_xml_escape(ORBIX_PLIST_${key} "${ARG_${key}}")
  endforeach()
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Info.plist.in" "${file}" @ONLY)
endfunction()

# orbix_add_bundle(<target>
#     NAME <bundle name>            the bundle is "<NAME>.vst", its executable "<NAME>"
#     IDENTIFIER <identifier>       CFBundleIdentifier of its Info.plist
#     OUTPUT_DIR <folder>           where "<NAME>.vst" is made
#     EXPORTS <symbol>...           the only symbols the executable exports
#     SOURCES <file>...
#     [LIBRARIES <target>...]       linked privately
#     [SIGNATURE <four chars>])     CFBundleSignature, "????" by default
#
# Makes a loadable plug-in bundle with the layout of the platform:
#   macOS: <NAME>.vst/Contents/{Info.plist, PkgInfo, MacOS/<NAME>}, a Mach-O
#          bundle for CMAKE_OSX_ARCHITECTURES with an exported-symbols list;
#   Linux: <NAME>.vst/Contents/{Info.plist, x86_64-linux/<NAME>.so}, a shared
#          object with a version script, no undefined symbols.
# The export list is written from EXPORTS for whichever platform builds.
function(orbix_add_bundle target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "NAME;IDENTIFIER;OUTPUT_DIR;SIGNATURE" "EXPORTS;SOURCES;LIBRARIES")
  foreach(required NAME IDENTIFIER OUTPUT_DIR EXPORTS SOURCES)
    if(NOT ARG_${required})
      message(FATAL_ERROR "orbix_add_bundle(${target}): ${required} is required")
    endif()
  endforeach()
  if(NOT ARG_SIGNATURE)
    set(ARG_SIGNATURE "????")
  endif()

  set(bundle_dir "${ARG_OUTPUT_DIR}/${ARG_NAME}.vst")
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${ARG_NAME}"
    PREFIX ""
    ORBIX_BUNDLE_DIR "${bundle_dir}"
    ORBIX_BUNDLE_NAME "${ARG_NAME}")

  set(plist "${CMAKE_CURRENT_BINARY_DIR}/${target}.Info.plist")
  orbix_write_info_plist("${plist}"
    EXECUTABLE "${ARG_NAME}"
    IDENTIFIER "${ARG_IDENTIFIER}"
    NAME "${ARG_NAME}"
    SIGNATURE "${ARG_SIGNATURE}"
    VERSION "${PROJECT_VERSION}"
    SHORT_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")

  set(export_list "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports")
  if(APPLE)
    list(TRANSFORM ARG_EXPORTS PREPEND "_" OUTPUT_VARIABLE mach_names)
    list(JOIN mach_names "\n" export_text)
    file(WRITE "${export_list}" "${export_text}\n")
    set_target_properties(${target} PROPERTIES
      BUNDLE TRUE
      BUNDLE_EXTENSION vst
      MACOSX_BUNDLE_INFO_PLIST "${plist}"
      LIBRARY_OUTPUT_DIRECTORY "$<1:${ARG_OUTPUT_DIR}>"
      LINK_DEPENDS "${export_list}")
    target_link_options(${target} PRIVATE "LINKER:-exported_symbols_list,${export_list}")
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${target}.PkgInfo" "BNDL${ARG_SIGNATURE}")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_CURRENT_BINARY_DIR}/${target}.PkgInfo"
              "${bundle_dir}/Contents/PkgInfo"
      VERBATIM)
  else()
    list(JOIN ARG_EXPORTS ";\n    " export_text)
    file(WRITE "${export_list}" "{\n  global:\n    ${export_text};\n  local:\n    *;\n};\n")
    set_target_properties(${target} PROPERTIES
      SUFFIX ".so"
      LIBRARY_OUTPUT_DIRECTORY "$<1:${bundle_dir}/Contents/x86_64-linux>"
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
  endif()
endfunction()
