# Runs a program that must end the whole job through the wait bound: it passes when the
# launcher returns non-zero within LIMIT seconds and the output matches EXPECT (a regular
# expression). Arguments: CMD (the command, words separated by "|"), EXPECT, LIMIT.
string(REPLACE "|" ";" CMD "${CMD}")
string(TIMESTAMP t0 "%s")
execute_process(COMMAND ${CMD} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT ${LIMIT})
string(TIMESTAMP t1 "%s")
math(EXPR took "${t1} - ${t0}")
set(all "${out}${err}")
if(NOT rc MATCHES "^-?[0-9]+$")
  message(FATAL_ERROR "job still running after ${LIMIT} s (${rc}):\n${all}")
elseif(rc EQUAL 0)
  message(FATAL_ERROR "job ended normally:\n${all}")
elseif(all MATCHES "ERROR: AddressSanitizer")
  message(FATAL_ERROR "sanitizer report:\n${all}")
elseif(NOT all MATCHES "${EXPECT}")
  message(FATAL_ERROR "expected line not found: ${EXPECT}\n--- output ---\n${all}")
endif()
string(REGEX MATCH "[^\n]*Wait bound of[^\n]*" line "${all}")
message(STATUS "job ended after ${took} s (launcher ${rc}) with:\n${line}")
