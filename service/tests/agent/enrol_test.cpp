/*
 * Tests the agent's enrolment and registration against a scripted backend on the loopback address.
 * enrol_if_needed is driven end to end: it posts a start request, then shows and publishes the
 * received code through the shared EnrolState. It polls the status route with the poll token until
 * approval, then saves the key into config.toml and resets the state. Backend records every
 * request and, at each poll, the published state, so tests can check order, targets, headers and
 * what was visible while waiting. Other tests pin down the JSON records and their readers, URL
 * building, host name and OS text, token and key masking in errors, and transport failures.
 */
#include "agent/enrol.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/ipc.hpp"
#include "support/capture.hpp"
#include "support/http_server.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/version.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;

// Poll interval handed to the enrolment loop so scripted flows with many polls finish in
// milliseconds.
constexpr std::chrono::milliseconds kFast{1};
// Fixed device id that tests expect verbatim in request bodies and poll targets; it contains
// nothing a URL must encode.
constexpr const char* kDeviceId = "6f1c1a52-6f0e-4e43-9a3b-0d4f1c9b2a11";

// ---- helpers -----------------------------------------------------------------------------------------------------

using test::file_text;
using test::kVersion;
using test::TempDir;

using test::capture;
using test::Printed;

// One scripted answer of the test backend.
struct EnrolReply {
  // Defaults describe a 200 JSON answer, so the common case only needs a body.
  int status = 200;
  std::string body;
  std::string type = "application/json";
};
EnrolReply json_reply(std::string body, int status = 200) { return {status, std::move(body), "application/json"}; }
EnrolReply html_reply(int status = 200) { return {status, "<html><body>Bad gateway</body></html>", "text/html"}; }
// A successful start answer: the code becomes the shown and published enrol code, the token the
// key under which the status route is scripted.
EnrolReply start_ok(const std::string& code, const std::string& token) {
  return json_reply(R"({"status":"ok","enrolCode":")" + code + R"(","pollToken":")" + token +
                    R"(","expiresAt":"2030-01-01T00:00:00Z"})");
}
EnrolReply status_is(const std::string& status) { return json_reply(R"({"status":")" + status + R"("})"); }
EnrolReply approved(const std::string& key) {
  return json_reply(R"({"status":"approved","agentKey":")" + key + R"("})");
}

using test::SeenRequest;

// Converts to the loopback server's reply type, keeping the order so that the last reply is the
// one that repeats.
test::Reply scripted(const EnrolReply& r) { return {r.status, r.body, r.type}; }
std::vector<test::Reply> scripted(const std::vector<EnrolReply>& replies) {
  std::vector<test::Reply> out;
  for (const EnrolReply& r : replies) out.push_back(scripted(r));
  return out;
}

// A backend on 127.0.0.1 with the three enrolment and registration routes. Each route (the status route per poll
// token) answers from a script: replies are used in order, the last one repeating. Every request is recorded; each
// status poll also records the EnrolState the agent published at that moment.
class Backend {
 public:
  // "/+" lets the doubled slash of a base URL with a trailing '/' reach the route as well.
  explicit Backend(SharedEnrolState watched = nullptr)
      : watched_(std::move(watched)),
        start_(server_.script("POST", R"(/+api/agent/enrol/start)", {})),
        register_(server_.script("POST", R"(/+api/register)", {})) {
    // The state snapshot is taken at the moment of each poll, so tests can check what the agent
    // had published while waiting; a token with no script answers 404, which the agent sees as a
    // failed poll.
    server_.get(R"(/+api/agent/enrol/status)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string token = req.get_param_value("pollToken");
      test::ReplyScript* script = nullptr;
      {
        // Lookup and snapshot happen under the lock because this runs on the server's thread while
        // test code may script tokens; map entries keep their addresses, so the pointer stays
        // usable after unlocking.
        std::lock_guard lock(mutex_);
        if (watched_) states_.push_back(watched_->get());
        auto it = status_.find(token);
        if (it != status_.end()) script = &it->second;
      }
      if (script)
        script->next().write_to(res);
      else
        test::Reply{404, "unknown poll token", "text/plain"}.write_to(res);
    });
  }

  // suffix is appended to the server's base, e.g. "/" to give a base URL with a trailing slash.
  std::string url(const std::string& suffix = "") const { return server_.url(suffix); }

  void script_start(std::vector<EnrolReply> replies) { start_.set(scripted(replies)); }
  // Keyed by the token as the server decodes it from the query string, not by the bytes the agent
  // sent.
  void script_status(const std::string& token, std::vector<EnrolReply> replies) {
    std::lock_guard lock(mutex_);
    status_[token].set(scripted(replies));
  }
  void script_register(std::vector<EnrolReply> replies) { register_.set(scripted(replies)); }

  std::vector<SeenRequest> starts() const { return seen_on("/api/agent/enrol/start"); }
  std::vector<SeenRequest> polls() const { return seen_on("/api/agent/enrol/status"); }
  std::vector<SeenRequest> registrations() const { return seen_on("/api/register"); }
  std::vector<EnrolState> states_seen_by_polls() const {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  // The requests whose path, without its leading slashes, is the route's.
  std::vector<SeenRequest> seen_on(const std::string& route) const {
    // find_first_not_of minus one keeps exactly one leading slash: in //api/register the first
    // other character is at 2, so substr(1) gives /api/register, matching the route.
    std::vector<SeenRequest> out;
    for (SeenRequest& r : server_.seen())
      if (r.path.substr(r.path.find_first_not_of('/') - 1) == route) out.push_back(std::move(r));
    return out;
  }

  // Declared before start_ and register_, which bind to scripts it owns; members initialise in
  // declaration order, so the server exists when the constructor asks it for them.
  test::LoopbackServer server_;
  SharedEnrolState watched_;
  test::ReplyScript& start_;
  test::ReplyScript& register_;
  // Guards status_ and states_, which both test code and the server's request thread touch.
  mutable std::mutex mutex_;
  std::map<std::string, test::ReplyScript> status_;
  std::vector<EnrolState> states_;
};

