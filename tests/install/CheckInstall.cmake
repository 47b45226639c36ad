# Installs each component of a build into a fresh folder and checks that it
# holds exactly what the README says that install command installs.
#
#   cmake -DBUILD_DIR=<build> -DWORK_DIR=<folder> -DWITH_DEMO=<bool> -DBINDIR=<bin dir>
#         -DMANDIR=<manual pages' dir> -DPLUGIN_FOLDER=<the user's plug-in folder>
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
string(REGEX MATCH "^[^/]+" bin_top "${BINDIR}")
string(REGEX MATCH "^[^/]+" man_top "${MANDIR}")
set(tops "${bin_top}" "${man_top}")
list(REMOVE_DUPLICATES tops)
expect_entries("${WORK_DIR}/tools" ${tops})
expect_entries("${WORK_DIR}/tools/${BINDIR}" variant-doctor vst2-probe)
expect_entries("${WORK_DIR}/tools/${MANDIR}/man1" variant-doctor.1.gz vst2-probe.1.gz)

# The tools never go into the user's plug-in folder, however its name is
# spelled. DESTDIR keeps a wrong install out of the real folder.
# A link names the folder only where the folder is there.
cmake_path(GET PLUGIN_FOLDER FILENAME plugin_folder_name)
set(spellings "${PLUGIN_FOLDER}" "${PLUGIN_FOLDER}/" "${PLUGIN_FOLDER}/./" "${PLUGIN_FOLDER}/../${plugin_folder_name}")
if(IS_DIRECTORY "${PLUGIN_FOLDER}")
  file(CREATE_LINK "${PLUGIN_FOLDER}" "${WORK_DIR}/plugin-folder-link" SYMBOLIC)
  list(APPEND spellings "${WORK_DIR}/plugin-folder-link")
endif()
foreach(spelling IN LISTS spellings)
  string(REPLACE "/" "//" doubled "${spelling}")
  foreach(prefix "${spelling}" "${doubled}")
    set(ENV{DESTDIR} "${WORK_DIR}/destdir")
    execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" --component tools
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    unset(ENV{DESTDIR})
    if(status EQUAL 0 OR NOT output MATCHES "give them a prefix")
      message(FATAL_ERROR "the tools installed with --prefix ${prefix}, the plug-in folder:\n${output}")
    endif()
  endforeach()
endforeach()
if(EXISTS "${WORK_DIR}/destdir")
  message(FATAL_ERROR "a refused install of the tools wrote into ${WORK_DIR}/destdir")
endif()
