# Bounded library waits: a job whose processes disagree (an array destroyed during its
# exchange, exchanges in different orders, a set-up step on one process only) or one of
# whose processes stops (SIGSTOP) in a global sum or before MPI ends, ends through the
# wait bound with the line naming the wait, within the bound (2 s) plus a few seconds;
# legitimately late partners (1.1 s) do not trigger it.
dv_add_mpi_program(waits_bound
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/waits_bound.cpp
  NP 2 3 ARGS slow
  PASS_REGEX "waits check passed"
  FAIL_REGEX "FAILED|Wait bound of|ERROR: AddressSanitizer")
if(TARGET waits_bound)
  foreach(np 2 3)
    set_property(TEST waits_bound_np${np} APPEND PROPERTY ENVIRONMENT DV_WAIT_TIMEOUT=2)
    set_property(TEST waits_bound_np${np} APPEND PROPERTY LABELS sleeps)
  endforeach()
  string(REPLACE ";" "|" _dv_pre "${DV_MPIEXEC_PREFLAGS}")
  # case | bound given by | expected line (regular expression; "." stands for the ";"
  # after the waited-for list, which a test command cannot carry). The lines end before
  # the process identity: two processes that both reach the bound write at once, and the
  # launcher may interleave their lines there.
  foreach(case
      "destroy|env|Wait bound of 2 s passed in destruction of the array on channel 1009 \\(tags 1009\\.\\.1017\\), Simple stencil reach Min=\\[1,1\\] Max=\\[1,1\\], box \\[0,0\\]\\.\\.\\[2,5\\], waiting for receive from rank 1 tag 1012. ending the job !!!"
      "order|api|Wait bound of 2 s passed in ExData_Finish of the array on channel 10(09|18) .*waiting for (send to|receive from) rank [0-9] tag [0-9]+.*. ending the job !!!"
      "setup|api|Wait bound of 2 s passed in ParallelSimpleInitCyclic agreement \\(MPI_Allreduce\\) over the [23] grid processes, waiting for the other grid processes. ending the job !!!"
      "sum|env|Wait bound of 2 s passed in GlobalSUM \\(MPI_Allreduce\\) over the [23] grid processes \\(arrival\\), waiting for the other grid processes. ending the job !!!"
      "exact|api|Wait bound of 2 s passed in Reproducible GlobalSUM \\(MPI_Allreduce\\) over the [23] grid processes, waiting for the other grid processes. ending the job !!!"
      "finalize|env|Wait bound of 2 s passed in Finalisation barrier \\(MPI_Barrier\\) before MPI_Finalize over the [23] processes, waiting for the other processes. ending the job !!!")
    string(REGEX MATCH "^([a-z]+)\\|([a-z]+)\\|(.*)$" _m "${case}")
    set(_mode ${CMAKE_MATCH_1})
    set(_how ${CMAKE_MATCH_2})
    set(_expect "${CMAKE_MATCH_3}")
    set(_env "${DV_TEST_ENV}")
    set(_args ${_mode})
    if(_how STREQUAL "env")
      list(APPEND _env DV_WAIT_TIMEOUT=2)
    else()
      list(APPEND _args 2)
    endif()
    string(REPLACE ";" "|" _args "${_args}")
    foreach(np 2 3)
      add_test(NAME waits_${_mode}_np${np}
        COMMAND ${CMAKE_COMMAND}
                "-DCMD=${MPIEXEC_EXECUTABLE}|${MPIEXEC_NUMPROC_FLAG}|${np}|${_dv_pre}|$<TARGET_FILE:waits_bound>|${_args}"
                "-DEXPECT=${_expect}" -DLIMIT=30
                -P ${CMAKE_CURRENT_SOURCE_DIR}/programs/waits_expect_end.cmake)
      set_tests_properties(waits_${_mode}_np${np} PROPERTIES PROCESSORS ${np} LABELS "mpi;sleeps"
        TIMEOUT ${DV_TEST_TIMEOUT} ENVIRONMENT "${_env}")
    endforeach()
  endforeach()
endif()
