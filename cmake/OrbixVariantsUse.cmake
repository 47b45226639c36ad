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
