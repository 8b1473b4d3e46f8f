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
message("report ok on ${NP} processes: IterNumber=${iters} UN(2,3)=${un23} rr=${rr}")
