# cmake -P script: runs one example (NAME: the program PROGRAM, or a variant of it with
# other arguments) at NP processes in its own folder under RUN_DIR
# and checks what it prints. Per example: the arguments, the lines that must appear, and
# what must come out the same at every process count (matches of SAME in the output and
# the bytes of SAME_FILES). The run at one process records them in RUN_DIR/NAME.same; a
# run at more processes compares its own with that record.
if(NAME STREQUAL "heat")
  set(ARGS 32 60 20 out)
  set(EXPECT "total heat conserved to rounding: relative drift [^ ]+ ok" "wrote 4 frames")
  set(SAME "final max = [^\n]*")
  set(SAME_FILES out/heat_0060.vti)
elseif(NAME STREQUAL "diffusion2d")
  # Point Jacobi applies the same at every process count: iterations and errors agree.
  set(ARGS jacobi 31)
  set(EXPECT "observed order [0-9.]+ \\(second order expected\\) ok")
  set(SAME "N = [^\n]*")
elseif(NAME STREQUAL "diffusion2d-mg")
  # Multigrid through the registry: the same at every process count, like point Jacobi.
  set(ARGS mg 31)
  set(EXPECT "mg CG: +[0-9]+ iterations  max error" "observed order [0-9.]+ \\(second order expected\\) ok")
  set(SAME "N = [^\n]*")
elseif(NAME STREQUAL "diffusion3d-mg")
  set(ARGS 0x0x0 mg 9)
  set(EXPECT "mg CG: +[0-9]+ iterations  max error" "observed order [0-9.]+ \\(second order expected\\) ok")
  set(SAME "N = [^\n]*")
elseif(NAME STREQUAL "diffusion3d")
  # Block Jacobi: the blocks follow the process grid, so only the errors agree.
  set(ARGS 1x${NP}x1 bjacobi 9)
  set(EXPECT "as a 1 x ${NP} x 1 grid" "observed order [0-9.]+ \\(second order expected\\) ok")
  set(SAME "max error = [^ \n]*")
elseif(NAME STREQUAL "stencil")
  set(ARGS 32 8 stencil.vti)
  set(EXPECT "Simple +stencil, 9 points" "Cross +stencil, 5 points"
             "Universal stencil, 4 points" "observed order [0-9.]+ \\(second order expected\\) ok"
             "sum kept to rounding: .* ok")
  set(SAME "max error [^\n]*" "-> \\[[^\n]*")
  set(SAME_FILES stencil.vti)
elseif(NAME STREQUAL "media")
  # Multigrid is the same at every process count: iterations and max u agree.
  set(ARGS 32 1000)
  set(EXPECT "media: ${NP} processes as a" "levels: [0-9]+"
             "iterations [0-9]+ -> [0-9]+ with the mesh width halved ok")
  set(SAME "N = [^\n]*")
else()
  message(FATAL_ERROR "no example ${NAME}")
endif()

set(dir ${RUN_DIR}/${NAME}_np${NP})
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir})
if(NOT PROGRAM)
  set(PROGRAM ${NAME})
endif()
execute_process(COMMAND ${MPIEXEC} -n ${NP} ${MPIEXEC_PREFLAGS} ${EXAMPLES_BIN}/${PROGRAM}/${PROGRAM}
                        ${ARGS}
                WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NAME} at ${NP} processes failed (${rc})")
endif()
foreach(re ${EXPECT})
  if(NOT out MATCHES "${re}")
    message(FATAL_ERROR "${NAME}: no line matching '${re}'")
  endif()
endforeach()

set(same "")
foreach(re ${SAME})
  string(REGEX MATCHALL "${re}" found "${out}")
  if(NOT found)
    message(FATAL_ERROR "${NAME}: nothing matching '${re}'")
  endif()
  foreach(f ${found})
    string(APPEND same "${f}\n")
  endforeach()
endforeach()
foreach(f ${SAME_FILES})
  file(SHA256 ${dir}/${f} sum)
  string(APPEND same "${f} ${sum}\n")
endforeach()

set(record ${RUN_DIR}/${NAME}.same)
if(NP EQUAL 1)
  file(WRITE ${record} "${same}")
elseif(NOT EXISTS ${record})
  message(FATAL_ERROR "${NAME}: no record of the run at one process (${record})")
else()
  file(READ ${record} ref)
  if(NOT ref STREQUAL same)
    message(FATAL_ERROR "${NAME}: differs from the run at one process:\n${ref}---\n${same}")
  endif()
  message("${NAME}: same as at one process:\n${same}")
endif()
