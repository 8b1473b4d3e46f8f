# The heterogeneous-media suite's fields (bench/support/media.h, written by bench_media):
# the same seed gives the same bytes at 1 and 2 processes and the pinned checksums, another
# seed other bytes; the files read back bit for bit through the library's ReadVTI and the
# suite's own reader (bench_media --check-field) and through VTK's reader (Debian's
# python3-vtk9 under /usr/bin/python3; that part is skipped, with the reason, without it).
dv_filter_sources(DV_MEDIA_SOURCES ${PROJECT_SOURCE_DIR}/bench/bench_media.cpp)
if(DV_MEDIA_SOURCES)
  add_executable(media_fields ${DV_MEDIA_SOURCES})
  target_link_libraries(media_fields PRIVATE dorvak)
  target_include_directories(media_fields PRIVATE ${PROJECT_SOURCE_DIR}/bench/support)
  target_compile_options(media_fields PRIVATE ${DV_TEST_OPTIONS})
  set(DV_VTK_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with VTK for the reader check")
  add_test(NAME media_fields
    COMMAND ${CMAKE_COMMAND} "-DLAUNCH=${MPIEXEC_EXECUTABLE};${DV_MPIEXEC_PREFLAGS}"
            -DEXE=$<TARGET_FILE:media_fields> -DPYTHON=${DV_VTK_PYTHON}
            -DSCRIPT=${CMAKE_CURRENT_SOURCE_DIR}/media/check_media.py
            -DDIR=${CMAKE_CURRENT_BINARY_DIR}/media_files
            -P ${CMAKE_CURRENT_SOURCE_DIR}/media/run_media_fields.cmake)
  set_tests_properties(media_fields PROPERTIES PROCESSORS 2 LABELS "mpi;io"
    TIMEOUT ${DV_TEST_TIMEOUT} ENVIRONMENT "${DV_TEST_ENV}")
endif()
