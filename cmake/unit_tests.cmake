# Unit-test programs: one GoogleTest program per test folder (or per layer), all built the same way.
#
# Test code is compiled without optimisation: it only drives the libraries, which keep the build's own
# optimisation, and optimising the large bodies the test macros expand to was a third of the test build's time.
# The test files of a program are compiled a few at a time as one unit (a unity build): they all read the same
# large headers, and reading those once per batch instead of once per file is most of the test build's time. So
# the helpers in a test file's unnamed namespace need names of their own within its program.
add_library(qm_test_base INTERFACE)
target_link_libraries(qm_test_base INTERFACE qm_test_support qm_test_http
  GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_options(qm_test_base INTERFACE -O0)
# Only the fuzzers use coverage; the test code itself goes without it (the sanitizer stays).
if(QM_FUZZ)
  target_compile_options(qm_test_base INTERFACE -fno-sanitize=fuzzer-no-link)
endif()

# Each program is one CTest test that runs all its tests in one process, in an order shuffled anew on every run
# (the seed is printed, so a failing order can be run again with --gtest_random_seed=N): a test that leans on what
# another left behind, or breaks one that runs after it, shows up, and a run does not pay for starting a
# program once per test (most tests take less time than that). With QM_TESTS_PER_TEST CTest lists every test on
# its own instead, each run in a process of its own.
option(QM_TESTS_PER_TEST "Register every unit test with CTest on its own, each run in a process of its own" OFF)

# qm_add_unit_test(<program> SOURCES <test files...> LIBRARIES <libraries...>): a test program built from the
# given files and linked with the given libraries, registered with CTest.
function(qm_add_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} qm_test_base)
  add_dependencies(qm_checks ${name})
  if(QM_TESTS_PER_TEST)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_shuffle)
  endif()
endfunction()
