// The agent run's start-up steps (startup.cpp) and the steps of one pass of its main loop (pass.cpp): small
// functions over the run's context, each declared here so a test can run one step on a context made for it, and
// the two tables that list them in the order they run. Each row carries the number of the step it implements in
// the numbered start-up and pass orders (1 to 21, 1 to 12); the tables check at compile time that their rows run in
// that order. A step whose name begins with reset_ only gives values their starting state; a step that
// only reads the context takes it const.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "agent/context.hpp"
#include "qm/base/error.hpp"

namespace qm {

// A start-up step; its error ends the agent run.
struct StartupStep {
  int number;  // its place in the start-up order, from 1
  std::string_view name;
  Status (*run)(AgentContext&);
};

// A pass step; false ends the run (a stop was requested while it waited).
struct PassStep {
  int number;  // its place in a pass, from 1
  std::string_view name;
  bool (*run)(AgentContext&);
};

// The row form of a step that only reads the context (and so takes it const).
template <auto step>
constexpr auto reads_context = [](AgentContext& ctx) { return step(ctx); };

// True when the rows are numbered 1, 2, 3, ... in table order.
template <class Step, std::size_t N>
constexpr bool numbered_in_order(const std::array<Step, N>& steps) {
  for (std::size_t i = 0; i < N; ++i) {
    if (steps[i].number != static_cast<int>(i + 1)) return false;
  }
  return true;
}

// The start-up steps in the order they run.
std::span<const StartupStep> startup_steps();
// The steps of one pass in the order they run.
std::span<const PassStep> pass_steps();

namespace startup {

Status print_starting(const AgentContext& ctx);
// A blank device_id is replaced by a new UUID, printed and saved into config.toml.
Status ensure_device_id(AgentContext& ctx);
Status print_identity(const AgentContext& ctx);
Status build_http_client(AgentContext& ctx);
Status create_update_flag(AgentContext& ctx);
Status enrol(AgentContext& ctx);
Status register_device(const AgentContext& ctx);
Status reapply_isolation(const AgentContext& ctx);
Status start_policy_poller(AgentContext& ctx);
Status reset_loop_caches(AgentContext& ctx);
Status set_schedule_instants(AgentContext& ctx);
Status load_deep_scan_cache(AgentContext& ctx);
Status create_sig_cache(AgentContext& ctx);
Status record_update_interval(AgentContext& ctx);
Status open_outbox(AgentContext& ctx);
Status load_bloom(AgentContext& ctx);
Status first_health_reading(AgentContext& ctx);
Status load_counters(AgentContext& ctx);
Status reset_loop_flags(AgentContext& ctx);
Status start_action_poller(AgentContext& ctx);
Status create_pass_timer(AgentContext& ctx);

}  // namespace startup

namespace pass {

bool wait_for_tick(AgentContext& ctx);
bool print_tick(const AgentContext& ctx);
bool drain_events(AgentContext& ctx);
bool build_pass_policy(AgentContext& ctx);
bool manual_update_check(AgentContext& ctx);
bool flush_outbox(AgentContext& ctx);
bool telemetry(AgentContext& ctx);
bool scheduled_quick_scan(AgentContext& ctx);
bool startup_quick_scan(AgentContext& ctx);
bool scheduled_update_check(AgentContext& ctx);
bool health_tick(AgentContext& ctx);
bool sleep_interval(const AgentContext& ctx);

}  // namespace pass

}  // namespace qm
