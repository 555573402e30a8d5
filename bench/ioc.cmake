# bench_ioc: the host checks of one IOC sweep over a generated host picture (5,000 unit files, 1,000 cron lines,
# 2,000 processes, 100 patterns), wall and CPU time, and the cron/unit matching against `grep -E -c` over the same
# files with the same patterns. Built on request: cmake --build <dir> --target bench_ioc
add_executable(bench_ioc EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/ioc_bench.cpp)
target_link_libraries(bench_ioc PRIVATE qm_detection)
target_compile_definitions(bench_ioc PRIVATE QM_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}")
