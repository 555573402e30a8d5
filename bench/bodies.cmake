# bench_bodies: the rise of peak memory while the service reads each kind of backend body (actions, check-hashes,
# policy, IOC pack, bloom and update manifests) through its own request functions, as a ratio to the body's size.
# It serves the bodies with the tests' loopback server, so it exists only where the tests are built.
# Built on request: cmake --build <dir> --target bench_bodies
if(TARGET qm_test_http)
  add_executable(bench_bodies EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bodies_bench.cpp)
  target_link_libraries(bench_bodies PRIVATE qm_agent qm_test_http)
endif()
