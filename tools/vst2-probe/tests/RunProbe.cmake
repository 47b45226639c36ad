# Runs a probe command and checks its exit status and output.
#   cmake -DPROBE=<exe> -DEXPECT_EXIT=<zero|nonzero>
#         [-DSTDOUT_REGEX=<re>] [-DSTDERR_REGEX=<re>]
#         [-DCOPY_FROM=<dir> -DCOPY_TO=<dir>]      copied afresh before the run
#         -P RunProbe.cmake -- <probe arguments>...
set(args "")
set(take OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(take)
    list(APPEND args "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(take ON)
  endif()
endforeach()

if(DEFINED COPY_FROM)
  file(REMOVE_RECURSE "${COPY_TO}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_directory "${COPY_FROM}" "${COPY_TO}"
                  RESULT_VARIABLE copied)
  if(NOT copied EQUAL 0)
    message(FATAL_ERROR "cannot copy ${COPY_FROM} to ${COPY_TO}")
  endif()
endif()

execute_process(COMMAND "${PROBE}" ${args}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("exit status: ${status}\n--- stdout\n${out}--- stderr\n${err}---")

if(EXPECT_EXIT STREQUAL "zero" AND NOT status STREQUAL "0")
  message(FATAL_ERROR "expected exit status 0")
elseif(EXPECT_EXIT STREQUAL "nonzero" AND (status STREQUAL "0" OR NOT status MATCHES "^[0-9]+$"))
  # a crash gives a text status here, which is no clean failure either
  message(FATAL_ERROR "expected a non-zero exit status")
endif()
if(DEFINED STDOUT_REGEX AND NOT out MATCHES "${STDOUT_REGEX}")
  message(FATAL_ERROR "stdout does not match: ${STDOUT_REGEX}")
endif()
if(DEFINED STDERR_REGEX AND NOT err MATCHES "${STDERR_REGEX}")
  message(FATAL_ERROR "stderr does not match: ${STDERR_REGEX}")
endif()
