// The records of the local IPC protocol and their JSON forms: the requests a client sends to the service, the
// reply it gets, and the deep-scan status and protection health the reply carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qm/base/error.hpp"

namespace qm {

// ------------------------------------------------------------------------------------------------------ records

// How well the agent can protect the machine now.
enum class ProtectionHealth : std::uint8_t {
  Normal = 0,    // the backend answered recently
  Degraded = 1,  // the backend is silent, but a local bloom filter is loaded
  Impaired = 2,  // neither
};

// "Normal", "Degraded" or "Impaired".
std::string_view protection_health_name(ProtectionHealth health);

// The progress of the deep scan as a reply carries it.
struct DeepScanStatus {
  bool running = false;
  std::uint8_t percent = 0;  // the service publishes 0..100
  std::uint64_t scanned = 0;
  std::uint64_t total = 0;
  std::optional<std::string> last_path;

  bool operator==(const DeepScanStatus&) const = default;
};

// A request. Only PauseProtection carries a payload (`pause`: true pauses, false resumes).
struct AgentCommand {
  enum class Type : std::uint8_t { PauseProtection, DeepScan, CancelDeepScan, Ping, GetStatus, CheckForUpdates };

  Type type = Type::Ping;
  bool pause = false;

  static AgentCommand pause_protection(bool pause) { return {Type::PauseProtection, pause}; }
  static AgentCommand of(Type type) { return {type, false}; }

  bool operator==(const AgentCommand&) const = default;
};

// The variant name of a command type ("PauseProtection", ...).
std::string_view agent_command_name(AgentCommand::Type type);

// The reply; absent optional fields are written as null.
struct AgentReply {
  bool ok = false;
  std::string message;
  std::optional<bool> needs_enrol;
  std::optional<std::string> enrol_url;
  std::optional<std::string> enrol_code;
  std::optional<DeepScanStatus> deep_scan;
  std::optional<std::string> agent_version;
  std::optional<ProtectionHealth> protection_health;

  bool operator==(const AgentReply&) const = default;
};

// JSON forms, keys in their fixed order: {"type":...} plus "data" for PauseProtection only; the reply and the
// deep-scan status with every key present, null for an absent value; the health as its name.
nlohmann::ordered_json agent_command_json(const AgentCommand& command);
nlohmann::ordered_json agent_reply_json(const AgentReply& reply);
nlohmann::ordered_json deep_scan_status_json(const DeepScanStatus& status);
nlohmann::ordered_json protection_health_json(ProtectionHealth health);

// Compact JSON bodies of the records.
std::string write_agent_command(const AgentCommand& command);
std::string write_agent_reply(const AgentReply& reply);

// Readers of whole bodies (one JSON value, optionally surrounded by white space). Errors are the JSON reader's
// messages with the position of the fault, e.g. "missing field `type` at line 1 column 2".
Result<AgentCommand> read_agent_command(std::string_view body);
Result<AgentReply> read_agent_reply(std::string_view body);
Result<DeepScanStatus> read_deep_scan_status(std::string_view body);
Result<ProtectionHealth> read_protection_health(std::string_view body);

}  // namespace qm
