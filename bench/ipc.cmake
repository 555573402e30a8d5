# bench_ipc: GetStatus round trips per second against an in-process IPC server, with 1 and 32 concurrent clients,
# beside a bare Unix-socket request/reply server in the same run, reported as rate ratios.
# Built on request: cmake --build <dir> --target bench_ipc
add_executable(bench_ipc EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/ipc_bench.cpp)
target_link_libraries(bench_ipc PRIVATE qm_agent)
