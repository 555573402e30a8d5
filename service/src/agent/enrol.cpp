/*
 * Enrols the device with the backend and then registers it. run_enrolment starts an enrolment,
 * publishes its code and address to the shared enrol state, then polls the status URL at a set
 * interval until the backend approves. It restarts the enrolment once per expiry and saves the
 * received agent key into the configuration file. register_device posts the host name, OS, OS
 * version and agent version with the key, and register_and_report logs the outcome without
 * failing. The OS version text comes from parsing os-release assignments.
 */
#include "agent/enrol.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/net/http_json.hpp"
#include "qm/run/task.hpp"
#include "qm/version.hpp"

namespace qm {

namespace {

// The same OS value goes into both the enrolment-start and register requests.
constexpr std::string_view kOs = "linux";

// A text of the backend that the agent keeps and shows is refused above its length limit.
Status check_length(std::string_view what, std::string_view text, std::size_t max_bytes) {
  // The error names the field and its limit, e.g. "pollToken longer than N bytes".
  if (text.size() > max_bytes) return fail(fmt::format("{} longer than {} bytes", what, max_bytes));
  return {};
}

// Publishes a started enrolment to the tray and the status command; the three fields change under one lock.
void publish_enrolment(const SharedEnrolState& enrol_state, const Config& config, const std::string& code) {
  // The whole state is replaced in one set call, so a reader never sees a new code beside an old
  // address.
  EnrolState next;
  next.needs_enrol = true;
  next.enrol_url = enrol_address(config.api_base_url, code);
  next.enrol_code = code;
  enrol_state->set(std::move(next));
}

// The poll token and the agent key are passed to the error and decode helpers as texts to keep out
// of messages.
Result<EnrolStatusResponse> poll_enrol_status(const HttpClient& client, const Config& config,
                                              const std::string& poll_token) {
  // The client writes URLs into its errors without their query string, where the token travels.
  QM_TRY_ASSIGN(HttpResponse response, client.get(enrol_status_url(config.api_base_url, config.device_id, poll_token)));
  // A non-2xx answer fails the poll, and the caller's loop returns that error.
  if (!response.is_success()) return fail(http_error("enrol_status", response, {poll_token, config.agent_key}));
  return decode_json_body<EnrolStatusResponse>(response, {poll_token, config.agent_key});
}

// ---- os-release

// The value of one os-release assignment: double quotes (with \" \\ \$ \` escapes), single quotes, or bare.
std::string os_release_value(std::string_view raw) {
  raw = trim_unicode_whitespace(raw);
  if (raw.empty()) return {};
  const char quote = raw.front();
  // An unquoted value is taken as is, inner quotes and any trailing text included.
  if (quote != '"' && quote != '\'') return std::string(raw);
  std::string out;
  for (size_t i = 1; i < raw.size(); ++i) {
    const char c = raw[i];
    // The closing quote ends the value and anything after it is dropped; with no closing quote the
    // rest of the line is kept.
    if (c == quote) break;
    // Escapes apply only inside double quotes and only to four characters: "a\"b" gives a"b, while
    // "a\nb" keeps both the backslash and the n.
    if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
      const char n = raw[i + 1];
      if (n == '"' || n == '\\' || n == '$' || n == '`') {
        out.push_back(n);
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::optional<std::map<std::string, std::string>> read_os_release(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives nullopt, so os_version_text can try its next path.
  if (!in) return std::nullopt;
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim_unicode_whitespace(line);
    // Blank lines, comment lines and lines without '=' are skipped.
    if (l.empty() || l.front() == '#') continue;
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    // A key assigned twice keeps its later value.
    values.insert_or_assign(std::string(trim_unicode_whitespace(l.substr(0, eq))), os_release_value(l.substr(eq + 1)));
  }
  return values;
}

std::string os_version_from(const std::map<std::string, std::string>& values) {
  auto name = values.find("NAME");
  auto version = values.find("VERSION_ID");
  // E.g. NAME="Example" and VERSION_ID="1.2" give "Example 1.2"; with neither key the text is
  // "Linux " with a trailing space.
  return (name != values.end() ? name->second : std::string("Linux")) + " " +
         (version != values.end() ? version->second : std::string());
}

}  // namespace

// ------------------------------------------------------------------------------------------------------ records

nlohmann::ordered_json to_json(const EnrolStartRequest& request) {
  // ordered_json keeps the keys in insertion order in the compact body.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["deviceId"] = request.device_id;
  j["hostname"] = request.hostname;
  j["os"] = request.os;
  j["agentVersion"] = request.agent_version;
  return j;
}

nlohmann::ordered_json to_json(const RegisterRequest& request) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["deviceId"] = request.device_id;
  j["hostname"] = request.hostname;
  j["os"] = request.os;
  j["osVersion"] = request.os_version;
  j["agentVersion"] = request.agent_version;
  return j;
}

EnrolStartRequest make_enrol_start_request(const Config& config) {
  return {config.device_id, get_hostname(), std::string(kOs), agent_version()};
}

RegisterRequest make_register_request(const Config& config) {
  return {config.device_id, get_hostname(), std::string(kOs), os_version_text(), agent_version()};
}

// ------------------------------------------------------------------------------------------------------ system

std::string hostname_or_unknown(const std::optional<std::string>& raw) {
  // A failed lookup or a name that is not valid UTF-8 both become "unknown-host".
  if (!raw || !is_valid_utf8(*raw)) return "unknown-host";
  return *raw;
}

std::string get_hostname() {
  // Room for the longest name Linux allows (HOST_NAME_MAX bytes) and its terminating NUL.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) return hostname_or_unknown(std::nullopt);
  // strnlen bounds the length in case the name filled the buffer without a terminating NUL.
  return hostname_or_unknown(std::string(buf, ::strnlen(buf, sizeof buf)));
}

std::string os_version_text(const std::filesystem::path& os_release) {
  // An unreadable file is treated as empty, which gives "Linux ".
  return os_version_from(read_os_release(os_release).value_or(std::map<std::string, std::string>{}));
}

std::string os_version_text() {
  // The first readable file wins, even if it lacks NAME or VERSION_ID.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto values = read_os_release(path)) return os_version_from(*values);
  }
  return os_version_from({});
}

// ------------------------------------------------------------------------------------------------------ addresses

std::string enrol_address(std::string_view api_base_url, std::string_view code) {
  // Trailing slashes are trimmed so the path is not doubled; the code is inserted as received.
  return fmt::format("{}/enrol?code={}", trim_trailing_slashes(api_base_url), code);
}

std::string enrol_status_url(std::string_view api_base_url, std::string_view device_id, std::string_view poll_token) {
  // The device id and the token are query-encoded, so reserved characters in them cannot split the
  // query.
  return fmt::format("{}/api/agent/enrol/status?deviceId={}&pollToken={}", trim_trailing_slashes(api_base_url),
                     encode_query_value(device_id), encode_query_value(poll_token));
}

// ------------------------------------------------------------------------------------------------------ steps

bool needs_enrolment(const Config& config) { return trim_unicode_whitespace(config.agent_key).empty(); }

Result<EnrolStartResponse> enrol_start(const HttpClient& client, const Config& config) {
  const std::string body = to_compact(to_json(make_enrol_start_request(config)));
  QM_TRY_ASSIGN(HttpResponse response, client.post_json(config.api_base_url + "/api/agent/enrol/start", body));
  // The agent key is kept out of the error text.
  if (!response.is_success()) return fail(http_error("enrol_start", response, {config.agent_key}));
  QM_TRY_ASSIGN(EnrolStartResponse start, decode_json_body<EnrolStartResponse>(response, {config.agent_key}));
  // The code and the address are shown to the user and carried by every GetStatus reply; the token goes into
  // every status URL.
  QM_TRY(check_length("enrolCode", start.enrol_code, kMaxEnrolCodeBytes));
  // The checks run in order and the first too-long text is the returned error.
  QM_TRY(check_length("pollToken", start.poll_token, kMaxPollTokenBytes));
  // The address is checked as built, so a long base URL can fail this check even with a short
  // code.
  QM_TRY(
      check_length("enrolment address", enrol_address(config.api_base_url, start.enrol_code), kMaxEnrolAddressBytes));
  return start;
}

Result<std::string> enrol_poll_for_key(const HttpClient& client, const Config& config, std::string poll_token,
                                       const SharedEnrolState& enrol_state, std::chrono::milliseconds interval,
                                       std::stop_token stop) {
  // Set by a restart, cleared by "pending": a new token answered "expired" again is polled on, not restarted.
  bool restarted = false;
  // The loop ends only on approval, on an error (HTTP, decode, length, or a failed restart) or
  // when stop is requested.
  while (true) {
    QM_TRY_ASSIGN(EnrolStatusResponse answer, poll_enrol_status(client, config, poll_token));
    // Clearing the flag lets a later expiry restart again.
    if (answer.status == "pending") {
      restarted = false;
    } else if (answer.status == "approved") {
      // An approval without a key is an error, not a retry.
      if (!answer.agent_key) return fail("Enrolment approved but no agentKey returned");
      QM_TRY(check_length("agentKey", *answer.agent_key, kMaxAgentKeyBytes));
      return std::move(*answer.agent_key);
    } else if (answer.status == "expired" || answer.status == "not_found") {
      // Example: "expired" restarts with a new token; if that token answers "expired" again,
      // polling goes on without a second restart until a "pending" clears the flag.
      if (!restarted) {
        restarted = true;
        err_line(Severity::warning, fmt::format("Enrolment {}. Restarting enrolment\u2026", answer.status));
        QM_TRY_ASSIGN(EnrolStartResponse fresh, enrol_start(client, config));
        out_line(fmt::format("=== ENROL CODE: {} ===", escape_for_log(fresh.enrol_code)));
        publish_enrolment(enrol_state, config, fresh.enrol_code);
        poll_token = std::move(fresh.poll_token);
      }
    } else {
      // An unknown status neither restarts nor clears the restart flag; its shown text has the
      // token and key hidden.
      err_line(Severity::warning,
               fmt::format("Unknown enrol status: {} (treating as pending)",
                           escape_for_log(shown_backend_text(answer.status, {poll_token, config.agent_key}))));
    }
    // Every answer is followed by one wait, including the answer that caused a restart; a stop
    // during the wait ends enrolment with an error.
    if (!sleep_for(interval, stop)) return fail("enrolment stopped");
  }
}

Status run_enrolment(const HttpClient& client, Config& config, const std::filesystem::path& config_path,
                     const SharedEnrolState& enrol_state, std::chrono::milliseconds interval, std::stop_token stop) {
  QM_TRY_ASSIGN(EnrolStartResponse start, enrol_start(client, config));
  // The state is published before the code is printed, so the tray can show it while polling runs.
  publish_enrolment(enrol_state, config, start.enrol_code);
  const std::string address = enrol_address(config.api_base_url, start.enrol_code);
  out_line("ENROL URL: " + escape_for_log(address));
  out_line("ENROL CODE: " + escape_for_log(start.enrol_code));

  QM_TRY_ASSIGN(std::string agent_key,
                enrol_poll_for_key(client, config, std::move(start.poll_token), enrol_state, interval, stop));
  out_line("Enrolment approved. Received agent key.");
  // The key goes into the caller's configuration before the save, so a save failure returns its
  // error with the key already held in memory.
  config.agent_key = std::move(agent_key);
  QM_TRY(save_config(config_path, config));
  out_line("Saved agent_key into config.toml");
  // The enrolment state is reset only after the key is saved.
  enrol_state->set(EnrolState{});
  return {};
}

Status enrol_if_needed(const HttpClient& client, Config& config, const std::filesystem::path& config_path,
                       const SharedEnrolState& enrol_state, std::chrono::milliseconds interval, std::stop_token stop) {
  // A key of only whitespace counts as missing and starts enrolment.
  if (!needs_enrolment(config)) return {};
  out_line("No agent_key configured. Starting enrolment...");
  return run_enrolment(client, config, config_path, enrol_state, interval, std::move(stop));
}

Status register_device(const HttpClient& client, const Config& config) {
  const std::string body = to_compact(to_json(make_register_request(config)));
  QM_TRY_ASSIGN(HttpResponse response,
                client.post_json(config.api_base_url + "/api/register", body, {{"X-Agent-Key", config.agent_key}}));
  if (!response.is_success()) return fail(http_error("register", response, {config.agent_key}));
  return {};
}

bool register_and_report(const HttpClient& client, const Config& config) {
  // A failed registration is only logged; the function returns false and start-up continues.
  Status registered = register_device(client, config);
  if (registered) {
    out_line("Registered device successfully");
    return true;
  }
  err_line(Severity::failure,
           "Failed to register device (will continue anyway): " + escape_for_log(registered.error().message()));
  return false;
}

}  // namespace qm

namespace qm::json {

Reader<EnrolStartResponse> ReaderFor<EnrolStartResponse>::get() {
  // A missing status, enrolCode or pollToken makes the decode fail, and enrol_start returns that
  // error.
  return Record<EnrolStartResponse>("EnrolStartResponse")
      .required("status", &EnrolStartResponse::status)
      .required("enrolCode", &EnrolStartResponse::enrol_code)
      .required("pollToken", &EnrolStartResponse::poll_token)
      .optional("expiresAt", &EnrolStartResponse::expires_at)
      .reader();
}

Reader<EnrolStatusResponse> ReaderFor<EnrolStatusResponse>::get() {
  // agentKey is optional here; an approval without it is rejected in enrol_poll_for_key.
  return Record<EnrolStatusResponse>("EnrolStatusResponse")
      .required("status", &EnrolStatusResponse::status)
      .optional("agentKey", &EnrolStatusResponse::agent_key)
      .reader();
}

}  // namespace qm::json