using test::RawServer;

// An empty or blank agent_key makes enrol_if_needed enrol; a non-blank one skips enrolment.
Config config_for(const std::string& base_url, const std::string& agent_key = "") {
  Config c;
  c.api_base_url = base_url;
  c.device_id = kDeviceId;
  c.agent_key = agent_key;
  return c;
}

// The state published while waiting for approval: the flag set, the address the agent shows, and
// the code as received.
EnrolState pending_state(const std::string& base_url, const std::string& code) {
  return EnrolState{true, enrol_address(base_url, code), code};
}

// ---- records -----------------------------------------------------------------------------------------------------

TEST(EnrolRecords, RequestsAreCompactWithKeysInOrder) {
  // Keys come out in field order with no whitespace; the register record adds osVersion between os
  // and agentVersion.
  EXPECT_EQ(to_compact(to_json(EnrolStartRequest{"d-1", "host", "linux", kVersion})),
            R"({"deviceId":"d-1","hostname":"host","os":"linux","agentVersion":")" + kVersion + R"("})");
  EXPECT_EQ(to_compact(to_json(RegisterRequest{"d-1", "host", "linux", "Debian GNU/Linux 12", kVersion})),
            R"({"deviceId":"d-1","hostname":"host","os":"linux","osVersion":"Debian GNU/Linux 12","agentVersion":")" +
                kVersion + R"("})");
}

// Both request builders take the device id from the configuration and fill in the rest from this
// machine, with the os always linux.
TEST(EnrolRecords, RequestsCarryThisMachine) {
  const Config c = config_for("http://x", "k");
  EXPECT_EQ(make_enrol_start_request(c), (EnrolStartRequest{kDeviceId, get_hostname(), "linux", kVersion}));
  EXPECT_EQ(make_register_request(c),
            (RegisterRequest{kDeviceId, get_hostname(), "linux", os_version_text(), kVersion}));
  EXPECT_EQ(agent_version(), kVersion);
}

struct StartCase {
  std::string body;
  std::optional<EnrolStartResponse> value;
  std::string error;
};

