# Image I/O: VTK's own reader (Debian's python3-vtk9 under /usr/bin/python3) opens the
# files the library writes at several process counts and must see the written values bit
# for bit. Skipped, with the reason, when that Python has no VTK.
set(DV_VTK_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with VTK for the reader check")
dv_filter_sources(DV_VTI_WRITER ${CMAKE_CURRENT_SOURCE_DIR}/io/vti_writer.cpp)
if(DV_VTI_WRITER)
  add_executable(vti_writer ${DV_VTI_WRITER})
  target_link_libraries(vti_writer PRIVATE dorvak)
  target_compile_options(vti_writer PRIVATE ${DV_TEST_OPTIONS})
  foreach(np 1 2 3 4 7)
    add_test(NAME vti_vtk_reader_np${np}
      COMMAND ${CMAKE_COMMAND} "-DLAUNCH=${MPIEXEC_EXECUTABLE};${DV_MPIEXEC_PREFLAGS}"
              -DNP=${np} -DEXE=$<TARGET_FILE:vti_writer> -DPYTHON=${DV_VTK_PYTHON}
              -DSCRIPT=${CMAKE_CURRENT_SOURCE_DIR}/io/check_vti.py
              -DDIR=${CMAKE_CURRENT_BINARY_DIR}/vti_files
              -P ${CMAKE_CURRENT_SOURCE_DIR}/io/run_vtk_check.cmake)
    set_tests_properties(vti_vtk_reader_np${np} PROPERTIES PROCESSORS ${np} LABELS "mpi;io"
      TIMEOUT ${DV_TEST_TIMEOUT} ENVIRONMENT "${DV_TEST_ENV}"
      SKIP_REGULAR_EXPRESSION "SKIP: ")
  endforeach()
endif()
