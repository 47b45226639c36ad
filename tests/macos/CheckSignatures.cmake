# The arm64 slices' signatures hold in what ships, not only on the stage: the
# variants installed with cmake --install and the ones cpack zips, each
# checked page by page (check-signature.py); and what cpack ships names no
# folder of the build machine.
#
#   cmake -DBUILD_DIR=<build> -DWORK_DIR=<folder> -DPYTHON=<python3> -DCHECKER=<check-signature.py>
#         "-DARCHS=<x86_64;arm64>" -DSOURCE_DIR=<source> -P CheckSignatures.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK_DIR}/install" --component variants
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()
execute_process(COMMAND "${CMAKE_CPACK_COMMAND}" --config CPackConfig.cmake -G ZIP -B "${WORK_DIR}/zip"
                WORKING_DIRECTORY "${BUILD_DIR}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${output}")
endif()
file(GLOB zip "${WORK_DIR}/zip/*.zip")
file(MAKE_DIRECTORY "${WORK_DIR}/unzipped")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${zip}" WORKING_DIRECTORY "${WORK_DIR}/unzipped"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${zip}")
endif()

set(required "")
if("arm64" IN_LIST ARCHS)
  set(required --require-arch arm64)
endif()
set(failures "")
foreach(where install unzipped)
  file(GLOB_RECURSE executables "${WORK_DIR}/${where}/*.vst/Contents/MacOS/*")
  list(LENGTH executables count)
  if(NOT count EQUAL 3)
    message(FATAL_ERROR "expected the three variants' executables in ${WORK_DIR}/${where}, found [${executables}]")
  endif()
  execute_process(COMMAND "${PYTHON}" "${CHECKER}" ${required} ${executables}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  message(STATUS "${where}:\n${output}")
  if(NOT status EQUAL 0)
    string(APPEND failures "the signatures of the ${where} bundles:\n${output}")
  endif()
endforeach()

# No path of the build machine (its build and source folders) in what ships.
file(GLOB_RECURSE shipped "${WORK_DIR}/unzipped/*.vst/Contents/MacOS/*")
foreach(folder "${BUILD_DIR}" "${SOURCE_DIR}")
  get_filename_component(folder "${folder}" REALPATH)
  foreach(executable IN LISTS shipped)
    file(READ "${executable}" bytes HEX)
    string(HEX "${folder}" folder_hex)
    string(TOLOWER "${folder_hex}" folder_hex)
    string(FIND "${bytes}" "${folder_hex}" at)
    if(NOT at EQUAL -1 AND at GREATER_EQUAL 0)
      math(EXPR odd "${at} % 2")
      if(odd EQUAL 0)
        string(APPEND failures "${executable} names the build machine's folder ${folder}\n")
      endif()
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
