# cmake -P script: the solver program under the faults a user of a shared machine meets,
# under mpiexec.
#   -DLAUNCH="<mpiexec>;<flags...>" -DNP=<n> -DEXE=<program> -DWORK=<scratch folder>
#   -DMODE=disk | files | signal | summode
#   -DSIGNAL_RUN=<tests/driver/signal_run.sh> (MODE signal)
#
# Every run has a time limit (a hang fails the test). Every case checks the exit status,
# the program's one message on stderr (from rank 0 only) and the bytes of the files that
# must survive.
#   disk     a full disk (a small tmpfs mounted here; "SKIP: " where the machine cannot
#            mount one) under --output and --checkpoint, with and without an older file
#   files    a FIFO or a directory as --restart, file options naming the same file (also
#            through links and temporary names), option words taken as file names, grid
#            sizes near INT_MAX, long file names
#   signal   SIGTERM / SIGUSR1 with --checkpoint: a last checkpoint, status 3, and the
#            restart from it equal to the uninterrupted run bit for bit
#   summode  restarts across --reproducible: one line, a fresh set-up, convergence
cmake_minimum_required(VERSION 3.18)
set(num "[-+]?[0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?")
set(report_re " Number of processors = [0-9]+\n Job took  ${num}  seconds\n IterNumber=    ([0-9]+)\n UN\\(2,3\\)=  ${num}\n rr= ([0-9]\\.[0-9]+e[-+][0-9]+)  \n")

