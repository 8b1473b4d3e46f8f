# cmake -P script: the solver program's options end to end, under mpiexec.
#   -DLAUNCH="<mpiexec>;<flags...>" -DNP=<n> -DEXE=<program> -DWORK=<scratch folder>
#   -DMODE=options | monitor_log | failure | restart | bad_checkpoint | model3d |
#         preconditioners | reproducible | mg_grid
#
# Every run has a time limit (a hang fails the test). Errors must come as exactly one
# "dorvak_solve: " line on stderr from rank 0 (two for option errors: the message and the
# hint to --help), with no library error line anywhere and nothing on stdout; the exit
# status is the program's own (the launchers pass the processes' status on).
cmake_minimum_required(VERSION 3.18)  # list() keeps empty elements
set(num "[-+]?[0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?")
set(report_re " Number of processors = ([0-9]+)\n Job took  ${num}  seconds\n IterNumber=    ([0-9]+)\n UN\\(2,3\\)=  (${num}|-?nan)\n rr= ([0-9]\\.[0-9]+e[-+][0-9]+)  \n")

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# run(<np> <expected status> <args>...): sets out, err, rc in the caller.
function(run np expected)
  execute_process(COMMAND ${LAUNCH} -n ${np} ${EXE} ${ARGN}
    WORKING_DIRECTORY ${WORK} TIMEOUT 240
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
  set(rc "${code}" PARENT_SCOPE)
endfunction()

# The program's own stderr lines (the launchers add their own notices around them).
# Semicolons become commas (CMake lists split at them).
function(program_lines text var)
  string(REPLACE ";" "," text "${text}")
  string(REGEX MATCHALL "dorvak_solve: [^\n]*" lines "${text}")
  set(${var} "${lines}" PARENT_SCOPE)
endfunction()

# expect_error(<np> <status> <regex on the first program line> <args>...)
function(expect_error np status re)
  string(REPLACE ";" "," re "${re}")
  run(${np} ${status} ${ARGN})
  string(REPLACE ";" " " line "${ARGN}")
  program_lines("${err}" lines)
  list(LENGTH lines n)
  if(n EQUAL 0)
    message(FATAL_ERROR "[-n ${np} ${line}] no message from the program:\n${err}")
  endif()
  list(GET lines 0 first)
  set(allowed 1)
  if(first MATCHES "^dorvak_solve: (unknown option|unexpected argument|--[a-z-]+[: ])" AND
     NOT first MATCHES "^dorvak_solve: --restart |^dorvak_solve: --checkpoint ")
    set(allowed 2)  # the option message and the --help hint
  endif()
  if(NOT n EQUAL allowed)
    message(FATAL_ERROR "[-n ${np} ${line}] ${n} program lines on stderr, expected ${allowed} "
                        "(one message from rank 0):\n${err}")
  endif()
  if(NOT first MATCHES "${re}")
    message(FATAL_ERROR "[-n ${np} ${line}] message does not match '${re}':\n${first}")
  endif()
  if(NOT out STREQUAL "")
    message(FATAL_ERROR "[-n ${np} ${line}] stdout should be empty:\n${out}")
  endif()
endfunction()

# report(<text> <prefix>): finds the five-line report in text, sets <prefix>_iters,
# <prefix>_un, <prefix>_rr in the caller.
function(report text prefix)
  if(NOT text MATCHES "(^|\n)${report_re}")
    message(FATAL_ERROR "no five-line report in:\n[${text}]")
  endif()
  set(${prefix}_iters ${CMAKE_MATCH_5} PARENT_SCOPE)
  set(${prefix}_un ${CMAKE_MATCH_6} PARENT_SCOPE)
  set(${prefix}_rr ${CMAKE_MATCH_9} PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "options")
  # Options and their errors end to end (the parser's full table is in test_options.cpp);
  # the process count matters for --procs, the grid check and the single message.
  math(EXPR np1 "${NP} + 1")
  expect_error(${NP} 2 "unknown option '--bogus'" --bogus)
  expect_error(${NP} 2 "unexpected argument 'extra'" --ny 10 extra)
  expect_error(${NP} 2 "--ny: 0 is out of range; accepted: an integer from 1 to 2147483647" --ny 0)
  expect_error(${NP} 2 "--rtol: 1.5 is out of range; accepted: a number R with 0 < R < 1" --rtol 1.5)
  expect_error(${NP} 2 "--maxit needs a value" --maxit)
  expect_error(${NP} 2 "--checkpoint-every needs --checkpoint FILE" --checkpoint-every 5)
  expect_error(${NP} 2 "--wait-timeout: -1 is out of range; accepted: a number of seconds S >= 0 \\(0 = off\\)"
               --wait-timeout -1)
  expect_error(${NP} 2 "--wait-timeout: inf is out of range" --wait-timeout=inf)
  expect_error(${NP} 2 "--wait-timeout: '5s' is not a number" --wait-timeout 5s)
  expect_error(${NP} 2 "--reproducible takes no value" --reproducible=1)
  expect_error(${NP} 2 "--procs: 1x${np1} makes ${np1} processes but the job has ${NP}; accepted: extents whose product is ${NP}"
               --procs 1x${np1})
  expect_error(${NP} 2 "--procs: '1x${NP}' has 2 extents but the 3-D model needs 3"
               --nz 4 --procs 1x${NP})
  if(NP GREATER 1)
    # A grid too small for the process grid, automatic and requested.
    math(EXPR few "${NP} - 1")
    expect_error(${NP} 2 "grid too small for the process grid ${NP}x1: --ny ${few} leaves a process without points; accepted: --ny from ${NP} to 2147483647"
                 --procs ${NP}x1 --ny ${few})
    expect_error(${NP} 2 "grid too small for the process grid 1x${NP}: --nx ${few} leaves a process without points; accepted: --nx from ${NP}"
                 --procs 1x${NP} --nx ${few})
    expect_error(${NP} 2 "grid too small for the process grid [0-9]+x[0-9]+: --n[xy] 1 leaves"
                 --ny 1 --nx 1)
    expect_error(${NP} 2 "grid too small for the process grid 1x1x${NP}: --nx ${few} leaves"
                 --nz 3 --ny 3 --nx ${few} --procs 1x1x${NP})
  endif()

  # --help: the usage text on stdout, status 0, nothing on stderr from the program.
  run(${NP} 0 --help)
  if(NOT out MATCHES "^Usage: mpiexec -n P dorvak_solve \\[options\\]\n" OR
     NOT out MATCHES "--procs PYxPX" OR NOT out MATCHES "Exit status: 0 converged" OR
     NOT out MATCHES "--reproducible" OR NOT out MATCHES "--wait-timeout SECONDS")
    message(FATAL_ERROR "--help text:\n${out}")
  endif()
  program_lines("${err}" lines)
  if(lines)
    message(FATAL_ERROR "--help wrote to stderr:\n${err}")
  endif()

  # Accepted runs: the smallest grids that fit, one point per process in a dimension, and
  # a requested process grid; only the report on stdout.
  foreach(case "--ny;${NP};--nx;5;--procs;${NP}x1" "--ny;5;--nx;${NP};--procs;1x${NP}"
               "--ny=30;--nx=40;--rtol=1e-8;--maxit=500;--wait-timeout=60")
    run(${NP} 0 ${case})
    report("${out}" r)
    if(NOT out MATCHES "^ Number of processors = ${NP}\n")
      message(FATAL_ERROR "[${case}] stdout holds more than the report:\n${out}")
    endif()
  endforeach()
  message("options ok on ${NP} processes")

elseif(MODE STREQUAL "monitor_log")
  # The same solve with and without --monitor/--log: same iterations and values; the
  # monitor's lines every K iterations plus the last; the log table's rows.
  run(${NP} 0)
  report("${out}" plain)
  run(${NP} 0 --monitor=10 --log)
  report("${out}" mon)
  foreach(v iters un rr)
    if(NOT plain_${v} STREQUAL mon_${v})
      message(FATAL_ERROR "--monitor --log changed the result: ${v} ${plain_${v}} vs ${mon_${v}}")
    endif()
  endforeach()
  string(REGEX MATCHALL "[^\n]*rho/rho0[^\n]*" mlines "${out}")
  set(expected_iters "")
  foreach(i RANGE 0 ${plain_iters} 10)
    list(APPEND expected_iters ${i})
  endforeach()
  math(EXPR last_mod "${plain_iters} % 10")
  if(NOT last_mod EQUAL 0)
    list(APPEND expected_iters ${plain_iters})
  endif()
  set(got_iters "")
  set(prev "")
  foreach(l ${mlines})
    if(NOT l MATCHES "^ *([0-9]+)  rho ([0-9]\\.[0-9]+e[-+][0-9]+)  rho/rho0 ([0-9]\\.[0-9]+e[-+][0-9]+)$")
      message(FATAL_ERROR "monitor line of unexpected form: [${l}]")
    endif()
    list(APPEND got_iters ${CMAKE_MATCH_1})
  endforeach()
  if(NOT got_iters STREQUAL expected_iters)
    message(FATAL_ERROR "monitor iterations ${got_iters}, expected ${expected_iters}")
  endif()
  list(GET mlines 0 first)
  if(NOT first MATCHES "rho/rho0 1\\.000e\\+00$")
    message(FATAL_ERROR "the first monitor line is not the set-up (reduction 1): ${first}")
  endif()
  # The monitor comes before the report, the log after it.
  string(FIND "${out}" " Number of processors" at_report)
  string(FIND "${out}" "rho/rho0" at_monitor)
  string(FIND "${out}" "--- Phase log" at_log)
  if(at_monitor GREATER at_report OR at_log LESS at_report)
    message(FATAL_ERROR "order monitor / report / log wrong:\n${out}")
  endif()
  set(t "[0-9]\\.[0-9]+e[-+][0-9]+")
  set(p " *[0-9]+\\.[0-9]%")
  set(row_re "")
  foreach(ph exchange product precond reductions updates)
    string(APPEND row_re "${ph} +${t}${p} +[0-9.e+]+ +[0-9.]+\n")
  endforeach()
  string(APPEND row_re "io +${t}${p} +- +-\nsum +${t}${p}\nsolve +${t} +100\\.0%\n")
  if(NOT out MATCHES "--- Phase log: ${NP} processes \\([0-9]+x[0-9]+\\), grid 100 x 200, ${plain_iters} iterations in this run ---\nphase +max time \\[s\\] +% solve +bytes/iter +GB/s\n${row_re}")
    message(FATAL_ERROR "log table of unexpected form:\n${out}")
  endif()
  # Without the options: the report only (nothing else may print).
  if(NOT plain_iters OR out STREQUAL "")
    message(FATAL_ERROR "no output")
  endif()
  message("monitor and log ok on ${NP} processes")

elseif(MODE STREQUAL "failure")
  # The cap reached: the report as always, then the failure on stderr, status 1.
  run(${NP} 1 --maxit 3)
  report("${out}" r)
  if(NOT out MATCHES "^ Number of processors" OR NOT r_iters EQUAL 3)
    message(FATAL_ERROR "report after the cap:\n${out}")
  endif()
  program_lines("${err}" lines)
  list(LENGTH lines n)
  if(NOT n EQUAL 1 OR NOT lines MATCHES "^dorvak_solve: the solve failed: the iteration cap --maxit 3 was reached without convergence \\(rho = ${num} > eps = ${num}\\)$")
    message(FATAL_ERROR "failure message:\n${err}")
  endif()
  # A loose tolerance converges: status 0, nothing on stderr from the program.
  run(${NP} 0 --rtol 1e-3)
  program_lines("${err}" lines)
  if(lines)
    message(FATAL_ERROR "converged run wrote to stderr:\n${err}")
  endif()
  message("failure exit ok on ${NP} processes")

elseif(MODE STREQUAL "restart")
  # Interrupted at the cap after 40 iterations with checkpoints at 15, 30 and 40, then
  # restarted: the final field file equals the uninterrupted run's byte for byte.
  run(${NP} 0 --output straight.vti)
  report("${out}" straight)
  run(${NP} 1 --maxit 40 --checkpoint ck.vti --checkpoint-every 15 --log)
  if(NOT EXISTS ${WORK}/ck.vti OR EXISTS ${WORK}/ck.vti.tmp)
    message(FATAL_ERROR "checkpoint missing or temporary left behind")
  endif()
  file(SIZE ${WORK}/ck.vti ck_size)
  # The files differ only in the digits of rho: the log's io bytes are three files' worth.
  if(NOT out MATCHES "\nio +[^\n]* ([0-9]+) +[0-9.]+\n")
    message(FATAL_ERROR "no io row in the log:\n${out}")
  endif()
  math(EXPR writes "(${CMAKE_MATCH_1} + ${ck_size} / 2) / ${ck_size}")
  if(NOT writes EQUAL 3)
    message(FATAL_ERROR "expected three checkpoint writes of ${ck_size} bytes (15, 30, 40):\n${out}")
  endif()
  file(COPY_FILE ${WORK}/ck.vti ${WORK}/ck40.vti)
  run(${NP} 0 --restart ck40.vti --output restarted.vti --monitor=10)
  report("${out}" restarted)
  if(NOT out MATCHES "^ +40  rho ")
    message(FATAL_ERROR "the restart does not start at iteration 40:\n${out}")
  endif()
  foreach(v iters un rr)
    if(NOT straight_${v} STREQUAL restarted_${v})
      message(FATAL_ERROR "restart differs: ${v} ${straight_${v}} vs ${restarted_${v}}")
    endif()
  endforeach()
  file(SHA256 ${WORK}/straight.vti h1)
  file(SHA256 ${WORK}/restarted.vti h2)
  if(NOT h1 STREQUAL h2)
    message(FATAL_ERROR "restarted solution differs from the uninterrupted one in its bits")
  endif()
  # A restart that checkpoints into its own file keeps going from there.
  run(${NP} 1 --restart ck.vti --checkpoint ck.vti --maxit 60)
  run(${NP} 0 --restart ck.vti --output again.vti)
  file(SHA256 ${WORK}/again.vti h3)
  if(NOT h1 STREQUAL h3)
    message(FATAL_ERROR "second-generation restart differs from the uninterrupted run")
  endif()
  # Another process count: a fresh set-up from the saved U; it converges.
  if(NP EQUAL 1)
    set(other 2)
  else()
    math(EXPR other "${NP} - 1")
  endif()
  run(${other} 0 --restart ck40.vti --monitor=40)
  report("${out}" moved)
  if(moved_iters LESS 41 OR NOT out MATCHES "^ +40  rho ")
    message(FATAL_ERROR "restart on ${other} processes did not continue from 40:\n${out}")
  endif()
  if(NOT moved_rr LESS 1e-3)
    message(FATAL_ERROR "restart on ${other} processes did not converge: rr ${moved_rr}")
  endif()
  message("restart ok on ${NP} processes (exact) and on ${other} (fresh set-up)")

elseif(MODE STREQUAL "bad_checkpoint")
  run(${NP} 1 --maxit 10 --checkpoint good.vti)
  run(${NP} 0 --maxit 10 --rtol 0.5 --output field.vti)
  file(COPY_FILE ${WORK}/good.vti ${WORK}/guard.vti)
  file(SHA256 ${WORK}/good.vti good_hash)
  file(SIZE ${WORK}/good.vti size)
  math(EXPR half "${size} / 2")
  math(EXPR near_end "${size} - 64")

  file(WRITE ${WORK}/foreign.vti "<?xml version=\"1.0\"?>\n<VTKFile type=\"PolyData\"/>\n")
  execute_process(COMMAND head -c ${half} ${WORK}/good.vti OUTPUT_FILE ${WORK}/truncated.vti)
  file(COPY_FILE ${WORK}/good.vti ${WORK}/corrupted.vti)
  execute_process(COMMAND sh -c "printf ZZZZZZZZ | dd of=${WORK}/corrupted.vti bs=1 seek=${near_end} conv=notrunc 2>/dev/null")
  file(COPY_FILE ${WORK}/good.vti ${WORK}/version.vti)
  execute_process(COMMAND sed -i "s/Name=\"DV_Format\" NumberOfTuples=\"1\" format=\"ascii\">1</Name=\"DV_Format\" NumberOfTuples=\"1\" format=\"ascii\">7</" ${WORK}/version.vti)
  file(COPY_FILE ${WORK}/good.vti ${WORK}/float32.vti)
  execute_process(COMMAND sed -i "s/type=\"Float64\" Name=\"U\"/type=\"Float32\" Name=\"U\"/" ${WORK}/float32.vti)
  foreach(f version float32)
    file(SHA256 ${WORK}/${f}.vti h)
    if(h STREQUAL good_hash)
      message(FATAL_ERROR "${f}.vti was not altered")
    endif()
  endforeach()

  # file | extra options (comma-separated) | expected reasons (alternatives)
  foreach(c "missing.vti||cannot open"
            "foreign.vti||not a VTK ImageData file"
            "truncated.vti||truncated"
            "corrupted.vti||checksum mismatch"
            "version.vti||version"
            "float32.vti||Float32|element type|corrupt"
            "field.vti||no array named r"
            "good.vti|--nx,100|other grid size"
            "good.vti|--nz,3|differs")
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 f)
    list(GET parts 1 extra)
    string(REPLACE "," ";" extra "${extra}")
    list(SUBLIST parts 2 -1 reasons)
    string(REPLACE ";" "|" reason_re "${reasons}")
    expect_error(${NP} 2 "^dorvak_solve: --restart ${f}: .*(${reason_re})"
                 --restart ${f} --checkpoint guard.vti ${extra})
    file(SHA256 ${WORK}/guard.vti h)
    if(NOT h STREQUAL good_hash OR EXISTS ${WORK}/guard.vti.tmp)
      message(FATAL_ERROR "the previous checkpoint was touched by the failed restart from ${f}")
    endif()
  endforeach()
  # The good file still restarts.
  run(${NP} 0 --restart good.vti --checkpoint guard.vti)
  message("bad checkpoints ok on ${NP} processes")

