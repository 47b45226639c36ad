# What both consumer projects build as a plug-in maker would: its own main
# plug-in Orbix.vst in <folder>, from the contract header alone, and a host
# that loads the variants staged beside it. The executable lies where the
# variants' build says: <bundle>/${EXECUTABLE_FOLDER}/<name>${EXECUTABLE_SUFFIX}.
function(maker_main_plugin folder)
  add_library(maker_main MODULE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/MainPlugin.cpp")
  target_link_libraries(maker_main PRIVATE OrbixVariants::contract)
  set_target_properties(maker_main PROPERTIES
    PREFIX "" OUTPUT_NAME Orbix SUFFIX "${EXECUTABLE_SUFFIX}" CXX_STANDARD 17 CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY "${folder}/Orbix.vst/${EXECUTABLE_FOLDER}")
  file(WRITE "${folder}/Orbix.vst/Contents/Info.plist" [=[<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>Orbix</string>
	<key>CFBundleIdentifier</key>
	<string>com.maker.Orbix</string>
	<key>CFBundlePackageType</key>
	<string>BNDL</string>
</dict>
</plist>
]=])
  install(DIRECTORY "${folder}/Orbix.vst" DESTINATION lib/vst USE_SOURCE_PERMISSIONS)

  add_executable(consumer-host "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Host.cpp")
  target_link_libraries(consumer-host PRIVATE ${CMAKE_DL_LIBS})
endfunction()
