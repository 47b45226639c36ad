# What a main plug-in's build does with the variant bundles, the same whether
# they come from add_subdirectory() of this project or from
# find_package(OrbixVariants CONFIG): each variant is a target
# OrbixVariants::<variant> (listed in the global property ORBIX_VARIANTS)
# whose ORBIX_BUNDLE_DIR is its bundle folder and ORBIX_BUNDLE_NAME the
# bundle's name without ".vst".

# orbix_variants_stage(<target> DESTINATION <folder>)
# Adds <target>, built by default, that copies the three variant bundles
# into <folder>: the folder the main plug-in's own Orbix.vst is built in, so
# that the build holds the installed layout.
function(orbix_variants_stage target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DESTINATION" "")
  if(NOT ARG_DESTINATION)
    message(FATAL_ERROR "orbix_variants_stage(${target}): DESTINATION is required")
  endif()
  get_property(variants GLOBAL PROPERTY ORBIX_VARIANTS)
  set(commands "")
  set(built "")
  foreach(variant IN LISTS variants)
    get_target_property(bundle_dir ${variant} ORBIX_BUNDLE_DIR)
    get_target_property(name ${variant} ORBIX_BUNDLE_NAME)
    list(APPEND commands
      COMMAND "${CMAKE_COMMAND}" -E rm -rf "${ARG_DESTINATION}/${name}.vst"
      COMMAND "${CMAKE_COMMAND}" -E copy_directory "${bundle_dir}" "${ARG_DESTINATION}/${name}.vst")
    get_target_property(aliased ${variant} ALIASED_TARGET)
    if(aliased)
      list(APPEND built ${aliased})
    endif()
  endforeach()
  add_custom_target(${target} ALL ${commands} VERBATIM)
  if(built)
    add_dependencies(${target} ${built})
  endif()
endfunction()

# orbix_variants_install(DESTINATION <folder> [COMPONENT <component>])
# Installs the three variant bundles into <folder> (relative to the install
# prefix, as install() takes it), beside the main plug-in's Orbix.vst.
function(orbix_variants_install)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "DESTINATION;COMPONENT" "")
  if(NOT ARG_DESTINATION)
    message(FATAL_ERROR "orbix_variants_install: DESTINATION is required")
  endif()
  set(component "")
  if(ARG_COMPONENT)
    set(component COMPONENT "${ARG_COMPONENT}")
  endif()
  get_property(variants GLOBAL PROPERTY ORBIX_VARIANTS)
  foreach(variant IN LISTS variants)
    get_target_property(bundle_dir ${variant} ORBIX_BUNDLE_DIR)
    install(DIRECTORY "${bundle_dir}" DESTINATION "${ARG_DESTINATION}" USE_SOURCE_PERMISSIONS ${component})
  endforeach()
endfunction()

# orbix__variants_setting(<variable> <setting>): what the variants were built
# with, ORBIX_<setting> where it is set, else the value their build or the
# package recorded (BUNDLE_VERSION, BUNDLE_ID_PREFIX, INSTALL_DIR).
function(orbix__variants_setting variable setting)
  if(DEFINED ORBIX_${setting} AND NOT ORBIX_${setting} STREQUAL "")
    set(${variable} "${ORBIX_${setting}}" PARENT_SCOPE)
  else()
    get_property(value GLOBAL PROPERTY ORBIX_VARIANTS_${setting})
    set(${variable} "${value}" PARENT_SCOPE)
  endif()
endfunction()

