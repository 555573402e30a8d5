# bench_telemetry: one telemetry report over a fake tree of 500 processes, cold and warm hash cache, CPU time per
# pass, against sha256sum over the same executables. Built on request: cmake --build <dir> --target bench_telemetry
add_executable(bench_telemetry EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/telemetry_bench.cpp)
target_link_libraries(bench_telemetry PRIVATE qm_agent)
