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
#
#   main-plugin-errors  orbix_add_main_plugin misused in a main plug-in's
#               project stops its configuration, saying why
#   package-warnings  a package build that is not Release, with the placeholder
#               maintainer: configure and cpack warn
#   maker-subproject  the README's maker project, as the README writes it
#                     (add_subdirectory), its main plug-in the demo's source
#   maker-install     this project installed with the maker's settings
#   maker-package     the same project with the README's find_package line,
#                     against that install; against the install step's,
#                     whose bundles have another version and prefix, its
#                     configuration stops and says why
# The maker steps also have the real hosts' scanners (tests/hosts/scan.sh,
# HOSTS, comma-separated, with its environment) scan the staged four;
# DEMO_INCLUDE_DIRS ("|"-separated): the include folders of the demo's source,
# the maker's main plug-in.
cmake_minimum_required(VERSION 3.25)
set(consumers "${CMAKE_CURRENT_LIST_DIR}")
string(REPLACE "," ";" HOSTS "${HOSTS}")
string(REPLACE "|" ";" DEMO_INCLUDE_DIRS "${DEMO_INCLUDE_DIRS}")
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

# maker_project(<folder> <form>): the README's maker project in <folder>, its
# CMakeLists.txt the README's text, with the find_package line of its comment
# where <form> is "package"; its orbix-variants a link to this project.
function(maker_project folder form)
  file(READ "${SOURCE_DIR}/README.md" readme)
  set(opening "<!-- the maker's project -->\n```cmake\n")
  string(FIND "${readme}" "${opening}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md has no maker's project")
  endif()
  string(LENGTH "${opening}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${readme}" ${at} -1 project)
  string(FIND "${project}" "\n```\n" end)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${project}" 0 ${end} project)
  if(form STREQUAL "package")
    set(line "add_subdirectory\\(orbix-variants\\) +# or: (find_package\\([^)]*\\))")
    if(NOT project MATCHES "${line}")
      message(FATAL_ERROR "the README's maker project has no \"add_subdirectory(orbix-variants)  # or: find_package(…)\"")
    endif()
    string(REGEX REPLACE "${line}" "\\1" project "${project}")
  endif()
  file(REMOVE_RECURSE "${folder}")
  file(WRITE "${folder}/CMakeLists.txt" "${project}")
  file(CREATE_LINK "${SOURCE_DIR}" "${folder}/orbix-variants" SYMBOLIC)
endfunction()

# maker_flags(<variable>): the maker's Orbix.cpp is the demo's source, which
# needs the demo's include folders and version: a file the project's
# configuration reads after project(Orbix), so that its CMakeLists.txt stays
# the README's text.
function(maker_flags variable folder)
  file(WRITE "${folder}/Orbix.cpp" "#include \"${SOURCE_DIR}/demo/Orbix.cpp\"\n")
  set(dirs "")
  foreach(dir IN LISTS DEMO_INCLUDE_DIRS)
    string(APPEND dirs " \"${dir}\"")
  endforeach()
  file(WRITE "${folder}/demo-source.cmake"
       "include_directories(${dirs})\nadd_compile_definitions(ORBIX_DEMO_VERSION=2304)\n")
  set(${variable} "-DCMAKE_PROJECT_Orbix_INCLUDE=${folder}/demo-source.cmake" PARENT_SCOPE)
endfunction()

