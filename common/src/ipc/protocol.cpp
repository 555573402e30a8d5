#include "qm/ipc/protocol.hpp"

#include "qm/json.hpp"

namespace qm {

using nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------------- records

std::string_view protection_health_name(ProtectionHealth health) {
  switch (health) {
    case ProtectionHealth::Normal:
      return "Normal";
    case ProtectionHealth::Degraded:
      return "Degraded";
    case ProtectionHealth::Impaired:
      return "Impaired";
  }
  return "Impaired";
}

std::string_view agent_command_name(AgentCommand::Type type) {
  switch (type) {
    case AgentCommand::Type::PauseProtection:
      return "PauseProtection";
    case AgentCommand::Type::DeepScan:
      return "DeepScan";
    case AgentCommand::Type::CancelDeepScan:
      return "CancelDeepScan";
    case AgentCommand::Type::Ping:
      return "Ping";
    case AgentCommand::Type::GetStatus:
      return "GetStatus";
    case AgentCommand::Type::CheckForUpdates:
      return "CheckForUpdates";
  }
  return "Ping";
}

ordered_json agent_command_json(const AgentCommand& command) {
  ordered_json out = ordered_json::object();
  out["type"] = std::string(agent_command_name(command.type));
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
  static const json::Reader<ProtectionHealth> reader = json::enum_of<ProtectionHealth>({
      {"Normal", ProtectionHealth::Normal},
      {"Degraded", ProtectionHealth::Degraded},
      {"Impaired", ProtectionHealth::Impaired},
  });
  return reader;
}

const json::Fields<DeepScanStatus>& deep_scan_status_fields() {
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
  using Type = AgentCommand::Type;
  static const json::Reader<AgentCommand> reader =
      json::TaggedEnum<AgentCommand>("AgentCommand", "type", "data")
          .payload<bool>("PauseProtection", json::bool_reader(),
                         [](bool&& pause) { return AgentCommand::pause_protection(pause); })
          .unit("DeepScan", AgentCommand::of(Type::DeepScan))
          .unit("CancelDeepScan", AgentCommand::of(Type::CancelDeepScan))
          .unit("Ping", AgentCommand::of(Type::Ping))
          .unit("GetStatus", AgentCommand::of(Type::GetStatus))
          .unit("CheckForUpdates", AgentCommand::of(Type::CheckForUpdates))
          .reader();
  return reader;
}

}  // namespace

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
