# The solver program when one process runs out of memory in the set-up: one line, status
# 1 on every process. Not in the sanitizer configuration (its shadow memory needs an
# unlimited address space).
if(TARGET dorvak_solve AND NOT DV_SANITIZE)
  foreach(np 1 3)
    add_test(NAME program_memory_np${np}
      COMMAND ${CMAKE_COMMAND} "-DLAUNCH=${MPIEXEC_EXECUTABLE};${DV_MPIEXEC_PREFLAGS}"
              -DNP=${np} -DEXE=$<TARGET_FILE:dorvak_solve>
              -DLIMIT_SCRIPT=${CMAKE_CURRENT_SOURCE_DIR}/driver/limit_last_rank.sh
              -P ${CMAKE_CURRENT_SOURCE_DIR}/driver/run_memory.cmake)
    set_tests_properties(program_memory_np${np} PROPERTIES PROCESSORS ${np}
      LABELS "mpi;program" TIMEOUT ${DV_TEST_TIMEOUT} ENVIRONMENT "${DV_TEST_ENV}")
  endforeach()
endif()
