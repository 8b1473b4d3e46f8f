# Failure behaviour that needs its own program: a distributed array destroyed while its
# split-phase exchange is in flight, with partners that exchange only afterwards (run in
# the sanitizer configuration too, where a late write into freed memory is reported).
dv_add_mpi_program(reliab_inflight
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/reliab_inflight.cpp
  NP 2 3 4
  PASS_REGEX "inflight check passed"
  FAIL_REGEX "FAILED|ERROR: AddressSanitizer")