// The rows show the reader accepts an array in field order, ignores unknown keys, keeps values
// untrimmed and maps a null expiresAt to nullopt; a missing or duplicate required key or a wrong
// type fails with a positioned message.
TEST(EnrolRecords, StartResponseReader) {
  const std::vector<StartCase> cases = {
      {R"({"status":"ok","enrolCode":"C","pollToken":"T","expiresAt":"soon"})",
       EnrolStartResponse{"ok", "C", "T", "soon"}, ""},
      {R"({"status":"ok","enrolCode":"C","pollToken":"T","expiresAt":null})",
       EnrolStartResponse{"ok", "C", "T", std::nullopt}, ""},
      {R"({"pollToken":" T ","enrolCode":"","status":"","extra":{"a":[1]}})",
       EnrolStartResponse{"", "", " T ", std::nullopt}, ""},
      {R"(["ok","C","T",null])", EnrolStartResponse{"ok", "C", "T", std::nullopt}, ""},
      {R"({"status":"ok","enrolCode":"C"})", std::nullopt, "missing field `pollToken` at line 1 column 31"},
      {R"({"status":"ok","enrolCode":"C","enrolCode":"D","pollToken":"T"})", std::nullopt,
       "duplicate field `enrolCode` at line 1 column 42"},
      {R"({"status":"ok","enrolCode":7,"pollToken":"T"})", std::nullopt,
       "invalid type: integer `7`, expected a string at line 1 column 28"},
      {R"("ok")", std::nullopt, "invalid type: string \"ok\", expected struct EnrolStartResponse at line 1 column 4"},
      {"<html></html>", std::nullopt, "expected value at line 1 column 1"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_json<EnrolStartResponse>(c.body);
    if (c.value) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The same reader rules for the status record: agentKey may be absent or null, status is required,
// and an array must hold both elements.
TEST(EnrolRecords, StatusResponseReader) {
  const std::vector<std::pair<std::string, Result<EnrolStatusResponse>>> cases = {
      {R"({"status":"approved","agentKey":"k"})", EnrolStatusResponse{"approved", "k"}},
      {R"({"status":"approved","agentKey":null})", EnrolStatusResponse{"approved", std::nullopt}},
      {R"({"status":"pending"})", EnrolStatusResponse{"pending", std::nullopt}},
      {R"({"agentKey":"k"})", fail("missing field `status` at line 1 column 16")},
      {R"([])", fail("invalid length 0, expected struct EnrolStatusResponse with 2 elements at line 1 column 2")},
      {"true", fail("invalid type: boolean `true`, expected struct EnrolStatusResponse at line 1 column 4")},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    auto r = read_json<EnrolStatusResponse>(body);
    ASSERT_EQ(r.has_value(), expected.has_value());
    if (r)
      EXPECT_EQ(*r, *expected);
    else
      EXPECT_EQ(r.error().message(), expected.error().message());
  }
}

// ---- addresses and small rules -------------------------------------------------------------------------------

TEST(EnrolAddresses, TrailingSlashesAreRemovedAndValuesInsertedAsAUrlCarriesThem) {
  // The shown address keeps the code verbatim; the status poll encodes only what a URL cannot carry.
  struct Case {
    std::string base, address, status;
  };
  // The rows show the status URL's encoding: blanks, '#', non-ASCII bytes (é as %C3%A9) and a '%'
  // not followed by two hex digits are percent-encoded, while '/', '+', '&' and an existing %41
  // pass unchanged; the id and token in the last check need no encoding.
  const std::vector<Case> cases = {
      {"https://b.test", "https://b.test/enrol?code=A b&c",
       "https://b.test/api/agent/enrol/status?deviceId=d/1%20%C3%A9&pollToken=t+%25&x%41%23"},
      {"https://b.test/", "https://b.test/enrol?code=A b&c",
       "https://b.test/api/agent/enrol/status?deviceId=d/1%20%C3%A9&pollToken=t+%25&x%41%23"},
      {"https://b.test/base///", "https://b.test/base/enrol?code=A b&c",
       "https://b.test/base/api/agent/enrol/status?deviceId=d/1%20%C3%A9&pollToken=t+%25&x%41%23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(enrol_address(c.base, "A b&c"), c.address);
    EXPECT_EQ(enrol_status_url(c.base, "d/1 \u00e9", "t+%&x%41#"), c.status);
  }
  EXPECT_EQ(enrol_status_url("https://b.test", "3f2a-9c_1.x~", "tok-7f3a"),
            "https://b.test/api/agent/enrol/status?deviceId=3f2a-9c_1.x~&pollToken=tok-7f3a");
}

// Any run of whitespace, including a non-breaking space, counts as no key; a key with real content
// is kept with its blanks.
TEST(EnrolRules, BlankAgentKeyNeedsEnrolment) {
  const std::vector<std::pair<std::string, bool>> cases = {{"", true},       {"   ", true},  {"\t\n ", true},
                                                           {"\u00a0", true}, {" k ", false}, {"k", false}};
  for (const auto& [key, needs] : cases) EXPECT_EQ(needs_enrolment(config_for("http://x", key)), needs) << key;
}

// Absent or non-UTF-8 names fall back to unknown-host, while other names, even empty or padded,
// are kept; the buffer keeps its last byte zero because gethostname need not terminate a truncated
// name.
TEST(EnrolRules, HostName) {
  EXPECT_EQ(hostname_or_unknown(std::nullopt), "unknown-host");
  EXPECT_EQ(hostname_or_unknown(std::string("bad\xff")), "unknown-host");
  EXPECT_EQ(hostname_or_unknown(std::string(" host-1 ")), " host-1 ");
  EXPECT_EQ(hostname_or_unknown(std::string("")), "");
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(get_hostname(), hostname_or_unknown(std::string(buf)));
}

// The name as get_hostname and both request bodies see it in a child process with a UTS namespace of its own,
// whose host name is set to `name`. nullopt: no such namespace can be made here.
std::optional<std::string> hostname_in_private_uts(const std::string& name) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // The fork confines the namespace change and the new host name to the child, which reports
  // through the pipe and leaves with _exit, so the parent's cleanup handlers do not run in it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // A user namespace as well when this process may not make a UTS namespace by itself.
    if (::unshare(CLONE_NEWUTS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) ::_exit(3);
    // The exit codes tell the parent what failed: 3 means no namespace could be made, which
    // becomes nullopt; 4 and 5 are real failures that the expectation below reports.
    if (::sethostname(name.data(), name.size()) != 0) ::_exit(4);
    const Config config = config_for("http://x");
    const std::string seen[] = {get_hostname(), make_enrol_start_request(config).hostname,
                                make_register_request(config).hostname};
    std::string report;
    for (const auto& s : seen) report += s + '\n';
    const bool written = ::write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(written ? 0 : 5);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  // The parent closed its write end first, so read returns 0 once the child exits and the loop
  // ends with the whole report.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // A failed fork, an abnormal exit or code 3 means the check cannot run here; any other non-zero
  // code still returns the report but fails the test.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 3) {
    return std::nullopt;
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << name;
  return report;
}

// Lengths 1, 63 and 64, the Linux maximum; the letters cycle a to z, and the last one is set to Z
// so that a name cut short by one byte is seen.
TEST(EnrolRules, HostNamesUpToTheLongestLinuxAllowsComeThroughExactly) {
  for (const size_t length : {1, 63, 64}) {
    std::string name;
    for (size_t i = 0; i < length; ++i) name.push_back(static_cast<char>('a' + i % 26));
    name.back() = 'Z';  // the last character is not lost
    auto seen = hostname_in_private_uts(name);
    if (!seen) GTEST_SKIP() << "no private UTS namespace can be made here";
    EXPECT_EQ(*seen, name + "\n" + name + "\n" + name + "\n") << length;
  }
}

// The text is NAME, a blank and VERSION_ID, with quotes and backslash escapes removed and
// PRETTY_NAME not used; a missing VERSION_ID leaves the trailing blank, a missing NAME becomes
// Linux, and a missing file gives Linux with a blank.
TEST(EnrolRules, OsVersionFromOsRelease) {
  TempDir tmp;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12"},
      {"# comment\n\nNAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
      {"NAME='Single Quoted'\nVERSION_ID='1.0'\n", "Single Quoted 1.0"},
      {"NAME=\"A \\\"quoted\\\" \\$name\"\nVERSION_ID=\"7\"\n", "A \"quoted\" $name 7"},
      {"NAME=\"Arch Linux\"\n", "Arch Linux "},
      {"VERSION_ID=3.19\n", "Linux 3.19"},
  };
  for (const auto& [text, expected] : cases) {
    const fs::path p = tmp.path() / "os-release";
    // The temporary stream closes at the end of the statement, so each row's file is complete
    // before it is read.
    std::ofstream(p, std::ios::binary) << text;
    EXPECT_EQ(os_version_text(p), expected) << text;
  }
  EXPECT_EQ(os_version_text(tmp.path() / "missing"), "Linux ");
}

// ---- enrolment against a backend ------------------------------------------------------------------------------

class EnrolFlow : public ::testing::Test {
 protected:
  // state_ is declared before backend_, which keeps it to snapshot on each poll, and tmp_ before
  // config_path_, which is built from it.
  SharedEnrolState state_ = make_shared_enrol_state();
  Backend backend_{state_};
  TempDir tmp_;
  fs::path config_path_ = tmp_.path() / "config.toml";
  HttpClient client_ = test::loopback_client();

  // Runs the start-up enrolment step with a fast poll interval; returns its result and what it printed.
  std::pair<Status, Printed> enrol(Config& config, const fs::path& path) {
    Status result;
    Printed printed = capture([&] { result = enrol_if_needed(client_, config, path, state_, kFast); });
    return {std::move(result), std::move(printed)};
  }
  std::pair<Status, Printed> enrol(Config& config) { return enrol(config, config_path_); }
};

TEST_F(EnrolFlow, FreshEnrolmentToApproval) {
  // The three base URL forms: the enrolment address and the status poll lose every trailing '/', the start and
  // the registration keep the configured text.
  struct Case {
    std::string suffix;
    std::string start_target;
  };
  for (const Case& c : {Case{"", "/api/agent/enrol/start"}, Case{"/", "//api/agent/enrol/start"},
                        Case{"//", "///api/agent/enrol/start"}}) {
    SCOPED_TRACE("base suffix '" + c.suffix + "'");
    // Each suffix gets its own state, backend and directory, so requests and saved files from one
    // round cannot reach the next.
    SharedEnrolState state = make_shared_enrol_state();
    Backend backend(state);
    TempDir tmp;
    const fs::path path = tmp.path() / "config.toml";
    const std::string base = backend.url(c.suffix);
    const std::string token = "tok-SECRET-7f3a";
    backend.script_start({start_ok("C-1", token)});
    backend.script_status(
        token, {status_is("pending"), status_is("pending"), status_is("pending"), approved("agent-key-SECRET")});

    // A key of two blanks still needs enrolment; interval_seconds is set so the comparison with
    // the saved file shows other settings survive.
    Config config = config_for(base, "  ");
    config.interval_seconds = 120;
    Status result;
    Printed printed = capture([&] { result = enrol_if_needed(client_, config, path, state, kFast); });
    ASSERT_TRUE(result) << result.error().debug();

    const std::string address = backend.url("/enrol?code=C-1");
    EXPECT_EQ(printed.out,
              "No agent_key configured. Starting enrolment...\n"
              "ENROL URL: " +
                  address +
                  "\n"
                  "ENROL CODE: C-1\n"
                  "Enrolment approved. Received agent key.\n"
                  "Saved agent_key into config.toml\n");
    EXPECT_EQ(printed.err, "");
    // Neither the poll token nor the received key may appear anywhere in the output.
    EXPECT_THAT(printed.all(), Not(HasSubstr(token)));
    EXPECT_THAT(printed.all(), Not(HasSubstr("agent-key-SECRET")));

    // The key is in the working copy and in config.toml (0600), with every other setting kept.
    EXPECT_EQ(config.agent_key, "agent-key-SECRET");
    auto saved = parse_config_toml(file_text(path));
    ASSERT_TRUE(saved) << saved.error().debug();
    EXPECT_EQ(*saved, config);
    // Only the owner's read and write bits may be set, since the file now holds the agent key.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // Every poll saw the first code; afterwards the state is reset.
    const EnrolState shown{true, address, "C-1"};
    EXPECT_THAT(backend.states_seen_by_polls(), ElementsAre(shown, shown, shown, shown));
    // Once the key is saved, the published state returns to the empty default.
    EXPECT_EQ(state->get(), EnrolState{});

    auto starts = backend.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].target, c.start_target);
    EXPECT_EQ(starts[0].body, R"({"deviceId":")" + std::string(kDeviceId) + R"(","hostname":")" + get_hostname() +
                                  R"(","os":"linux","agentVersion":")" + kVersion + R"("})");
    EXPECT_EQ(starts[0].get("Content-Type"), "application/json");
    // Enrolment requests carry no agent key header; the machine has no key yet.
    EXPECT_FALSE(starts[0].has("X-Agent-Key"));
    auto polls = backend.polls();
    ASSERT_EQ(polls.size(), 4u);
    for (const auto& p : polls) {
      EXPECT_EQ(p.target, "/api/agent/enrol/status?deviceId=" + std::string(kDeviceId) + "&pollToken=" + token);
      EXPECT_FALSE(p.has("X-Agent-Key"));
    }
  }
}

