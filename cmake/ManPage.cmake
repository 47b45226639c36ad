# Writes a command's manual page, section 1, from what its --help prints,
# compressed as Debian keeps manual pages.
#
#   cmake -DCOMMAND=<program> -DNAME=<name> -DSUMMARY=<one line> -DVERSION=<its --version>
#         -DPACKAGE_VERSION=<the package's> -DDATE=<YYYY-MM-DD> -DOUTPUT=<name.1.gz> -P ManPage.cmake
#
# The usage lines of the help ("usage: …" and those under it) are the
# SYNOPSIS, the rest the DESCRIPTION, kept line by line as the help lays it out.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${COMMAND}" --help RESULT_VARIABLE status OUTPUT_VARIABLE help)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${COMMAND} --help failed (${status})")
endif()

# roff_line(<variable> <text>): <text> as a line of roff text, read literally.
function(roff_line variable text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    string(PREPEND text "\\&")
  endif()
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

string(REPLACE ";" "\\;" help "${help}")
string(REPLACE "\n" ";" lines "${help}")
set(synopsis "")
set(description "")
set(in_usage ON)
foreach(line IN LISTS lines)
  if(in_usage AND line MATCHES "^usage: (.*)$")
    set(line "${CMAKE_MATCH_1}")
  elseif(in_usage AND line MATCHES "^       (.*)$")
    set(line "${CMAKE_MATCH_1}")
  else()
    set(in_usage OFF)
  endif()
  roff_line(line "${line}")
  if(in_usage)
    string(APPEND synopsis "${line}\n")
  elseif(line STREQUAL "")
    string(APPEND description "\n")
  else()
    string(APPEND description "${line}\n")
  endif()
endforeach()
string(STRIP "${description}" description)
roff_line(summary "${SUMMARY}")

file(WRITE "${OUTPUT}.page" ".TH ${NAME} 1 ${DATE} \"orbix-variants ${VERSION}\" \"User Commands\"
.SH NAME
${NAME} \\- ${summary}
.SH SYNOPSIS
.nf
${synopsis}.fi
.SH DESCRIPTION
.nf
${description}
.fi
.SH VERSION
\\fB${NAME} \\-\\-version\\fR prints ${VERSION}, the version of the bundles it was built with.
")
execute_process(COMMAND gzip -9 -n -c "${OUTPUT}.page" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE status)
file(REMOVE "${OUTPUT}.page")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed (${status})")
endif()
