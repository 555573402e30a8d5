# bench_scans: the deep scan of a generated tree against find + sha256sum (cold cache) and find -printf (warm
# cache), the deep scan's peak memory with many cached entries, and the quick scan's CPU time, cold and warm; where
# the tests are built, also a warm rescan against the tests' loopback server answering after a delay.
# Built on request: cmake --build <dir> --target bench_scans
add_executable(bench_scans EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/scans_bench.cpp)
target_link_libraries(bench_scans PRIVATE qm_detection qm_bench_support)
target_compile_definitions(bench_scans PRIVATE QM_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}")
if(TARGET qm_test_http)
  target_link_libraries(bench_scans PRIVATE qm_test_http)
  target_compile_definitions(bench_scans PRIVATE QM_BENCH_LOOPBACK=1)
endif()
