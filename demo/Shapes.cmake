# The demo effect's shape for each variant flags word, 0 to 3 in that order:
# "flags|effect name|VST 2 unique ID (four characters)|main inputs|sidechain
# inputs"; the effect has as many outputs as main inputs. The demo is built
# from this table and everything that checks what it gives reads it back:
# C++ through the generated DemoShapes.h (target orbix_demo_shapes), the
# scripts through the file the target's ORBIX_DEMO_SHAPES_FILE names, these
# lines one a line.
set(ORBIX_DEMO_SHAPES
  "0|Orbix|Orb0|2|0"
  "1|Orbix (Mono)|Orb1|1|0"
  "2|Orbix (SC)|Orb2|2|2"
  "3|Orbix (SC Mono)|Orb3|1|1")

set(shapes_dir "${PROJECT_BINARY_DIR}/generated/demo-shapes")
set(ORBIX_DEMO_SHAPE_ROWS "")
set(shape_lines "")
set(expected_flags 0)
foreach(shape IN LISTS ORBIX_DEMO_SHAPES)
  if(NOT shape MATCHES "^([0-9]+)\\|([^|\"\\\\]+)\\|([A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9])\\|([0-9]+)\\|([0-9]+)$"
     OR NOT CMAKE_MATCH_1 EQUAL expected_flags)
    message(FATAL_ERROR "demo/Shapes.cmake: \"${shape}\" is not the shape of flags ${expected_flags}")
  endif()
  string(APPEND ORBIX_DEMO_SHAPE_ROWS
         "    {${CMAKE_MATCH_1}, \"${CMAKE_MATCH_2}\", \"${CMAKE_MATCH_3}\", ${CMAKE_MATCH_4}, ${CMAKE_MATCH_5}},\n")
  string(APPEND shape_lines "${shape}\n")
  math(EXPR expected_flags "${expected_flags} + 1")
endforeach()
if(NOT expected_flags EQUAL 4)
  message(FATAL_ERROR "demo/Shapes.cmake: one shape for each of the flags 0 to 3")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/DemoShapes.h.in" "${shapes_dir}/DemoShapes.h" @ONLY)
file(CONFIGURE OUTPUT "${shapes_dir}/shapes.txt" CONTENT "${shape_lines}" @ONLY)

add_library(orbix_demo_shapes INTERFACE)
target_include_directories(orbix_demo_shapes INTERFACE "${shapes_dir}")
set_target_properties(orbix_demo_shapes PROPERTIES ORBIX_DEMO_SHAPES_FILE "${shapes_dir}/shapes.txt")
