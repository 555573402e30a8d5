/*
 * Converts the agent IPC records to and from JSON. The kHealthNames and kCommandNames tables
 * supply the wire names in both directions: the writers look names up in them and the readers are
 * built from them. Readers and field descriptions are built once in function-local statics and
 * shared by every later call. A command is tagged by "type", and PauseProtection carries its flag
 * under "data".
 */
#include "qm/ipc/protocol.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "qm/json.hpp"

namespace qm {

using nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------------- records

namespace {

// The names of the health states and of the commands: one list each for the writer and the reader.
template <class E>
struct Named {
  E value;
  std::string_view name;
};

constexpr std::array kHealthNames = {
    Named<ProtectionHealth>{ProtectionHealth::Normal, "Normal"},
    Named<ProtectionHealth>{ProtectionHealth::Degraded, "Degraded"},
    Named<ProtectionHealth>{ProtectionHealth::Impaired, "Impaired"},
};

// PauseProtection carries its flag as "data"; the others are unit variants.
constexpr std::array kCommandNames = {
    Named<AgentCommand::Type>{AgentCommand::Type::PauseProtection, "PauseProtection"},
    Named<AgentCommand::Type>{AgentCommand::Type::DeepScan, "DeepScan"},
    Named<AgentCommand::Type>{AgentCommand::Type::CancelDeepScan, "CancelDeepScan"},
    Named<AgentCommand::Type>{AgentCommand::Type::Ping, "Ping"},
    Named<AgentCommand::Type>{AgentCommand::Type::GetStatus, "GetStatus"},
    Named<AgentCommand::Type>{AgentCommand::Type::CheckForUpdates, "CheckForUpdates"},
};

// The name of `value` in `names`; `fallback` for a value outside the enum.
template <class E, std::size_t N>
std::string_view name_in(const std::array<Named<E>, N>& names, E value, std::string_view fallback) {
  // Linear search, over tables of three and six entries.
  for (const Named<E>& n : names) {
    if (n.value == value) return n.name;
  }
  return fallback;
}

}  // namespace

// A health value outside the table is written as "Impaired", and a command type outside its table
// is written as "Ping".
std::string_view protection_health_name(ProtectionHealth health) { return name_in(kHealthNames, health, "Impaired"); }

std::string_view agent_command_name(AgentCommand::Type type) { return name_in(kCommandNames, type, "Ping"); }

ordered_json agent_command_json(const AgentCommand& command) {
  ordered_json out = ordered_json::object();
  out["type"] = std::string(agent_command_name(command.type));
  // Only PauseProtection gets a "data" member: it writes type "PauseProtection" with data true or
  // false, while GetStatus writes just its type.
  if (command.type == AgentCommand::Type::PauseProtection) out["data"] = command.pause;
  return out;
}

ordered_json protection_health_json(ProtectionHealth health) {
  return ordered_json(std::string(protection_health_name(health)));
}

std::string write_agent_command(const AgentCommand& command) { return to_compact(agent_command_json(command)); }
std::string write_agent_reply(const AgentReply& reply) { return to_compact(agent_reply_json(reply)); }

namespace {

const json::Reader<ProtectionHealth>& protection_health_reader() {
  // The lambda runs once on first use, as C++ static initialisation guarantees even across
  // threads, and turns the name table into the reader's list of variants.
  static const json::Reader<ProtectionHealth> reader = [] {
    std::vector<std::pair<std::string, ProtectionHealth>> variants;
    for (const auto& n : kHealthNames) variants.emplace_back(std::string(n.name), n.value);
    return json::enum_of<ProtectionHealth>(std::move(variants));
  }();
  return reader;
}

const json::Fields<DeepScanStatus>& deep_scan_status_fields() {
  // One description serves both directions: deep_scan_status_json calls its write() and
  // read_deep_scan_status uses its reader().
  static const json::Fields<DeepScanStatus> fields = json::Fields<DeepScanStatus>("DeepScanStatus")
                                                         .required("running", &DeepScanStatus::running)
                                                         .required("percent", &DeepScanStatus::percent)
                                                         .required("scanned", &DeepScanStatus::scanned)
                                                         .required("total", &DeepScanStatus::total)
                                                         .optional("last_path", &DeepScanStatus::last_path);
  return fields;
}

const json::Fields<AgentReply>& agent_reply_fields() {
  static const json::Fields<AgentReply> fields =
      json::Fields<AgentReply>("AgentReply")
          .required("ok", &AgentReply::ok)
          .required("message", &AgentReply::message)
          .optional("needs_enrol", &AgentReply::needs_enrol)
          .optional("enrol_url", &AgentReply::enrol_url)
          .optional("enrol_code", &AgentReply::enrol_code)
          .optional("deep_scan", &AgentReply::deep_scan, deep_scan_status_fields().reader(),
                    deep_scan_status_fields().writer())
          .optional("agent_version", &AgentReply::agent_version)
          .optional<ProtectionHealth>("protection_health", &AgentReply::protection_health, protection_health_reader(),
                                      protection_health_json);
  return fields;
}

const json::Reader<AgentCommand>& agent_command_reader() {
  static const json::Reader<AgentCommand> reader = [] {
    json::TaggedEnum<AgentCommand> commands("AgentCommand", "type", "data");
    for (const auto& n : kCommandNames) {
      // PauseProtection is the only command with a payload: its bool is read and wrapped by
      // pause_protection, while every other name maps its bare tag to a fixed command.
      if (n.value == AgentCommand::Type::PauseProtection) {
        commands.payload<bool>(std::string(n.name), json::bool_reader(),
                               [](bool&& pause) { return AgentCommand::pause_protection(pause); });
      } else {
        commands.unit(std::string(n.name), AgentCommand::of(n.value));
      }
    }
    return commands.reader();
  }();
  return reader;
}

}  // namespace

// Each read_ function parses the body text with read_json and the matching cached reader, so any
// parse or shape error comes back as a failed Result.
Result<AgentCommand> read_agent_command(std::string_view body) { return read_json(body, agent_command_reader()); }
Result<AgentReply> read_agent_reply(std::string_view body) { return read_json(body, agent_reply_fields().reader()); }
Result<DeepScanStatus> read_deep_scan_status(std::string_view body) {
  return read_json(body, deep_scan_status_fields().reader());
}
Result<ProtectionHealth> read_protection_health(std::string_view body) {
  return read_json(body, protection_health_reader());
}

ordered_json deep_scan_status_json(const DeepScanStatus& status) { return deep_scan_status_fields().write(status); }
ordered_json agent_reply_json(const AgentReply& reply) { return agent_reply_fields().write(reply); }

}  // namespace qm
