/*
 * Tests how parse_actions_response turns the backend's list into AgentAction records: which fields
 * become members, and how missing or null values read. It also checks that any fault rejects the
 * whole body with a message ending in a line and column. The remaining tests cover which reason
 * reason_str picks and the body that action_complete_request builds. body_of wraps a list of
 * action objects in the response object.
 */
#include "agent/actions/action_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm/json.hpp"

namespace qm {
namespace {

std::string body_of(const std::string& actions) { return R"({"actions":[)" + actions + "]}"; }

// Known scope keys fill members and unknown ones go to extra, where a repeated unknown key keeps
// its last value; a repeated known key is refused instead, as the duplicate hash case below shows.
// Unknown top-level keys such as "other" are dropped, and params is kept as a JSON value.
TEST(ActionRecords, ReadsEveryFieldOfAnAction) {
  auto actions = parse_actions_response(
      body_of(R"({"_id":"a1","type":"kill_process","scope":{"kind":"process","pid":"42","path":"/usr/bin/x",)"
              R"("hash":"ab","exe":"/x","n":1,"n":2},"params":{"reason":"r"},"path":"/tmp/f","hash":"cd",)"
              R"("reason":"why","other":[1,{"deep":null}]})"));
  ASSERT_TRUE(actions) << actions.error().display();
  ASSERT_EQ(actions->size(), 1u);
  const AgentAction& a = actions->front();
  EXPECT_EQ(a.id, "a1");
  EXPECT_EQ(a.type, "kill_process");
  ASSERT_TRUE(a.scope);
  EXPECT_EQ(a.scope->kind, "process");
  EXPECT_EQ(a.scope->pid, "42");
  EXPECT_EQ(a.scope->path, "/usr/bin/x");
  EXPECT_EQ(a.scope->hash, "ab");
  ASSERT_EQ(a.scope->extra.size(), 2u);
  EXPECT_EQ(a.scope->extra.at("exe").as_string(), "/x");
  EXPECT_EQ(a.scope->extra.at("n").number_text(), "2");  // the later repeat wins
  ASSERT_TRUE(a.params);
  EXPECT_TRUE(a.params->is_object());
  EXPECT_EQ(a.path, "/tmp/f");
  EXPECT_EQ(a.hash, "cd");
  EXPECT_EQ(a.reason, "why");
}

// Missing and null read the same, as an empty optional. A null known scope field such as pid stays
// empty and does not go into extra.
TEST(ActionRecords, OptionalFieldsMayBeMissingOrNull) {
  auto actions = parse_actions_response(
      body_of(R"({"_id":"a","type":"t"},{"_id":"b","type":"t","scope":null,"params":null,"path":null,)"
              R"("hash":null,"reason":null},{"_id":"c","type":"t","scope":{"kind":"k","pid":null}})"));
  ASSERT_TRUE(actions) << actions.error().display();
  ASSERT_EQ(actions->size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const AgentAction& a = (*actions)[i];
    EXPECT_FALSE(a.scope);
    EXPECT_FALSE(a.params);
    EXPECT_FALSE(a.path);
    EXPECT_FALSE(a.hash);
    EXPECT_FALSE(a.reason);
  }
  ASSERT_TRUE((*actions)[2].scope);
  EXPECT_FALSE((*actions)[2].scope->pid);
  EXPECT_TRUE((*actions)[2].scope->extra.empty());
}

// Whitespace and a newline after the body are accepted, unlike other trailing text. The list keeps
// its given order rather than being sorted by id.
TEST(ActionRecords, KeepsTheListOrderAndReadsAnEmptyList) {
  auto empty = parse_actions_response(R"({"actions":[]} )"
                                      "\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto actions = parse_actions_response(body_of(R"({"_id":"2","type":"b"},{"_id":"1","type":"a"})"));
  ASSERT_TRUE(actions);
  ASSERT_EQ(actions->size(), 2u);
  EXPECT_EQ((*actions)[0].id, "2");
  EXPECT_EQ((*actions)[1].id, "1");
}

// A fault anywhere fails the whole body with the reader's message and position.
TEST(ActionRecords, RefusesBadBodiesWhole) {
  struct Case {
    std::string body;
    std::string error;
  };
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += R"({"_id":")" + std::to_string(i) + R"(","type":"kill_process"},)";
  // The column is where the reader notices the fault. A missing field is reported at the action's
  // closing brace (column 24 for the missing _id), and a wrong type at the bad value's last
  // character. The ten good actions push the bad _id to column 361, so positions count across the
  // whole one-line body.
  const std::vector<Case> cases = {
      {"{}", "missing field `actions` at line 1 column 2"},
      {R"({"actions":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"actions":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"("x")", "invalid type: string \"x\", expected struct ActionsResponse at line 1 column 3"},
      {body_of(R"(5)"), "invalid type: integer `5`, expected struct AgentAction at line 1 column 13"},
      {body_of(R"({"type":"t"})"), "missing field `_id` at line 1 column 24"},
      {body_of(R"({"_id":"a"})"), "missing field `type` at line 1 column 23"},
      {body_of(R"({"_id":7,"type":"t"})"), "invalid type: integer `7`, expected a string at line 1 column 20"},
      {body_of(R"({"_id":"a","type":"t","_id":"b"})"), "duplicate field `_id` at line 1 column 39"},
      {body_of(R"({"_id":"a","type":null})"), "invalid type: null, expected a string at line 1 column 34"},
      {body_of(R"({"_id":"a","type":"t","path":1})"),
       "invalid type: integer `1`, expected a string at line 1 column 42"},
      {body_of(R"({"_id":"a","type":"t","scope":"p"})"),
       "invalid type: string \"p\", expected struct ActionScope at line 1 column 45"},
      {body_of(R"({"_id":"a","type":"t","scope":{"pid":"1"}})"), "missing field `kind` at line 1 column 53"},
      {body_of(R"({"_id":"a","type":"t","scope":{"kind":"process","pid":123}})"),
       "invalid type: integer `123`, expected a string at line 1 column 69"},
      {body_of(R"({"_id":"a","type":"t","scope":{"kind":"p","kind":"q"}})"),
       "duplicate field `kind` at line 1 column 60"},
      {body_of(R"({"_id":"a","type":"t","scope":{"kind":"p","hash":"1","hash":"2"}})"),
       "duplicate field `hash` at line 1 column 71"},
      {body_of(ten + R"({"_id":10,"type":"kill_process"})"),
       "invalid type: integer `10`, expected a string at line 1 column 361"},
      {R"({"actions":[]} x)", "trailing characters at line 1 column 16"},
      {R"({"actions":[)", "EOF while parsing a list at line 1 column 12"},
  };
  for (const Case& c : cases) {
    auto actions = parse_actions_response(c.body);
    ASSERT_FALSE(actions) << c.body;
    EXPECT_EQ(actions.error().display(), c.error) << c.body;
  }
}

// A top-level reason wins. Otherwise params.reason is used only when params is an object and that
// value is a string. A number, null or boolean there, or params given as an array or string,
// yields no reason.
TEST(ActionRecords, ReasonStrPrefersTheTopLevelReason) {
  struct Case {
    std::string action;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {R"({"_id":"a","type":"t","reason":"top","params":{"reason":"inner"}})", "top"},
      {R"({"_id":"a","type":"t","params":{"reason":"inner"}})", "inner"},
      {R"({"_id":"a","type":"t","params":{"reason":5}})", std::nullopt},
      {R"({"_id":"a","type":"t","params":{"reason":null}})", std::nullopt},
      {R"({"_id":"a","type":"t","params":{"reason":true}})", std::nullopt},
      {R"({"_id":"a","type":"t","params":["reason"]})", std::nullopt},
      {R"({"_id":"a","type":"t","params":"reason"})", std::nullopt},
      {R"({"_id":"a","type":"t"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto actions = parse_actions_response(body_of(c.action));
    ASSERT_TRUE(actions) << c.action;
    EXPECT_EQ(actions->front().reason_str(), c.reason) << c.action;
  }
}

// status is written before errorMessage. The message's quotes and newline are JSON-escaped, and a
// completed report carries no errorMessage key.
TEST(ActionRecords, CompletionReportsWriteStatusThenMessage) {
  EXPECT_EQ(to_compact(action_complete_request(kActionCompleted, std::nullopt)), R"({"status":"completed"})");
  EXPECT_EQ(to_compact(action_complete_request(kActionFailed, "boom \"x\"\n")),
            R"({"status":"failed","errorMessage":"boom \"x\"\n"})");
}

}  // namespace
}  // namespace qm
