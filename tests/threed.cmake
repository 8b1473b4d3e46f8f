# Three-dimensional grids: the 3-D cases of mpi_tests also at 5 processes (a prime
# count: one-dimensional process grids) and 8 processes (the 2 x 2 x 2 grid, where
# faces, edges and corners all have partners).
if(TARGET mpi_tests)
  foreach(np 5 8)
    add_test(NAME threed_np${np}
      COMMAND ${MPIEXEC_EXECUTABLE} ${MPIEXEC_NUMPROC_FLAG} ${np} ${DV_MPIEXEC_PREFLAGS}
              $<TARGET_FILE:mpi_tests> ${MPIEXEC_POSTFLAGS}
              --gtest_filter=Exchange3D.*:Matrix3D.*:Solver3D.*:SolverFastPath3D.*)
    # 8 processes on a 2-core machine under MPICH's busy polling need more than the
    # default limit when the machine is shared.
    set_tests_properties(threed_np${np} PROPERTIES PROCESSORS ${np} LABELS "mpi;threed"
      TIMEOUT ${DV_TEST_TIMEOUT} ENVIRONMENT "${DV_TEST_ENV}")
  endforeach()
endif()
