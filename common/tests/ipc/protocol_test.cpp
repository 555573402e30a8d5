/*
 * Checks the agent IPC message bodies in both directions: write_agent_command and
 * write_agent_reply must give exact compact texts, and read_agent_command, read_agent_reply,
 * read_deep_scan_status and read_protection_health must accept the listed forms or fail with an
 * exact message, including its line and column. Each reader table is a value-parameterized suite
 * whose case holds either an expected value or an expected message, and the TEST_P body picks its
 * branch by whether that optional is set. The command writer test also reads each written body
 * back, so the writer's variant names and the reader's must agree.
 */
#include "qm/ipc/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qm/version.hpp"
#include "support/ipc.hpp"
#include "support/version.hpp"

namespace qm {
namespace {

using namespace qm::test;
using Type = AgentCommand::Type;

// ------------------------------------------------------------------------------------------------ writers

TEST(IpcWriters, CommandBodies) {
  // Each pair is a command and its exact wire body. Only PauseProtection carries a "data" member;
  // the unit commands are written with "type" alone, never with "data":null.
  const std::vector<std::pair<AgentCommand, std::string>> cases = {
      {AgentCommand::pause_protection(true), R"({"type":"PauseProtection","data":true})"},
      {AgentCommand::pause_protection(false), R"({"type":"PauseProtection","data":false})"},
      {AgentCommand::of(Type::DeepScan), R"({"type":"DeepScan"})"},
      {AgentCommand::of(Type::CancelDeepScan), R"({"type":"CancelDeepScan"})"},
      {AgentCommand::of(Type::Ping), R"({"type":"Ping"})"},
      {AgentCommand::of(Type::GetStatus), R"({"type":"GetStatus"})"},
      {AgentCommand::of(Type::CheckForUpdates), R"({"type":"CheckForUpdates"})"},
  };
  // Both directions per case: writing must give the exact body, and reading that same body must
  // give back an equal command.
  for (const auto& [command, body] : cases) {
    EXPECT_EQ(write_agent_command(command), body);
    auto back = read_agent_command(body);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, command);
  }
}

// The reply writer does not omit unset optionals: every key is written, in one fixed order, with
// null for each absent value.
TEST(IpcWriters, ReplyWritesEveryKeyWithNullForAbsent) {
  AgentReply reply;
  reply.ok = false;
  reply.message = "m";
  EXPECT_EQ(write_agent_reply(reply),
            R"({"ok":false,"message":"m","needs_enrol":null,"enrol_url":null,"enrol_code":null,)"
            R"("deep_scan":null,"agent_version":null,"protection_health":null})");

  reply.deep_scan = DeepScanStatus{true, 255, 18446744073709551615ull, 0, "/tmp/\xc3\xa9\n\"q\"\x01"};
  reply.protection_health = ProtectionHealth::Degraded;
  EXPECT_EQ(write_agent_reply(reply),
            R"({"ok":false,"message":"m","needs_enrol":null,"enrol_url":null,"enrol_code":null,)"
            R"("deep_scan":{"running":true,"percent":255,"scanned":18446744073709551615,"total":0,)"
            "\"last_path\":\"/tmp/\xc3\xa9\\n\\\"q\\\"\\u0001\"},"
            R"("agent_version":null,"protection_health":"Degraded"})");
}

// The one place the built version is spelled out; every other test reads it from qm/version.hpp.
TEST(IpcWriters, AgentVersion) {
  // The expected string is written out only here; agent_version() must return the same constant
  // that the rest of the suite reads from the header.
  EXPECT_EQ(kAgentVersion, "1.2.12");
  EXPECT_EQ(agent_version(), kAgentVersion);
}

// ------------------------------------------------------------------------------------------------ readers

struct CommandCase {
  std::string body;
  // When command is set, the read must succeed and equal it, and error is ignored; when it is
  // empty, the read must fail with exactly error.
  std::optional<AgentCommand> command;  // expected command, or
  std::string error;                    // the expected message
};

class CommandReading : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandReading, Table) {
  const auto& c = GetParam();
  auto result = read_agent_command(c.body);
  if (c.command) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, *c.command);
  } else {
    // The streamed text is only evaluated when the assertion fails, that is, when the read
    // unexpectedly succeeded, so dereferencing result there is valid and shows which type was
    // read.
    ASSERT_FALSE(result) << "read as type " << static_cast<int>(result->type);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandReading,
    ::testing::Values(
        CommandCase{R"({"data":true,"type":"PauseProtection"})", AgentCommand::pause_protection(true), ""},
        CommandCase{R"({"type":"PauseProtection","data":false})", AgentCommand::pause_protection(false), ""},
        CommandCase{" \n\t{\"type\":\"Ping\"}\r\n ", AgentCommand::of(Type::Ping), ""},
        CommandCase{R"({"type":"DeepScan","data":null})", AgentCommand::of(Type::DeepScan), ""},
        CommandCase{R"({"data":null,"type":"CancelDeepScan"})", AgentCommand::of(Type::CancelDeepScan), ""},
        CommandCase{R"({"type":"Ping","client":"x"})", AgentCommand::of(Type::Ping), ""},
        CommandCase{R"({"client":{"nested":[1,2]},"type":"GetStatus","x":null})", AgentCommand::of(Type::GetStatus),
                    ""},
        CommandCase{R"(["PauseProtection",true])", AgentCommand::pause_protection(true), ""},
        CommandCase{R"(["CheckForUpdates",null])", AgentCommand::of(Type::CheckForUpdates), ""},
        CommandCase{R"({"type":"DeepScan","data":false})", std::nullopt,
                    "invalid type: boolean `false`, expected unit variant AgentCommand::DeepScan at line 1 column 31"},
        CommandCase{R"({"type":"Ping","data":{"a":1}})", std::nullopt,
                    "invalid type: map, expected unit variant AgentCommand::Ping at line 1 column 23"},
        CommandCase{R"({"type":"PauseProtection"})", std::nullopt, "missing field `data` at line 1 column 26"},
        CommandCase{R"({"type":"PauseProtection","data":"yes"})", std::nullopt,
                    "invalid type: string \"yes\", expected a boolean at line 1 column 38"},
        CommandCase{R"({"type":"PauseProtection","data":null})", std::nullopt,
                    "invalid type: null, expected a boolean at line 1 column 37"},
        CommandCase{R"({"data":5,"type":"PauseProtection"})", std::nullopt,
                    "invalid type: integer `5`, expected a boolean at line 1 column 35"},
        CommandCase{R"({"type":"getstatus"})", std::nullopt,
                    "unknown variant `getstatus`, " + kSixNames + " at line 1 column 19"},
        CommandCase{R"({"type":5})", std::nullopt,
                    "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        CommandCase{R"({"type":"Ping","type":"Ping"})", std::nullopt, "duplicate field `type` at line 1 column 21"},
        CommandCase{R"({"type":"Ping","data":null,"data":null})", std::nullopt,
                    "duplicate field `data` at line 1 column 33"},
        CommandCase{R"({"data":true,"data":true,"type":"PauseProtection"})", std::nullopt,
                    "duplicate field `data` at line 1 column 19"},
        CommandCase{R"({"type":"PauseProtection","data":true,"type":"Ping"})", std::nullopt,
                    "duplicate field `type` at line 1 column 44"},
        CommandCase{R"({})", std::nullopt, "missing field `type` at line 1 column 2"},
        CommandCase{R"({"data":true})", std::nullopt, "missing field `type` at line 1 column 13"},
        CommandCase{R"(["Ping"])", std::nullopt,
                    "invalid length 1, expected adjacently tagged enum AgentCommand at line 1 column 8"},
        CommandCase{R"([])", std::nullopt,
                    "invalid length 0, expected adjacently tagged enum AgentCommand at line 1 column 2"},
        CommandCase{R"("Ping")", std::nullopt,
                    "invalid type: string \"Ping\", expected adjacently tagged enum AgentCommand at line 1 column 6"},
        CommandCase{"true", std::nullopt,
                    "invalid type: boolean `true`, expected adjacently tagged enum AgentCommand at line 1 column 4"},
        CommandCase{"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
        CommandCase{R"({"type":"Ping"} x)", std::nullopt, "trailing characters at line 1 column 17"},
        CommandCase{R"({"type":"Ping")", std::nullopt, "EOF while parsing an object at line 1 column 14"},
        CommandCase{"{\"type\":\n  \"Nope\"}", std::nullopt,
                    "unknown variant `Nope`, " + kSixNames + " at line 2 column 8"}));

// Same layout as CommandCase: an expected reply, or else the exact message.
struct ReplyReadCase {
  std::string body;
  std::optional<AgentReply> reply;
  std::string error;
};

class ReplyReading : public ::testing::TestWithParam<ReplyReadCase> {};

TEST_P(ReplyReading, Table) {
  const auto& c = GetParam();
  // Read errors carry the same line-and-column text as the command reader's.
  auto result = read_agent_reply(c.body);
  if (c.reply) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, *c.reply);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

// A reply with every optional member set. The object-form text and the array-form text in the
// table below must both read to it.
AgentReply full_reply() {
  AgentReply r = minimal_reply(true, "ok");
  r.needs_enrol = true;
  r.enrol_url = "https://e/x";
  r.enrol_code = "C";
  r.deep_scan = DeepScanStatus{true, 5, 1, 20, std::string("/a")};
  // kVersion is also spliced into the table's texts, so these cases follow whatever version is
  // built.
  r.agent_version = kVersion;
  r.protection_health = ProtectionHealth::Impaired;
  return r;
}

// The array form lists all eight members in declaration order; two elements fail with "invalid
// length 2". Unknown keys such as "extra" are skipped, and null optionals equal absent ones.
// Worked position: in {"ok":true,"message":"m","deep_scan":{"running":true}} the inner closing
// brace is character 53, which is where its missing `percent` is reported.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyReading,
    ::testing::Values(
        ReplyReadCase{R"({"ok":true,"message":"m"})", minimal_reply(true, "m"), ""},
        ReplyReadCase{R"({"message":"m","ok":false,"extra":[1,{"a":2}]})", minimal_reply(false, "m"), ""},
        ReplyReadCase{R"({"ok":true,"message":"ok","needs_enrol":true,"enrol_url":"https://e/x","enrol_code":"C",)"
                      R"("deep_scan":{"running":true,"percent":5,"scanned":1,"total":20,"last_path":"/a"},)"
                      R"("agent_version":")" +
                          kVersion + R"(","protection_health":"Impaired"})",
                      full_reply(), ""},
        ReplyReadCase{R"([true,"ok",true,"https://e/x","C",[true,5,1,20,"/a"],")" + kVersion + R"(","Impaired"])",
                      full_reply(), ""},
        ReplyReadCase{R"({"ok":true,"message":"m","protection_health":null,"deep_scan":null})",
                      minimal_reply(true, "m"), ""},
        ReplyReadCase{R"({"ok":true})", std::nullopt, "missing field `message` at line 1 column 11"},
        ReplyReadCase{R"({})", std::nullopt, "missing field `ok` at line 1 column 2"},
        ReplyReadCase{R"({"ok":true,"message":"m","ok":false})", std::nullopt,
                      "duplicate field `ok` at line 1 column 29"},
        ReplyReadCase{R"({"ok":true,"message":"m","protection_health":"normal"})", std::nullopt,
                      "unknown variant `normal`, expected one of `Normal`, `Degraded`, `Impaired` at line 1 column 53"},
        ReplyReadCase{R"({"ok":"yes","message":"m"})", std::nullopt,
                      "invalid type: string \"yes\", expected a boolean at line 1 column 11"},
        ReplyReadCase{R"([true,"m"])", std::nullopt,
                      "invalid length 2, expected struct AgentReply with 8 elements at line 1 column 10"},
        ReplyReadCase{"5", std::nullopt, "invalid type: integer `5`, expected struct AgentReply at line 1 column 1"},
        ReplyReadCase{R"({"ok":true,"message":"m","deep_scan":{"running":true}})", std::nullopt,
                      "missing field `percent` at line 1 column 53"}));

