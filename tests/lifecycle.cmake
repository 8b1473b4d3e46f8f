# Stand-alone programs of the MPI layer and the topologies: behaviour that needs its own
# MPI start and end (the frame of a run, the free functions, a failing start-up), the
# assertions that stop a process, and the topology tests at process counts beyond the
# common list (5 and 8 give a one-dimensional grid with processes outside a 2 x 2 grid,
# and a 4 x 2 grid).

dv_add_mpi_program(lifecycle_frame
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/lifecycle_frame.cpp
  NP 1 2 4 FAIL_REGEX "FAILED")
dv_add_mpi_program(lifecycle_free_functions
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/lifecycle_free_functions.cpp
  NP 1 3 FAIL_REGEX "FAILED")
dv_add_mpi_program(lifecycle_too_few
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/lifecycle_too_few.cpp
  NP 1 3 FAIL_REGEX "FAILED")

# Assertions: the program must stop abnormally and print the condition and the family.
dv_add_mpi_program(lifecycle_assert
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/lifecycle_assert.cpp)
if(TARGET lifecycle_assert)
  string(REPLACE ";" "|" _dv_pre "${DV_MPIEXEC_PREFLAGS}")
  set(_dv_launch "${MPIEXEC_EXECUTABLE}|${MPIEXEC_NUMPROC_FLAG}|1|${_dv_pre}")
  foreach(case
      "before-init=*** DV assertion failed: DV_MPI_Initialized() (DV_GeneralMPI)"
      "after-finalize=*** DV assertion failed: !DV_MPI_Finalized() (DV_GeneralMPI)"
      "copy-held=*** DV assertion failed: copied holder holds no type (DV_GeneralMPI)")
    string(FIND "${case}" "=" _eq)
    string(SUBSTRING "${case}" 0 ${_eq} _mode)
    math(EXPR _eq "${_eq} + 1")
    string(SUBSTRING "${case}" ${_eq} -1 _expect)
    add_test(NAME lifecycle_assert_${_mode}
      COMMAND ${CMAKE_COMMAND} "-DCMD=${_dv_launch}|$<TARGET_FILE:lifecycle_assert>|${_mode}"
              "-DEXPECT=${_expect}"
              -P ${CMAKE_CURRENT_SOURCE_DIR}/programs/lifecycle_expect_abort.cmake)
    set_tests_properties(lifecycle_assert_${_mode} PROPERTIES LABELS mpi
      TIMEOUT ${DV_TEST_TIMEOUT} ENVIRONMENT "${DV_TEST_ENV}")
  endforeach()
endif()

# The topology and collective tests once more at 5 and 8 processes (the same binary as
# the other multi-process tests, so nothing is compiled twice).
if(TARGET mpi_tests)
  foreach(np 5 8)
    add_test(NAME mpi_topology_counts_np${np}
      COMMAND ${MPIEXEC_EXECUTABLE} ${MPIEXEC_NUMPROC_FLAG} ${np} ${DV_MPIEXEC_PREFLAGS}
              $<TARGET_FILE:mpi_tests> ${MPIEXEC_POSTFLAGS}
              --gtest_filter=TopologyTest.*:Collectives.*:ReductionForm/*)
    set_tests_properties(mpi_topology_counts_np${np} PROPERTIES PROCESSORS ${np} LABELS mpi
      TIMEOUT ${DV_TEST_TIMEOUT} ENVIRONMENT "${DV_TEST_ENV}")
  endforeach()
endif()
