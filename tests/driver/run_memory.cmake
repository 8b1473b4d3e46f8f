# cmake -P script: the solver program when the last process runs out of memory in the
# set-up (tests/driver/limit_last_rank.sh lowers its address-space limit; the others have
# all they ask for). Every process must end, with status 1, after exactly one line naming
# what was being allocated, the bytes per process and the last grid rank.
#   -DLAUNCH="<mpiexec>;<flags...>" -DNP=<n> -DEXE=<program> -DLIMIT_SCRIPT=<script>
# Cases: "<limit in KB>|<arguments>"; each limit leaves room for the vectors and the
# matrix but not for the multigrid hierarchy's estimate (a shortage found earlier is
# named just the same).
cmake_minimum_required(VERSION 3.18)
if(NP EQUAL 1)
  set(cases "800000|--ny 2000 --nx 2000 --pc mg" "900000|--nz 100 --ny 100 --nx 100 --pc mg")
else()
  set(cases "550000|--ny 2000 --nx 2000 --pc mg" "900000|--nz 144 --ny 144 --nx 144 --pc mg")
endif()
math(EXPR last "${NP} - 1")
foreach(c ${cases})
  string(REGEX MATCH "^([0-9]+)\\|(.*)$" _m "${c}")
  set(kb ${CMAKE_MATCH_1})
  set(line "${CMAKE_MATCH_2}")
  separate_arguments(c UNIX_COMMAND "${line}")
  execute_process(COMMAND ${LAUNCH} -n ${NP} ${LIMIT_SCRIPT} ${kb} ${EXE} ${c} --maxit 2
    TIMEOUT 120 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(all "${out}${err}")
  # (The line holds a ";": counted by its start, matched as one string.)
  string(REGEX MATCHALL "DV err: Out of memory for" starts "${all}")
  list(LENGTH starts n)
  string(REGEX MATCH "\\*\\*\\* DV err: Out of memory for [^\n]*" lines "${all}")
  if(NOT rc EQUAL 1)
    message(FATAL_ERROR "[-n ${NP}, limit ${kb} KB, ${line}] status '${rc}', expected 1:\n${all}")
  elseif(NOT n EQUAL 1)
    message(FATAL_ERROR "[-n ${NP}, limit ${kb} KB, ${line}] ${n} out-of-memory lines:\n${all}")
  elseif(NOT lines MATCHES
         ": [0-9]+ bytes \\([0-9.]+ MiB\\) per process; the allocation failed on grid rank\\(s\\) ${last} !!!$")
    message(FATAL_ERROR "[-n ${NP}, limit ${kb} KB, ${line}] unexpected line: ${lines}")
  endif()
  message(STATUS "[-n ${NP}, limit ${kb} KB, ${line}] ${lines}")
endforeach()
