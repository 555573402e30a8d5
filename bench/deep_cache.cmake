# bench_deep_cache: the deep-scan cache at 1 and 5 million entries (resident bytes per entry, save, load time and
# the load's peak against its steady memory), with the earlier map form as the memory baseline.
# Built on request: cmake --build <dir> --target bench_deep_cache
add_executable(bench_deep_cache EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/deep_cache_bench.cpp)
target_link_libraries(bench_deep_cache PRIVATE qm_detection qm_bench_support)
target_compile_definitions(bench_deep_cache PRIVATE QM_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}")