elseif(MODE STREQUAL "model3d")
  # The 3-D model: report form (UN(2,3) is U at (0, 2, 3)), a requested process grid, and
  # an exact restart.
  run(${NP} 0 --nz 6 --ny 8 --nx 10 --output straight3.vti)
  report("${out}" a)
  if(NOT out MATCHES "^ Number of processors = ${NP}\n" OR a_un MATCHES "nan")
    message(FATAL_ERROR "3-D report:\n${out}")
  endif()
  run(${NP} 0 --nz 6 --ny 8 --nx 10 --procs ${NP}x1x1)
  report("${out}" b)
  run(${NP} 1 --nz 6 --ny 8 --nx 10 --maxit 7 --checkpoint ck3.vti)
  run(${NP} 0 --nz 6 --ny 8 --nx 10 --restart ck3.vti --output restarted3.vti)
  file(SHA256 ${WORK}/straight3.vti h1)
  file(SHA256 ${WORK}/restarted3.vti h2)
  if(NOT h1 STREQUAL h2)
    message(FATAL_ERROR "3-D restart differs from the uninterrupted run")
  endif()
  expect_error(${NP} 2 "--restart ck3.vti: .*" --restart ck3.vti)
  message("3-D model ok on ${NP} processes")

elseif(MODE STREQUAL "preconditioners")
  # --pc and --residual-rtol: point Jacobi converges with more iterations than block
  # Jacobi; the residual test stops at the first monitor line at or below the bound; the
  # unknown names are refused with the accepted ones; multigrid converges in a few
  # iterations; a restart continues exactly only under the same preconditioner.
  expect_error(${NP} 2 "--pc: 'amg' is not a preconditioner of this program; accepted: bjacobi, jacobi, mg"
               --pc amg)
  expect_error(${NP} 2 "--pc: empty value; accepted: bjacobi, jacobi, mg" --pc=)
  expect_error(${NP} 2 "--residual-rtol: 0 is out of range; accepted: a number R with 0 < R < 1"
               --residual-rtol 0)
  run(${NP} 0 --help)
  if(NOT out MATCHES "--pc NAME" OR NOT out MATCHES "--residual-rtol R" OR
     NOT out MATCHES "whichever is met first")
    message(FATAL_ERROR "--help does not describe --pc and --residual-rtol:\n${out}")
  endif()

  run(${NP} 0)
  report("${out}" bj)
  run(${NP} 0 --pc jacobi --output jacobi.vti)
  report("${out}" pj)
  if(NOT out MATCHES "^ Number of processors = ${NP}\n" OR pj_iters GREATER 2000 OR
     NOT pj_iters GREATER bj_iters OR NOT pj_rr LESS 1e-3)
    message(FATAL_ERROR "--pc jacobi: ${pj_iters} iterations (block Jacobi ${bj_iters}):\n${out}")
  endif()

  # Multigrid, with its phases in --monitor (set-up, then the cycle's phases so far after
  # each monitor line) and in the --log table; one coarsest solve per cycle, one cycle
  # per iteration and one before the first.
  run(${NP} 0 --pc mg --monitor=5 --log)
  report("${out}" mg)
  if(mg_iters GREATER 20 OR NOT mg_rr LESS 1e-3)
    message(FATAL_ERROR "--pc mg: ${mg_iters} iterations (block Jacobi ${bj_iters}):\n${out}")
  endif()
  set(t "[0-9]\\.[0-9]+e[-+][0-9]+")
  set(cnt "[0-9]+")
  math(EXPR cycles "${mg_iters} + 1")
  set(mg_re "^ +mg setup ${t} s, [0-9]+ levels\n +0  rho [^\n]*\n +mg smooth ${t} s \\(${cnt}\\)  transfer ${t} s \\(${cnt}\\)  coarse ${t} s \\(1\\)\n")
  string(APPEND mg_re "(.*\n)? +${mg_iters}  rho [^\n]*\n +mg smooth ${t} s \\(${cnt}\\)  transfer ${t} s \\(${cnt}\\)  coarse ${t} s \\(${cycles}\\)\n")
  string(APPEND mg_re ".*\nsolve +${t} +100\\.0%\nmg phase +max time \\[s\\] +% solve +count\n")
  string(APPEND mg_re "mg setup +${t} +[0-9.]+% +1\nmg smooth +${t} +[0-9.]+% +${cnt}\n")
  string(APPEND mg_re "mg transfer +${t} +[0-9.]+% +${cnt}\nmg coarse +${t} +[0-9.]+% +${cycles}\n")
  if(NOT out MATCHES "${mg_re}")
    message(FATAL_ERROR "--pc mg --monitor --log: the multigrid phases are missing:\n${out}")
  endif()

  # The multigrid options: each bad value refused with one message naming the accepted
  # values (exit 2, nothing written); valid only with --pc mg.
  foreach(case
      "--mg-sweeps: '0' is not accepted, accepted: an integer from 1 to 100|--pc|mg|--mg-sweeps|0|--output|bad.vti"
      "--mg-sweeps: 'two' is not accepted|--pc|mg|--mg-sweeps=two"
      "--mg-sweeps needs a value: an integer from 1 to 100|--pc|mg|--mg-sweeps"
      "--mg-smoother: 'zebra' is not accepted, accepted: point, line or plane|--pc|mg|--mg-smoother|zebra"
      "--mg-interpolation: 'op' is not accepted, accepted: fixed or operator|--pc|mg|--mg-interpolation|op"
      "--mg-coarsest: '0' is not accepted, accepted: an integer from 1 to 100000|--pc|mg|--mg-coarsest|0"
      "--mg-coarsest: '1e3' is not accepted|--pc|mg|--mg-coarsest|1e3"
      "--mg-coarsen-threshold: '1.5' is not accepted, accepted: a number X with 0 <= X <= 1|--pc|mg|--mg-coarsen-threshold|1.5"
      "--mg-coarsen-threshold: 'inf' is not accepted|--pc|mg|--mg-coarsen-threshold=inf"
      "--mg-coarsen-threshold: '' is not accepted|--pc|mg|--mg-coarsen-threshold="
      "--mg-sweeps is an option of --pc mg, this run uses --pc bjacobi \\(add --pc mg\\)|--mg-sweeps|2|--output|bad.vti"
      "--mg-smoother is an option of --pc mg, this run uses --pc jacobi|--pc|jacobi|--mg-smoother|line")
    string(REPLACE "|" ";" args "${case}")
    list(POP_FRONT args re)
    expect_error(${NP} 2 "${re}" ${args})
  endforeach()
  if(EXISTS ${WORK}/bad.vti)
    message(FATAL_ERROR "a refused run wrote its --output file")
  endif()

  # Accepted multigrid options change the hierarchy the view shows, not the convergence.
  run(${NP} 0 --pc mg --view --mg-sweeps 2 --mg-smoother point --mg-coarsest 16
      --mg-coarsen-threshold 0 --mg-interpolation operator --ny 40 --nx 50)
  report("${out}" mgopt)
  if(NOT out MATCHES "^--- view ---
mg: geometric multigrid" OR
     NOT out MATCHES "smoother: point Gauss-Seidel \\(colour order\\), 2 sweeps" OR
     NOT out MATCHES "coarsening: threshold 0, down to 16 points" OR
     NOT out MATCHES "interpolation: operator-dependent" OR
     NOT out MATCHES "level 0: 40 x 50 \\(2000 points\\), 5 terms, coarsened in y,x
" OR
     NOT out MATCHES "cg: stop at rho <= \\(rho0 \\+ 0.1\\) \\* 1e-12, at most 2000 iterations
--- end of view ---
 Number of processors" OR
     mgopt_iters GREATER 30)
    message(FATAL_ERROR "--pc mg --view with options:\n${out}")
  endif()
  # --view for the other kinds: block Jacobi's blocks (one per process), point Jacobi.
  run(${NP} 0 --view --residual-rtol 1e-3)
  if(NOT out MATCHES "bjacobi: block Jacobi, one ILU\\(0\\) block per process
  blocks: ${NP}, " OR
     NOT out MATCHES "block 0: [0-9]+ points" OR NOT out MATCHES "or \\|\\|r\\|\\| <= 0.001 \\|\\|r0\\|\\|")
    message(FATAL_ERROR "--view with bjacobi:\n${out}")
  endif()
  run(${NP} 0 --view --pc jacobi --nz 4 --ny 5 --nx 6)
  if(NOT out MATCHES "jacobi: point Jacobi, z_i = r_i / a_ii over 120 points
")
    message(FATAL_ERROR "--view with jacobi:\n${out}")
  endif()
  run(${NP} 0 --help)
  if(NOT out MATCHES "--view " OR NOT out MATCHES "--mg-sweeps N" OR
     NOT out MATCHES "--mg-smoother point\\|line\\|plane" OR NOT out MATCHES "--mg-coarsest N" OR
     NOT out MATCHES "--mg-coarsen-threshold X")
    message(FATAL_ERROR "--help does not describe --view and the multigrid options:\n${out}")
  endif()

  # A multigrid checkpoint carries its options: the restart with the same ones continues
  # exactly, one with other options sets up afresh from the saved U (the saved r and p
  # belong to another preconditioner) and still converges.
  run(${NP} 0 --pc mg --mg-sweeps 2 --output mg_full.vti)
  run(${NP} 1 --pc mg --mg-sweeps 2 --maxit 3 --checkpoint ckmg.vti --monitor)
  string(REGEX MATCH "\n +3  rho [^ ]+" saved_rho "\n${out}")
  run(${NP} 0 --pc mg --mg-sweeps 2 --restart ckmg.vti --output mg_restarted.vti)
  file(SHA256 ${WORK}/mg_full.vti h1)
  file(SHA256 ${WORK}/mg_restarted.vti h2)
  if(NOT h1 STREQUAL h2)
    message(FATAL_ERROR "--pc mg --mg-sweeps 2: the restart differs from the uninterrupted run")
  endif()
  run(${NP} 0 --pc mg --restart ckmg.vti --monitor)
  string(REGEX MATCH "\n +3  rho [^ ]+" fresh_rho "\n${out}")
  if(saved_rho STREQUAL "" OR fresh_rho STREQUAL "" OR fresh_rho STREQUAL saved_rho)
    message(FATAL_ERROR "a restart under other --mg-* options resumed the saved r and p "
                        "(rho at 3: saved '${saved_rho}', restart '${fresh_rho}')")
  endif()
  run(${NP} 0 --pc mg --mg-sweeps 2 --mg-interpolation operator --restart ckmg.vti --monitor)
  string(REGEX MATCH "\n +3  rho [^ ]+" interp_rho "\n${out}")
  if(interp_rho STREQUAL "" OR interp_rho STREQUAL saved_rho)
    message(FATAL_ERROR "a restart under another --mg-interpolation resumed the saved r and p "
                        "(rho at 3: saved '${saved_rho}', restart '${interp_rho}')")
  endif()

  # The rho test out of reach: the residual test ends the solve.
  run(${NP} 0 --pc jacobi --rtol 1e-300 --residual-rtol 1e-4 --monitor)
  report("${out}" rt)
  string(REGEX MATCHALL "[^\n]*\\|r\\|/\\|r0\\|[^\n]*" mlines "${out}")
  list(LENGTH mlines n)
  math(EXPR expected "${rt_iters} + 1")
  if(NOT n EQUAL expected)
    message(FATAL_ERROR "${n} monitor lines for ${rt_iters} iterations:\n${out}")
  endif()
  list(GET mlines -1 last)
  list(GET mlines -2 before)
  set(red_re "\\|r\\|/\\|r0\\| ([0-9]\\.[0-9]+e[-+][0-9]+)$")
  string(REGEX MATCH "${red_re}" m "${last}")
  set(last_red ${CMAKE_MATCH_1})
  string(REGEX MATCH "${red_re}" m "${before}")
  set(before_red ${CMAKE_MATCH_1})
  if(last_red GREATER 1e-4 OR NOT before_red GREATER 1e-4 OR NOT rt_iters LESS pj_iters)
    message(FATAL_ERROR "the residual test did not stop at the bound:\n${before}\n${last}")
  endif()
  # Both tests on: the looser one stops first.
  run(${NP} 0 --pc jacobi --residual-rtol 0.5)
  report("${out}" loose)
  if(NOT loose_iters LESS rt_iters)
    message(FATAL_ERROR "--residual-rtol 0.5 took ${loose_iters} iterations")
  endif()

  # Restart: same --pc continues exactly, another one converges from a fresh set-up;
  # --residual-rtol needs a checkpoint written with it.
  run(${NP} 1 --pc jacobi --maxit 30 --checkpoint ckj.vti)
  run(${NP} 0 --pc jacobi --restart ckj.vti --output jacobi2.vti)
  file(SHA256 ${WORK}/jacobi.vti h1)
  file(SHA256 ${WORK}/jacobi2.vti h2)
  if(NOT h1 STREQUAL h2)
    message(FATAL_ERROR "--pc jacobi restart differs from the uninterrupted run")
  endif()
  run(${NP} 0 --restart ckj.vti --monitor=30)
  report("${out}" moved)
  if(NOT out MATCHES "^ +30  rho " OR NOT moved_iters GREATER 30)
    message(FATAL_ERROR "restart under block Jacobi did not continue from 30:\n${out}")
  endif()
  expect_error(${NP} 2 "--restart ckj.vti: checkpoint written without --residual-rtol"
               --restart ckj.vti --residual-rtol 1e-6)

  # 3-D through the same options.
  run(${NP} 0 --nz 5 --ny 6 --nx 7 --pc jacobi --residual-rtol 1e-6)
  report("${out}" three)
  run(${NP} 0 --nz 9 --ny 10 --nx 12 --pc mg --residual-rtol 1e-8)
  report("${out}" three_mg)
  if(three_mg_iters GREATER 30)
    message(FATAL_ERROR "3-D --pc mg: ${three_mg_iters} iterations:\n${out}")
  endif()
  message("preconditioners ok on ${NP} processes: block Jacobi ${bj_iters}, point Jacobi "
          "${pj_iters}, multigrid ${mg_iters}, residual test ${rt_iters} iterations")

elseif(MODE STREQUAL "reproducible")
  # --reproducible --pc jacobi: the report (but the process count and the time) and the
  # --output file are the same bits on every process count and process grid, under every
  # MPI library: each is compared with the one-process values pinned here. A restart on
  # another process count continues to the same bits.
  set(args --ny 40 --nx 60 --pc jacobi --reproducible)
  set(want_iters 221)
  set(want_un -3.98521e-06)
  set(want_rr 1.724544e-07)
  set(want_sha ea5e781985cedaa495aaa52af9d9d581c002ca960fe57100051c32486643cb6a)
  if(NP EQUAL 1)
    set(grids 1x1)
  else()
    set(grids 1x${NP} ${NP}x1)
  endif()
  if(NP EQUAL 4)
    list(APPEND grids 2x2)
  elseif(NP EQUAL 6)
    list(APPEND grids 2x3 3x2)
  endif()
  # check(<where> <stdout> <output file>)
  function(check where text file)
    report("${text}" got)
    if(NOT text MATCHES "^ Number of processors = ${np_run}\n")
      message(FATAL_ERROR "[${where}] report:\n${text}")
    endif()
    file(SHA256 ${WORK}/${file} sha)
    set(got_sha ${sha})
    foreach(v iters un rr sha)
      if(NOT got_${v} STREQUAL want_${v})
        message(FATAL_ERROR "[${where}] ${v} ${got_${v}}, pinned ${want_${v}}:\n${text}")
      endif()
    endforeach()
  endfunction()
  set(np_run ${NP})
  foreach(g ${grids})
    run(${NP} 0 ${args} --procs ${g} --output u${g}.vti)
    check("-n ${NP} --procs ${g}" "${out}" u${g}.vti)
  endforeach()
  if(NP EQUAL 2 OR NP EQUAL 6)
    # Stopped at 40 iterations on one process fewer, continued on this count.
    math(EXPR fewer "${NP} - 1")
    run(${fewer} 1 ${args} --maxit 40 --checkpoint ck.vti)
    list(GET grids -1 g)
    run(${NP} 0 ${args} --procs ${g} --restart ck.vti --output restarted.vti --monitor=40)
    if(NOT out MATCHES "^ +40  rho ")
      message(FATAL_ERROR "the restart does not continue from 40:\n${out}")
    endif()
    string(REGEX REPLACE "[^\n]*rho/rho0[^\n]*\n" "" text "${out}")
    check("restart from ${fewer} on -n ${NP} --procs ${g}" "${text}" restarted.vti)
  endif()
  message("reproducible ok on ${NP} processes: ${grids}")

elseif(MODE STREQUAL "mg_grid")
  # The automatic process grid. --pc mg: x kept whole while the other extents can take the
  # processes, z and y sharing them evenly (the --log line names the grid); mg's results are the same bits
  # on every grid, so with --reproducible the report and the --output file match the
  # one-process values pinned here, also where the grid forces x or y to be split.
  # bjacobi and jacobi keep MPI_Dims_create's grid (their default reports are pinned by
  # solver_np*).
  if(NOT NP MATCHES "^(1|4|6)$")
    message(FATAL_ERROR "mg_grid is registered at 1, 4 and 6 processes")
  endif()
  # args | iterations,UN(2,3),rr | SHA-256 of --output | the grid at 1, 4, 6 processes
  set(cases
    "--ny,40,--nx,60|6,4.73679e-08,3.530996e-10|57887c894dcc8d64b5c1a0c688b79c1a39305abd0fe6fa4f96c381d28109fbee|1x1,4x1,6x1"
    "--ny,3,--nx,60|3,-7.35865e-10,1.178134e-13|c9e308bcbf82538da7471cd8e25025dd416ff05e2c374d5cb9ff4232424e7e91|1x1,2x2,3x2"
    "--nz,9,--ny,10,--nx,12|5,2.7984e-07,1.776290e-10|a4d094305bf442e4e5de08b9124f2280eef5f6f9fded3dbe805d9a24cb059c11|1x1x1,2x2x1,3x2x1"
    "--nz,2,--ny,10,--nx,12|3,-7.47523e-07,7.878481e-11|bbf818f53c22ddd9959d8b9ba5c1a113c40ef2046e7e6f852491597e2be1e346|1x1x1,2x2x1,2x3x1")
  if(NP EQUAL 1)
    set(at 0)
  elseif(NP EQUAL 4)
    set(at 1)
  else()
    set(at 2)
  endif()
  foreach(c ${cases})
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 argtext)
    list(GET parts 1 want)
    list(GET parts 2 want_sha)
    list(GET parts 3 grids)
    string(REPLACE "," ";" args "${argtext}")
    string(REPLACE "," ";" grids "${grids}")
    list(GET grids ${at} grid)
    run(${NP} 0 ${args} --pc mg --reproducible --log --output mg.vti)
    report("${out}" got)
    if(NOT "${got_iters},${got_un},${got_rr}" STREQUAL "${want}")
      message(FATAL_ERROR "[${argtext}] --pc mg on ${NP}: ${got_iters},${got_un},${got_rr}, "
                          "pinned ${want}:\n${out}")
    endif()
    file(SHA256 ${WORK}/mg.vti sha)
    if(NOT sha STREQUAL want_sha)
      message(FATAL_ERROR "[${argtext}] --pc mg on ${NP}: the --output file differs from one process's")
    endif()
    if(NOT out MATCHES "Phase log: ${NP} processes \\(${grid}\\)")
      message(FATAL_ERROR "[${argtext}] --pc mg on ${NP}: not the grid ${grid}:\n${out}")
    endif()
  endforeach()
  set(balanced2 1x1 2x2 3x2)
  set(balanced3 1x1x1 2x2x1 3x2x1)
  list(GET balanced2 ${at} b2)
  list(GET balanced3 ${at} b3)
  foreach(pc bjacobi jacobi)
    run(${NP} 0 --ny 20 --nx 30 --pc ${pc} --log)
    if(NOT out MATCHES "Phase log: ${NP} processes \\(${b2}\\)")
      message(FATAL_ERROR "--pc ${pc} on ${NP}: not the automatic grid ${b2}:\n${out}")
    endif()
    run(${NP} 0 --nz 6 --ny 20 --nx 30 --pc ${pc} --log)
    if(NOT out MATCHES "Phase log: ${NP} processes \\(${b3}\\)")
      message(FATAL_ERROR "3-D --pc ${pc} on ${NP}: not the automatic grid ${b3}:\n${out}")
    endif()
  endforeach()
  message("mg_grid ok on ${NP} processes")

else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