set(disk ${WORK}/disk)
execute_process(COMMAND umount ${disk} RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# fail(<text>): unmounts the test's disk (if any) and fails.
function(fail)
  execute_process(COMMAND umount ${disk} RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
  string(REPLACE ";" " " text "${ARGN}")
  message(FATAL_ERROR "${text}")
endfunction()

# run(<np> <expected status> <args>...): sets out, err, lines (the program's stderr lines,
# semicolons replaced by commas) in the caller.
function(run np expected)
  execute_process(COMMAND ${LAUNCH} -n ${np} ${EXE} ${ARGN}
    WORKING_DIRECTORY ${WORK} TIMEOUT 120
    RESULT_VARIABLE code OUTPUT_VARIABLE o ERROR_VARIABLE e)
  string(REPLACE ";" " " line "${ARGN}")
  if(NOT code STREQUAL "${expected}")
    fail("[-n ${np} ${line}] exit status '${code}', expected ${expected}\nstdout:\n${o}\nstderr:\n${e}")
  endif()
  if("${o}${e}" MATCHES "\\*\\*\\* DV|buffer overflow")
    fail("[-n ${np} ${line}] a library error line or an abort leaked out:\n${o}\n${e}")
  endif()
  string(REPLACE ";" "," t "${e}")
  string(REGEX MATCHALL "dorvak_solve: [^\n]*" l "${t}")
  set(out "${o}" PARENT_SCOPE)
  set(err "${e}" PARENT_SCOPE)
  set(lines "${l}" PARENT_SCOPE)
endfunction()

# expect(<np> <status> <regex of the one program line> <args>...): the run ends with the
# status and exactly one program line (two for option errors: the line and the --help
# hint) that matches.
function(expect np status re)
  string(REPLACE ";" "," re "${re}")
  run(${np} ${status} ${ARGN})
  string(REPLACE ";" " " line "${ARGN}")
  list(LENGTH lines n)
  set(allowed 1)
  if(lines MATCHES "try 'dorvak_solve --help'")
    set(allowed 2)
  endif()
  if(NOT n EQUAL allowed)
    fail("[-n ${np} ${line}] ${n} program lines on stderr, expected one message:\n${err}")
  endif()
  list(GET lines 0 first)
  if(NOT first MATCHES "${re}")
    fail("[-n ${np} ${line}] message does not match '${re}':\n${first}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# sha(<file> <var>): the file's SHA-256, "missing" when it does not exist.
function(sha f var)
  if(EXISTS ${f})
    file(SHA256 ${f} h)
  else()
    set(h missing)
  endif()
  set(${var} ${h} PARENT_SCOPE)
endfunction()

# no_temporaries(<folder> <where>): no *.tmp left in the folder.
function(no_temporaries dir where)
  file(GLOB left ${dir}/*.tmp)
  if(left)
    fail("[${where}] temporary files left behind: ${left}")
  endif()
endfunction()

if(MODE STREQUAL "disk")
  # References on the ordinary disk: the checkpoint after 20 iterations and the output of
  # the loose solve (converged after a few iterations).
  run(${NP} 1 --maxit 20 --checkpoint ref20.vti)
  sha(${WORK}/ref20.vti ref20)
  run(${NP} 0 --rtol 1e-3 --output refout.vti)
  sha(${WORK}/refout.vti refout)
  file(SIZE ${WORK}/ref20.vti ck_size)
  file(SIZE ${WORK}/refout.vti out_size)
  file(WRITE ${WORK}/older.txt "an older file that must survive\n")

  file(MAKE_DIRECTORY ${disk})
  execute_process(COMMAND mount -t tmpfs -o size=256k tmpfs ${disk}
                  RESULT_VARIABLE mounted OUTPUT_QUIET ERROR_VARIABLE why)
  if(NOT mounted EQUAL 0)
    message("SKIP: the machine cannot mount a small tmpfs here (${why})")
    return()
  endif()
  execute_process(COMMAND umount ${disk})

  # size (KiB) | older file copied in first (none, older.txt or ref20.vti) as | options
  # (comma-separated) | status | message | file that must keep its bytes | output that
  # must equal the reference (or -)
  # With 100 x 200 points a checkpoint takes ${ck_size} bytes and the output ${out_size}.
  foreach(c
      "256|-|-|--rtol,1e-3,--output,disk/u.vti|1|^dorvak_solve: --output disk/u.vti: .*no space left on device|-|-"
      "256|older.txt|u.vti|--rtol,1e-3,--output,disk/u.vti|1|^dorvak_solve: --output disk/u.vti: .*no space left on device|u.vti|-"
      "256|-|-|--maxit,50,--checkpoint-every,20,--checkpoint,disk/ck.vti|1|^dorvak_solve: --checkpoint disk/ck.vti: .*no space left on device.*the solve stopped, the previous checkpoint is unchanged|-|-"
      "768|-|-|--maxit,50,--checkpoint-every,20,--checkpoint,disk/ck.vti|1|^dorvak_solve: --checkpoint disk/ck.vti: .*no space left on device.*the solve stopped, the previous checkpoint is unchanged|ck.vti=ref20|-"
      "900|ref20.vti|ck.vti|--rtol,1e-3,--checkpoint,disk/ck.vti,--output,disk/u.vti|1|^dorvak_solve: --checkpoint disk/ck.vti: the last checkpoint was not written: .*no space left on device|ck.vti|u.vti")
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 size)
    list(GET parts 1 older)
    list(GET parts 2 as)
    list(GET parts 3 args)
    list(GET parts 4 status)
    list(GET parts 5 re)
    list(GET parts 6 keep)
    list(GET parts 7 written)
    string(REPLACE "," ";" args "${args}")
    execute_process(COMMAND mount -t tmpfs -o size=${size}k tmpfs ${disk} RESULT_VARIABLE m)
    if(NOT m EQUAL 0)
      fail("cannot mount the ${size}k tmpfs")
    endif()
    if(NOT older STREQUAL "-")
      file(COPY_FILE ${WORK}/${older} ${disk}/${as})
    endif()
    if(keep MATCHES "^(.*)=(.*)$")
      set(keep ${CMAKE_MATCH_1})
      set(keep_sha ${${CMAKE_MATCH_2}})
    elseif(NOT keep STREQUAL "-")
      sha(${disk}/${keep} keep_sha)
    endif()
    file(GLOB before RELATIVE ${disk} ${disk}/*)
    expect(${NP} ${status} "${re}" ${args})
    list(JOIN args " " where)
    set(where "${size}k, ${where}")
    no_temporaries(${disk} "${where}")
    if(NOT keep STREQUAL "-")
      sha(${disk}/${keep} h)
      if(NOT h STREQUAL keep_sha)
        fail("[${where}] ${keep} lost its bytes (${h}, expected ${keep_sha})")
      endif()
    endif()
    if(NOT written STREQUAL "-")
      # The converged solve still reports and writes its output.
      sha(${disk}/${written} h)
      if(NOT h STREQUAL refout OR NOT out MATCHES "^${report_re}")
        fail("[${where}] the converged solve's report or ${written} is missing or wrong:\n${out}")
      endif()
    endif()
    if(keep STREQUAL "-" AND written STREQUAL "-")
      file(GLOB after RELATIVE ${disk} ${disk}/*)
      if(NOT after STREQUAL before)
        fail("[${where}] files left behind: ${after}")
      endif()
    endif()
    execute_process(COMMAND umount ${disk})
  endforeach()
  message("full disk ok on ${NP} processes")

elseif(MODE STREQUAL "files")
  run(${NP} 1 --ny 12 --nx 10 --maxit 3 --checkpoint ck.vti)
  sha(${WORK}/ck.vti ck_sha)
  execute_process(COMMAND mkfifo ${WORK}/fifo.vti RESULT_VARIABLE m)
  if(NOT m EQUAL 0)
    fail("mkfifo failed")
  endif()
  file(MAKE_DIRECTORY ${WORK}/folder.vti)
  file(CREATE_LINK ck.vti ${WORK}/soft.vti SYMBOLIC)
  file(CREATE_LINK ${WORK}/ck.vti ${WORK}/hard.vti)
  file(COPY_FILE ${WORK}/ck.vti ${WORK}/old.vti.tmp)
  string(REPEAT "n" 240 long240)
  string(REPEAT "n" 251 long251)
  string(REPEAT "n" 252 long252)
  set(too_large "^dorvak_solve: grid too large for the process grid [0-9x]+: a block with its ghost layers exceeds 2147483647 elements")
  # status | message | options (comma-separated)
  foreach(c
      "2|^dorvak_solve: --restart fifo.vti: a FIFO, not a regular file, accepted: a checkpoint file$|--restart,fifo.vti"
      "2|^dorvak_solve: --restart folder.vti: a directory, not a regular file|--restart,folder.vti,--checkpoint,ck.vti"
      "2|^dorvak_solve: --output folder.vti: a directory, accepted: a file path$|--output,folder.vti"
      "2|^dorvak_solve: --output p.vti and --checkpoint p.vti name the same file, accepted: different files$|--output,p.vti,--checkpoint,p.vti"
      "2|^dorvak_solve: --output sub/../p.vti and --checkpoint ./p.vti name the same file|--output,sub/../p.vti,--checkpoint,./p.vti"
      "2|^dorvak_solve: --output ck.vti and --restart ck.vti name the same file|--restart,ck.vti,--output,ck.vti"
      "2|^dorvak_solve: --output soft.vti and --restart ck.vti name the same file|--restart,ck.vti,--output,soft.vti"
      "2|^dorvak_solve: --output hard.vti and --checkpoint ck.vti name the same file|--checkpoint,ck.vti,--output,hard.vti"
      "2|^dorvak_solve: --output ck.vti.tmp is the temporary file of --checkpoint ck.vti \\(written as ck.vti.tmp and then renamed\\)|--checkpoint,ck.vti,--output,ck.vti.tmp"
      "2|^dorvak_solve: --checkpoint ck.vti.tmp is the temporary file of --output ck.vti|--output,ck.vti,--checkpoint,ck.vti.tmp"
      "2|^dorvak_solve: --restart old.vti.tmp is the temporary file of --checkpoint old.vti|--restart,old.vti.tmp,--checkpoint,old.vti"
      "2|^dorvak_solve: --output: '--log' is not a file name \\(it begins with '-'\\), accepted: a file path \\(write ./--log for a file of that name\\)$|--output,--log"
      "2|^dorvak_solve: --checkpoint: '-' is not a file name \\(it begins with '-'\\)|--checkpoint,-"
      "2|^dorvak_solve: --restart: '--ny' is not a file name|--restart,--ny,12"
      "2|^dorvak_solve: --output: the file name is 252 characters long, accepted: a file path whose last part has at most 251 characters$|--output,${long252}"
      "2|${too_large}|--ny,2147483647,--nx,1"
      "2|${too_large}|--ny,2147483647,--nx,2147483647"
      "2|${too_large}|--nz,2147483647,--ny,2147483647,--nx,2147483647"
      "2|${too_large}|--nz,1,--ny,2147483647,--nx,2147483647,--procs,1x1x${NP}")
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 status)
    list(GET parts 1 re)
    list(GET parts 2 args)
    string(REPLACE "," ";" args "${args}")
    file(GLOB before RELATIVE ${WORK} ${WORK}/*)
    expect(${NP} ${status} "${re}" ${args})
    if(NOT out STREQUAL "")
      fail("[${args}] stdout should be empty:\n${out}")
    endif()
    # Nothing written (no file named after an option word), the checkpoint untouched.
    file(GLOB after RELATIVE ${WORK} ${WORK}/*)
    sha(${WORK}/ck.vti h)
    if(NOT after STREQUAL before OR NOT h STREQUAL ck_sha)
      fail("[${args}] files changed: ${before} -> ${after}, ck.vti ${h}")
    endif()
  endforeach()
  # The intended reuse stays allowed: a restart that checkpoints into its own file.
  run(${NP} 0 --ny 12 --nx 10 --restart ck.vti --checkpoint ck.vti)
  # Long file names: 240 characters aborted inside Open MPI's shared-file-pointer
  # component; 251 is the longest name whose temporary (NAME.tmp) a file system takes.
  foreach(name ${long240} ${long251})
    run(${NP} 0 --ny 12 --nx 10 --output ${name})
    if(NOT EXISTS ${WORK}/${name} OR NOT lines STREQUAL "")
      string(LENGTH "${name}" n)
      fail("the ${n}-character output name was not written:\n${err}")
    endif()
  endforeach()
  message("file options ok on ${NP} processes")

elseif(MODE STREQUAL "signal")
  # The signalled run must still be iterating when the signal comes: 300 x 400 points
  # under point Jacobi take about 1300 iterations; the signal follows the monitor's
  # line of iteration 100. The cap ends the uninterrupted run (status 1) and the
  # restarted one alike.
  set(args --ny 300 --nx 400 --pc jacobi --maxit 1000)
  run(${NP} 1 ${args} --output straight.vti)
  sha(${WORK}/straight.vti straight)
  # signal | which processes get it ("one": the others learn of it through the reduction)
  foreach(c "TERM|one" "USR1|all")
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 sig)
    list(GET parts 1 target)
    set(ck ck_${sig}.vti)
    execute_process(
      COMMAND sh ${SIGNAL_RUN} ${sig} ${target} "^ *100  rho" ${WORK}/sig.out ${WORK}/sig.err
              -- ${LAUNCH} -n ${NP} ${EXE} ${args} --checkpoint ${ck} --monitor=50
      WORKING_DIRECTORY ${WORK} TIMEOUT 180 RESULT_VARIABLE code)
    file(READ ${WORK}/sig.err e)
    file(READ ${WORK}/sig.out o)
    string(REPLACE ";" "," e "${e}")
    string(REGEX MATCHALL "dorvak_solve: [^\n]*" l "${e}")
    list(LENGTH l n)
    if(NOT code EQUAL 3 OR NOT n EQUAL 1 OR
       NOT l MATCHES "^dorvak_solve: SIG${sig}: stopped after iteration ([0-9]+), checkpoint ${ck} written \\(continue with --restart ${ck}\\)$")
      fail("[SIG${sig} to ${target}] status ${code}, expected 3 and one line:\n${o}\n${e}")
    endif()
    set(at ${CMAKE_MATCH_1})
    if(at LESS 100 OR NOT at LESS 1000 OR o MATCHES "Number of processors")
      fail("[SIG${sig} to ${target}] stopped at ${at}, or reported:\n${o}")
    endif()
    no_temporaries(${WORK} "SIG${sig}")
    run(${NP} 1 ${args} --restart ${ck} --output restarted_${sig}.vti)
    sha(${WORK}/restarted_${sig}.vti h)
    if(NOT h STREQUAL straight)
      fail("[SIG${sig} to ${target}] the restart from iteration ${at} differs from the uninterrupted run")
    endif()
    message("SIG${sig} to ${target} process(es): stopped after ${at}, restart exact")
  endforeach()

elseif(MODE STREQUAL "summode")
  # A checkpoint records the sum mode; under the other mode the restart sets up afresh
  # (one line) and converges; under the same mode it continues exactly (no line).
  set(args --ny 40 --nx 60)
  run(${NP} 0 ${args} --output straight.vti)
  sha(${WORK}/straight.vti straight)
  run(${NP} 1 ${args} --maxit 30 --checkpoint plain.vti)
  run(${NP} 1 ${args} --maxit 30 --checkpoint exact.vti --reproducible)
  file(READ ${WORK}/exact.vti head LIMIT 2000)
  if(NOT head MATCHES "Name=\"reproducible\" NumberOfTuples=\"1\" format=\"ascii\">1<")
    fail("the checkpoint does not record the sum mode:\n${head}")
  endif()
  # checkpoint | this run's extra option | the mode words of the line
  foreach(c "exact.vti||with --reproducible, this run is without" "plain.vti|--reproducible|without --reproducible, this run is with")
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 f)
    list(GET parts 1 extra)
    list(GET parts 2 words)
    expect(${NP} 0 "^dorvak_solve: --restart ${f}: the checkpoint was written ${words} it: the solve sets up afresh from the saved U \\(not bit for bit\\)$"
           ${args} --restart ${f} ${extra} --monitor=30)
    if(NOT out MATCHES "^ +30  rho [^\n]*\n( +[0-9]+  rho [^\n]*\n)?${report_re}$")
      fail("[--restart ${f} ${extra}] did not continue from 30 with a report:\n${out}")
    endif()
    string(REGEX MATCH "IterNumber= +([0-9]+)\n.*\n rr= ([0-9.e+-]+)" m "${out}")
    if(NOT CMAKE_MATCH_1 GREATER 30 OR NOT CMAKE_MATCH_2 LESS 1e-3)
      fail("[--restart ${f} ${extra}] did not converge:\n${out}")
    endif()
  endforeach()
  run(${NP} 0 ${args} --restart plain.vti --output again.vti)
  sha(${WORK}/again.vti h)
  if(NOT h STREQUAL straight OR NOT lines STREQUAL "")
    fail("the restart under the same mode is not exact or not silent:\n${err}")
  endif()
  message("sum modes ok on ${NP} processes")

else()
  fail("unknown MODE '${MODE}'")
endif()
