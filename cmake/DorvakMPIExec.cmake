# Launcher flags that make `mpiexec` work from the scripts alone: running as root and
# running more processes than cores. Open MPI refuses both unless told; MPICH's Hydra
# accepts both as it is. DV_MPIEXEC_PREFLAGS is what the tests put before the program.
execute_process(COMMAND ${MPIEXEC_EXECUTABLE} --version
  OUTPUT_VARIABLE _dv_mpiexec_version ERROR_VARIABLE _dv_mpiexec_version
  RESULT_VARIABLE _dv_rc)
set(DV_MPIEXEC_PREFLAGS ${MPIEXEC_PREFLAGS})
if(_dv_mpiexec_version MATCHES "Open MPI|OpenRTE")
  set(DV_MPI_IMPL "openmpi")
  list(APPEND DV_MPIEXEC_PREFLAGS --oversubscribe --allow-run-as-root)
elseif(_dv_mpiexec_version MATCHES "HYDRA|MPICH")
  set(DV_MPI_IMPL "mpich")
else()
  set(DV_MPI_IMPL "unknown")
endif()
message(STATUS "Dorvak: MPI launcher ${MPIEXEC_EXECUTABLE} (${DV_MPI_IMPL})")
