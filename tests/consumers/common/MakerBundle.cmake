# What both consumer projects build as a plug-in maker whose framework makes a
# bare shared object would: its own main plug-in, from the contract header
# alone, bundled by the variants' function as Orbix.vst in <folder> beside
# the variants, and a host that loads the variants staged there.
function(maker_main_plugin folder)
  add_library(maker_main MODULE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/MainPlugin.cpp")
  target_link_libraries(maker_main PRIVATE OrbixVariants::contract)
  set_target_properties(maker_main PROPERTIES CXX_STANDARD 17 CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/framework-output")
  orbix_add_main_plugin(maker_bundle LIBRARY maker_main OUTPUT_DIR "${folder}" INSTALL_DESTINATION lib/vst)

  add_executable(consumer-host "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Host.cpp")
  target_link_libraries(consumer-host PRIVATE ${CMAKE_DL_LIBS})
endfunction()
