# cmake -P script: the program's own-field options (--coefficients, --rhs) end to end.
#   -DLAUNCH="<mpiexec>;<flags...>" -DNP=<n> -DEXE=<program> -DWORK=<scratch folder>
#   -DPYTHON=<python with NumPy> -DFILES=<field_files.py> -DMAKE_FIELD=<scripts/make-field>
#   -DPLOT=<scripts/plot-solution>
# The field files are made by scripts/make-field (field_files.py). Every bad file ends in
# exit status 2 with exactly one "dorvak_solve: " line naming the option, the file and the
# reason, and no --output file; good fields converge with the same iteration count at 1
# and NP processes (mg, jacobi); constant k with a manufactured f gives a small error that
# falls with the mesh width squared; VTK's reader opens what make-field wrote; the three
# commands of the README (make-field, the program, plot-solution) give a picture.
cmake_minimum_required(VERSION 3.18)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

execute_process(COMMAND ${PYTHON} ${FILES} make ${WORK} ${MAKE_FIELD}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(out MATCHES "SKIP: ")
  message("${out}")
  return()
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "field_files.py make: ${rc}\n${out}\n${err}")
endif()

function(run np expected)
  execute_process(COMMAND ${LAUNCH} -n ${np} ${EXE} ${ARGN}
    WORKING_DIRECTORY ${WORK} TIMEOUT 120
    RESULT_VARIABLE code OUTPUT_VARIABLE o ERROR_VARIABLE e)
  string(REPLACE ";" " " line "${ARGN}")
  if(NOT code STREQUAL "${expected}")
    message(FATAL_ERROR "[-n ${np} ${line}] exit status '${code}', expected ${expected}\n"
                        "stdout:\n${o}\nstderr:\n${e}")
  endif()
  if("${o}${e}" MATCHES "\\*\\*\\* DV")
    message(FATAL_ERROR "[-n ${np} ${line}] a library error line leaked out:\n${o}\n${e}")
  endif()
  set(out "${o}" PARENT_SCOPE)
  set(err "${e}" PARENT_SCOPE)
endfunction()

function(iterations text var)
  if(NOT text MATCHES " IterNumber=    ([0-9]+)\n")
    message(FATAL_ERROR "no report in:\n${text}")
  endif()
  set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

execute_process(COMMAND mkfifo ${WORK}/fifo)
# The bad files: "<regex of the one line>|<arguments>" (';' in a message reads ',').
set(c "--coefficients")
set(notk "not finite and > 0 \\(zero, negative, NaN or infinite\\), accepted: finite k > 0")
foreach(case
    "${c} nothere.vti: cannot open: No such file or directory|${c}|nothere.vti"
    "${c} \\.: a directory, not a regular file, accepted: a field file \\(\\.vti\\)|${c}|."
    "--rhs fifo: a FIFO, not a regular file|${c}|good.vti|--rhs|fifo"
    "${c} foreign.vti: not a VTK ImageData file written by Dorvak|${c}|foreign.vti"
    "${c} header_cut.vti: not a VTK ImageData file written by Dorvak \\(no raw appended data, or the file is truncated\\)|${c}|header_cut.vti"
    "${c} truncated.vti: the file is truncated \\([0-9]+ bytes, expected [0-9]+\\)|${c}|truncated.vti"
    "${c} corrupt.vti: checksum mismatch in array k|${c}|corrupt.vti"
    "${c} noarray.vti: no array k \\(nor kx, ky\\) in the file, it holds: g$|${c}|noarray.vti"
    "${c} kxonly.vti: no array k \\(nor kx, ky\\) in the file, it holds: kx$|${c}|kxonly.vti"
    "${c} zero.vti: array k holds 1 value that is ${notk}|${c}|zero.vti"
    "${c} negative.vti: array k holds 1 value that is ${notk}|${c}|negative.vti"
    "${c} nan.vti: array k holds 1 value that is ${notk}|${c}|nan.vti"
    "${c} inf.vti: array k holds 1 value that is ${notk}|${c}|inf.vti|--pc|mg"
    "--rhs f_nan.vti: array f holds [0-9]+ values that are NaN or infinite, accepted: finite f|${c}|good.vti|--rhs|f_nan.vti"
    "--rhs f_wronggrid.vti: the file's extent \"0 9 0 7 0 0\" differs from the arrays' \"0 8 0 7 0 0\"|${c}|good.vti|--rhs|f_wronggrid.vti"
    "--rhs f_named_g.vti: no array named f in the file|${c}|good.vti|--rhs|f_named_g.vti"
    "--rhs nothere.vti: .*cannot open|${c}|good.vti|--rhs|nothere.vti"
    "${c} good.vti: its grid has --ny 8 but --ny 9 was given, leave --ny out \\(the file sets the grid\\)|${c}|good.vti|--ny|9"
    "${c} good.vti: its grid has --nx 9 but --nx 10 was given|--nx|10|${c}|good.vti"
    "${c} good.vti: its grid is 2-D but --nz 3 was given|${c}|good.vti|--nz|3"
    "${c} aniso3d.vti: a 3-D field, so --procs needs 3 extents \\(PZxPYxPX\\)|${c}|aniso3d.vti|--procs|1x${NP}")
  string(REPLACE "|" ";" args "${case}")
  list(POP_FRONT args re)
  run(${NP} 2 ${args} --output bad.vti)
  string(REPLACE ";" "," e "${err}")
  string(REGEX MATCHALL "dorvak_solve: [^\n]*" lines "${e}")
  list(LENGTH lines n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "[${args}] ${n} program lines, expected one:\n${err}")
  endif()
  if(NOT lines MATCHES "^dorvak_solve: ${re}")
    message(FATAL_ERROR "[${args}] message does not match '${re}':\n${lines}")
  endif()
  if(NOT out STREQUAL "" OR EXISTS ${WORK}/bad.vti)
    message(FATAL_ERROR "[${args}] a refused run printed a report or wrote its output:\n${out}")
  endif()
