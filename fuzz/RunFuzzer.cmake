# cmake -DFUZZER=<exe> -DSEEDS=<dir> -DWORK_DIR=<dir> -DARGS="<options>" -P RunFuzzer.cmake
# Runs a libFuzzer target on a fresh copy of its seed corpus; fails unless the
# fuzzer exits 0.
foreach(required FUZZER SEEDS WORK_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "RunFuzzer.cmake: ${required} is not set")
  endif()
endforeach()

separate_arguments(fuzzer_args UNIX_COMMAND "${ARGS}")
set(corpus "${WORK_DIR}/corpus")
set(artifacts "${WORK_DIR}/fuzz-artifacts")
file(REMOVE_RECURSE "${corpus}")
file(MAKE_DIRECTORY "${corpus}" "${artifacts}")
file(COPY "${SEEDS}/" DESTINATION "${corpus}")

execute_process(
  COMMAND "${FUZZER}" ${fuzzer_args} "-artifact_prefix=${artifacts}/" "${corpus}"
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} exited with ${result}; failing inputs are in ${artifacts}")
endif()
