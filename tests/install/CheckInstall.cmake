# Installs each component of a build into a fresh folder and checks that it
# holds exactly what the README says that install command installs.
#
#   cmake -DBUILD_DIR=<build> -DWORK_DIR=<folder> -DWITH_DEMO=<bool> -DBINDIR=<bin dir>
#         -P CheckInstall.cmake

function(install_into prefix)
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} --prefix ${prefix} failed:\n${output}")
  endif()
endfunction()

function(expect_entries folder)
  file(GLOB found RELATIVE "${folder}" LIST_DIRECTORIES true "${folder}/*")
  list(SORT found)
  set(expected ${ARGN})
  list(SORT expected)
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "${folder} holds [${found}], expected [${expected}]")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(variants "Orbix (Mono).vst" "Orbix (SC Mono).vst" "Orbix (SC).vst")

install_into("${WORK_DIR}/plain")
if(WITH_DEMO)
  expect_entries("${WORK_DIR}/plain" ${variants} "Orbix.vst")
else()
  expect_entries("${WORK_DIR}/plain" ${variants})
endif()

install_into("${WORK_DIR}/variants" --component variants)
expect_entries("${WORK_DIR}/variants" ${variants})

install_into("${WORK_DIR}/demo" --component demo)
expect_entries("${WORK_DIR}/demo" "Orbix.vst")

install_into("${WORK_DIR}/tools" --component tools)
expect_entries("${WORK_DIR}/tools" "${BINDIR}")
expect_entries("${WORK_DIR}/tools/${BINDIR}" variant-doctor vst2-probe)
