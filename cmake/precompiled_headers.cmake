# Precompiled headers for clang builds: the standard and third-party headers that nearly every source reads are
# parsed once per build instead of once per unit. The libraries share one, the unit-test programs another (their
# code is built without optimisation, and the test framework's headers join it). Only headers from outside the
# tree go in, so changing a header of the tree rebuilds no more than before. g++ gains nothing from them here
# (loading its large precompiled files costs about what parsing saves), so g++ builds do without.
option(QM_PRECOMPILED_HEADERS "Precompile the standard and third-party headers most sources read (clang)" ON)
if(NOT QM_PRECOMPILED_HEADERS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  return()
endif()

set(QM_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <sstream> <string> <string_view> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>)

# Every target of the tree, found by walking its folders.
function(qm_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    qm_targets_below(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The unit-test programs (they link qm_test_base) share the test one, made with common_test; every other library
# and program shares the one made with qm_common.
target_precompile_headers(qm_common PRIVATE ${QM_PCH_HEADERS})
if(TARGET common_test)
  target_precompile_headers(common_test PRIVATE ${QM_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()
qm_targets_below(${CMAKE_SOURCE_DIR} targets)
foreach(target ${targets})
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR target MATCHES "^(qm_common|common_test)$")
    continue()
  endif()
  get_target_property(libraries ${target} LINK_LIBRARIES)
  if(qm_test_base IN_LIST libraries)
    target_precompile_headers(${target} REUSE_FROM common_test)
  else()
    target_precompile_headers(${target} REUSE_FROM qm_common)
  endif()
endforeach()
