// The live socket against the fake group server on loopback: real sockets
// and a real WebSocket peer, with every deadline, back-off and clock tick on
// virtual time.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "dataio/test_hooks.hpp"
#include "fakes/group_server/group_server_process.hpp"
#include "fakes/http_server/http_server.hpp"
#include "local_session/protocol.hpp"
#include "native_live_socket/native_socket_state.hpp"
#include "registry.hpp"
#include "support/failure.hpp"

namespace native_live_socket {
namespace {

using namespace std::chrono_literals;
using group_server_test::GroupServerProcess;
using group_server_test::ServerOptions;

constexpr const char* kCode = "123456";
const std::string kToken(48, 'a');

class Events {
 public:
  void add(const Json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back(payload);
    changed_.notify_all();
  }
  // The n-th (1-based) event of that name, waited for in real time.
  std::optional<Json> wait(const std::string& event, std::size_t nth = 1,
                           std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_) {
        if (e["event"] == event && ++seen == nth) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e["event"].get<std::string>());
    return out;
  }
  std::size_t count(const std::string& event) const {
    auto all = names();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), event));
  }
  std::vector<Json> messages(const std::string& type) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& e : events_) {
      if (e["event"] == "message" && e["data"].is_object() && e["data"].contains("type") && e["data"]["type"] == type) {
        out.push_back(e["data"]);
      }
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
};

