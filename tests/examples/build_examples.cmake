# cmake -P script: installs the library into a scratch prefix and builds examples/ against
# it through find_package(Dorvak), as a user's project would. The build must be free of
# -Wall -Wextra warnings. No build type: unoptimised objects compile fastest, and the
# runs are small.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(LAST_OUTPUT "${out}${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${PREFIX} ${EXAMPLES_BIN})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
run(${CMAKE_COMMAND} -S ${EXAMPLES_SRC} -B ${EXAMPLES_BIN}
    -DCMAKE_PREFIX_PATH=${PREFIX} -DMPI_CXX_COMPILER=${MPI_CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=-Wall -Wextra")
run(${CMAKE_COMMAND} --build ${EXAMPLES_BIN} -j 2)
if(LAST_OUTPUT MATCHES "warning:")
  message(FATAL_ERROR "the examples compile with warnings:\n${LAST_OUTPUT}")
endif()
message("examples built in ${EXAMPLES_BIN}")
