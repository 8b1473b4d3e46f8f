# The examples in examples/: installs the library into a scratch prefix once
# (examples_build, a fixture), builds every example against it as an outside project,
# and runs each at 1 and 3 processes as example_<name>_np<P> (scripts in tests/examples/);
# <program>-<variant> runs the program with other arguments (diffusion2d-mg: with mg).
# The run at one process is a fixture of the others: they compare what must not depend
# on the process count with it.
if(NOT DV_SANITIZE)
  set(DV_EXAMPLES_BIN ${PROJECT_BINARY_DIR}/examples-build)
  set(DV_EXAMPLES_RUN ${PROJECT_BINARY_DIR}/examples-run)
  add_test(NAME examples_build
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DPREFIX=${PROJECT_BINARY_DIR}/examples-install
      -DEXAMPLES_SRC=${PROJECT_SOURCE_DIR}/examples
      -DEXAMPLES_BIN=${DV_EXAMPLES_BIN}
      -DMPI_CXX_COMPILER=${MPI_CXX_COMPILER}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/examples/build_examples.cmake)
  set_tests_properties(examples_build PROPERTIES LABELS "examples;build" TIMEOUT 600 PROCESSORS 2
    FIXTURES_SETUP dv_examples)
  foreach(name heat diffusion2d diffusion2d-mg diffusion3d diffusion3d-mg stencil media)
    string(REGEX REPLACE "-.*" "" program ${name})
    foreach(np 1 3)
      add_test(NAME example_${name}_np${np}
        COMMAND ${CMAKE_COMMAND}
          -DNAME=${name} -DPROGRAM=${program} -DNP=${np}
          -DEXAMPLES_BIN=${DV_EXAMPLES_BIN}
          -DRUN_DIR=${DV_EXAMPLES_RUN}
          -DMPIEXEC=${MPIEXEC_EXECUTABLE}
          "-DMPIEXEC_PREFLAGS=${DV_MPIEXEC_PREFLAGS}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/examples/run_example.cmake)
      set_tests_properties(example_${name}_np${np} PROPERTIES LABELS examples
        TIMEOUT ${DV_TEST_TIMEOUT} PROCESSORS ${np} ENVIRONMENT "${DV_TEST_ENV}")
      if(np EQUAL 1)
        set_tests_properties(example_${name}_np${np} PROPERTIES
          FIXTURES_REQUIRED dv_examples FIXTURES_SETUP dv_example_${name})
      else()
        set_tests_properties(example_${name}_np${np} PROPERTIES
          FIXTURES_REQUIRED "dv_examples;dv_example_${name}")
      endif()
    endforeach()
  endforeach()
endif()
