#include "agent/actions/action_dispatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

TEST(ActionDispatch, ListsEveryTypeOnceAndMatchesExactly) {
  const std::vector<std::string> expected = {
      "quick_scan", "deep_scan",       "ioc_sweep",    "quarantine",   "process_quarantine", "kill_process",
      "restore",    "network_isolate", "agent_update", "self_restart", "telemetry_checkin"};
  std::vector<std::string> listed;
  for (const ActionHandlerEntry& entry : action_handlers()) listed.emplace_back(entry.type);
  EXPECT_EQ(listed, expected);
  for (const std::string& type : expected) {
    const ActionHandlerEntry* entry = find_action_handler(type);
    ASSERT_NE(entry, nullptr) << type;
    EXPECT_EQ(entry->type, type);
  }
  for (const char* near : {"kill_proces", "Kill_process", "telemetry_check_in", "", "restore "})
    EXPECT_EQ(find_action_handler(near), nullptr) << near;
}

}  // namespace
}  // namespace qm
