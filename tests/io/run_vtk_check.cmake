# cmake -P script: writes the two files with vti_writer on NP processes, then lets VTK's
# own Python reader check them (tests/io/check_vti.py).
#   -DLAUNCH="<mpiexec>;<flags...>" -DNP=<n> -DEXE=<vti_writer> -DPYTHON=<python>
#   -DSCRIPT=<check_vti.py> -DDIR=<folder for the files>
file(MAKE_DIRECTORY ${DIR})
set(f2 ${DIR}/field_np${NP}.vti)
set(f3 ${DIR}/cube_np${NP}.vti)
file(REMOVE ${f2} ${f3})
execute_process(COMMAND ${LAUNCH} -n ${NP} ${EXE} ${f2} ${f3}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vti_writer: exit status ${rc}\nstdout:\n${out}\nstderr:\n${err}")
endif()
execute_process(COMMAND ${PYTHON} ${SCRIPT} ${f2} ${f3}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_vti.py: exit status ${rc}")
endif()
