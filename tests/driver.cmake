# The solver program end to end, and the solver's own tests in mpi_tests.
if(TARGET dorvak_solve)
  foreach(np ${DV_MPI_NP_LIST} 5 8)
    add_test(NAME solver_np${np}
      COMMAND ${CMAKE_COMMAND} "-DLAUNCH=${MPIEXEC_EXECUTABLE};${DV_MPIEXEC_PREFLAGS}"
              -DNP=${np} -DEXE=$<TARGET_FILE:dorvak_solve>
              -P ${CMAKE_CURRENT_SOURCE_DIR}/driver/run_solver.cmake)
    set_tests_properties(solver_np${np} PROPERTIES PROCESSORS ${np} LABELS "mpi;solver"
      TIMEOUT ${DV_TEST_TIMEOUT} ENVIRONMENT "${DV_TEST_ENV}")
  endforeach()
endif()
if(TARGET dorvak_driver AND TARGET mpi_tests)
  target_link_libraries(mpi_tests PRIVATE dorvak_driver)
endif()