endforeach()
# An option error, not a file's: the message and the hint to --help.
run(${NP} 2 --rhs f64.vti)
if(NOT err MATCHES "dorvak_solve: --rhs needs --coefficients FILE \\(the grid and k come from it\\)\n")
  message(FATAL_ERROR "--rhs without --coefficients:\n${err}")
endif()

# Good fields: the same iteration counts at 1 and NP processes for the kinds that are the
# same at every process count; the anisotropic 3-D field through its three arrays.
foreach(pc mg jacobi)
  run(1 0 ${c} lognormal.vti --pc ${pc})
  iterations("${out}" one)
  run(${NP} 0 ${c} lognormal.vti --pc ${pc})
  iterations("${out}" many)
  if(NOT one EQUAL many OR (pc STREQUAL "mg" AND one GREATER 20))
    message(FATAL_ERROR "--pc ${pc}: ${one} iterations at 1 process, ${many} at ${NP}")
  endif()
  message("lognormal field, --pc ${pc}: ${one} iterations at 1 and ${NP} processes")
endforeach()
run(${NP} 0 ${c} aniso3d.vti --pc mg --view)
iterations("${out}" aniso)
if(NOT out MATCHES "level 0: 6 x 8 x 10 \\(480 points\\), 7 terms" OR aniso GREATER 20)
  message(FATAL_ERROR "the 3-D anisotropic field:\n${out}")
endif()
run(${NP} 0 ${c} good.vti --ny 8 --nx 9 --procs ${NP}x1)  # the file's own sizes: accepted

# A known solution: k = 1, f = 2 pi^2 sin(pi x) sin(pi y), u = sin(pi x) sin(pi y); the
# error at the cell centres is small and falls about fourfold with the mesh width halved.
foreach(n 32 64)
  run(${NP} 0 ${c} one${n}.vti --rhs f${n}.vti --pc mg --output u${n}.vti)
  execute_process(COMMAND ${PYTHON} ${FILES} error ${WORK}/u${n}.vti
    RESULT_VARIABLE rc OUTPUT_VARIABLE e${n} ERROR_VARIABLE err)
  string(STRIP "${e${n}}" e${n})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "field_files.py error: ${err}")
  endif()
endforeach()
math(EXPR ok "0")
if(e32 LESS 2e-3 AND e64 LESS 6e-4)
  execute_process(COMMAND ${PYTHON} -c "import sys; r=${e32}/${e64}; sys.exit(0 if 3.3 < r < 4.7 else 1)"
    RESULT_VARIABLE ratio_rc)
  if(ratio_rc EQUAL 0)
    set(ok 1)
  endif()
endif()
if(NOT ok)
  message(FATAL_ERROR "manufactured solution: max error ${e32} (32) and ${e64} (64)")
endif()
message("manufactured solution: max error ${e32} at 32 x 40, ${e64} at 64 x 72")

# make-field's file through VTK's own reader, and the README's three commands.
execute_process(COMMAND ${PYTHON} ${FILES} vtk ${WORK}/good.vti k ${WORK}/k.npy
  RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
message("${o}${e}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "VTK's reader on make-field's file failed")
endif()
execute_process(COMMAND ${PYTHON} ${MAKE_FIELD} ${WORK}/readme.vti k=inclusions --ny 48 --nx 64
  RESULT_VARIABLE rc1 OUTPUT_VARIABLE o1 ERROR_VARIABLE e1)
run(${NP} 0 ${c} readme.vti --pc mg --mg-interpolation operator --output readme_u.vti)
execute_process(COMMAND ${PYTHON} ${PLOT} ${WORK}/readme_u.vti ${WORK}/readme_u.png
  RESULT_VARIABLE rc2 OUTPUT_VARIABLE o2 ERROR_VARIABLE e2)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT EXISTS ${WORK}/readme_u.png)
  message(FATAL_ERROR "make-field / plot-solution:\n${o1}${e1}\n${o2}${e2}")
endif()
message("field ok on ${NP} processes")
