// Stopping a coordinated start from outside: superseding and cancelling
// commands, closed channels, changed rosters, and the start's own command
// held until release.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "native_start/native_start_state.hpp"

namespace native_start {
namespace {

Json parse(const char* text) { return Json::parse(text); }

// One state with its pending start, plus a record of what observe_command passed on. The installed
// start is reachable over two channels, LAN operation 12 and socket "sock", so a test can address
// the same start through either.
struct Fixture {
  NativeStartState state;
  std::vector<std::string> observed;  // command ids passed on, in order

  // Sets the pending start under pending_mutex, replacing an earlier one. The returned pointer
  // shares ownership, so a test can still read the token whatever the state does with its own
  // pointer.
  StartPtr install(const std::string& id = "p:5") {
    auto start = std::make_shared<CoordinatedStart>();
    start->command_id = id;
    start->socket_id = "sock";
    start->lan_operation = 12;
    std::lock_guard lock(state.pending_mutex);
    state.pending = start;
    return start;
  }
  // The action goes in twice, inside the message and as its own argument. The default null stands
  // for a command without an action.
  void observe(std::string_view transport, std::string_view channel, const std::string& id, Json action = nullptr) {
    Json message = {{"type", "command"}, {"command_id", id}, {"action", action}};
    observe_command(state, transport, channel, message, action, nullptr,
                    [this](const Json& m) { observed.push_back(m["command_id"].get<std::string>()); });
  }
};

TEST(StartObservation, NewerCommandsAndNamedCancelsStopThePendingStart) {
  struct Case {
    const char* transport;
    const char* channel;
    const char* id;
    const char* cancelled_start;
    bool stops;
  };
  // Ids compare as a prefix and a number against the pending p:5: p:7 supersedes it, p:3 is older,
  // and q:9 has another prefix, so its higher number means nothing. A cancelledStart naming p:5
  // stops the start whatever the sender's id, even "free", which has no number. The channel must
  // match as text: "012" is not operation 12.
  const std::vector<Case> cases = {
      {"lan", "12", "p:7", nullptr, true},   {"lan", "12", "p:3", nullptr, false},
      {"lan", "12", "q:9", nullptr, false},  {"lan", "12", "q:9", "p:5", true},
      {"lan", "12", "free", "p:5", true},    {"lan", "12", "free", nullptr, false},
      {"lan", "012", "p:7", nullptr, false}, {"ws", "sock", "p:7", nullptr, true},
      {"ws", "other", "p:7", nullptr, false}, {"tcp", "12", "p:7", nullptr, false},
  };
  for (const auto& c : cases) {
    // A new fixture for each row keeps a stop requested by one row from showing in the next.
    Fixture f;
    auto start = f.install();
    Json action = Json::object();
    // Without a cancelled start the key is left out entirely, not set to null.
    if (c.cancelled_start) action["cancelledStart"] = c.cancelled_start;
    f.observe(c.transport, c.channel, c.id, action);
    EXPECT_EQ(start->token.stop_requested(), c.stops) << c.transport << " " << c.channel << " " << c.id;
    // Another command is always passed on at once.
    EXPECT_EQ(f.observed, std::vector<std::string>{c.id});
  }
}

// The start's own id arrives three times before release, over both channels together, and two
// copies come out, so the limit counts across channels. After release nothing is held: the next
// copy goes straight through, making three.
TEST(StartObservation, OwnCommandIsHeldUntilReleaseAtMostTwice) {
  Fixture f;
  auto start = f.install();
  f.observe("lan", "12", "p:5");
  f.observe("ws", "sock", "p:5");
  f.observe("ws", "sock", "p:5");
  EXPECT_TRUE(f.observed.empty());
  release(start);
  EXPECT_EQ(f.observed, (std::vector<std::string>{"p:5", "p:5"}));
  f.observe("lan", "12", "p:5");
  EXPECT_EQ(f.observed.size(), 3u);

  Fixture g;
  auto cancelled = g.install();
  g.observe("lan", "12", "p:5");
  // With the stop requested before release, the held copy is discarded, and a copy arriving later
  // is swallowed as well.
  cancelled->token.request_stop();
  release(cancelled);
  g.observe("lan", "12", "p:5");
  EXPECT_TRUE(g.observed.empty());
}

TEST(StartObservation, ClosedChannelsAndCancelByIdStopStarts) {
  Fixture f;
  auto start = f.install();
  // Neither operation 11 nor socket "elsewhere" belongs to the start, so closing them must leave
  // it running.
  local_closed(f.state, 11);
  socket_closed(f.state, "elsewhere");
  EXPECT_FALSE(start->token.stop_requested());
  socket_closed(f.state, "sock");
  EXPECT_TRUE(start->token.stop_requested());

  Fixture g;
  auto second = g.install("p:6");
  // An id of 65 characters is ignored and never enters cancelled_ids, which keeps overlong input
  // out of the list.
  cancel(g.state, std::string(65, 'x'));
  EXPECT_TRUE(g.state.cancelled_ids.empty());
  cancel(g.state, "p:6");
  EXPECT_TRUE(second->token.stop_requested());
  // After these 128 ids the list holds exactly 128 entries beginning with id:0, so the earlier p:6
  // is not among them; had it stayed, there would be 129.
  for (int i = 0; i < 128; ++i) cancel(g.state, "id:" + std::to_string(i));
  EXPECT_EQ(g.state.cancelled_ids.size(), 128u);
  EXPECT_EQ(g.state.cancelled_ids.front(), "id:0");
}

// Two comparisons of different strictness. same_roster looks at who is present and whether they
// are ready, ignoring order, names and readyFor. startup_roster_safe also requires readyFor to be
// unchanged, so a member now prepared for entry b instead of a passes the first and fails the
// second.
TEST(StartRosters, SameRosterAndStartupSafety) {
  const Json two = parse(R"([{"id":"m","master":true},{"id":"j","ready":true,"readyFor":{"entryId":"a"},"name":"J"}])");
  const Json swapped =
      parse(R"([{"id":"j","ready":true,"readyFor":{"entryId":"a"},"name":"Other"},{"id":"m","master":true}])");
  const Json not_ready = parse(R"([{"id":"m","master":true},{"id":"j","ready":false}])");
  const Json added = parse(R"([{"id":"m","master":true},{"id":"j","ready":true},{"id":"k","ready":true}])");
  const Json moved = parse(R"([{"id":"m","master":true},{"id":"j","ready":true,"readyFor":{"entryId":"b"}}])");
  EXPECT_TRUE(same_roster(two, swapped));
  EXPECT_FALSE(same_roster(two, not_ready));
  EXPECT_FALSE(same_roster(two, added));
  EXPECT_TRUE(same_roster(two, moved));
  EXPECT_TRUE(startup_roster_safe(two, swapped));
  EXPECT_FALSE(startup_roster_safe(two, moved));
  // Two values that are not arrays do not count as the same roster, while two empty arrays do.
  EXPECT_FALSE(same_roster(Json("x"), Json(nullptr)));
  EXPECT_TRUE(same_roster(Json::array(), Json::array()));
  // With no earlier roster, an empty one is accepted, but one with even a single member, the
  // master included, is not.
  EXPECT_TRUE(startup_roster_safe(nullptr, Json::array()));
  EXPECT_FALSE(startup_roster_safe(nullptr, parse(R"([{"id":"m","master":true}])")));
  EXPECT_FALSE(startup_roster_safe(Json::array(), parse(R"([{"id":"j","ready":true}])")));

  Fixture f;
  auto start = f.install();
  // The roster stored here is the baseline for the socket channel: a reordered and renamed list
  // leaves the start alone, the changed readyFor stops it.
  start->ws_roster = two;
  socket_roster(f.state, "sock", swapped);
  EXPECT_FALSE(start->token.stop_requested());
  socket_roster(f.state, "sock", moved);
  EXPECT_TRUE(start->token.stop_requested());
}

// A member that reports the same readiness again with its members in
// another order (the interface writes "planId" first, the native group
// answer "entryId" first) has not changed what it is prepared for: a start
// waiting for its moment goes on, on either channel.
TEST(StartRosters, ReadinessReportedInAnotherMemberOrderIsTheSame) {
  const Json before = parse(
      R"([{"id":"m","master":true},{"id":"j","ready":true,"readyFor":{"planId":"p","entryId":"p:0","queuePrepared":true}}])");
  const Json again = parse(
      R"([{"id":"m","master":true},{"id":"j","ready":true,"readyFor":{"entryId":"p:0","planId":"p","queuePrepared":true}}])");
  // Differs from the first roster in the entryId value, p:1 against p:0, which shows that readyFor
  // is compared by content and not simply skipped.
  const Json other = parse(
      R"([{"id":"m","master":true},{"id":"j","ready":true,"readyFor":{"entryId":"p:1","planId":"p","queuePrepared":true}}])");
  EXPECT_TRUE(startup_roster_safe(before, again));
  EXPECT_FALSE(startup_roster_safe(before, other));

  Fixture f;
  auto start = f.install();
  start->ws_roster = before;
  start->lan_roster = before;
  socket_roster(f.state, "sock", again);
  lan_roster(f.state, 12, again);
  EXPECT_FALSE(start->token.stop_requested());
}

}  // namespace
}  // namespace native_start