TEST_F(EnrolFlow, CodeAndTokenAreUsedAsReceived) {
  // Nothing is trimmed: the code with its blanks is shown and published as received, and a token holding blanks
  // and a stray '%' is polled with only those bytes encoded, so the enrolment completes.
  backend_.script_start({json_reply(R"({"status":"","enrolCode":" c%41 ","pollToken":" t/SECRET%zz "})")});
  // Scripted under the decoded token: the poll sends %20t/SECRET%25zz%20, and the server turns %20
  // and %25 back into a blank and a percent sign.
  backend_.script_status(" t/SECRET%zz ", {status_is("pending"), approved("agent-key-1")});
  Config config = config_for(backend_.url());
  auto [result, printed] = enrol(config);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(config.agent_key, "agent-key-1");
  const auto polls = backend_.polls();
  ASSERT_EQ(polls.size(), 2u);
  for (const auto& p : polls) {
    EXPECT_EQ(p.target,
              "/api/agent/enrol/status?deviceId=" + std::string(kDeviceId) + "&pollToken=%20t/SECRET%25zz%20");
  }
  EXPECT_THAT(printed.all(), Not(HasSubstr("SECRET")));
  // The published code keeps its blanks and the literal %41, unlike the polled token.
  EXPECT_EQ(backend_.states_seen_by_polls().at(0), pending_state(backend_.url(), " c%41 "));
  EXPECT_THAT(printed.out, HasSubstr("ENROL URL: " + backend_.url("/enrol?code= c%41 ") + "\n"));
  EXPECT_THAT(printed.out, HasSubstr("ENROL CODE:  c%41 \n"));
}

