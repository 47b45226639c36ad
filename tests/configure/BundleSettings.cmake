# cmake -DSOURCE_DIR=<project> -DWORK_DIR=<folder> -P BundleSettings.cmake
# What cmake/OrbixBundle.cmake makes of the build settings: every prefix
# that is not a reverse-DNS name and every version that is not one to three
# numbers stops the configuration, and every value written into an
# Info.plist is escaped as XML.
cmake_minimum_required(VERSION 3.25)
set(bundle_cmake "${SOURCE_DIR}/cmake/OrbixBundle.cmake")

set(accepted "com.orbix" "com.example.audio-tools" "a1.b2" "ORG.Example")
set(refused "com.café" "com.a&b" "com..orbix" ".com" "com." "com" "com orbix" "com/orbix" "com.<x>" "com.orbix\n" "")
foreach(prefix IN LISTS accepted refused)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DORBIX_BUNDLE_ID_PREFIX=${prefix}" -P "${bundle_cmake}"
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(prefix IN_LIST accepted AND NOT status EQUAL 0)
    message(SEND_ERROR "prefix \"${prefix}\" refused:\n${err}")
  elseif(NOT prefix IN_LIST accepted AND (status EQUAL 0 OR NOT err MATCHES "is not a reverse-DNS name"))
    message(SEND_ERROR "prefix \"${prefix}\" not refused (${status}):\n${err}")
  endif()
endforeach()

# Every Info.plist declares the version in both version keys, which macOS
# reads as one to three dot-separated numbers.
set(accepted "1" "1.2" "1.2.3" "10.20.300")
set(refused "" "1.2.3.4" "v1" "1.0-beta" "1..2" "1.2." ".1" "1 2" "1.2\n" "1<2")
foreach(version IN LISTS accepted refused)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DORBIX_BUNDLE_VERSION=${version}" -P "${bundle_cmake}"
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(version IN_LIST accepted AND NOT status EQUAL 0)
    message(SEND_ERROR "version \"${version}\" refused:\n${err}")
  elseif(NOT version IN_LIST accepted AND (status EQUAL 0 OR NOT err MATCHES "is not a bundle version"))
    message(SEND_ERROR "version \"${version}\" not refused (${status}):\n${err}")
  endif()
endforeach()

set(ORBIX_BUNDLE_ID_PREFIX com.orbix)
include("${bundle_cmake}")
set(plist "${WORK_DIR}/Escaped.Info.plist")
orbix__write_info_plist("${plist}"
  EXECUTABLE "Exe & <1>" IDENTIFIER "com.orbix.Id & <2>" NAME "Name \"3\" & 'quotes'"
  SIGNATURE "<&>?" VERSION "1 & 2" SHORT_VERSION "1<2")
file(READ "${plist}" text)
foreach(raw "Exe & <1>" "Id & <2>" "\"3\"" "'quotes'" "<&>?" "1 & 2" "1<2")
  string(FIND "${text}" "${raw}" at)
  if(NOT at EQUAL -1)
    message(SEND_ERROR "\"${raw}\" is written unescaped:\n${text}")
  endif()
endforeach()
foreach(escaped "<string>Exe &amp; &lt;1&gt;</string>" "<string>com.orbix.Id &amp; &lt;2&gt;</string>"
                "<string>Name &quot;3&quot; &amp; &apos;quotes&apos;</string>" "<string>&lt;&amp;&gt;?</string>"
                "<string>1 &amp; 2</string>" "<string>1&lt;2</string>")
  string(FIND "${text}" "${escaped}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "no ${escaped} in:\n${text}")
  endif()
endforeach()
