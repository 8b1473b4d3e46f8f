# Installs the library into a scratch prefix and builds and runs a tiny outside project
# against it, through find_package(Dorvak) and through pkg-config (dorvak.pc).
if(NOT DV_SANITIZE)
  add_test(NAME install_consumer
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DPREFIX=${PROJECT_BINARY_DIR}/install-test
      -DCONSUMER_SRC=${CMAKE_CURRENT_SOURCE_DIR}/install/consumer
      -DCONSUMER_BIN=${PROJECT_BINARY_DIR}/install-test-consumer
      -DMPI_CXX_COMPILER=${MPI_CXX_COMPILER}
      -DCXX=${CMAKE_CXX_COMPILER}
      -DVERSION=${PROJECT_VERSION}
      -DMPIEXEC=${MPIEXEC_EXECUTABLE}
      "-DMPIEXEC_PREFLAGS=${DV_MPIEXEC_PREFLAGS}"
      -P ${CMAKE_CURRENT_SOURCE_DIR}/install/run_consumer.cmake)
  set_tests_properties(install_consumer PROPERTIES LABELS install TIMEOUT 600 PROCESSORS 2
    ENVIRONMENT "${DV_TEST_ENV}" PASS_REGULAR_EXPRESSION "pkg-config: consumer: Dorvak [0-9.]+\n[^\n]*sum over 2 processes = 1 ok")
endif()