TEST_F(EnrolFlow, PrintedBackendTextsAreEscaped) {
  // A code or status holding a line feed cannot forge a line of its own; the published values stay as received.
  backend_.script_start({start_ok("C\\nENROL URL: http://evil", "tok-1")});
  backend_.script_status("tok-1", {status_is("odd\\nRegistered device successfully"), approved("k")});
  Config config = config_for(backend_.url());
  auto [result, printed] = enrol(config);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_THAT(printed.out, HasSubstr("\nENROL CODE: C\\nENROL URL: http://evil\n"));
  EXPECT_EQ(printed.err, "Unknown enrol status: odd\\nRegistered device successfully (treating as pending)\n");
  EXPECT_THAT(backend_.states_seen_by_polls().at(0).enrol_code, Optional(std::string("C\nENROL URL: http://evil")));
}

TEST_F(EnrolFlow, UnknownStatusLinesHideTheTokenAndStayShort) {
  const std::string token = "tok-SECRET-5";
  const std::string long_status(5000, 's');
  backend_.script_start({start_ok("C-1", token)});
  // The first status echoes the token, which must print as ***; the second is 5000 bytes and is
  // cut to kMaxShownBodyBytes followed by a marker.
  backend_.script_status(token, {status_is("bad " + token), status_is(long_status), approved("k")});
  Config config = config_for(backend_.url());
  auto [result, printed] = enrol(config);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(printed.err,
            "Unknown enrol status: bad *** (treating as pending)\n"
            "Unknown enrol status: " +
                long_status.substr(0, kMaxShownBodyBytes) + "... [truncated] (treating as pending)\n");
}

TEST_F(EnrolFlow, TokenWithUnencodedCharactersReachesTheBackendAsSent) {
  // %2B is already a valid escape and '+' passes as is, so the token goes out unchanged; the
  // server decodes it to t+ SECRET, which is why the status script is keyed that way.
  const std::string token = "t%2B+SECRET";
  backend_.script_start({start_ok("C", token)});
  backend_.script_status("t+ SECRET", {approved("k")});  // the server decodes %2B and '+'
  Config config = config_for(backend_.url());
  auto [result, printed] = enrol(config);
  ASSERT_TRUE(result) << result.error().debug();
  ASSERT_EQ(backend_.polls().size(), 1u);
  EXPECT_THAT(backend_.polls()[0].target, testing::EndsWith("&pollToken=t%2B+SECRET"));
  EXPECT_THAT(printed.all(), Not(HasSubstr(token)));
}

TEST_F(EnrolFlow, ExpiredAndNotFoundRestartOnceUntilPendingRearms) {
  backend_.script_start({start_ok("C-1", "tok-1"), start_ok("C-2", "tok-2"), start_ok("C-3", "tok-3")});
  // tok-1 expires: restart. tok-2 is answered "expired" again before any "pending": no second restart. Then a
  // "pending" re-arms the restart, and "not_found" restarts again. An unrecognised status (capitals) changes
  // nothing.
  backend_.script_status("tok-1", {status_is("expired")});
  backend_.script_status("tok-2", {status_is("expired"), status_is("not_found"), status_is("EXPIRED"),
                                   status_is("pending"), status_is("not_found")});
  // Under tok-3 no restart is armed, since no pending came after the last one, so the unknown
  // EXPIRED and then expired are waited out, and approval arrives on the third poll.
  backend_.script_status("tok-3", {status_is("EXPIRED"), status_is("expired"), approved("key-3")});
  Config config = config_for(backend_.url());
  auto [result, printed] = enrol(config);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(config.agent_key, "key-3");

  // A restart prints only the new code, framed, not the address again.
  EXPECT_EQ(printed.out,
            "No agent_key configured. Starting enrolment...\n"
            "ENROL URL: " +
                backend_.url("/enrol?code=C-1") +
                "\n"
                "ENROL CODE: C-1\n"
                "=== ENROL CODE: C-2 ===\n"
                "=== ENROL CODE: C-3 ===\n"
                "Enrolment approved. Received agent key.\n"
                "Saved agent_key into config.toml\n");
  // The repeated expired and not_found under tok-2 and the expired under tok-3 print nothing; only
  // the restarts made and the unrecognised statuses reach stderr.
  EXPECT_EQ(printed.err,
            "Enrolment expired. Restarting enrolment\u2026\n"
            "Unknown enrol status: EXPIRED (treating as pending)\n"
            "Enrolment not_found. Restarting enrolment\u2026\n"
            "Unknown enrol status: EXPIRED (treating as pending)\n");
  EXPECT_EQ(backend_.starts().size(), 3u);

  std::vector<std::string> tokens;
  // The text after the last '=' is the pollToken value, so this lists which token each poll used.
  for (const auto& p : backend_.polls()) tokens.push_back(p.target.substr(p.target.rfind('=') + 1));
  EXPECT_THAT(tokens, ElementsAre("tok-1", "tok-2", "tok-2", "tok-2", "tok-2", "tok-2", "tok-3", "tok-3", "tok-3"));
  const EnrolState s1 = pending_state(backend_.url(), "C-1"), s2 = pending_state(backend_.url(), "C-2"),
                   s3 = pending_state(backend_.url(), "C-3");
  EXPECT_THAT(backend_.states_seen_by_polls(), ElementsAre(s1, s2, s2, s2, s2, s2, s3, s3, s3));
  EXPECT_EQ(state_->get(), EnrolState{});
}

