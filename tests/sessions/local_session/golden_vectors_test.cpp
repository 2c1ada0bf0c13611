// The golden vectors the interface's tests read too, so the two sides of each
// rule cannot drift apart.
#include <gtest/gtest.h>

#include <string>

#include "support/group/fixture.hpp"
#include "group/queue_plan.hpp"
#include "local_session/command_fence.hpp"
#include "group_recovery.hpp"

using group_test::Json;
using group_test::load_fixture;
using group_test::native_expectation;

// A null expectation means the parser must refuse the id. Otherwise both parts are checked, and
// the id printed with each check tells which vector failed.
TEST(GoldenVectors, CommandIdParsing) {
  const Json fixture = load_fixture("command_fence.json");
  ASSERT_TRUE(fixture.contains("parse"));
  for (const Json& c : fixture["parse"]) {
    const std::string id = c["id"];
    const Json& expect = native_expectation(c["expect"]);
    const auto parsed = local_session::parse_command_id(id);
    if (expect.is_null()) {
      EXPECT_FALSE(parsed) << id;
    } else {
      ASSERT_TRUE(parsed) << id;
      EXPECT_EQ(parsed->prefix, expect["prefix"].get<std::string>()) << id;
      // The fixture holds the counter as text, so both sides are compared digit for digit and a
      // counter beyond 2^53 loses nothing to a floating-point JSON number.
      EXPECT_EQ(std::to_string(parsed->counter), expect["counter"].get<std::string>()) << id;
    }
  }
}

// Each case gets a fresh fence, and its steps run in the order of the fixture, because an answer
// may depend on the ids the fence has met before.
TEST(GoldenVectors, CommandFenceSequences) {
  const Json fixture = load_fixture("command_fence.json");
  ASSERT_FALSE(fixture["cases"].empty());
  for (const Json& c : fixture["cases"]) {
    local_session::CommandFence fence;
    int step = 0;
    for (const Json& s : c["steps"]) {
      const std::string op = s["op"], id = s["id"];
      SCOPED_TRACE(c["name"].get<std::string>() + ", step " + std::to_string(step++) + " " + op + " " + id);
      if (op == "observe") {
        fence.observe(id);
      } else if (op == "admissible") {
        EXPECT_EQ(fence.admissible(id), native_expectation(s["expect"]).get<bool>());
      } else {
        // An op that is none of the three stops the test here, so a misspelled step in the fixture
        // cannot pass unnoticed.
        ASSERT_EQ(op, "admit");
        EXPECT_EQ(fence.admit(id, s["action"]), native_expectation(s["expect"]).get<bool>());
      }
    }
  }
}

TEST(GoldenVectors, PlanValidity) {
  const Json fixture = load_fixture("plan_validity.json");
  ASSERT_FALSE(fixture["cases"].empty());
  for (const Json& c : fixture["cases"]) {
    Json plan = c.contains("plan") ? c["plan"] : Json();
    // A case may give a count instead of writing its plan out: a count of 3 yields entries e0, e1
    // and e2, alike but for their ids. With neither key the plan stays null and is handed to the
    // reader like that.
    if (c.contains("count")) {
      plan = Json{{"version", 1}, {"id", "generated"}, {"entries", Json::array()}};
      for (int i = 0; i < c["count"].get<int>(); ++i)
        plan["entries"].push_back(Json{{"entryId", "e" + std::to_string(i)}, {"trackId", "song"},
                                       {"durationSeconds", 60}, {"startSeconds", 0}, {"rate", 1},
                                       {"breakAfterSec", 0}});
    }
    const auto read = group::read_plan(plan);
    // A plan that cannot be read counts as invalid, and the short circuit keeps the bounds check
    // from dereferencing an empty result.
    EXPECT_EQ(read && group::plan_within_bounds(*read), native_expectation(c["valid"]).get<bool>())
        << c["name"].get<std::string>();
  }
}

TEST(GoldenVectors, ReconnectRecovery) {
  const Json fixture = load_fixture("recovery.json");
  ASSERT_FALSE(fixture["cases"].empty());
  for (const Json& c : fixture["cases"]) {
    local_session::group_recovery::Recovery recovery;
    int step = 0;
    for (const Json& s : c["steps"]) {
      SCOPED_TRACE(c["name"].get<std::string>() + ", step " + std::to_string(step++));
      // A lost connection has no message to accept, so the step ends here. It has already advanced
      // the step number, which keeps the trace in line with the fixture.
      if (s["op"] == "lose") {
        recovery.set_recovering();
        continue;
      }
      EXPECT_EQ(recovery.accept(s["message"]), s["expect"].get<bool>());
      // Checked after the message was accepted, and just for the steps that state it.
      if (s.contains("recovering")) {
        EXPECT_EQ(recovery.recovering(), s["recovering"].get<bool>());
      }
    }
  }
}
