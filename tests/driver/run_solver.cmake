# cmake -P script: runs the solver program on NP processes and checks its report.
#   -DLAUNCH="<mpiexec>;<flags...>" -DNP=<n> -DEXE=<program>
# Checks: exit status 0; standard output is exactly the five report lines, in order, with
# the process count; the iteration count is within the cap; and the solution's squared
# norm rr has shrunk from that of the initial guess.
set(rr_initial 5.509815e+04)  # sum of U0(i,j)^2 over the 100 x 200 grid

execute_process(COMMAND ${LAUNCH} -n ${NP} ${EXE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exit status ${rc}\nstdout:\n${out}\nstderr:\n${err}")
endif()

set(num "[-+]?[0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?")
set(re "^ Number of processors = ${NP}\n Job took  ${num}  seconds\n IterNumber=    ([0-9]+)\n UN\\(2,3\\)=  (${num})\n rr= ([0-9]\\.[0-9][0-9][0-9][0-9][0-9][0-9]e[-+][0-9][0-9])  \n$")
if(NOT out MATCHES "${re}")
  message(FATAL_ERROR "report does not have the expected form:\n[${out}]")
endif()
set(iters ${CMAKE_MATCH_3})
set(un23 ${CMAKE_MATCH_4})
set(rr ${CMAKE_MATCH_7})
if(iters GREATER 2000 OR iters LESS 1)
  message(FATAL_ERROR "iteration count ${iters} out of range")
endif()
if(NOT rr LESS rr_initial)
  message(FATAL_ERROR "rr = ${rr} did not shrink from ${rr_initial}")
endif()
# The report of the default run, fixed bit for bit per process count (the printed digits
# are what can be compared here; tests/mpi compares the iterates themselves).
set(golden_1 "85;-2.376e-07;5.116862e-06")
set(golden_2 "86;-1.14204e-06;4.301341e-06")
set(golden_3 "86;-9.06764e-07;4.226537e-06")
set(golden_4 "114;4.21695e-06;5.346893e-06")
set(golden_5 "86;-4.45838e-07;4.566860e-06")
set(golden_6 "114;4.27986e-06;5.410406e-06")
set(golden_7 "86;-2.26739e-07;4.884655e-06")
set(golden_8 "114;4.34962e-06;5.737035e-06")
if(DEFINED golden_${NP})
  set(got "${iters};${un23};${rr}")
  if(NOT got STREQUAL golden_${NP})
    message(FATAL_ERROR "report on ${NP} processes changed: got ${got}, expected ${golden_${NP}}")
  endif()
endif()
message("report ok on ${NP} processes: IterNumber=${iters} UN(2,3)=${un23} rr=${rr}")
