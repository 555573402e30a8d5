# Unit-test programs: one GoogleTest program per test file, all built the same way.
#
# Test code is compiled without optimisation: it only drives the libraries, which keep the build's own
# optimisation, and optimising the large bodies the test macros expand to was a third of the test build's time.
add_library(qm_test_base INTERFACE)
target_link_libraries(qm_test_base INTERFACE qm_test_support qm_test_http
  GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_options(qm_test_base INTERFACE -O0)

# qm_add_unit_test(<program> <source> <libraries...>): a test program linked with the given libraries, its
# tests registered with CTest one by one.
function(qm_add_unit_test name src)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${ARGN} qm_test_base)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