// Each case answers one pending poll and then fails; the failure ends enrolment at once, leaves
// the state at the first code, writes no file and keeps the key empty.
TEST_F(EnrolFlow, FailedStatusPollEndsEnrolmentAndKeepsState) {
  const std::string token = "tok-SECRET-9";
  struct Case {
    std::string name;
    EnrolReply reply;
    std::vector<std::string> chain;
  };
  // Error bodies are cut at 4096 bytes with a marker; the token is masked even inside the reader's
  // own message; an approval without a usable key fails; and a key over kMaxAgentKeyBytes is
  // refused.
  const std::vector<Case> cases = {
      {"approved without key", status_is("approved"), {"Enrolment approved but no agentKey returned"}},
      {"approved with null key",
       json_reply(R"({"status":"approved","agentKey":null})"),
       {"Enrolment approved but no agentKey returned"}},
      {"500", json_reply("boom", 500), {"enrol_status: HTTP 500 Internal Server Error - boom"}},
      {"HTML 502", html_reply(502), {"enrol_status: HTTP 502 Bad Gateway - <html><body>Bad gateway</body></html>"}},
      {"unknown status code", json_reply("", 599), {"enrol_status: HTTP 599 <unknown status code> - "}},
      {"echoed token",
       json_reply("bad token " + token + "!", 403),
       {"enrol_status: HTTP 403 Forbidden - bad token ***!"}},
      {"long body",
       json_reply(std::string(5000, 'b'), 500),
       {"enrol_status: HTTP 500 Internal Server Error - " + std::string(4096, 'b') + "... [truncated]"}},
      {"token quoted by the reader",
       json_reply("\"" + token + "\""),
       {"error decoding response body",
        "invalid type: string \"***\", expected struct EnrolStatusResponse at line 1 column 14"}},
      {"approved with a key too long",
       approved(std::string(kMaxAgentKeyBytes + 1, 'k')),
       {"agentKey longer than 1024 bytes"}},
      {"HTML 200", html_reply(), {"error decoding response body", "expected value at line 1 column 1"}},
      {"missing status",
       json_reply(R"({"agentKey":"k"})"),
       {"error decoding response body", "missing field `status` at line 1 column 16"}},
      {"not an object",
       json_reply(R"("approved")"),
       {"error decoding response body",
        "invalid type: string \"approved\", expected struct EnrolStatusResponse at line 1 column 10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedEnrolState state = make_shared_enrol_state();
    Backend backend(state);
    backend.script_start({start_ok("C-1", token)});
    backend.script_status(token, {status_is("pending"), c.reply});
    Config config = config_for(backend.url());
    Status result;
    Printed printed = capture([&] { result = enrol_if_needed(client_, config, config_path_, state, kFast); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), c.chain);
    EXPECT_EQ(backend.polls().size(), 2u);  // no retry
    EXPECT_EQ(state->get(), pending_state(backend.url(), "C-1"));
    EXPECT_FALSE(fs::exists(config_path_));
    EXPECT_EQ(config.agent_key, "");
    EXPECT_THAT(printed.out, Not(HasSubstr("approved")));
    // Both the printed text and the full error chain must hide the token.
    EXPECT_THAT(printed.all() + result.error().debug(), Not(HasSubstr(token)));
  }
}

// A failed start ends enrolment before the address or code is printed, publishes nothing and makes
// no poll; a code over kMaxEnrolCodeBytes or a token over kMaxPollTokenBytes also counts as a
// failure.
TEST_F(EnrolFlow, FailedStartEndsEnrolmentBeforeAnyAnnouncement) {
  struct Case {
    std::string name;
    EnrolReply reply;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"500", json_reply(R"({"error":"x"})", 500), {R"(enrol_start: HTTP 500 Internal Server Error - {"error":"x"})"}},
      {"404 HTML", html_reply(404), {"enrol_start: HTTP 404 Not Found - <html><body>Bad gateway</body></html>"}},
      {"HTML 200", html_reply(), {"error decoding response body", "expected value at line 1 column 1"}},
      {"missing pollToken",
       json_reply(R"({"status":"ok","enrolCode":"C"})"),
       {"error decoding response body", "missing field `pollToken` at line 1 column 31"}},
      {"empty body", json_reply(""), {"error decoding response body", "EOF while parsing a value at line 1 column 0"}},
      {"long body",
       json_reply(std::string(5000, 'b'), 502),
       {"enrol_start: HTTP 502 Bad Gateway - " + std::string(4096, 'b') + "... [truncated]"}},
      {"code too long", start_ok(std::string(kMaxEnrolCodeBytes + 1, 'c'), "tok"), {"enrolCode longer than 256 bytes"}},
      {"token too long", start_ok("C", std::string(kMaxPollTokenBytes + 1, 't')), {"pollToken longer than 1024 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.script_start({c.reply});
    Config config = config_for(backend_.url());
    auto [result, printed] = enrol(config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), c.chain);
    EXPECT_EQ(printed.out, "No agent_key configured. Starting enrolment...\n");
    EXPECT_EQ(state_->get(), EnrolState{});
  }
  EXPECT_TRUE(backend_.polls().empty());
}

TEST_F(EnrolFlow, AddressTooLongForTheStatusReplyEndsEnrolment) {
  // A user name in the base URL makes the address long without changing where the requests go.
  backend_.script_start({start_ok("C-1", "tok-1")});
  // The text from the last ':' on, so the requests still reach the backend's port and only the
  // user part differs.
  const std::string port = backend_.url().substr(backend_.url().rfind(':'));
  Config config = config_for("http://" + std::string(kMaxEnrolAddressBytes, 'u') + "@127.0.0.1" + port);
  auto [result, printed] = enrol(config);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "enrolment address longer than 2048 bytes");
  // The start request is still sent and answered; the length check comes after it and before
  // anything is published.
  EXPECT_EQ(backend_.starts().size(), 1u);
  EXPECT_EQ(state_->get(), EnrolState{});
}

// The restart after not_found fails with 503; that error is returned as is, and the state still
// shows the first code.
TEST_F(EnrolFlow, FailedRestartEndsEnrolmentWithItsError) {
  backend_.script_start({start_ok("C-1", "tok-1"), json_reply("down", 503)});
  backend_.script_status("tok-1", {status_is("not_found")});
  Config config = config_for(backend_.url());
  auto [result, printed] = enrol(config);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "enrol_start: HTTP 503 Service Unavailable - down");
  EXPECT_EQ(printed.err, "Enrolment not_found. Restarting enrolment\u2026\n");
  EXPECT_EQ(state_->get(), pending_state(backend_.url(), "C-1"));
}

