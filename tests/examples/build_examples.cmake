# cmake -P script: installs the library into a scratch prefix and builds examples/ against
# it through find_package(Dorvak), as a user's project would. The build must be free of
# -Wall -Wextra warnings. No build type: unoptimised objects compile fastest, and the
# runs are small.
file(REMOVE_RECURSE ${PREFIX} ${EXAMPLES_BIN})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${EXAMPLES_SRC} -B ${EXAMPLES_BIN}
                        -DCMAKE_PREFIX_PATH=${PREFIX} -DMPI_CXX_COMPILER=${MPI_CXX_COMPILER}
                        "-DCMAKE_CXX_FLAGS=-Wall -Wextra"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${EXAMPLES_BIN} -j 2
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR out MATCHES "warning:")
  message(FATAL_ERROR "building the examples failed (${rc}) or warned:\n${out}")
endif()
message("examples built in ${EXAMPLES_BIN}")