// What a socket did, in order: its events ("message:" and the type of a
// message) and the calls of the native layers that record into it.
class Trace {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  void add_event(const Json& payload) {
    std::string entry = payload["event"].get<std::string>();
    const Json& data = payload["data"];
    if (entry == "message" && data.is_object() && data.contains("type") && data["type"].is_string()) {
      entry += ":" + data["type"].get<std::string>();
    }
    add(std::move(entry));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Everything from the last entry `first` on; empty when there is none.
  std::vector<std::string> from(const std::string& first) const {
    std::lock_guard lock(mutex_);
    auto at = std::find(entries_.rbegin(), entries_.rend(), first);
    return {at == entries_.rend() ? entries_.end() : std::prev(at.base()), entries_.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The native layers as the socket hands them work.
class RecordingLayers : public SocketLayers {
 public:
  struct Observed {
    Json message;
    Json action;
  };
  void observe_command(std::string_view, const Json& message, const Json& action, ReplySender reply,
                       MessageEmitter emit) override {
    {
      std::lock_guard lock(mutex);
      observed.push_back({message, action});
      last_reply = std::move(reply);
    }
    emit(message);
  }
  // Answers through the reply sender of the last observed command.
  void answer(const Json& value) {
    ReplySender reply;
    {
      std::lock_guard lock(mutex);
      reply = last_reply;
    }
    if (reply) reply(value);
  }
  void accept_confirmation(std::string_view, const Json& message) override {
    std::lock_guard lock(mutex);
    confirmations.push_back(message);
  }
  std::vector<Observed> seen() {
    std::lock_guard lock(mutex);
    return observed;
  }
  std::vector<Json> confirmed() {
    std::lock_guard lock(mutex);
    return confirmations;
  }
  std::mutex mutex;
  std::vector<Observed> observed;
  std::vector<Json> confirmations;
  ReplySender last_reply;
};

class LiveSocket : public testing::Test {
 protected:
  void SetUp() override { make_state(); }

  void make_state() {
    SocketOptions options;
    options.clock = clock;
    options.native_clock = native_clock;
    options.emit = [this](const Json& payload) {
      if (emit_hook) emit_hook(payload);
      trace.add_event(payload);
      events.add(payload);
    };
    options.emit_latest = [this](std::string_view key, const Json& payload) {
      {
        std::lock_guard lock(latest_mutex);
        latest_keys.emplace_back(key);
      }
      trace.add_event(payload);
      events.add(payload);
    };
    state = std::make_unique<NativeSocketState>(std::move(options));
    state->set_layers(layers);
  }

  void start_server(ServerOptions options = {}) {
    server = std::make_unique<GroupServerProcess>(std::move(options));
    server->create_room(kCode, kToken);
  }

  std::string master_url() const { return server->socket_url(kCode, "&master_token=" + kToken); }

  // Moves virtual time in small steps until `done` holds, stopping at each
  // moment the socket's timers wait for on the way and giving its real
  // network work a moment before each step, and never by more than
  // `limit_ms` in all: with 0 it only waits for the network, so a slow
  // machine cannot push the clock past a moment the test counts on.
  bool advance_until(const std::function<bool()>& done, double limit_ms, double step_ms = 100) {
    const double until = clock->now_ms() + limit_ms;
    while (clock->now_ms() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
      if (done()) return true;
      step_to(std::min(clock->now_ms() + step_ms, until));
    }
    // The last step's network work may still be on its way.
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
  }

  // Moves virtual time to `until_ms`, or to the next moment anything waits
  // for when that comes first.
  void step_to(double until_ms) {
    const std::optional<double> next = clock->next_deadline_ms();
    clock->advance(std::min(next.value_or(until_ms), until_ms) - clock->now_ms());
  }

  // Moves virtual time to the moment clock request `id` is due, its tick
  // plus the phase of the rhythm's `phase`-th request, and sees it go out
  // then and not before.
  void expect_clock_request(std::uint64_t id, std::uint64_t phase, double tick_ms) {
    const double due = tick_ms + local_session::protocol::ClockSync::request_phase_ms(phase);
    clock->advance(due - 0.01 - clock->now_ms());
    // The loop waits for the request's moment once it is done with the last
    // one (a write's time limit may be armed meanwhile).
    for (int i = 0; i < 400 && clock->next_deadline_ms() != due; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(clock->next_deadline_ms(), due) << "request " << id;
    EXPECT_EQ(server->received("clock").size(), id - 1);
    clock->advance(0.01);
    ASSERT_TRUE(server->wait_received("clock", id));
    EXPECT_EQ(server->received("clock")[id - 1]["sent_at"], -static_cast<double>(id));
  }

  // Waits until the server has answered clock request `id`.
  void wait_clock_answer(std::uint64_t id) {
    ASSERT_TRUE(server->wait_frame([id](const Json& f) {
      return f["dir"] == "out" && f["message"].is_object() && f["message"].value("type", "") == "clock" &&
             f["message"]["sent_at"] == -static_cast<double>(id);
    }));
  }

  void open_master(const std::string& id = "s1") {
    ASSERT_TRUE(open(*state, id, master_url()));
    ASSERT_TRUE(events.wait("open"));
    ASSERT_TRUE(server->wait_received("clock"));
  }

  std::vector<std::string> latest() {
    std::lock_guard lock(latest_mutex);
    return latest_keys;
  }

  std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>(1000);
  std::function<double()> native_clock;  // unset: the session clock
  Events events;
  Trace trace;
  std::function<void(const Json&)> emit_hook;  // runs first on each emission; may throw
  std::mutex latest_mutex;
  std::vector<std::string> latest_keys;  // guarded by latest_mutex: keys of superseding events
  std::shared_ptr<RecordingLayers> layers = std::make_shared<RecordingLayers>();
  std::unique_ptr<NativeSocketState> state;
  std::unique_ptr<GroupServerProcess> server;
};

TEST_F(LiveSocket, OpensWelcomesAndKeepsTheClock) {
  start_server({.skew_ms = 5000});
  open_master();
  // The protocol levels travel in the address.
  auto upgrade = server->wait_frame([](const Json& f) { return f["dir"] == "http" && f["message"].contains("query"); });
  ASSERT_TRUE(upgrade);
  EXPECT_EQ((*upgrade)["message"]["query"]["start_protocol"], "4");
  EXPECT_EQ((*upgrade)["message"]["query"]["queue_failure_protocol"], "1");

  auto welcome = events.messages("welcome");
  ASSERT_EQ(welcome.size(), 1u);
  EXPECT_EQ(welcome[0]["resumed"], false);
  EXPECT_EQ(server->received("clock")[0]["sent_at"], -1.0);

  // The welcome's quick round of clock requests, 100 ms apart, gives the
  // estimate; then one request every 2 s. Each goes out its phase of a
  // millisecond after its tick, so that a server that reads its clock to
  // the whole millisecond is read all over it.
  const double welcomed_at = clock->now_ms();
  auto connection_ = connection(*state, "s1");
  ASSERT_TRUE(connection_);
  const auto next_request = [&](std::uint64_t n, double tick_ms) { expect_clock_request(n, n, tick_ms); };
  for (std::uint64_t n = 2; n <= 4; ++n) next_request(n, welcomed_at + 100.0 * static_cast<double>(n - 1));
  ASSERT_TRUE(advance_until([&] { return connection_->snapshot().has_value(); }, 0));
  auto snapshot = connection_->snapshot();
  EXPECT_EQ(snapshot->code, kCode);
  EXPECT_NEAR(snapshot->clock_offset, 5000, 1000);
  next_request(5, welcomed_at + 2'000);
  next_request(6, welcomed_at + 4'000);

  ASSERT_TRUE(send(*state, "s1", R"({"type":"ready","ready":true})"));
  ASSERT_TRUE(server->wait_received("ready"));
  EXPECT_EQ(failure_of(send(*state, "s1", "{nope")), "invalid group message");
  EXPECT_EQ(failure_of(send(*state, "s1", std::string(524289, ' '))), "group message too large");
  EXPECT_EQ(failure_of(open(*state, "s1", master_url())), "socket identity already exists");

  close(*state, "s1");
  EXPECT_EQ(failure_of(send(*state, "s1", "{}")), "group socket closed");
  EXPECT_EQ(failure_of(connection(*state, "s1")), "Подключение WS закрыто");
  ASSERT_TRUE(events.wait("close"));
  EXPECT_EQ(events.count("reconnecting"), 0u);
  EXPECT_EQ(events.count("error"), 0u);
}

// A reading the estimate disputes is checked by one more request at once,
// not a period later: a server clock that stepped is followed a round trip
// after its first reading, and a wrong answer never moves the estimate. The
// recheck asks for no recheck of its own, and the rhythm goes on.
TEST_F(LiveSocket, AClockReadingTheEstimateDisputesIsCheckedAtOnce) {
  // The requests go out in real time within a second here, as a quick
  // round's do; a whole-millisecond server would be taken for a coarse one.
  start_server({.skew_ms = 5000, .fine_clock = true});
  open_master();
  const double welcomed_at = clock->now_ms();
  auto link = connection(*state, "s1");
  ASSERT_TRUE(link);
  // An answer to clock request `id` as though the server's clock were `skew_ms` ahead.
  const auto answer_clock = [&](int id, double skew_ms) {
    server->inject(kCode, {{"type", "clock"}, {"sent_at", -static_cast<double>(id)}, {"server_ms", local_session::protocol::system_wall_ms() + skew_ms}});
  };
  // A wrong answer in the quick round asks for no recheck: the round's
  // next request comes as soon.
  server->set("answerClocks", false);
  expect_clock_request(2, 2, welcomed_at + 100);
  server->set("answerClocks", true);
  answer_clock(2, 5040);
  EXPECT_FALSE(advance_until([&] { return server->received("clock").size() > 2; }, 1, 0.125));
  for (std::uint64_t n = 3; n <= 4; ++n) expect_clock_request(n, n, welcomed_at + 100.0 * static_cast<double>(n - 1));
  expect_clock_request(5, 5, welcomed_at + 2'000);
  expect_clock_request(6, 6, welcomed_at + 4'000);
  wait_clock_answer(6);
  ASSERT_TRUE(advance_until([&] { return link->snapshot().has_value(); }, 0));
  const auto offset = [&] { return link->snapshot()->clock_offset; };
  // The answers cross a machine that may be busy: an estimate within a few
  // milliseconds tells the 20 ms step and the 40 ms wrong answers apart.
  constexpr double kNear = 5;
  // Waits in real time for the estimate to come within kNear of `ms`.
  const auto offset_near = [&](double ms) {
    for (int i = 0; i < 400 && std::fabs(offset() - ms) > kNear; ++i) std::this_thread::sleep_for(5ms);
    return offset();
  };
  // Waits until the socket has read all the server sent so far: a mark the
  // server sends last has come through.
  const auto all_read = [&] {
    const std::size_t marks = events.messages("mark").size();
    server->inject(kCode, Json{{"type", "mark"}});
    return advance_until([&] { return events.messages("mark").size() > marks; }, 0);
  };
  ASSERT_TRUE(all_read());
  const double before = offset();

  // The server's clock steps 20 ms: request 7 reads it, and its recheck
  // (request 8) goes out within the millisecond after, as the phase asks.
  // A command that comes meanwhile waits for the recheck's answer, and is
  // placed by the offset it confirms.
  server->set("skew", 5020);
  expect_clock_request(7, 7, welcomed_at + 6'000);
  wait_clock_answer(7);
  const double at = local_session::protocol::system_wall_ms() + 5020 + 10'000;
  const auto send_command = [&](const std::string& id, bool playing) {
    server->inject(kCode, Json{{"type", "command"},
                               {"command_id", id},
                               {"native_applied", true},
                               {"action", {{"playing", playing}, {"executeAt", at}}}});
  };
  send_command("g:1", true);
  server->inject(kCode, Json{{"type", "note"}});
  ASSERT_TRUE(advance_until([&] { return !events.messages("note").empty(); }, 0));
  EXPECT_TRUE(layers->seen().empty());
  EXPECT_TRUE(link->state().clock_disputed) << "a start would wait for the recheck too";
  EXPECT_TRUE(advance_until([&] { return server->received("clock").size() == 8; }, 1, 0.125));
  EXPECT_EQ(server->received("clock").back()["sent_at"], -8.0);
  wait_clock_answer(8);
  ASSERT_TRUE(advance_until([&] { return layers->seen().size() == 1; }, 0));
  EXPECT_FALSE(link->state().clock_disputed);
  EXPECT_NEAR(offset_near(before + 20), before + 20, kNear);
  EXPECT_FALSE(layers->seen()[0].message.contains("snapshot"));
  EXPECT_NEAR(layers->seen()[0].action["executeAt"].get<double>(), at - offset(), 0.001);

  // One answer 40 ms ahead, a stale or garbled one, in place of the
  // server's own: its recheck reads the clock as it is, and the estimate
  // stays.
  server->set("answerClocks", false);
  expect_clock_request(9, 8, welcomed_at + 8'000);
  server->set("answerClocks", true);
  answer_clock(9, 5060);
  EXPECT_TRUE(advance_until([&] { return server->received("clock").size() == 10; }, 1, 0.125));
  wait_clock_answer(10);
  ASSERT_TRUE(all_read());
  EXPECT_NEAR(offset(), before + 20, kNear);
  // The next request is the rhythm's, at its tick and phase.
  expect_clock_request(11, 9, welcomed_at + 10'000);
  wait_clock_answer(11);

  // A wrong answer whose recheck is answered wrongly too, the other way:
  // the recheck's reading asks for no recheck of its own, and neither moves
  // the estimate.
  server->set("answerClocks", false);
  expect_clock_request(12, 10, welcomed_at + 12'000);
  answer_clock(12, 5060);
  EXPECT_TRUE(advance_until([&] { return server->received("clock").size() == 13; }, 1, 0.125));
  answer_clock(13, 4990);
  EXPECT_FALSE(advance_until([&] { return server->received("clock").size() > 13; }, 1, 0.125));
  server->set("answerClocks", true);
  expect_clock_request(14, 11, welcomed_at + 14'000);
  wait_clock_answer(14);
  ASSERT_TRUE(all_read());
  EXPECT_NEAR(offset(), before + 20, kNear);

  // A recheck that goes unanswered holds a command only until the next
  // request on the rhythm.
  server->set("answerClocks", false);
  expect_clock_request(15, 12, welcomed_at + 16'000);
  answer_clock(15, 5060);
  EXPECT_TRUE(advance_until([&] { return server->received("clock").size() == 16; }, 1, 0.125));
  send_command("g:2", false);
  server->inject(kCode, Json{{"type", "note"}});
  ASSERT_TRUE(advance_until([&] { return events.messages("note").size() == 2; }, 0));
  EXPECT_EQ(layers->seen().size(), 1u);
  EXPECT_TRUE(link->state().clock_disputed);
  expect_clock_request(17, 13, welcomed_at + 18'000);
  ASSERT_TRUE(advance_until([&] { return layers->seen().size() == 2; }, 0));
  EXPECT_FALSE(link->state().clock_disputed);
  EXPECT_NEAR(layers->seen()[1].action["executeAt"].get<double>(), at - offset(), 0.001);

  // At most eight wait: a ninth lets them all go, in order. (This wrong
  // answer differs from the last: two alike would be a clock that moved.)
  expect_clock_request(18, 14, welcomed_at + 20'000);
  answer_clock(18, 4980);
  EXPECT_TRUE(advance_until([&] { return server->received("clock").size() == 19; }, 1, 0.125));
  for (int i = 3; i <= 11; ++i) {
    if (i == 11) {
      server->inject(kCode, Json{{"type", "note"}});
      ASSERT_TRUE(advance_until([&] { return events.messages("note").size() == 3; }, 0));
      EXPECT_EQ(layers->seen().size(), 2u);
    }
    send_command("g:" + std::to_string(i), false);
  }
  ASSERT_TRUE(advance_until([&] { return layers->seen().size() == 11; }, 0));
  for (std::size_t i = 2; i < 11; ++i) EXPECT_EQ(layers->seen()[i].message["command_id"], "g:" + std::to_string(i + 1));
  // The commands went by the offset held; the reading is still unchecked.
  EXPECT_TRUE(link->state().clock_disputed);
}

TEST_F(LiveSocket, SilentServerIsDroppedAndTheSocketResumes) {
  start_server();
  open_master();
  const double opened_at = clock->now_ms();
  server->set("silent", true);
  const std::size_t before = server->received("clock").size();
  // In steps: a jump over a write's 2 s limit would cut it before the
  // network could finish it.
  EXPECT_FALSE(advance_until([&] { return events.count("reconnecting") > 0; }, 33'800));
  // Clock requests still went out while the server said nothing.
  EXPECT_GT(server->received("clock").size(), before);
  ASSERT_TRUE(advance_until([&] { return events.count("reconnecting") == 1; }, 2'000));
  EXPECT_GE(clock->now_ms() - opened_at, 35'000);
  server->set("silent", false);
  ASSERT_TRUE(advance_until([&] { return events.count("open") == 2; }, 5'000));
  ASSERT_TRUE(events.wait("open", 2));
  ASSERT_TRUE(server->wait_received("resume"));
  auto ready = server->received("ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["ready"], false);
  ASSERT_TRUE(advance_until([&] { return events.messages("welcome").size() == 2; }, 0));
  EXPECT_EQ(events.messages("welcome")[1]["resumed"], true);
  EXPECT_EQ(events.count("error"), 0u);
}

TEST_F(LiveSocket, TextsUpToTheLimitPassAndALongerOneEndsTheConnection) {
  start_server();
  open_master();
  auto padded = [](std::size_t total) {
    const std::string head = R"({"type":"big","pad":")";
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  server->inject(kCode, padded(524288));
  ASSERT_TRUE(advance_until([&] { return !events.messages("big").empty(); }, 0));
  server->inject(kCode, padded(524289));
  ASSERT_TRUE(events.wait("reconnecting"));
  EXPECT_EQ(events.messages("big").size(), 1u);
  // Nothing harmed: the socket comes back.
  ASSERT_TRUE(advance_until([&] { return events.count("open") == 2; }, 5'000));
}

TEST_F(LiveSocket, FirstConnectionThatFailsEndsWithError) {
  start_server();
  server->set("upgrades", "refuse");
  ASSERT_TRUE(open(*state, "s1", master_url()));
  ASSERT_TRUE(events.wait("close"));
  EXPECT_EQ(events.names(), (std::vector<std::string>{"error", "close"}));
  EXPECT_EQ(open_count(*state), 0u);
}

TEST_F(LiveSocket, StalledHandshakeGivesUpAfterTenSeconds) {
  start_server();
  server->set("upgrades", "stall");
  ASSERT_TRUE(open(*state, "s1", master_url()));
  ASSERT_TRUE(server->wait_frame([](const Json& f) { return f["message"].contains("stalled"); }));
  clock->advance(9'999);
  ASSERT_TRUE(clock->wait_for_deadline());
  EXPECT_EQ(clock->next_deadline_ms(), clock->now_ms() + 1);
  EXPECT_TRUE(events.names().empty());
  clock->advance(1);
  ASSERT_TRUE(events.wait("close"));
  EXPECT_EQ(events.names(), (std::vector<std::string>{"error", "close"}));
}

TEST_F(LiveSocket, NeverWelcomedSocketEndsSilently) {
  start_server();
  server->set("welcome", false);
  ASSERT_TRUE(open(*state, "s1", master_url()));
  ASSERT_TRUE(events.wait("open"));
  server->control({{"op", "drop"}, {"code", kCode}});
  ASSERT_TRUE(events.wait("close"));
  EXPECT_EQ(events.names(), (std::vector<std::string>{"open", "close"}));
}

TEST_F(LiveSocket, ReconnectsTwelveTimesInsideTheWindowThenGivesUp) {
  start_server();
  open_master();
  server->set("upgrades", "refuse");
  const double lost_at = clock->now_ms();
  server->control({{"op", "drop"}, {"code", kCode}});
  ASSERT_TRUE(events.wait("reconnecting"));
  auto count = [&](const char* key) {
    std::size_t n = 0;
    for (const auto& f : server->frames()) n += f["message"].contains(key) ? 1u : 0u;
    return n;
  };
  auto refused = [&] { return count("refused"); };
  // Each attempt is real network work and each back-off a wait on the
  // clock. Time moves only between attempts: once the server has refused
  // every attempt so far, the client has closed each of those connections
  // (so its connect deadline is gone) and it waits for the end of the k-th
  // back-off. Time then moves straight there, so a slow machine can never
  // let the connect deadline end an attempt the server already answered.
  for (std::uint32_t k = 0; k < 12; ++k) {
    const double backoff_end = clock->now_ms() + backoff_delay_ms(k);
    bool waiting = false;
    for (int i = 0; i < 4000 && !waiting; ++i) {
      waiting = refused() == k && count("closed") == k && clock->next_deadline_ms() == backoff_end;
      if (!waiting) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(waiting) << "back-off " << k << " never began: " << refused() << " refused, " << count("closed")
                         << " closed, next moment " << clock->next_deadline_ms().value_or(-1) - clock->now_ms()
                         << " ms ahead";
    step_to(backoff_end);
    for (int i = 0; i < 4000 && refused() == k; ++i) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(events.wait("close"));
  // The server's record of the last refusal may still be on its way.
  for (int i = 0; i < 2000 && refused() < 12; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(refused(), 12u);
  // 500 + 1000 + 2000 + 4000 + 8000 + 7 × 10 000 ms of back-off and no
  // more, so the count, not the 120 s window, ended it.
  EXPECT_EQ(clock->now_ms() - lost_at, 85'500);
}

// An answer queued while the socket is between connections is never sent
// late on the next one: the queue is emptied after the back-off.
TEST_F(LiveSocket, AnswersQueuedWhileDisconnectedAreDropped) {
  start_server();
  open_master();
  auto socket = connection(*state, "s1");
  ASSERT_TRUE(socket);
  ASSERT_TRUE(advance_until([&] { return socket->snapshot().has_value(); }, 500));
  server->inject(kCode, Json{{"type", "command"}, {"command_id", "g:1"}, {"action", nullptr}});
  ASSERT_TRUE(advance_until([&] { return layers->seen().size() == 1; }, 0));
  server->control({{"op", "drop"}, {"code", kCode}});
  ASSERT_TRUE(events.wait("reconnecting"));
  layers->answer(Json{{"type", "late_answer"}});
  ASSERT_TRUE(advance_until([&] { return events.count("open") == 2; }, 5'000));
  ASSERT_TRUE(send(*state, "s1", R"({"type":"after"})"));
  ASSERT_TRUE(server->wait_received("after"));
  EXPECT_TRUE(server->received("late_answer").empty());
}

// A reconnected connection that was welcomed and lived 30 s opens a fresh
// window at its loss: its first attempt comes after 500 ms, not after the
// fifth attempt's 8 s of the window it was reconnected in.
TEST_F(LiveSocket, AConnectionThatLivedThirtySecondsStartsItsAttemptsAgain) {
  start_server();
  open_master();
  auto count = [&](const char* key) {
    std::size_t n = 0;
    for (const auto& f : server->frames()) n += f["message"].contains(key) ? 1u : 0u;
    return n;
  };
  // Three refused attempts (500, 1000 and 2000 ms), the fourth (4000 ms) gets
  // through. Time moves to the end of each back-off only once the client is
  // done with the attempt before it, so a busy machine cannot let the fourth
  // attempt start while the server still refuses.
  server->set("upgrades", "refuse");
  server->control({{"op", "drop"}, {"code", kCode}});
  ASSERT_TRUE(events.wait("reconnecting"));
  for (std::uint32_t k = 0; k < 3; ++k) {
    const double backoff_end = clock->now_ms() + backoff_delay_ms(k);
    bool waiting = false;
    for (int i = 0; i < 4000 && !waiting; ++i) {
      waiting = count("refused") == k && count("closed") == k && clock->next_deadline_ms() == backoff_end;
      if (!waiting) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(waiting) << "back-off " << k << " never began: " << count("refused") << " refused";
    step_to(backoff_end);
  }
  for (int i = 0; i < 4000 && count("closed") < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(count("refused"), 3u);
  server->set("upgrades", "accept");
  ASSERT_TRUE(advance_until([&] { return events.count("open") == 2; }, 6'000, 50));
  ASSERT_TRUE(advance_until([&] { return events.messages("welcome").size() == 2; }, 0));
  // It lives 30 s, answering the clock all along.
  const double opened_at = clock->now_ms();
  advance_until([] { return false; }, 30'000);
  ASSERT_GE(clock->now_ms() - opened_at, 30'000);
  ASSERT_EQ(events.count("reconnecting"), 1u);
  server->control({{"op", "drop"}, {"code", kCode}});
  ASSERT_TRUE(events.wait("reconnecting", 2));
  const double lost_at = clock->now_ms();
  ASSERT_TRUE(advance_until([&] { return events.count("open") == 3; }, 10'000, 50));
  EXPECT_LT(clock->now_ms() - lost_at, 4'000) << "the attempts went on from the earlier window";
}

// A server that floods the socket, with small messages or with large ones,
// is dropped once it passes 1000 messages or 4 MiB in a second: what
// reaches the interface stays bounded, and the socket reconnects.
TEST_F(LiveSocket, AServerFloodingTheSocketIsDropped) {
  const struct {
    const char* what;
    std::size_t count;
    std::size_t pad;
    std::size_t at_most;
  } cases[] = {
      {"small messages", 20'000, 0, 1'000},
      {"400 KB messages", 40, 400'000, 10},
  };
  start_server();
  open_master();
  std::size_t opens = 1;
  std::size_t before = 0;
  for (const auto& c : cases) {
    server->control({{"op", "flood"},
                     {"code", kCode},
                     {"message", {{"type", "note"}, {"pad", std::string(c.pad, 'x')}}},
                     {"count", c.count}});
    ASSERT_TRUE(events.wait("reconnecting", opens)) << c.what;
    const std::size_t delivered = events.messages("note").size() - before;
    EXPECT_LE(delivered, c.at_most) << c.what;
    EXPECT_GT(delivered, 0u) << c.what;
    ASSERT_TRUE(advance_until([&] { return events.count("open") == opens + 1; }, 5'000)) << c.what;
    ++opens;
    before = events.messages("note").size();
  }
}

// Participant lists reach the interface as events that supersede the one
// of the same socket still waiting for the page; other messages do not.
TEST_F(LiveSocket, ParticipantListsSupersedeEachOther) {
  start_server();
  open_master();
  ASSERT_TRUE(advance_until([&] { return !events.messages("participants").empty(); }, 0));
  server->inject(kCode, Json{{"type", "note"}});
  ASSERT_TRUE(advance_until([&] { return !events.messages("note").empty(); }, 0));
  const auto keys = latest();
  ASSERT_FALSE(keys.empty());
  for (const auto& key : keys) EXPECT_EQ(key, "s1:participants");
  EXPECT_EQ(keys.size(), events.messages("participants").size());
}

TEST(LiveSocketBackOff, DelaysDoubleFromHalfASecondUpToTen) {
  const std::vector<double> expected = {500, 1'000, 2'000, 4'000, 8'000, 10'000, 10'000, 10'000, 10'000, 10'000,
                                        10'000, 10'000};
  double total = 0;
  for (std::uint32_t n = 0; n < expected.size(); ++n) {
    EXPECT_EQ(backoff_delay_ms(n), expected[n]) << n;
    total += backoff_delay_ms(n);
  }
  EXPECT_EQ(total, 85'500);
}

TEST_F(LiveSocket, ServerErrorEndsTheSocketWithoutReconnecting) {
  start_server();
  open_master();
  server->control({{"op", "error"}, {"code", kCode}, {"message", "Комната закрыта"}});
  ASSERT_TRUE(events.wait("close"));
  ASSERT_EQ(events.messages("error").size(), 1u);
  EXPECT_EQ(events.count("reconnecting"), 0u);
  EXPECT_EQ(events.count("error"), 0u);
}

TEST_F(LiveSocket, CloseDuringBackOffEndsWithoutError) {
  start_server();
  open_master();
  server->set("upgrades", "refuse");
  server->control({{"op", "drop"}, {"code", kCode}});
  ASSERT_TRUE(events.wait("reconnecting"));
  close(*state, "s1");
  ASSERT_TRUE(events.wait("close"));
  EXPECT_EQ(events.count("error"), 0u);
}

TEST_F(LiveSocket, CommandsWaitForTheFirstClockEstimateAndArriveOnTheNativeClock) {
  start_server({.skew_ms = 60'000});
  server->set("answerClocks", false);
  open_master();
  // A moment on the server's clock, 10 s ahead.
  const double at = core::session_clock_ms() + 70'000;
  for (int i = 1; i <= 3; ++i) {
    server->inject(kCode, Json{{"type", "command"},
                               {"command_id", "g:" + std::to_string(i)},
                               {"native_applied", true},
                               {"action", {{"playing", false}, {"executeAt", at}}}});
  }
  server->inject(kCode, Json{{"type", "note"}});
  ASSERT_TRUE(advance_until([&] { return !events.messages("note").empty(); }, 0));
  EXPECT_TRUE(layers->seen().empty());
  server->set("answerClocks", true);
  ASSERT_TRUE(advance_until([&] { return layers->seen().size() == 3; }, 4'000));
  auto offset = connection(*state, "s1")->state().clock_offset;
  ASSERT_TRUE(offset);
  auto seen = layers->seen();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[static_cast<std::size_t>(i)].message["command_id"], "g:" + std::to_string(i + 1));
    EXPECT_EQ(seen[static_cast<std::size_t>(i)].message["snapshot"], true);
    EXPECT_FALSE(seen[static_cast<std::size_t>(i)].message.contains("native_applied"));
    EXPECT_EQ(seen[static_cast<std::size_t>(i)].message["action"]["executeAt"], at);
    EXPECT_DOUBLE_EQ(seen[static_cast<std::size_t>(i)].action["executeAt"].get<double>(), at - *offset);
  }
  EXPECT_NEAR(*offset, 60'000, 2'000);
}

// A connection's first clock sample may have waited on one way only (a busy
// machine, a relay): a command that comes with it, and a start the master
// agrees through the socket, wait for the quick round of samples that
// follows the welcome and go by the best of them.
TEST_F(LiveSocket, TheFirstMomentsOfAConnectionGoByAnEstimateOfSeveralSamples) {
  constexpr double kServerAhead = 2'500;  // the server's clock minus the native clock
  constexpr double kEpoch = 1.8e12;
  native_clock = [c = clock] { return kEpoch + c->now_ms(); };
  make_state();
  start_server();
  server->set("answerClocks", false);
  open_master();
  auto socket = connection(*state, "s1");
  ASSERT_TRUE(socket);
  const double welcomed_at = clock->now_ms();
  std::size_t notes = 0;
  // A clock reply, then a note that shows the socket has read it.
  const auto answer = [&](double sent_at, double server_ms) {
    server->inject(kCode, Json{{"type", "clock"}, {"sent_at", sent_at}, {"server_ms", server_ms}});
    server->inject(kCode, Json{{"type", "note"}});
    ++notes;
    return advance_until([&] { return events.messages("note").size() == notes; }, 0);
  };
  // The first request spent 40 ms on its way to the server, its answer none:
  // alone it puts the server 20 ms further ahead than it is.
  clock->advance(40);
  ASSERT_TRUE(answer(-1, kEpoch + clock->now_ms() + kServerAhead));
  const double at = kEpoch + clock->now_ms() + kServerAhead + 1'000;
  server->inject(kCode, Json{{"type", "command"},
                             {"command_id", "g:1"},
                             {"action", {{"playing", true}, {"executeAt", at}}}});
  server->inject(kCode, Json{{"type", "note"}});
  ++notes;
  ASSERT_TRUE(advance_until([&] { return events.messages("note").size() == notes; }, 0));
  EXPECT_TRUE(layers->seen().empty()) << "a command went by a single sample";
  EXPECT_EQ(failure_of(socket->snapshot()), "Часы WS ещё не сверены");

  // The rest of the round, 100 ms apart (each at its phase of the
  // millisecond), each answered at once.
  using local_session::protocol::ClockSync;
  for (std::size_t n = 2; n <= 4; ++n) {
    clock->advance(welcomed_at + 100.0 * static_cast<double>(n - 1) + ClockSync::request_phase_ms(n) - clock->now_ms());
    ASSERT_TRUE(server->wait_received("clock", n, 5s)) << "request " << n;
    ASSERT_TRUE(answer(server->received("clock")[n - 1]["sent_at"].get<double>(), kEpoch + clock->now_ms() + kServerAhead));
  }
  ASSERT_TRUE(advance_until([&] { return !layers->seen().empty(); }, 0));
  EXPECT_NEAR(layers->seen()[0].action["executeAt"].get<double>(), at - kServerAhead, 0.001);
  auto snapshot = socket->snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_NEAR(snapshot->clock_offset, kServerAhead, 0.001);

  // Then the 2 s rhythm from the welcome on.
  clock->advance(welcomed_at + 1'999 - clock->now_ms());
  ASSERT_TRUE(clock->wait_for_deadline());
  EXPECT_EQ(clock->next_deadline_ms(), clock->now_ms() + 1 + ClockSync::request_phase_ms(5));
  EXPECT_EQ(server->received("clock").size(), 4u);
  clock->advance(1 + ClockSync::request_phase_ms(5));
  EXPECT_TRUE(server->wait_received("clock", 5));
}

TEST(LiveSocketClockReply, IdIsTheIntegerPartOfTheNegatedSentAtWhenAnIdCanBeThat) {
  const struct {
    double sent_at;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {-3, 3},
      {-1.75, 1},
      {-0.5, 0},
      {-18'446'744'073'709'549'568.0, 18'446'744'073'709'549'568u},  // the largest double below 2^64
      {-18'446'744'073'709'551'616.0, std::nullopt},                 // 2^64
      {-1e300, std::nullopt},
      {-1e308, std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {5, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clock_reply_id(c.sent_at), c.id) << c.sent_at;
}

// A server's clock answers and times far beyond any real skew or schedule
// never reach the estimate or the native layers; the socket stays up.
TEST_F(LiveSocket, ClockAnswersAndTimesADayAwayAreRefused) {
  start_server({.skew_ms = 5'000});
  server->set("answerClocks", false);
  open_master();
  auto socket = connection(*state, "s1");
  ASSERT_TRUE(socket);
  const double day = 86'400'000;
  const double wall = core::session_clock_ms();
  for (const Json& reply : {Json{{"type", "clock"}, {"sent_at", -1e300}, {"server_ms", wall}},
                            Json{{"type", "clock"}, {"sent_at", -1.8446744073709552e19}, {"server_ms", wall}},
                            Json{{"type", "clock"}, {"sent_at", -1}, {"server_ms", 1e308}},
                            Json{{"type", "clock"}, {"sent_at", -1}, {"server_ms", -1e308}},
                            Json{{"type", "clock"}, {"sent_at", -1}, {"server_ms", wall + 2 * day}},
                            Json{{"type", "clock"}, {"sent_at", -1}, {"server_ms", wall - 2 * day}}}) {
    server->inject(kCode, reply);
  }
  server->inject(kCode, Json{{"type", "note"}});
  ASSERT_TRUE(advance_until([&] { return !events.messages("note").empty(); }, 0));
  EXPECT_FALSE(socket->state().clock_offset);
  EXPECT_TRUE(events.messages("clock").empty());

  // A sane answer to the same request still gives a sample, and with the
  // rest of the welcome's round the estimate.
  server->inject(kCode, Json{{"type", "clock"}, {"sent_at", -1}, {"server_ms", core::session_clock_ms() + 5'000}});
  server->set("answerClocks", true);
  ASSERT_TRUE(advance_until([&] { return socket->state().clock_offset.has_value(); }, 500));
  const double offset = *socket->state().clock_offset;
  EXPECT_NEAR(offset, 5'000, 1'000);

  // Times the server names a day or more from now reach the native layers as null.
  const double server_now = core::session_clock_ms() + offset;
  const std::vector<double> times = {1e300, -1e300, server_now + 2 * day, server_now - 2 * day, server_now + 1'000};
  for (std::size_t i = 0; i < times.size(); ++i) {
    server->inject(kCode, Json{{"type", "command"},
                               {"command_id", "g:" + std::to_string(i + 1)},
                               {"action", {{"playing", false}, {"executeAt", times[i]}}}});
  }
  server->inject(kCode, Json{{"type", "start_confirmed"},
                             {"validUntil", 1e300},
                             {"transition", {{"executeAt", server_now + 2 * day}}}});
  ASSERT_TRUE(advance_until([&] { return layers->seen().size() == times.size() && !layers->confirmed().empty(); }, 0));
  auto seen = layers->seen();
  for (std::size_t i = 0; i + 1 < times.size(); ++i) EXPECT_TRUE(seen[i].action["executeAt"].is_null()) << i;
  EXPECT_NEAR(seen.back().action["executeAt"].get<double>(), core::session_clock_ms() + 1'000, 1'000);
  EXPECT_TRUE(layers->confirmed()[0]["validUntil"].is_null());
  EXPECT_TRUE(layers->confirmed()[0]["transition"]["executeAt"].is_null());
  EXPECT_EQ(events.count("reconnecting"), 0u);
}

TEST_F(LiveSocket, NinthCommandBeforeTheClockEndsTheConnection) {
  start_server();
  server->set("answerClocks", false);
  open_master();
  for (int i = 1; i <= 9; ++i) {
    server->inject(kCode, Json{{"type", "command"}, {"command_id", "g:" + std::to_string(i)}, {"action", nullptr}});
  }
  ASSERT_TRUE(events.wait("reconnecting"));
  EXPECT_TRUE(layers->seen().empty());
}

TEST_F(LiveSocket, StartRequestsGetTheServersRepliesAndTheReleasedCommand) {
  start_server();
  open_master();
  auto socket = connection(*state, "s1");
  ASSERT_TRUE(socket);
  ASSERT_TRUE(advance_until([&] { return socket->snapshot().has_value(); }, 500));
  const Json action = {{"playing", true}, {"executeAt", 5'000}, {"queue", {{"autoAdvance", true}}}};
  auto request = [&](const char* type, Json message, const char* reply) {
    message["type"] = type;
    message["command_id"] = "p:1";
    return socket->request_with_reply("p:1", message, reply, {});
  };
  EXPECT_TRUE(request("prepare_start", {{"action", action}}, "start_prepared"));
  const double execute_at = core::session_clock_ms() + 7'000;
  EXPECT_TRUE(request("commit_start", {{"execute_at", execute_at}, {"deferred", true}}, "start_committed"));
  // Held by the server until the release.
  EXPECT_TRUE(layers->seen().empty());
  EXPECT_TRUE(request("release_start", Json::object(), "start_released"));
  ASSERT_TRUE(advance_until([&] { return layers->seen().size() == 1; }, 0));
  const double offset = *socket->state().clock_offset;
  EXPECT_DOUBLE_EQ(layers->seen()[0].action["executeAt"].get<double>(), execute_at - offset);
  EXPECT_TRUE(request("confirm_start", Json::object(), "start_confirmation"));
  // A second release of the same start is refused with the server's text.
  EXPECT_EQ(failure_of(request("release_start", Json::object(), "start_released")), "Запуск не подготовлен.");
  // The replies also reach the interface, just after they completed the request.
  EXPECT_TRUE(advance_until([&] { return events.messages("start_released").size() == 2; }, 0));
}

TEST_F(LiveSocket, WssTrustsOnlyTheAuthorityItWasGiven) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tessaro-wss-" + std::to_string(::getpid()) + "-" +
                    testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  dataio_test::TestCertificate certificate((dir / "cert.pem").string(), (dir / "key.pem").string());
  dataio_test::TestCertificate stranger((dir / "other.pem").string());
  start_server({.tls_cert = (dir / "cert.pem").string(), .tls_key = (dir / "key.pem").string()});

  dataio::test_hooks::set_ca_file(stranger.pem_path());
  ASSERT_TRUE(open(*state, "untrusted", server->socket_url(kCode, "", "localhost")));
  ASSERT_TRUE(events.wait("close"));
  EXPECT_EQ(events.names(), (std::vector<std::string>{"error", "close"}));

  dataio::test_hooks::set_ca_file(certificate.pem_path());
  ASSERT_TRUE(open(*state, "trusted", server->socket_url(kCode, "&master_token=" + kToken, "localhost")));
  ASSERT_TRUE(events.wait("open"));
  ASSERT_TRUE(server->wait_received("clock"));
  dataio::test_hooks::set_ca_file("");
  std::filesystem::remove_all(dir);
}

// A certificate the trusted authority issued for another name is refused:
// the socket ends with "error" and "close" and never opens.
TEST_F(LiveSocket, WssRefusesACertificateForAnotherName) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tessaro-wss-" + std::to_string(::getpid()) + "-" +
                    testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  dataio_test::TestCertificate elsewhere((dir / "cert.pem").string(), (dir / "key.pem").string(), "elsewhere.test");
  start_server({.tls_cert = (dir / "cert.pem").string(), .tls_key = (dir / "key.pem").string()});
  dataio::test_hooks::set_ca_file(elsewhere.pem_path());
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    const std::string id = "to-" + host;
    ASSERT_TRUE(open(*state, id, server->socket_url(kCode, "&master_token=" + kToken, host)));
    ASSERT_TRUE(events.wait("close", host == "localhost" ? 1 : 2)) << host;
  }
  EXPECT_EQ(events.names(), (std::vector<std::string>{"error", "close", "error", "close"}));
  EXPECT_TRUE(server->received().empty());
  dataio::test_hooks::set_ca_file("");
  std::filesystem::remove_all(dir);
}

// Native layers that throw where a test asks, and so may the connections'
// reader, through the registry's read hook ("read"). Each call is traced
// ("roster", "socket_closed", ...), with " (threw)" when it threw; a message
// read is traced only when it threw.
class ThrowingLayers : public RecordingLayers {
 public:
  // Called with the call's argument (a roster's participants, the message
  // read, else null); may throw.
  using Hook = std::function<void(const Json&)>;

  explicit ThrowingLayers(Trace& trace) : trace_(trace) {}

  void on(const std::string& call, Hook hook) {
    std::lock_guard lock(hooks_mutex_);
    hooks_[call] = std::move(hook);
  }
  void activate(std::string_view, std::string_view) override { run("activate", nullptr); }
  void deactivate(std::string_view) override { run("deactivate", nullptr); }
  void socket_closed(std::string_view) override { run("socket_closed", nullptr); }
  void socket_roster(std::string_view, const Json& participants) override { run("roster", participants); }
  void read(std::string_view text) {
    auto message = core::json::parse(text);
    run("read", message ? *message : Json(nullptr), false);
  }

 private:
  void run(const std::string& call, const Json& argument, bool traced = true) {
    Hook hook;
    {
      std::lock_guard lock(hooks_mutex_);
      auto found = hooks_.find(call);
      if (found != hooks_.end()) hook = found->second;
    }
    try {
      if (hook) hook(argument);
    } catch (...) {
      trace_.add(call + " (threw)");
      throw;
    }
    if (traced) trace_.add(call);
  }

  Trace& trace_;
  std::mutex hooks_mutex_;
  std::map<std::string, Hook> hooks_;
};

// The socket's task against native layers that throw, with the log written
// to a file of the test's own.
class LiveSocketThrows : public LiveSocket {
 protected:
  void SetUp() override {
    LiveSocket::SetUp();
    throwing = std::make_shared<ThrowingLayers>(trace);
    state->set_layers(throwing);
    state->registry()->read_hook = [layers = throwing](std::string_view text) { layers->read(text); };
    log_dir = std::filesystem::temp_directory_path() /
              ("tessaro-live-socket-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(log_dir);
    core::log::init({.dir = log_dir, .product_file = "Tessaro.log", .second_file = "tessaro.log", .to_stdout = false});
  }
  void TearDown() override { std::filesystem::remove_all(log_dir); }

  std::string log() const {
    core::log::flush();
    std::ifstream file(log_dir / "Tessaro.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // A socket id no earlier repetition used: the log says a text once.
  static std::string fresh_id() {
    static int next = 0;
    return "throws-" + std::to_string(++next);
  }
  Json members() { return server->control({{"op", "members"}, {"code", kCode}}); }
  // Whether `done` comes to hold within 20 s of real time, the clock standing.
  static bool soon(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }

  std::shared_ptr<ThrowingLayers> throwing;
  std::filesystem::path log_dir;
};

// The participant list that the layers are told to throw on.
const Json kThrowingRoster = Json::array({Json{{"id", "throw here"}}});

// A throw inside a connection (in its loop, here the native layers' handler
// of a participant list, or in the reader that feeds the loop, as it reads
// that list) ends that connection as a loss does: its waiting request fails
// and what it learned is forgotten, its starts stop, the interface hears
// "reconnecting", and the socket reconnects and resumes as after any loss.
// Exceptions of any kind, one after another in one window.
TEST_F(LiveSocketThrows, AThrowInsideAConnectionEndsItAsALossDoes) {
  const struct {
    const char* what;
    const char* where;  // the hook that throws: "roster" (the handler) or "read" (the reader)
    std::function<void()> raise;
    const char* logged;
  } cases[] = {
      {"a JSON type error", "roster", [] { (void)Json(4).get<std::string>(); },
       "the connection ended by an exception: [json.exception.type_error.302] type must be string, but is number"},
      {"an allocation failure", "roster", [] { throw std::bad_alloc(); },
       "the connection ended by an exception: std::bad_alloc"},
      {"an exception of no standard type", "roster", [] { throw 42; },
       "the connection ended by an exception: an exception of unknown type"},
      {"an allocation failure in the reader", "read", [] { throw std::bad_alloc(); },
       "the reader ended by an exception: std::bad_alloc"},
  };
  start_server();
  const std::string id = fresh_id();
  open_master(id);
  auto socket = connection(*state, id);
  ASSERT_TRUE(socket);
  std::size_t round = 0;
  for (const auto& c : cases) {
    ++round;
    const std::size_t opens = events.count("open");
    // Welcomed, with the room and the clock: ready for a coordinated start.
    ASSERT_TRUE(advance_until([&] { return socket->snapshot().has_value(); }, 1'000)) << c.what;
    throwing->on("roster", nullptr);
    throwing->on("read", nullptr);
    throwing->on(c.where, [&](const Json& argument) {
      // The handler is given the participants, the reader the whole message.
      const bool list = argument.is_object() && argument.contains("participants");
      if ((list ? argument["participants"] : argument) == kThrowingRoster) c.raise();
    });
    // A start request waiting for a reply the server never gives.
    std::optional<core::Result<void>> waited;
    const std::string request_id = "t:" + std::to_string(round);
    std::thread waiter([&] {
      waited = socket->request_with_reply(request_id, {{"type", "hold"}, {"command_id", request_id}}, "start_prepared",
                                          {});
    });
    const bool sent = server->wait_received("hold", round).has_value();
    server->inject(kCode, Json{{"type", "participants"}, {"participants", kThrowingRoster}});
    const bool reconnecting = sent && events.wait("reconnecting", round).has_value();
    // A socket that stopped unheard would leave the request waiting for good.
    if (!reconnecting) close(*state, id);
    waiter.join();
    ASSERT_TRUE(reconnecting) << c.what << ": the socket stopped unheard; it did: " << ::testing::PrintToString(trace.all());
    ASSERT_TRUE(waited);
    EXPECT_EQ(failure_of(*waited), "Подключение WS прервано") << c.what;
    const ConnectionState forgotten = socket->state();
    EXPECT_FALSE(forgotten.connected) << c.what;
    EXPECT_FALSE(forgotten.clock_offset) << c.what;
    EXPECT_TRUE(forgotten.roster.is_null()) << c.what;
    EXPECT_FALSE(forgotten.master) << c.what;

    ASSERT_TRUE(advance_until([&] { return events.count("open") == opens + 1; }, 10'000)) << c.what;
    ASSERT_TRUE(soon([&] { return events.messages("welcome").size() == round + 1; })) << c.what;
    EXPECT_EQ(events.messages("welcome").back()["resumed"], true) << c.what;
    const std::string threw = std::string(c.where) + " (threw)";
    auto since = trace.from(threw);
    since.resize(std::min<std::size_t>(since.size(), 7));
    EXPECT_EQ(since, (std::vector<std::string>{threw, "socket_closed", "deactivate", "reconnecting", "activate",
                                                "open", "message:welcome"}))
        << c.what;
    EXPECT_NE(log().find("live socket " + id + ": " + c.logged), std::string::npos)
        << c.what << "\n" << log();
    ASSERT_TRUE(server->wait_received("resume", round)) << c.what;
  }
  // The socket lives on and still hands the group's messages on.
  server->inject(kCode, Json{{"type", "note"}});
  ASSERT_TRUE(soon([&] { return !events.messages("note").empty(); }));
  EXPECT_EQ(events.count("error"), 0u);
  EXPECT_EQ(events.count("close"), 0u);
  EXPECT_EQ(open_count(*state), 1u);
}

// A throw anywhere else in the task (binding a connection that just opened,
// or the clean-up after a loss) ends the socket as a spent reconnect budget
// does: "error", then finishing, which takes the socket out of the registry
// and the native group and says "close" whatever its own calls throw. The
// connection it had open is cut.
TEST_F(LiveSocketThrows, AThrowOutsideTheLoopEndsTheSocketWithErrorThenClose) {
  const struct {
    const char* what;
    std::function<void()> arm;
    bool opens;  // whether the throw waits for the connection to be up
    std::vector<std::string> trace;
    std::vector<std::string> logged;
  } cases[] = {
      {"binding the connection that opened",
       [&] {
         throwing->on("activate", [](const Json&) { (void)Json::object().at("code"); });
       },
       false,
       {"activate (threw)", "error", "socket_closed", "deactivate", "close"},
       {"the task ended by an exception: [json.exception.out_of_range.403] key 'code' not found"}},
      {"ending the starts after a loss, and again when finishing",
       [&] {
         throwing->on("roster", [](const Json& participants) {
           if (participants == kThrowingRoster) throw std::runtime_error("roster refused");
         });
         throwing->on("socket_closed", [](const Json&) { throw std::runtime_error("starts refused to stop"); });
       },
       true,
       {"roster (threw)", "socket_closed (threw)", "error", "socket_closed (threw)", "deactivate", "close"},
       {"the connection ended by an exception: roster refused",
        "the task ended by an exception: starts refused to stop",
        "ending its starts threw: starts refused to stop"}},
  };
  start_server();
  for (const auto& c : cases) {
    throwing->on("activate", nullptr);
    throwing->on("roster", nullptr);
    throwing->on("socket_closed", nullptr);
    const std::string id = fresh_id();
    const std::size_t closes = events.count("close");
    if (c.opens) {
      open_master(id);
      ASSERT_TRUE(soon([&] { return !events.messages("participants").empty(); }));
      ASSERT_EQ(members().size(), 1u);
      c.arm();
      server->inject(kCode, Json{{"type", "participants"}, {"participants", kThrowingRoster}});
    } else {
      c.arm();
      ASSERT_TRUE(open(*state, id, master_url()));
    }
    ASSERT_TRUE(events.wait("close", closes + 1)) << c.what << ": the socket stopped unheard; it did: "
                                                  << ::testing::PrintToString(trace.all());
    auto seen = trace.from(c.trace.front());
    seen.resize(std::min(seen.size(), c.trace.size()));
    EXPECT_EQ(seen, c.trace) << c.what;
    EXPECT_EQ(open_count(*state), 0u) << c.what;
    EXPECT_EQ(failure_of(connection(*state, id)), "Подключение WS закрыто") << c.what;
    EXPECT_EQ(failure_of(send(*state, id, "{}")), "group socket closed") << c.what;
    // The server sees the connection go.
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
      gone = members().empty();
      if (!gone) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(gone) << c.what << ": " << members().dump();
    const std::string written = log();
    for (const auto& line : c.logged) {
      EXPECT_NE(written.find("live socket " + id + ": " + line), std::string::npos) << c.what << ": " << line << "\n"
                                                                                     << written;
    }
  }
  EXPECT_EQ(events.count("reconnecting"), 0u);
}

// An emission that throws (the interface's event queue out of memory, say)
// loses that event and nothing else: the socket hands on what follows.
TEST_F(LiveSocketThrows, AnEmissionThatThrowsLosesOnlyItsEvent) {
  std::atomic<int> notes{0};
  emit_hook = [&](const Json& payload) {
    const Json& data = payload["data"];
    if (data.is_object() && data.contains("type") && data["type"] == "note" && ++notes == 1) throw std::bad_alloc();
  };
  start_server();
  const std::string id = fresh_id();
  open_master(id);
  server->inject(kCode, Json{{"type", "note"}, {"n", 1}});
  server->inject(kCode, Json{{"type", "note"}, {"n", 2}});
  ASSERT_TRUE(soon([&] { return !events.messages("note").empty(); })) << ::testing::PrintToString(trace.all());
  ASSERT_EQ(events.messages("note").size(), 1u);
  EXPECT_EQ(events.messages("note")[0]["n"], 2);
  EXPECT_EQ(events.count("reconnecting") + events.count("error") + events.count("close"), 0u);
  EXPECT_NE(log().find("live socket " + id + ": emitting \"message\" threw: std::bad_alloc"), std::string::npos)
      << log();
}

// The fake server's reader and control requests go on through a signal
// that cuts a read short (a fuzzer's timer does), instead of taking the
// server for gone.
TEST(FakeGroupServer, AnswersControlsThroughSignalsThatCutAReadShort) {
  struct sigaction interrupting {}, old {};
  interrupting.sa_handler = [](int) {};
  sigemptyset(&interrupting.sa_mask);
  interrupting.sa_flags = 0;  // no SA_RESTART: a blocked read fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR2, &interrupting, &old), 0);
  {
    GroupServerProcess server;
    // This thread blocks the signal, so it lands on the server's reader.
    sigset_t signal_set, before;
    sigemptyset(&signal_set);
    sigaddset(&signal_set, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &signal_set, &before);
    for (int i = 0; i < 10; ++i) {
      ::kill(::getpid(), SIGUSR2);
      EXPECT_NO_THROW(server.create_room(std::to_string(200'000 + i), kToken)) << i;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  ::sigaction(SIGUSR2, &old, nullptr);
}

}  // namespace
}  // namespace native_live_socket