// Saving into a directory that does not exist fails with the system error; the approval line is
// already printed, the save line is not, and the state keeps the pending code.
TEST_F(EnrolFlow, SaveErrorEndsEnrolmentUnchanged) {
  backend_.script_start({start_ok("C-1", "tok-1")});
  backend_.script_status("tok-1", {approved("key-SECRET")});
  Config config = config_for(backend_.url());
  auto [result, printed] = enrol(config, tmp_.path() / "missing-dir" / "config.toml");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), std::vector<std::string>{"No such file or directory (os error 2)"});
  EXPECT_THAT(printed.out, HasSubstr("Enrolment approved. Received agent key.\n"));
  EXPECT_THAT(printed.out, Not(HasSubstr("Saved agent_key")));
  EXPECT_THAT(printed.all(), Not(HasSubstr("key-SECRET")));
  EXPECT_EQ(state_->get(), pending_state(backend_.url(), "C-1"));
}

// A non-blank key, even a padded one, means no request, no output, no file and an unchanged key.
TEST_F(EnrolFlow, PresentKeySkipsEnrolment) {
  Config config = config_for(backend_.url(), " key ");
  auto [result, printed] = enrol(config);
  ASSERT_TRUE(result);
  EXPECT_EQ(printed.all(), "");
  EXPECT_TRUE(backend_.starts().empty());
  EXPECT_FALSE(fs::exists(config_path_));
  EXPECT_EQ(config.agent_key, " key ");
}

// The stop is requested before polling starts, yet one poll is still made before the stop is
// reported.
TEST_F(EnrolFlow, StopRequestEndsPolling) {
  backend_.script_status("tok-1", {status_is("pending")});
  std::stop_source stop;
  stop.request_stop();
  Config config = config_for(backend_.url());
  auto key = enrol_poll_for_key(client_, config, "tok-1", state_, kFast, stop.get_token());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().display(), "enrolment stopped");
  EXPECT_EQ(backend_.polls().size(), 1u);
}

// ---- transport failures --------------------------------------------------------------------------------------

TEST(EnrolTransport, FailuresAreTheClientsErrorsWithoutTheToken) {
  const std::string token = "tok-SECRET-raw";
  struct Case {
    std::string name;
    std::string reply;
    bool reset;
    std::string start_display;  // enrol_start's outermost text ("" : starts with "error sending request")
    std::string poll_display;
  };
  const std::vector<Case> cases = {
      {"reset", "", true, "", ""},
      {"closed without answer", "", false, "", ""},
      {"truncated 2xx body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"sta", false,
       "error decoding response body", "error decoding response body"},
      {"truncated error body", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\noops", false,
       "enrol_start: HTTP 500 Internal Server Error - ", "enrol_status: HTTP 500 Internal Server Error - "},
  };
  HttpClient client = test::loopback_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.reply, c.reset ? RawServer::Then::reset : RawServer::Then::close);
    Config config = config_for(server.url());
    SharedEnrolState state = make_shared_enrol_state();

    auto started = enrol_start(client, config);
    ASSERT_FALSE(started);
    if (c.start_display.empty())
      EXPECT_THAT(started.error().display(),
                  HasSubstr("error sending request for url (" + server.url() + "/api/agent/enrol/start)"));
    else
      EXPECT_EQ(started.error().display(), c.start_display);

    Result<std::string> key;
    // Polling directly skips the start, so nothing is published and the state must stay empty
    // after the failure.
    Printed printed = capture([&] { key = enrol_poll_for_key(client, config, token, state, kFast); });
    ASSERT_FALSE(key);
    if (c.poll_display.empty())
      EXPECT_EQ(key.error().display(), "error sending request for url (" + server.url() + "/api/agent/enrol/status)");
    else
      EXPECT_EQ(key.error().display(), c.poll_display);
    // For decode failures, the second link of the chain names the body error.
    if (c.poll_display == "error decoding response body") {
      EXPECT_EQ(key.error().chain().at(1), "request or response body error");
    }
    EXPECT_THAT(key.error().debug() + printed.all(), Not(HasSubstr(token)));
    EXPECT_EQ(state->get(), EnrolState{});
  }
}