// Same layout as the other cases: an expected status, or else the exact message.
struct StatusCase {
  std::string body;
  std::optional<DeepScanStatus> status;
  std::string error;
};

class DeepScanStatusReading : public ::testing::TestWithParam<StatusCase> {};

// Reads a bare DeepScanStatus document, not one nested inside a reply.
TEST_P(DeepScanStatusReading, Table) {
  const auto& c = GetParam();
  auto result = read_deep_scan_status(c.body);
  if (c.status) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, *c.status);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

// percent is a u8 and scanned and total are u64. 256 fails at column 29, the last digit of the
// number; -1 and 1.5 fail on scanned and total. last_path may be absent in the object form, but
// the array form needs all five elements, with null standing for a missing path.
INSTANTIATE_TEST_SUITE_P(
    Table, DeepScanStatusReading,
    ::testing::Values(
        StatusCase{R"({"running":false,"percent":255,"scanned":18446744073709551615,"total":0})",
                   DeepScanStatus{false, 255, 18446744073709551615ull, 0, std::nullopt}, ""},
        StatusCase{R"({"total":2,"scanned":1,"percent":0,"running":true,"last_path":"/x"})",
                   DeepScanStatus{true, 0, 1, 2, std::string("/x")}, ""},
        StatusCase{R"([true,5,1,2,null])", DeepScanStatus{true, 5, 1, 2, std::nullopt}, ""},
        StatusCase{R"({"running":true,"percent":256,"scanned":1,"total":2})", std::nullopt,
                   "invalid value: integer `256`, expected u8 at line 1 column 29"},
        StatusCase{R"({"running":true,"percent":1,"scanned":-1,"total":2})", std::nullopt,
                   "invalid value: integer `-1`, expected u64 at line 1 column 40"},
        StatusCase{R"({"running":true,"percent":1,"scanned":1,"total":1.5})", std::nullopt,
                   "invalid type: floating point `1.5`, expected u64 at line 1 column 51"},
        StatusCase{R"({"percent":1})", std::nullopt, "missing field `running` at line 1 column 13"},
        StatusCase{R"({"running":true,"scanned":1})", std::nullopt, "missing field `percent` at line 1 column 28"},
        StatusCase{R"({"running":true,"percent":1,"scanned":1})", std::nullopt,
                   "missing field `total` at line 1 column 40"},
        StatusCase{R"([true,5,1,2])", std::nullopt,
                   "invalid length 4, expected struct DeepScanStatus with 5 elements at line 1 column 12"},
        StatusCase{"null", std::nullopt, "invalid type: null, expected struct DeepScanStatus at line 1 column 4"}));

// Health is read from a standalone JSON string. Names are case-sensitive, and a number fails as a
// non-identifier rather than being taken as an index; protection_health_json gives back the quoted
// name.
TEST(ProtectionHealthReading, Table) {
  EXPECT_EQ(read_protection_health(R"("Normal")").value(), ProtectionHealth::Normal);
  EXPECT_EQ(read_protection_health(R"("Degraded")").value(), ProtectionHealth::Degraded);
  EXPECT_EQ(read_protection_health(R"("Impaired")").value(), ProtectionHealth::Impaired);
  EXPECT_EQ(read_protection_health(R"("normal")").error().message(),
            "unknown variant `normal`, expected one of `Normal`, `Degraded`, `Impaired` at line 1 column 8");
  EXPECT_EQ(read_protection_health("0").error().message(),
            "invalid type: integer `0`, expected variant identifier at line 1 column 1");
  EXPECT_EQ(protection_health_json(ProtectionHealth::Degraded).dump(), R"("Degraded")");
}

}  // namespace
}  // namespace qm