# orbix_add_main_plugin(<target>
#     [LIBRARY <file or target>]      bundle a library built elsewhere instead
#     [OUTPUT_DIR <folder>]           default ${PROJECT_BINARY_DIR}/VST
#     [IDENTIFIER <identifier>]       default <ORBIX_BUNDLE_ID_PREFIX>.Orbix.Vst.1
#     [VERSION <version>]             default the variants' ORBIX_BUNDLE_VERSION
#     [EXPORTS <symbol>...]           the only symbols the executable exports
#     [INSTALL_DESTINATION <folder> [COMPONENT <component>]])
#
# Makes the main plug-in's bundle Orbix.vst in OUTPUT_DIR, in the platform's
# layout, with the Info.plist a host and the variants read (its executable,
# identifier, versions and package type) and, on macOS, PkgInfo; then stages
# the three variants beside it after each build (orbix_variants_stage), so
# that OUTPUT_DIR is a plug-in folder a host can scan.
#
# Without LIBRARY, <target> is the maker's MODULE library, built as the
# bundle's executable. With LIBRARY, <target> is a new target that copies
# that library (a file, or the output of the target it names) into the
# bundle, for plug-in frameworks that build a bare shared object.
# INSTALL_DESTINATION installs Orbix.vst there (relative to the prefix) and,
# for variants found with find_package, the variants beside it; variants
# built inside this build install into ORBIX_INSTALL_VSTDIR already, which
# must be the same folder. Call it once the variants are brought in.
function(orbix_add_main_plugin target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG ""
    "LIBRARY;OUTPUT_DIR;IDENTIFIER;VERSION;INSTALL_DESTINATION;COMPONENT" "EXPORTS")
  orbix__bundle_constants()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orbix_add_main_plugin(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  get_property(variants GLOBAL PROPERTY ORBIX_VARIANTS)
  if(NOT variants AND NOT PROJECT_NAME STREQUAL "OrbixVariants")
    message(FATAL_ERROR "orbix_add_main_plugin(${target}): no variants yet; call it after add_subdirectory() "
      "of the variants or find_package(OrbixVariants)")
  endif()
  if(ARG_LIBRARY AND ARG_EXPORTS)
    message(FATAL_ERROR "orbix_add_main_plugin(${target}): EXPORTS is for a library this build links, not LIBRARY")
  endif()
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR "${PROJECT_BINARY_DIR}/VST")
  endif()
  orbix__variants_setting(ORBIX_BUNDLE_ID_PREFIX BUNDLE_ID_PREFIX)
  if(NOT ARG_IDENTIFIER)
    orbix__bundle_identifier(ARG_IDENTIFIER "${ORBIX_MAIN_PLUGIN_NAME}")
  endif()
  if(NOT ARG_VERSION)
    orbix__variants_setting(ARG_VERSION BUNDLE_VERSION)
  endif()
  orbix__check_bundle_version("${ARG_VERSION}" "orbix_add_main_plugin(${target}): VERSION")
  set(bundle NAME "${ORBIX_MAIN_PLUGIN_NAME}" IDENTIFIER "${ARG_IDENTIFIER}" OUTPUT_DIR "${ARG_OUTPUT_DIR}"
      VERSION "${ARG_VERSION}")
  if(ARG_LIBRARY)
    orbix__bundle_prebuilt(${target} LIBRARY "${ARG_LIBRARY}" ${bundle})
  else()
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "MODULE_LIBRARY")
      message(FATAL_ERROR "orbix_add_main_plugin(${target}): ${target} is a ${type}; make it with "
        "add_library(${target} MODULE …), or give a library built elsewhere as LIBRARY")
    endif()
    orbix__make_bundle(${target} ${bundle} EXPORTS ${ARG_EXPORTS})
  endif()

  # The variants beside it, unless they are made there already.
  set(elsewhere "")
  foreach(variant IN LISTS variants)
    get_target_property(variant_dir ${variant} ORBIX_BUNDLE_DIR)
    cmake_path(GET variant_dir PARENT_PATH variant_folder)
    cmake_path(COMPARE "${variant_folder}" NOT_EQUAL "${ARG_OUTPUT_DIR}" differs)
    if(differs)
      set(elsewhere ON)
    endif()
  endforeach()
  if(elsewhere)
    orbix_variants_stage(${target}_variants DESTINATION "${ARG_OUTPUT_DIR}")
  endif()

  if(ARG_INSTALL_DESTINATION)
    orbix__install_main_plugin(${target} "${ARG_INSTALL_DESTINATION}" "${ARG_COMPONENT}")
  endif()
endfunction()

# orbix__install_main_plugin(<target> <folder> <component>): installs the main
# plug-in's bundle and, where they come from an install, the variants into
# <folder>; variants of this build must install there already.
function(orbix__install_main_plugin target folder component)
  get_target_property(bundle_dir ${target} ORBIX_BUNDLE_DIR)
  set(component_args "")
  if(component)
    set(component_args COMPONENT "${component}")
  endif()
  install(DIRECTORY "${bundle_dir}" DESTINATION "${folder}" USE_SOURCE_PERMISSIONS ${component_args})
  get_property(variants GLOBAL PROPERTY ORBIX_VARIANTS)
  if(NOT variants)
    return()
  endif()
  list(GET variants 0 first)
  get_target_property(imported ${first} IMPORTED)
  if(imported)
    orbix_variants_install(DESTINATION "${folder}" ${component_args})
    return()
  endif()
  get_property(variants_folder GLOBAL PROPERTY ORBIX_VARIANTS_INSTALL_DIR)
  cmake_path(COMPARE "${variants_folder}" EQUAL "${folder}" same)
  if(NOT same)
    message(FATAL_ERROR "orbix_add_main_plugin(${target}): Orbix.vst would install into ${folder} and the variants "
      "into ${variants_folder}, where they cannot find it; set ORBIX_INSTALL_VSTDIR to ${folder} before "
      "add_subdirectory() of the variants")
  endif()
endfunction()