// Nothing accepts on this port, so the poll fails at connect; the message names the status URL but
// not the token carried in its query.
TEST(EnrolTransport, NothingListening) {
  HttpClient client = test::loopback_client();
  const std::string base = test::closed_port_url();
  SharedEnrolState state = make_shared_enrol_state();
  auto key = enrol_poll_for_key(client, config_for(base), "tok-SECRET", state, kFast);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().display(), "error sending request for url (" + base + "/api/agent/enrol/status)");
  EXPECT_THAT(key.error().debug(), Not(HasSubstr("tok-SECRET")));
}

// ---- registration ---------------------------------------------------------------------------------------------

TEST(Registration, SuccessSendsTheRecordWithTheKey) {
  // Both base forms reach the route; with a trailing '/' the target keeps the doubled slash.
  for (const std::string suffix : {"", "/"}) {
    Backend backend;
    backend.script_register({json_reply("not even json")});  // the body of a 2xx answer is not read
    HttpClient client = test::loopback_client();
    const Config config = config_for(backend.url(suffix), "key-1");
    bool ok = false;
    Printed printed = capture([&] { ok = register_and_report(client, config); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(printed.out, "Registered device successfully\n");
    EXPECT_EQ(printed.err, "");
    auto seen = backend.registrations();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, suffix.empty() ? "/api/register" : "//api/register");
    EXPECT_EQ(seen[0].get("X-Agent-Key"), "key-1");
    EXPECT_EQ(seen[0].get("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"deviceId":")" + std::string(kDeviceId) + R"(","hostname":")" + get_hostname() +
                                R"(","os":"linux","osVersion":")" + os_version_text() + R"(","agentVersion":")" +
                                kVersion + R"("})");
  }
}

TEST(Registration, KeyIsSentWithItsBlanks) {
  // A server would trim the header value, so the raw request is looked at.
  RawServer server("HTTP/1.1 204 No Content\r\n\r\n", RawServer::Then::close);
  HttpClient client = test::loopback_client();
  ASSERT_TRUE(register_device(client, config_for(server.url(), " key with blanks ")));
  ASSERT_EQ(server.requests().size(), 1u);
  // Two blanks follow the colon: the header separator and the key's own leading blank.
  EXPECT_THAT(server.requests()[0], HasSubstr("\r\nX-Agent-Key:  key with blanks \r\n"));
}

// A failed registration never aborts: it prints one stderr line with the HTTP text, an echoed key
// masked as ***, a line feed escaped and long bodies cut at 4096 bytes, and returns false.
TEST(Registration, FailuresPrintOneLineAndContinue) {
  struct Case {
    std::string name;
    EnrolReply reply;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"500", json_reply("oops", 500), "register: HTTP 500 Internal Server Error - oops"},
      {"HTML 404", html_reply(404), "register: HTTP 404 Not Found - <html><body>Bad gateway</body></html>"},
      {"echoed key", json_reply("bad key key-SECRET", 401), "register: HTTP 401 Unauthorized - bad key ***"},
      {"control characters", json_reply("a\nFAKE LINE", 400), "register: HTTP 400 Bad Request - a\\nFAKE LINE"},
      {"long body", json_reply(std::string(5000, 'b'), 400),
       "register: HTTP 400 Bad Request - " + std::string(4096, 'b') + "... [truncated]"},
  };
  HttpClient client = test::loopback_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backend backend;
    backend.script_register({c.reply});
    bool ok = true;
    Printed printed = capture([&] { ok = register_and_report(client, config_for(backend.url(), "key-SECRET")); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "Failed to register device (will continue anyway): " + c.line + "\n");
  }
}

// An unreachable backend and a key holding CR LF both fail; the second is refused by the client's
// request builder, so the backend records nothing.
TEST(Registration, TransportAndHeaderFailures) {
  HttpClient client = test::loopback_client();
  {
    const std::string base = test::closed_port_url();
    Printed printed = capture([&] { EXPECT_FALSE(register_and_report(client, config_for(base, "k"))); });
    EXPECT_EQ(printed.err, "Failed to register device (will continue anyway): error sending request for url (" + base +
                               "/api/register)\n");
  }
  {
    // A key that could add a header is refused before anything is sent, and is not shown.
    Backend backend;
    backend.script_register({json_reply("{}")});
    auto r = register_device(client, config_for(backend.url(), "key-SECRET\r\nX-Evil: 1"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().display(), HasSubstr("builder error for url"));
    EXPECT_THAT(r.error().debug(), Not(HasSubstr("key-SECRET")));
    EXPECT_TRUE(backend.registrations().empty());
  }
}

}  // namespace
}  // namespace qm
