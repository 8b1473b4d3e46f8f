# Runs a program that must stop through an assertion: it passes when the program exits
# abnormally and its output contains EXPECT. Arguments: CMD (the command, words separated by "|"), EXPECT.
string(REPLACE "|" ";" CMD "${CMD}")
execute_process(COMMAND ${CMD} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "program exited normally:\n${all}")
endif()
string(FIND "${all}" "${EXPECT}" pos)
if(pos EQUAL -1)
  message(FATAL_ERROR "expected text not found: ${EXPECT}\n--- output ---\n${all}")
endif()
message(STATUS "stopped as expected (${rc}) with: ${EXPECT}")
