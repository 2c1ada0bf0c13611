/*
 * Drives a Connection by hand, with no network behind it: the tests feed in the welcome, roster,
 * clock offset and replies, then check the snapshot, the result or the error text that comes back.
 * Calls meant to wait run on a std::async thread, while the test thread supplies the event that
 * ends the wait. Time is a shared virtual clock that moves only on advance(), so deadlines are
 * checked to the millisecond. Each helper therefore waits until its thread is registered with that
 * clock before the test goes on; advancing earlier would start the deadline from a later moment.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/clock.hpp"
#include "native_live_socket/connection.hpp"
#include "support/failure.hpp"

namespace native_live_socket {
namespace {

using namespace std::chrono_literals;

// A welcome that passes each readiness check; tests spoil one field at a time. The levels are JSON
// integers on purpose, since the same number as a float is refused.
Json welcome() {
  return Json::parse(R"({"type":"welcome","code":"123456","master":true,"coordinated_start":true,
                         "native_start_protocol":4,"queue_failure_protocol":1})");
}

Json roster() {
  return Json::parse(R"([{"id":"p1","master":true,"startProtocol":4,"queueFailureProtocol":1}])");
}

struct Fixture {
  std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
  // Must stay declared after clock: members are initialised in declaration order, and create()
  // takes the pointer.
  Connection socket = Connection::create(clock);

  void ready() {
    socket.apply_welcome(welcome(), false);
    socket.apply_roster(roster());
    socket.store_clock_offset(250);
  }
  // A request on its own thread, released once it waits on the clock.
  std::future<core::Result<void>> request(const std::string& type, const std::string& id,
                                          std::stop_token start = {}) {
    // Counted before the launch, so requests already waiting are not mistaken for this one: with
    // one waiting, the helper holds until there are two.
    const std::size_t waiting = clock->waiters();
    // Type and id are captured by value because callers pass temporaries that die before the
    // thread finishes. A future from std::async blocks in its destructor, so a request needs a
    // reply, deadline, loss or cancel to end it.
    auto done = std::async(std::launch::async, [this, type, id, start] {
      return socket.request_with_reply(id, Json{{"type", "x"}}, type, start);
    });
    EXPECT_TRUE(clock->wait_for_waiters(waiting + 1));
    return done;
  }
};

TEST(LiveSocketSnapshot, RefusesUntilWelcomedAsMasterWithRosterAndClock) {
  Fixture f;
  const std::string not_ready = "Нативный WS-канал ещё не готов к согласованию.";
  EXPECT_EQ(failure_of(f.socket.snapshot()), not_ready);
  // The clock offset is missing here too, yet the answer is the general refusal, so the master
  // check comes before the clock check.
  Json follower = welcome();
  follower["master"] = false;
  f.socket.apply_welcome(follower, false);
  f.socket.apply_roster(roster());
  EXPECT_EQ(failure_of(f.socket.snapshot()), not_ready);

  struct Case {
    const char* change;
    Json value;
    std::string text;
  };
  // No offset has been stored yet, so these texts also show that the protocol checks come before
  // the clock check. 4.0 and 1.0 equal the wanted numbers but are floats, and "true" is a string,
  // so the JSON type counts as well as the value.
  const std::vector<Case> cases = {
      {"native_start_protocol", 4.0, not_ready},
      {"coordinated_start", "true", not_ready},
      {"queue_failure_protocol", 2, "Обновите сервер группы: обработка отказов очереди недоступна."},
      {"queue_failure_protocol", 1.0, "Обновите сервер группы: обработка отказов очереди недоступна."},
  };
  for (const auto& c : cases) {
    Json w = welcome();
    w[c.change] = c.value;
    f.socket.apply_welcome(w, false);
    EXPECT_EQ(failure_of(f.socket.snapshot()), c.text) << c.change;
  }
  f.socket.apply_welcome(welcome(), false);
  Json old_peer = roster();
  // One peer with a float level is enough to refuse the whole group, though p1 is in order.
  old_peer.push_back(Json{{"id", "p2"}, {"startProtocol", 4.0}, {"queueFailureProtocol", 1}});
  f.socket.apply_roster(old_peer);
  EXPECT_EQ(failure_of(f.socket.snapshot()), "Обновите все устройства группы для нативного согласования");
  // An empty roster has no outdated peer and passes, which leaves the missing offset as the next
  // refusal.
  f.socket.apply_roster(Json::array());
  EXPECT_EQ(failure_of(f.socket.snapshot()), "Часы WS ещё не сверены");
  f.socket.store_clock_offset(-12.5);
  auto snapshot = f.socket.snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->code, "123456");
  EXPECT_EQ(snapshot->clock_offset, -12.5);

  f.socket.lost();
  EXPECT_EQ(failure_of(f.socket.snapshot()), not_ready);
  EXPECT_EQ(failure_of(f.socket.send(Json{{"type", "ready"}})), "Подключение WS закрыто");
}

// A start names its moment on the server's clock only once a disputed
// reading of that clock has been checked: it waits for the check, a quarter
// of a second at most, and then goes by the offset held, saying so; it
// gives up at once when the start is cancelled or the socket ends.
TEST(LiveSocketSnapshot, AStartWaitsForADisputedClockReadingToBeChecked) {
  const auto settling = [](Fixture& f, std::stop_token start = {}) {
    const std::size_t waiting = f.clock->waiters();
    auto done = std::async(std::launch::async, [&f, start] { return f.socket.settled_snapshot(start); });
    EXPECT_TRUE(f.clock->wait_for_waiters(waiting + 1));
    return done;
  };
  const auto expect_offset = [](const core::Result<Snapshot>& snapshot, double offset, bool disputed) {
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->clock_offset, offset);
    EXPECT_EQ(snapshot->clock_disputed, disputed);
  };
  Fixture f;
  f.ready();
  // Undisputed, so it returns without waiting; called on the test thread, a wait here would hang,
  // as nothing would advance the clock.
  expect_offset(f.socket.settled_snapshot({}), 250, false);

  f.socket.mark_clock_disputed(true);
  auto checked = settling(f);
  f.clock->advance(249);
  EXPECT_EQ(checked.wait_for(0ms), std::future_status::timeout);
  // The new offset goes in before the dispute is lifted: lifting it releases the waiter, which
  // could otherwise still read 250.
  f.socket.store_clock_offset(270);
  f.socket.mark_clock_disputed(false);
  expect_offset(checked.get(), 270, false);

  f.socket.mark_clock_disputed(true);
  auto unchecked = settling(f);
  // The limit counts from this call, not from the first dispute: 249 ms still waits, and one more
  // reaches 250.
  f.clock->advance(249);
  EXPECT_EQ(unchecked.wait_for(0ms), std::future_status::timeout);
  f.clock->advance(1);
  expect_offset(unchecked.get(), 270, true);

  std::stop_source start;
  // The dispute raised for the previous case is still set, so this call waits too.
  auto cancelled = settling(f, start.get_token());
  start.request_stop();
  EXPECT_EQ(failure_of(cancelled.get()), "Запуск группы отменён");
  auto lost = settling(f);
  f.socket.lost();
  EXPECT_EQ(failure_of(lost.get()), "Нативный WS-канал ещё не готов к согласованию.");

  Fixture g;
  g.ready();
  g.socket.mark_clock_disputed(true);
  auto closed = settling(g);
  g.socket.cancel();
  EXPECT_EQ(failure_of(closed.get()), "Подключение WS закрыто");
}

TEST(LiveSocketSend, QueuesSixtyFourTextsThenRefuses) {
  Fixture f;
  // Nothing drains the queue here, so texts 0 to 63 fill it and number 64 is refused. After
  // cancel() the text changes, because closed is reported ahead of full.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(f.socket.send(Json{{"n", i}}));
  EXPECT_EQ(failure_of(f.socket.send(Json{{"n", 64}})), "Подключение WS закрыто или переполнено");
  f.socket.cancel();
  EXPECT_EQ(failure_of(f.socket.send(Json{{"n", 65}})), "Подключение WS закрыто");
}

TEST(LiveSocketRequests, RepliesMatchByTypeAndIdOnce) {
  Fixture f;
  f.ready();
  auto prepared = f.request("start_prepared", "a:1");
  // The right type with another id leaves the request waiting; the next reply completes it, and
  // the contradicting third changes nothing.
  f.socket.reply(Json{{"type", "start_prepared"}, {"command_id", "other:1"}, {"accepted", true}});
  f.socket.reply(Json{{"type", "start_prepared"}, {"command_id", "a:1"}, {"accepted", true}});
  f.socket.reply(Json{{"type", "start_prepared"}, {"command_id", "a:1"}, {"accepted", false}});
  EXPECT_TRUE(prepared.get());

  struct Refusal {
    Json accepted;
    std::optional<std::string> message;
    std::string text;
  };
  // Only the boolean true accepts: the string "true" and the number 1 are refusals. The server's
  // message is used when there is one, the fixed text otherwise. Reusing a:2 each round shows that
  // a finished request frees its id.
  for (const auto& r : std::vector<Refusal>{{"true", std::nullopt, "WS отклонил запуск"},
                                            {1, std::nullopt, "WS отклонил запуск"},
                                            {false, "Сервер отклонил запуск.", "Сервер отклонил запуск."}}) {
    auto committed = f.request("start_committed", "a:2");
    Json reply{{"type", "start_committed"}, {"command_id", "a:2"}, {"accepted", r.accepted}};
    if (r.message) reply["message"] = *r.message;
    f.socket.reply(reply);
    EXPECT_EQ(failure_of(committed.get()), r.text);
  }
}

TEST(LiveSocketRequests, DeadlinesAreOneSecondForPrepareAndAQuarterForTheRest) {
  Fixture f;
  f.ready();
  auto prepared = f.request("start_prepared", "a:1");
  // The same id may wait twice when the reply types differ. Both start at 0: released fails at 250
  // ms, prepared still waits at 249 + 1 + 749 = 999 and fails at 1000.
  auto released = f.request("start_released", "a:1");
  f.clock->advance(249);
  EXPECT_EQ(released.wait_for(0ms), std::future_status::timeout);
  f.clock->advance(1);
  EXPECT_EQ(failure_of(released.get()), "WS не подтвердил запуск вовремя");
  f.clock->advance(749);
  EXPECT_EQ(prepared.wait_for(0ms), std::future_status::timeout);
  f.clock->advance(1);
  EXPECT_EQ(failure_of(prepared.get()), "WS не подтвердил запуск вовремя");
  // A reply after the deadline finds nobody waiting.
  f.socket.reply(Json{{"type", "start_prepared"}, {"command_id", "a:1"}, {"accepted", true}});
}

TEST(LiveSocketRequests, AtMostFourWaitAndNoTwoAlike) {
  Fixture f;
  f.ready();
  std::vector<std::future<core::Result<void>>> waiting;
  for (int i = 1; i <= 4; ++i) waiting.push_back(f.request("start_prepared", "a:" + std::to_string(i)));
  // Runs on the test thread, so the refusal has to be immediate; a fifth request that waited would
  // block the test.
  EXPECT_EQ(failure_of(f.socket.request_with_reply("a:5", Json::object(), "start_prepared", {})),
            "Запуск WS уже согласуется");
  EXPECT_EQ(failure_of(f.socket.request_with_reply("a:1", Json::object(), "start_prepared", {})),
            "Запуск WS уже согласуется");
  // A loss fails every waiting request.
  f.socket.lost();
  for (auto& w : waiting) EXPECT_EQ(failure_of(w.get()), "Подключение WS прервано");
}

TEST(LiveSocketRequests, StartCancelWinsOverSocketCloseAndReply) {
  Fixture f;
  f.ready();
  std::stop_source start;
  auto cancelled = f.request("start_committed", "a:1", start.get_token());
  f.socket.reply(Json{{"type", "start_committed"}, {"command_id", "a:1"}, {"accepted", true}});
  // Already answered: the reply stands even though the start is cancelled later.
  EXPECT_TRUE(cancelled.get());

  auto second = f.request("start_committed", "a:2", start.get_token());
  // The stop comes before the close, and the start's own text is the one reported.
  start.request_stop();
  f.socket.cancel();
  EXPECT_EQ(failure_of(second.get()), "Запуск группы отменён");

  Fixture g;
  g.ready();
  auto third = g.request("start_released", "a:3");
  g.socket.cancel();
  EXPECT_EQ(failure_of(third.get()), "Подключение WS закрыто");
}

}  // namespace
}  // namespace native_live_socket
