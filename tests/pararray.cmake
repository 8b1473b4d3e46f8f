# Distributed arrays: a stand-alone program that counts the MPI datatypes and persistent
# requests the library creates and frees, and fails when any is left.
dv_add_mpi_program(pararray_leaks
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/pararray_leaks.cpp
  NP 1 2 3 4
  PASS_REGEX "handle check passed"
  FAIL_REGEX "LEAK|FAILED")