# scan_maker_folder(<folder>): each host's scanner finds the three variants
# of <folder> and what the main plug-in beside them gives for their flags.
function(scan_maker_folder folder)
  expect_entries("${folder}" ${variants} Orbix.vst)
  set(scanned 0)
  foreach(host IN LISTS HOSTS)
    set(ENV{ORBIX_STAGE_DIR} "${folder}")
    execute_process(COMMAND bash "${consumers}/../hosts/scan.sh" ${host} all
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(status EQUAL 0)
      math(EXPR scanned "${scanned} + 1")
    elseif(NOT status EQUAL 77)
      message(FATAL_ERROR "${host} did not load the maker's variants (${status}):\n${output}")
    endif()
  endforeach()
  if(scanned EQUAL 0)
    message(FATAL_ERROR "no host's scanner is installed to scan ${folder}")
  endif()
endfunction()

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
  # The README's package build: Release, the bundles and the tools alone.
  configure_and_build("${SOURCE_DIR}" "${WORK_DIR}/orbix" "-DCMAKE_INSTALL_PREFIX=${prefix}"
    "-DORBIX_BUNDLE_VERSION=${version}" -DCMAKE_BUILD_TYPE=Release -DORBIX_BUILD_DEMO=OFF -DORBIX_BUILD_TESTS=OFF
    -DORBIX_BUILD_BENCHMARKS=OFF "-DORBIX_PACKAGE_CONTACT=Orbix Packaging <packaging@example.org>")
  file(REMOVE_RECURSE "${prefix}")
  run("${CMAKE_COMMAND}" --install "${WORK_DIR}/orbix")
  expect_entries("${prefix}" bin include lib share)
  expect_entries("${prefix}/share/man/man1" variant-doctor.1.gz vst2-probe.1.gz)
  expect_entries("${prefix}/share/doc" orbix-variants orbix-variants-dev orbix-variants-tools)
  expect_entries("${prefix}/share/doc/orbix-variants" changelog.gz copyright)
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
elseif(STEP STREQUAL "main-plugin-errors")
  # Each case: the lines after the variants are brought in|what the error says.
  set(cases
    "add_library(plugin STATIC plugin.cpp)\norbix_add_main_plugin(plugin)|plugin is a STATIC_LIBRARY"
    "add_library(plugin MODULE plugin.cpp)\norbix_add_main_plugin(plugin INSTALL_DESTINATION plugins/vst)|Orbix.vst would install into plugins/vst and the variants into lib/vst"
    "add_library(plugin MODULE plugin.cpp)\norbix_add_main_plugin(plugin VERSION 1.x)|VERSION \"1.x\" is not a bundle version"
    "orbix_add_main_plugin(bundle LIBRARY plugin.so EXPORTS VSTPluginMain)|EXPORTS is for a library this build links")
  set(index 0)
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 lines)
    list(GET case 1 expected)
    set(project "${WORK_DIR}/main-plugin-errors/${index}")
    file(REMOVE_RECURSE "${project}")
    file(WRITE "${project}/plugin.cpp" "")
    file(WRITE "${project}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(Orbix LANGUAGES CXX)
add_subdirectory(\"${SOURCE_DIR}\" orbix-variants)
${lines}
")
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${project}" -B "${project}/build" -G "${GENERATOR}"
                            "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    string(REGEX REPLACE "[ \n]+" " " flat "${output}")
    string(FIND "${flat}" "${expected}" at)
    if(status EQUAL 0 OR at EQUAL -1)
      message(FATAL_ERROR "orbix_add_main_plugin did not stop with \"${expected}\" (${status}):\n${lines}\n${output}")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
elseif(STEP STREQUAL "package-warnings")
  set(build "${WORK_DIR}/package-warnings")
  file(REMOVE_RECURSE "${build}")
  run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
      "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Debug
      -DORBIX_BUILD_DEMO=OFF -DORBIX_BUILD_TESTS=OFF -DORBIX_BUILD_TOOLS=OFF -DORBIX_BUILD_BENCHMARKS=OFF)
  string(REGEX REPLACE "[ \n]+" " " configured "${run_output}")
  if(NOT configured MATCHES "ORBIX_PACKAGE_CONTACT is the placeholder")
    message(FATAL_ERROR "configuring with the placeholder maintainer did not warn:\n${run_output}")
  endif()
  run("${CMAKE_COMMAND}" --build "${build}")
  run(cpack --config "${build}/CPackConfig.cmake" -G TGZ -B "${build}/packages")
  string(REGEX REPLACE "[ \n]+" " " packed "${run_output}")
  if(NOT packed MATCHES "This build's type is 'Debug', not Release" OR NOT packed MATCHES "placeholder maintainer")
    message(FATAL_ERROR "cpack of a Debug build with the placeholder maintainer did not warn:\n${run_output}")
  endif()
elseif(STEP STREQUAL "maker-subproject")
  maker_project("${WORK_DIR}/maker" subproject)
  maker_flags(flags "${WORK_DIR}/maker")
  configure_and_build("${WORK_DIR}/maker" "${WORK_DIR}/maker/build" "${flags}")
  scan_maker_folder("${WORK_DIR}/maker/build/VST")
  file(READ "${WORK_DIR}/maker/build/VST/Orbix.vst/Contents/Info.plist" plist)
  if(NOT plist MATCHES "<string>com\\.example\\.Orbix\\.Vst\\.1</string>")
    message(FATAL_ERROR "the main plug-in does not declare the maker's identifier:\n${plist}")
  endif()
  expect_plist_version("${WORK_DIR}/maker/build/VST/Orbix.vst" 2.3.4)
  expect_plist_version("${WORK_DIR}/maker/build/VST/Orbix (SC).vst" 2.3.4)
  file(REMOVE_RECURSE "${WORK_DIR}/maker-subproject-prefix")
  run("${CMAKE_COMMAND}" --install "${WORK_DIR}/maker/build" --prefix "${WORK_DIR}/maker-subproject-prefix")
  expect_entries("${WORK_DIR}/maker-subproject-prefix/lib/vst" ${variants} Orbix.vst)
elseif(STEP STREQUAL "maker-install")
  set(prefix "${WORK_DIR}/maker-prefix")
  configure_and_build("${SOURCE_DIR}" "${WORK_DIR}/maker-orbix" "-DCMAKE_INSTALL_PREFIX=${prefix}"
    -DORBIX_BUNDLE_VERSION=2.3.4 -DORBIX_BUNDLE_ID_PREFIX=com.example -DORBIX_BUILD_DEMO=OFF
    -DORBIX_BUILD_TESTS=OFF -DORBIX_BUILD_TOOLS=OFF -DORBIX_BUILD_BENCHMARKS=OFF)
  file(REMOVE_RECURSE "${prefix}")
  run("${CMAKE_COMMAND}" --install "${WORK_DIR}/maker-orbix")
elseif(STEP STREQUAL "maker-package")
  maker_project("${WORK_DIR}/maker-package" package)
  maker_flags(flags "${WORK_DIR}/maker-package")
  configure_and_build("${WORK_DIR}/maker-package" "${WORK_DIR}/maker-package/build" "${flags}"
    "-DCMAKE_PREFIX_PATH=${WORK_DIR}/maker-prefix")
  scan_maker_folder("${WORK_DIR}/maker-package/build/VST")
  file(REMOVE_RECURSE "${WORK_DIR}/maker-package-prefix")
  run("${CMAKE_COMMAND}" --install "${WORK_DIR}/maker-package/build" --prefix "${WORK_DIR}/maker-package-prefix")
  expect_entries("${WORK_DIR}/maker-package-prefix/lib/vst" ${variants} Orbix.vst)

  # The install step's bundles have version ${version} and prefix com.orbix:
  # the project's settings cannot reach them, and configuring says so.
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK_DIR}/maker-package" -B "${WORK_DIR}/maker-conflict"
                          -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
                          "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  if(status EQUAL 0 OR NOT output MATCHES "ORBIX_BUNDLE_VERSION is \"2\\.3\\.4\" here, but the variant bundles"
     OR NOT output MATCHES "were built with \"${version}\"" OR NOT output MATCHES "-DORBIX_BUNDLE_VERSION=2\\.3\\.4")
    message(FATAL_ERROR "a conflicting ORBIX_BUNDLE_VERSION did not stop the configuration (${status}):\n${output}")
  endif()
  file(WRITE "${WORK_DIR}/maker-conflict-prefix/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(PrefixOnly LANGUAGES NONE)
set(ORBIX_BUNDLE_ID_PREFIX com.example)
find_package(OrbixVariants 1.0 CONFIG REQUIRED)
")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK_DIR}/maker-conflict-prefix"
                          -B "${WORK_DIR}/maker-conflict-prefix/build" "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  if(status EQUAL 0 OR NOT output MATCHES "ORBIX_BUNDLE_ID_PREFIX is \"com\\.example\" here"
     OR NOT output MATCHES "were built with \"com\\.orbix\"")
    message(FATAL_ERROR "a conflicting ORBIX_BUNDLE_ID_PREFIX did not stop the configuration (${status}):\n${output}")
  endif()
else()
  message(FATAL_ERROR "unknown STEP \"${STEP}\"")
endif()
