# bench_quarantine: the cost of one quarantine and one restore with a list of 200,000 entries against the same with
# 1,000, reported as a ratio. Built on request: cmake --build <dir> --target bench_quarantine
add_executable(bench_quarantine EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/quarantine_bench.cpp)
target_link_libraries(bench_quarantine PRIVATE qm_detection)
target_compile_definitions(bench_quarantine PRIVATE QM_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}")
