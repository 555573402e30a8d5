# bench_outbox: enqueues per second through OutboxHandle against raw SQLite inserts with the same settings,
# reported as a rate ratio. Built on request: cmake --build <dir> --target bench_outbox
add_executable(bench_outbox EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/outbox_bench.cpp)
target_link_libraries(bench_outbox PRIVATE qm_agent)
target_compile_definitions(bench_outbox PRIVATE QM_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}")
