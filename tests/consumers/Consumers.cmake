# Builds the variants as a plug-in maker does and checks what each way gives.
#
#   cmake -DSTEP=<step> -DSOURCE_DIR=<project> -DWORK_DIR=<folder> -DGENERATOR=<generator>
#         -DC_COMPILER=<cc> -DCXX_COMPILER=<c++> -DEXECUTABLE_FOLDER=<folder> -DEXECUTABLE_SUFFIX=<suffix>
#         -P Consumers.cmake
#
# EXECUTABLE_FOLDER and EXECUTABLE_SUFFIX: where a bundle keeps its
# executable, <bundle>/<folder>/<name><suffix>.
#
#   subproject  a main plug-in's project adds this one with add_subdirectory()
#   install     this project on its own, configured, built and installed under
#               <folder>/prefix with a version of its own
#   package     a main plug-in's project finds that install with find_package()
# In each, the maker's main plug-in is built beside the staged variants and a
# host loads every variant, which must reach it with the flags of its name.
cmake_minimum_required(VERSION 3.25)
set(consumers "${CMAKE_CURRENT_LIST_DIR}")
set(version 4.2.1)  # the install step's ORBIX_BUNDLE_VERSION

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${status}):\n${output}")
  endif()
  set(run_output "${output}" PARENT_SCOPE)
endfunction()

function(configure_and_build source build)
  file(REMOVE_RECURSE "${build}")
  run("${CMAKE_COMMAND}" -S "${source}" -B "${build}" -G "${GENERATOR}"
      "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
      "-DEXECUTABLE_FOLDER=${EXECUTABLE_FOLDER}" "-DEXECUTABLE_SUFFIX=${EXECUTABLE_SUFFIX}" ${ARGN})
  run("${CMAKE_COMMAND}" --build "${build}")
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

# run_host(<build> <folder>): the maker's host loads each variant staged in <folder>.
function(run_host build folder)
  run("${build}/consumer-host" "${folder}" "${EXECUTABLE_FOLDER}" "${EXECUTABLE_SUFFIX}")
endfunction()

function(expect_plist_version bundle expected)
  file(READ "${bundle}/Contents/Info.plist" plist)
  foreach(key CFBundleShortVersionString CFBundleVersion)
    if(NOT plist MATCHES "<key>${key}</key>[ \t\n]*<string>${expected}</string>")
      message(FATAL_ERROR "${bundle}: ${key} is not ${expected}:\n${plist}")
    endif()
  endforeach()
endfunction()

set(variants "Orbix (Mono).vst" "Orbix (SC Mono).vst" "Orbix (SC).vst")

if(STEP STREQUAL "subproject")
  set(build "${WORK_DIR}/subproject")
  configure_and_build("${consumers}/subproject" "${build}"
    "-DORBIX_SOURCE_DIR=${SOURCE_DIR}" -DCMAKE_BUILD_TYPE=Debug)
  run_host("${build}" "${build}/VST")
  file(REMOVE_RECURSE "${WORK_DIR}/subproject-prefix")
  run("${CMAKE_COMMAND}" --install "${build}" --prefix "${WORK_DIR}/subproject-prefix")
  # The parent's install: its Orbix.vst and the variants beside it, nothing else.
  expect_entries("${WORK_DIR}/subproject-prefix" lib)
  expect_entries("${WORK_DIR}/subproject-prefix/lib" vst)
  expect_entries("${WORK_DIR}/subproject-prefix/lib/vst" ${variants} Orbix.vst)
  expect_plist_version("${WORK_DIR}/subproject-prefix/lib/vst/Orbix (SC).vst" 7.1.0)
elseif(STEP STREQUAL "install")
  set(prefix "${WORK_DIR}/prefix")
  configure_and_build("${SOURCE_DIR}" "${WORK_DIR}/orbix" "-DCMAKE_INSTALL_PREFIX=${prefix}"
    "-DORBIX_BUNDLE_VERSION=${version}" -DORBIX_BUILD_DEMO=OFF -DORBIX_BUILD_TESTS=OFF
    -DORBIX_BUILD_BENCHMARKS=OFF)
  file(REMOVE_RECURSE "${prefix}")
  run("${CMAKE_COMMAND}" --install "${WORK_DIR}/orbix")
  expect_entries("${prefix}" bin include lib)
  expect_entries("${prefix}/bin" variant-doctor vst2-probe)
  expect_entries("${prefix}/include/orbix" MainEntry.h)
  expect_entries("${prefix}/lib/vst" ${variants})
  file(GLOB_RECURSE config "${prefix}/lib/*/OrbixVariantsConfig.cmake")
  if(NOT config)
    message(FATAL_ERROR "no OrbixVariantsConfig.cmake under ${prefix}/lib")
  endif()
  foreach(variant IN LISTS variants)
    expect_plist_version("${prefix}/lib/vst/${variant}" "${version}")
  endforeach()
  foreach(tool variant-doctor vst2-probe)
    run("${prefix}/bin/${tool}" --version)
    if(NOT run_output STREQUAL "${tool} ${version}\n")
      message(FATAL_ERROR "${tool} --version says \"${run_output}\", expected \"${tool} ${version}\"")
    endif()
  endforeach()
elseif(STEP STREQUAL "package")
  set(build "${WORK_DIR}/package")
  configure_and_build("${consumers}/package" "${build}" "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix"
    "-DEXPECTED_VERSION=${version}" "-DCMAKE_INSTALL_PREFIX=${WORK_DIR}/package-prefix")
  run_host("${build}" "${build}/VST")
  file(REMOVE_RECURSE "${WORK_DIR}/package-prefix")
  run("${CMAKE_COMMAND}" --install "${build}")
  expect_entries("${WORK_DIR}/package-prefix/lib/vst" ${variants} Orbix.vst)

  # The package installed without the bundles beside it: found, but not
  # found usable, and it says where it looked.
  set(bare "${WORK_DIR}/package-without-bundles")
  file(REMOVE_RECURSE "${bare}")
  file(COPY "${WORK_DIR}/prefix/include" "${WORK_DIR}/prefix/lib" DESTINATION "${bare}")
  file(REMOVE_RECURSE "${bare}/lib/vst")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${consumers}/package" -B "${bare}/build" -G "${GENERATOR}"
                          "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_PREFIX_PATH=${bare}"
                          "-DEXPECTED_VERSION=${version}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0 OR NOT output MATCHES "no variant bundle at"
     OR NOT output MATCHES "package-without-bundles/lib/vst/Orbix")
    message(FATAL_ERROR "find_package found the package without its bundles (${status}):\n${output}")
  endif()
else()
  message(FATAL_ERROR "unknown STEP \"${STEP}\"")
endif()
