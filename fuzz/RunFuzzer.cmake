# cmake -DFUZZER=<exe> -DSEEDS=<dir> -DWORK_DIR=<dir> -P RunFuzzer.cmake -- <fuzzer option>...
# Runs a libFuzzer target on a fresh copy of its seed corpus for
# ORBIX_FUZZ_SECONDS seconds (from the environment; default 10, the short run
# every test run makes; the fuzz test preset runs each for longer). Each
# fuzzer option is one argument, whatever it holds (a -dict= path with blanks).
# Fails when the fuzzer found a failing input (saved in fuzz-artifacts/ of
# WORK_DIR) and, saying so, when the fuzzer could not run at all.
foreach(required FUZZER SEEDS WORK_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "RunFuzzer.cmake: ${required} is not set")
  endif()
endforeach()

set(seconds 10)
if(DEFINED ENV{ORBIX_FUZZ_SECONDS})
  set(seconds "$ENV{ORBIX_FUZZ_SECONDS}")
  if(NOT seconds MATCHES "^[1-9][0-9]*$" OR seconds GREATER 3000)
    message(FATAL_ERROR "ORBIX_FUZZ_SECONDS is \"${seconds}\": a whole number of seconds from 1 to 3000")
  endif()
endif()

# The options: everything after "--".
set(fuzzer_args "")
set(after_dashes FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after_dashes)
    list(APPEND fuzzer_args "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after_dashes TRUE)
  endif()
endforeach()

# What the run needs, checked first: a run that cannot start is no finding.
if(NOT EXISTS "${FUZZER}" OR IS_DIRECTORY "${FUZZER}")
  message(FATAL_ERROR "the fuzzer could not run: ${FUZZER} is not built")
endif()
if(NOT IS_DIRECTORY "${SEEDS}")
  message(FATAL_ERROR "the fuzzer could not run: its seed folder ${SEEDS} is missing")
endif()
foreach(arg IN LISTS fuzzer_args)
  if(arg MATCHES "^-dict=(.*)$")
    set(dictionary "${CMAKE_MATCH_1}")
    if(NOT EXISTS "${dictionary}" OR IS_DIRECTORY "${dictionary}")
      message(FATAL_ERROR "the fuzzer could not run: its dictionary ${dictionary} is missing")
    endif()
  endif()
endforeach()

set(corpus "${WORK_DIR}/corpus")
set(artifacts "${WORK_DIR}/fuzz-artifacts")
file(REMOVE_RECURSE "${corpus}" "${artifacts}")
file(MAKE_DIRECTORY "${corpus}" "${artifacts}")
file(COPY "${SEEDS}/" DESTINATION "${corpus}")

message(STATUS "fuzzing for ${seconds} s: ${FUZZER}")
execute_process(
  COMMAND "${FUZZER}" ${fuzzer_args} "-max_total_time=${seconds}" "-artifact_prefix=${artifacts}/" "${corpus}"
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  # libFuzzer saves every input it fails on (crash-, leak-, timeout-, oom-,
  # slow-unit-) before it exits; without one the fuzzer did not get to fuzz.
  file(GLOB found LIST_DIRECTORIES false "${artifacts}/*")
  if(found)
    list(JOIN found "\n  " found)
    message(FATAL_ERROR "${FUZZER} exited with ${result} on a failing input:\n  ${found}")
  endif()
  message(FATAL_ERROR "the fuzzer could not run: ${FUZZER} exited with ${result} "
                      "before it found any failing input (its own message is above)")
endif()
