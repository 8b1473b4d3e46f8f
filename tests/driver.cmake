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

  # The program's options: program_<mode>_np<n> runs driver/run_program.cmake in <mode>
  # at each process count (odd counts give uneven blocks and one-dimensional grids).
  # The restart case also restarts on one process fewer (two for np 1).
  function(dv_program_test mode)
    foreach(np ${ARGN})
      set(name program_${mode}_np${np})
      add_test(NAME ${name}
        COMMAND ${CMAKE_COMMAND} "-DLAUNCH=${MPIEXEC_EXECUTABLE};${DV_MPIEXEC_PREFLAGS}"
                -DNP=${np} -DEXE=$<TARGET_FILE:dorvak_solve> -DMODE=${mode}
                -DWORK=${CMAKE_CURRENT_BINARY_DIR}/program/${name}
                -P ${CMAKE_CURRENT_SOURCE_DIR}/driver/run_program.cmake)
      set_tests_properties(${name} PROPERTIES PROCESSORS ${np} LABELS "mpi;solver;program"
        TIMEOUT ${DV_TEST_TIMEOUT} ENVIRONMENT "${DV_TEST_ENV}")
    endforeach()
  endfunction()
  dv_program_test(options 1 3 7)
  dv_program_test(monitor_log 1 3)
  dv_program_test(failure 1 4)
  dv_program_test(restart 1 3 4)
  dv_program_test(bad_checkpoint 1 3)
  dv_program_test(model3d 1 3)
  dv_program_test(preconditioners 1 3)
  # Your own field (--coefficients, --rhs): files made by scripts/make-field under
  # /usr/bin/python3 (skipped, with the reason, without NumPy).
  set(DV_FIELD_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with NumPy for the field tests")
  foreach(np 1 3)
    add_test(NAME program_field_np${np}
      COMMAND ${CMAKE_COMMAND} "-DLAUNCH=${MPIEXEC_EXECUTABLE};${DV_MPIEXEC_PREFLAGS}"
              -DNP=${np} -DEXE=$<TARGET_FILE:dorvak_solve> -DPYTHON=${DV_FIELD_PYTHON}
              -DFILES=${CMAKE_CURRENT_SOURCE_DIR}/driver/field_files.py
              -DMAKE_FIELD=${PROJECT_SOURCE_DIR}/scripts/make-field
              -DPLOT=${PROJECT_SOURCE_DIR}/scripts/plot-solution
              -DWORK=${CMAKE_CURRENT_BINARY_DIR}/program/program_field_np${np}
              -P ${CMAKE_CURRENT_SOURCE_DIR}/driver/run_field.cmake)
    set_tests_properties(program_field_np${np} PROPERTIES PROCESSORS ${np}
      LABELS "mpi;solver;program" TIMEOUT ${DV_TEST_TIMEOUT} ENVIRONMENT "${DV_TEST_ENV}"
      SKIP_REGULAR_EXPRESSION "SKIP: ")
  endforeach()
  # Pinned one-process values: every count and process grid must reach them.
  dv_program_test(reproducible 1 2 3 4 6 7 8)
  # The automatic process grid per preconditioner (mg: pinned one-process values).
  dv_program_test(mg_grid 1 4 6)

  # Faults: program_fault_<mode>_np<n> runs driver/run_faults.cmake in <mode> (a full
  # disk, file options, stop signals, restarts across the sum mode).
  function(dv_fault_test mode)
    foreach(np ${ARGN})
      set(name program_fault_${mode}_np${np})
      add_test(NAME ${name}
        COMMAND ${CMAKE_COMMAND} "-DLAUNCH=${MPIEXEC_EXECUTABLE};${DV_MPIEXEC_PREFLAGS}"
                -DNP=${np} -DEXE=$<TARGET_FILE:dorvak_solve> -DMODE=${mode}
                -DWORK=${CMAKE_CURRENT_BINARY_DIR}/program/${name}
                -DSIGNAL_RUN=${CMAKE_CURRENT_SOURCE_DIR}/driver/signal_run.sh
                -P ${CMAKE_CURRENT_SOURCE_DIR}/driver/run_faults.cmake)
      set_tests_properties(${name} PROPERTIES PROCESSORS ${np} LABELS "mpi;solver;program"
        TIMEOUT ${DV_TEST_TIMEOUT} ENVIRONMENT "${DV_TEST_ENV}" SKIP_REGULAR_EXPRESSION "SKIP: ")
    endforeach()
  endfunction()
  dv_fault_test(disk 1 3)
  dv_fault_test(files 1 3)
  dv_fault_test(signal 2 3)
  dv_fault_test(summode 1 2)
endif()
if(TARGET dorvak_driver AND TARGET mpi_tests)
  target_link_libraries(mpi_tests PRIVATE dorvak_driver)
endif()
