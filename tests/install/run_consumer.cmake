# cmake -P script: install, then build the consumer twice, through find_package(Dorvak) and
# through pkg-config's dorvak.pc, and run each on 2 processes. Each must print the
# project's version (VERSION) from the version macros and end its check with "ok".
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(LAST_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

function(check_output how)
  if(NOT LAST_OUTPUT MATCHES "consumer: Dorvak ${VERSION}\n")
    message(FATAL_ERROR "${how}: the consumer did not print version ${VERSION}:\n${LAST_OUTPUT}")
  endif()
  if(NOT LAST_OUTPUT MATCHES "consumer: sum over 2 processes = 1 ok")
    message(FATAL_ERROR "${how}: the consumer's check failed:\n${LAST_OUTPUT}")
  endif()
  message("${how}: ${LAST_OUTPUT}")
endfunction()

file(REMOVE_RECURSE ${PREFIX} ${CONSUMER_BIN})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

# CMake: the imported target.
run(${CMAKE_COMMAND} -S ${CONSUMER_SRC} -B ${CONSUMER_BIN}/cmake
    -DCMAKE_PREFIX_PATH=${PREFIX} -DMPI_CXX_COMPILER=${MPI_CXX_COMPILER})
run(${CMAKE_COMMAND} --build ${CONSUMER_BIN}/cmake)
run(${MPIEXEC} -n 2 ${MPIEXEC_PREFLAGS} ${CONSUMER_BIN}/cmake/consumer)
check_output("find_package")

# pkg-config: the plain compiler with the flags dorvak.pc gives (its MPI through the MPI's
# own module).
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config not found (Debian: pkg-config; scripts/install-deps)")
endif()
file(GLOB pcfile ${PREFIX}/*/pkgconfig/dorvak.pc ${PREFIX}/*/*/pkgconfig/dorvak.pc)
if(NOT pcfile)
  message(FATAL_ERROR "dorvak.pc is not installed under ${PREFIX}")
endif()
get_filename_component(pcdir "${pcfile}" DIRECTORY)
set(pkg ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${pcdir}" ${PKG_CONFIG})
run(${pkg} --modversion dorvak)
string(STRIP "${LAST_OUTPUT}" pcversion)
if(NOT pcversion STREQUAL VERSION)
  message(FATAL_ERROR "dorvak.pc has version '${pcversion}', the project ${VERSION}")
endif()
run(${pkg} --cflags dorvak)
separate_arguments(cflags UNIX_COMMAND "${LAST_OUTPUT}")
run(${pkg} --libs dorvak)
separate_arguments(libs UNIX_COMMAND "${LAST_OUTPUT}")
file(MAKE_DIRECTORY ${CONSUMER_BIN}/pkgconfig)
run(${CXX} -std=c++17 ${cflags} ${CONSUMER_SRC}/main.cpp -o ${CONSUMER_BIN}/pkgconfig/consumer
    ${libs})
run(${MPIEXEC} -n 2 ${MPIEXEC_PREFLAGS} ${CONSUMER_BIN}/pkgconfig/consumer)
check_output("pkg-config")
