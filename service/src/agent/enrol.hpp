// Enrolment (obtaining the agent key through a code a person approves in the web console) and registration (the
// device's announcement at every agent start), with the backend records they exchange.
//
// Secrets: the poll token lives only in memory and is never printed; the agent key is printed nowhere and stored
// only through save_config. Both are removed from error texts that echo them back.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/agent_config.hpp"
#include "qm/base/error.hpp"
#include "qm/json.hpp"
#include "qm/net/http.hpp"
#include "shared/enrol_state.hpp"

namespace qm {

// Time between the handling of one status answer and the next status poll.
inline constexpr std::chrono::milliseconds kEnrolPollInterval{3000};

// Length limits of the backend's enrolment texts, in bytes; a longer one fails the enrolment step that received it
// with "{key} longer than {limit} bytes". The code and the address built from it travel in every GetStatus reply.
inline constexpr std::size_t kMaxEnrolCodeBytes = 256;
inline constexpr std::size_t kMaxEnrolAddressBytes = 2048;  // "enrolment address": api_base_url, path and code
inline constexpr std::size_t kMaxPollTokenBytes = 1024;
inline constexpr std::size_t kMaxAgentKeyBytes = 1024;  // it must fit config.toml's size limit

// ------------------------------------------------------------------------------------------------------ records

// Body of the enrolment start; written with the keys deviceId, hostname, os, agentVersion in that order.
struct EnrolStartRequest {
  std::string device_id;
  std::string hostname;
  std::string os;  // "linux"
  std::string agent_version;

  bool operator==(const EnrolStartRequest&) const = default;
};

struct EnrolStartResponse {
  std::string status;                     // not interpreted
  std::string enrol_code;                 // the code a person enters or confirms
  std::string poll_token;                 // secret of this enrolment attempt
  std::optional<std::string> expires_at;  // not interpreted

  bool operator==(const EnrolStartResponse&) const = default;
};

struct EnrolStatusResponse {
  std::string status;                    // "pending", "approved", "expired", "not_found", or anything else
  std::optional<std::string> agent_key;  // expected with "approved"

  bool operator==(const EnrolStatusResponse&) const = default;
};

// Body of the registration; keys deviceId, hostname, os, osVersion, agentVersion in that order.
struct RegisterRequest {
  std::string device_id;
  std::string hostname;
  std::string os;  // "linux"
  std::string os_version;
  std::string agent_version;

