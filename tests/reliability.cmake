# Failure behaviour that needs its own program: a distributed array destroyed while its
# split-phase exchange is in flight, with partners that exchange only afterwards (run in
# the sanitizer configuration too, where a late write into freed memory is reported).
dv_add_mpi_program(reliab_inflight
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/reliab_inflight.cpp
  NP 2 3 4
  PASS_REGEX "inflight check passed"
  FAIL_REGEX "FAILED|ERROR: AddressSanitizer")

# Running out of memory in the set-up on one process (a lowered address-space limit):
# every process catches the same DV_OutOfMemory and the job goes on.
dv_add_mpi_program(reliab_memory
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/reliab_memory.cpp
  NP 1 3
  PASS_REGEX "memory check passed"
  FAIL_REGEX "FAILED|ERROR: AddressSanitizer")
