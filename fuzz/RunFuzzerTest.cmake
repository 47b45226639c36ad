# cmake -DRUNNER=<RunFuzzer.cmake> -DWORK_DIR=<dir> -P RunFuzzerTest.cmake
# The fuzzing run on stand-in fuzzers (shell scripts): every option reaches
# the fuzzer as one argument, blanks included; a fuzzer that saved a failing
# input is reported as a finding; one that exits with an error before it
# fuzzed, or is missing, as a fuzzer that could not run.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
set(work "${WORK_DIR}/a folder é")
file(MAKE_DIRECTORY "${work}/seeds")
file(WRITE "${work}/seeds/one" "x")
file(WRITE "${work}/a dictionary.dict" "kw=\"x\"\n")

# Each stand-in writes its arguments, one a line, to args.txt in its folder.
set(record "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >\"$(dirname \"$0\")/args.txt\"\n")
file(WRITE "${work}/passes" "#!/bin/sh\n${record}exit 0\n")
file(WRITE "${work}/finds" "#!/bin/sh\n${record}for a in \"$@\"; do case \"$a\" in -artifact_prefix=*) echo x >\"\${a#-artifact_prefix=}crash-1\";; esac; done\nexit 1\n")
file(WRITE "${work}/cannot-start" "#!/bin/sh\n${record}echo 'ERROR: cannot start' >&2\nexit 1\n")
file(CHMOD "${work}/passes" "${work}/finds" "${work}/cannot-start"
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(failures "")
# run <stand-in> <0: must pass, 1: must fail> <regex the output must match>
function(run fuzzer want pattern)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DFUZZER=${work}/${fuzzer}" "-DSEEDS=${work}/seeds" "-DWORK_DIR=${work}/run ${fuzzer}"
            -P "${RUNNER}" -- -max_len=64 "-dict=${work}/a dictionary.dict"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \n]+" " " flat "${out}")
  if((want AND result EQUAL 0) OR (NOT want AND NOT result EQUAL 0))
    list(APPEND failures "${fuzzer}: exit ${result}, expected ${want}: ${out}")
  elseif(NOT flat MATCHES "${pattern}")
    list(APPEND failures "${fuzzer}: output does not match \"${pattern}\": ${out}")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

run(passes 0 "fuzzing for 10 s")
set(args "")
if(EXISTS "${work}/args.txt")
  file(STRINGS "${work}/args.txt" args ENCODING UTF-8)
endif()
foreach(expected "-max_len=64" "-dict=${work}/a dictionary.dict" "-max_total_time=10"
                 "-artifact_prefix=${work}/run passes/fuzz-artifacts/" "${work}/run passes/corpus")
  if(NOT expected IN_LIST args)
    list(APPEND failures "passes: argument \"${expected}\" not among the fuzzer's: ${args}")
  endif()
endforeach()
run(finds 1 "exited with 1 on a failing input: .*crash-1")
run(cannot-start 1 "the fuzzer could not run: .*cannot-start exited with 1 before it found any failing input")
run(missing 1 "the fuzzer could not run: .*missing is not built")

if(failures)
  list(JOIN failures "\n" failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "the fuzzing run passes options whole and tells a finding from a fuzzer that could not run")
