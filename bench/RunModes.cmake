# Runs each measuring mode of shim-bench once; any that fails fails the test.
foreach(mode "--callgrind-direct;10" "--callgrind-forward;10" "--callgrind-first-call"
             "--callgrind-bare-load" "--callgrind-load-first-call" "--callgrind-load-direct-call"
             "--callgrind-load-first-call;--lazy" "--callgrind-load-direct-call;--lazy"
             "--paired-calls;2")
  execute_process(COMMAND "${BENCH}" ${mode} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "shim-bench ${mode}: exit ${status}\n${out}${err}")
  endif()
endforeach()