  bool operator==(const RegisterRequest&) const = default;
};

nlohmann::ordered_json to_json(const EnrolStartRequest& request);
nlohmann::ordered_json to_json(const RegisterRequest& request);

// The two request bodies for this machine and configuration ("linux", the agent's version, the host name read
// once per call; the registration also the operating system's name and version).
EnrolStartRequest make_enrol_start_request(const Config& config);
RegisterRequest make_register_request(const Config& config);

// ------------------------------------------------------------------------------------------------------ system

// The system host name, unchanged (not trimmed); "unknown-host" when it cannot be read or is not valid UTF-8.
std::string get_hostname();
// The same rule applied to a host name already read (nullopt: it could not be read).
std::string hostname_or_unknown(const std::optional<std::string>& raw);

// The operating system's name and version joined by one blank ("Debian GNU/Linux 12"): NAME and VERSION_ID of
// /etc/os-release, else of /usr/lib/os-release. A missing NAME reads as "Linux", a missing VERSION_ID as empty.
std::string os_version_text();
// The same from one os-release file.
std::string os_version_text(const std::filesystem::path& os_release);

// ------------------------------------------------------------------------------------------------------ addresses

// `api_base_url` without its trailing '/' characters, then "/enrol?code=" and the code (inserted verbatim).
std::string enrol_address(std::string_view api_base_url, std::string_view code);
// `api_base_url` without its trailing '/' characters, then "/api/agent/enrol/status?deviceId={device_id}&
// pollToken={poll_token}", both as encode_query_value gives them. Holds the poll token: never print it (redact_url
// it).
std::string enrol_status_url(std::string_view api_base_url, std::string_view device_id, std::string_view poll_token);

// ------------------------------------------------------------------------------------------------------ steps

// Whether the agent must enrol: `agent_key` is empty after trimming white space.
bool needs_enrolment(const Config& config);

// One enrolment start: POST of EnrolStartRequest to `api_base_url` (as configured) + "/api/agent/enrol/start",
// without X-Agent-Key. Errors: the client's transport error; "enrol_start: HTTP {status} - {body}";
// "error decoding response body" over the body read error or the JSON reader's message; "enrolCode longer than
// 256 bytes", "pollToken longer than 1024 bytes", "enrolment address longer than 2048 bytes".
Result<EnrolStartResponse> enrol_start(const HttpClient& client, const Config& config);

// Polls the enrolment status until it is approved, waiting `interval` after each handled answer:
//   "pending"                 -> clears the restart guard, polls again;
//   "approved"                -> the agent key; without one: error "Enrolment approved but no agentKey returned";
//   "expired" / "not_found"   -> with the guard clear: sets it, prints "Enrolment {status}. Restarting
//                                enrolment…" (standard error), starts a new enrolment, prints "=== ENROL CODE:
//                                {code} ===" (standard output), publishes it in `enrol_state` and polls the new
//                                token; with the guard set: polls again;
//   anything else             -> "Unknown enrol status: {status} (treating as pending)" (standard error), polls again.
// Any failed poll ("enrol_status: HTTP {status} - {body}", transport, decoding, "agentKey longer than 1024 bytes")
// or failed restart ends the polling.
// A stop request (tests, shutdown) ends it during a wait with the error "enrolment stopped".
Result<std::string> enrol_poll_for_key(const HttpClient& client, const Config& config, std::string poll_token,
                                       const SharedEnrolState& enrol_state,
                                       std::chrono::milliseconds interval = kEnrolPollInterval,
                                       std::stop_token stop = {});

// The whole enrolment after the decision to enrol: enrol_start, the announcement ("ENROL URL: {url}" and
// "ENROL CODE: {code}" on standard output, `enrol_state` set to (true, address, code)), enrol_poll_for_key, and
// the approval: prints "Enrolment approved. Received agent key.", puts the key into `config.agent_key`, saves
// `config` with save_config to `config_path` (its error returned unchanged), prints "Saved agent_key into
// config.toml" and resets `enrol_state`. Any error leaves `enrol_state` as it was.
Status run_enrolment(const HttpClient& client, Config& config, const std::filesystem::path& config_path,
                     const SharedEnrolState& enrol_state, std::chrono::milliseconds interval = kEnrolPollInterval,
                     std::stop_token stop = {});

// The start-up step: when needs_enrolment(config), prints "No agent_key configured. Starting enrolment..." on
// standard output and runs run_enrolment; otherwise does nothing.
Status enrol_if_needed(const HttpClient& client, Config& config, const std::filesystem::path& config_path,
                       const SharedEnrolState& enrol_state, std::chrono::milliseconds interval = kEnrolPollInterval,
                       std::stop_token stop = {});

// One registration: POST of RegisterRequest to `api_base_url` (as configured) + "/api/register" with the header
// X-Agent-Key: the configured key (untrimmed). Success is any 2xx status (the body is not read). Errors: the
// client's transport or builder error; "register: HTTP {status} - {body}".
Status register_device(const HttpClient& client, const Config& config);

// The start-up step around register_device: prints "Registered device successfully" on standard output, or
// "Failed to register device (will continue anyway): {outermost error text}" on standard error. True on success.
bool register_and_report(const HttpClient& client, const Config& config);

}  // namespace qm

// Readers of the two response records (objects or their array form; a JSON value of another kind fails with
// "invalid type: ..., expected struct EnrolStartResponse" / "... struct EnrolStatusResponse").
namespace qm::json {
template <>
struct ReaderFor<EnrolStartResponse> {
  static Reader<EnrolStartResponse> get();
};
template <>
struct ReaderFor<EnrolStatusResponse> {
  static Reader<EnrolStatusResponse> get();
};
}  // namespace qm::json
