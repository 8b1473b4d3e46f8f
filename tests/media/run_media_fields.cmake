# cmake -P script of the test media_fields (tests/media.cmake).
#   -DLAUNCH="<mpiexec>;<flags...>" -DEXE=<media_fields> -DPYTHON=<python>
#   -DSCRIPT=<check_media.py> -DDIR=<folder for the files>
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: exit status ${rc}\nstdout:\n${out}\nstderr:\n${err}")
  endif()
  message("${out}")
endfunction()
# name,medium,seed,size...: written at 1 and at 2 processes, checked at 2.
set(cases
  "lognormal2,lognormal-9,7,--ny,24,--nx,20"
  "layers2,layers,7,--ny,40,--nx,12"
  "inclusions3,inclusions,7,--nz,12,--ny,10,--nx,9"
  "checker3,checker-1e8,7,--nz,17,--ny,9,--nx,18"
  "lognormal2s8,lognormal-9,8,--ny,24,--nx,20")
set(files "")
foreach(case ${cases})
  string(REPLACE "," ";" c "${case}")
  list(GET c 0 name)
  list(GET c 1 medium)
  list(GET c 2 seed)
  list(SUBLIST c 3 -1 size)
  set(args --medium ${medium} --seed ${seed} ${size})
  run(${LAUNCH} -n 1 ${EXE} --make-field ${DIR}/${name}.vti ${args})
  run(${LAUNCH} -n 2 ${EXE} --make-field ${DIR}/${name}_np2.vti ${args})
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${DIR}/${name}.vti
                          ${DIR}/${name}_np2.vti RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "${name}: the files written at 1 and 2 processes differ")
  endif()
  run(${LAUNCH} -n 2 ${EXE} --check-field ${DIR}/${name}.vti ${args})
  list(APPEND files ${DIR}/${name}.vti)
endforeach()
# Another seed, another field.
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${DIR}/lognormal2.vti
                        ${DIR}/lognormal2s8.vti RESULT_VARIABLE differ)
if(NOT differ)
  message(FATAL_ERROR "seeds 7 and 8 wrote the same lognormal field")
endif()
# A medium the suite does not have is refused.
execute_process(COMMAND ${LAUNCH} -n 1 ${EXE} --make-field ${DIR}/bad.vti --medium marble
                        --ny 4 --nx 4 RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL 2 OR NOT err MATCHES "unknown medium 'marble'")
  message(FATAL_ERROR "--medium marble: exit status ${rc}, stderr:\n${err}")
endif()
run(${PYTHON} ${SCRIPT} ${files})
