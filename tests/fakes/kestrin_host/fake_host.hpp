#pragma once
// A companion host for the tests: listens on 127.0.0.1:47621, records every
// request line it receives and answers each by a script.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "kestrin/kestrin_core.hpp"

namespace kestrin_test {

using Json = core::json::Json;

// What the host does with one request.
struct Answer {
  std::vector<std::string> pieces;           // written one after another
  std::chrono::milliseconds delay{0};        // from the request's arrival to the first piece
  std::chrono::milliseconds gap{0};          // between pieces
  bool close = false;                        // close the connection afterwards
  // Written only once the next request has come in, before its answer: the
  // rest of a line the client had to see begun before it sent that request.
  std::vector<std::string> before_next;
  // Written this long after the request came in, by a writer of its own,
  // whatever the connection carries meanwhile (nothing once it closed): a
  // line sent unasked while later requests come and go.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> unasked_at;

  static Answer line(std::string text) { return Answer{{std::move(text) + "\n"}}; }
  static Answer json(const Json& value) { return line(core::json::dump(value)); }
  static Answer ok(Json members = Json::object()) {
    Json out = Json::object();
    out["ok"] = true;
    for (auto& [k, v] : members.items()) out[k] = v;
    return json(out);
  }
};

class FakeHost {
 public:
  using Script = std::function<Answer(const Json& request)>;
  // Told also which connection the request came on: 1 for the first the
  // host accepted, 2 for the next, and so on.
  using ConnectionScript = std::function<Answer(const Json& request, int connection)>;
  explicit FakeHost(Script script);
  explicit FakeHost(ConnectionScript script);
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Every request line received so far, without its line feed.
  std::vector<std::string> lines() const;
  // The `command` of each request received so far.
  std::vector<std::string> commands() const;
  int connections() const { return connections_.load(); }
  // Answers written whole and taken in by the client's side so far.
  int answered() const { return answered_.load(); }
  // Writes a piece nobody asked for on the newest connection, now, and waits
  // until the client's side has taken it in.
  void send_unasked(const std::string& piece);
  // Closes the listener: the connections stay, new ones are refused.
  void stop_listening();
  // Closes the listener and every connection.
  void stop();

 private:
  // One connection's writing end: its answers and the lines written at set
  // times take turns, and nothing is written once it closed.
  struct Link {
    int fd;
    int number;
    std::mutex mutex;
    bool open = true;
  };
  void accept_loop();
  void serve(std::shared_ptr<Link> link);
  // Writes one piece and waits until the client's side has taken it in.
  static bool send_piece(Link& link, const std::string& piece);

  ConnectionScript script_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listening_{true};
  std::atomic<int> connections_{0};
  std::atomic<int> answered_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::shared_ptr<Link>> links_;  // the open connections, oldest first
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Virtual time for the client's waits, on a core::VirtualClock: a thread
// that waits on it moves the time on to the moment it waits for, so the
// lock's 2 ms retries and the 10 ms polls pass at once and exactly, one
// waiter at a time. Tests move the time on too (a host that takes 7 s).
// Only for code whose waits are plain sleeps on the thread that calls it: a
// wait that a notification should end would never block here, so a missing
// notification could not show, and a second thread waiting at the same
// time would find the time moved by the first. Both stop the test program;
// a worker thread runs on a core::VirtualClock that the test moves.
class SleepAdvancedClock final : public core::Clock {
 public:
  explicit SleepAdvancedClock(double start_ms = 1000.0) : time_(start_ms) {}
  double now_ms() const override { return time_.now_ms(); }
  core::Wake wait_until(double deadline_ms, std::stop_token stop = {},
                        const std::function<bool()>& woken = {}) const override;
  void notify_all() const override { time_.notify_all(); }
  void advance(double ms) { time_.advance(ms); }

 private:
  mutable core::VirtualClock time_;
  mutable std::atomic<int> waiting_{0};
};

Json status_request();

// A "control" request for target rack-1 that sets controller 1 to `value`.
Json control_request(int value);

// A host that refuses every control with its value ("refused control 7")
// `answer` after the control came in, answers "status" as a host of
// protocol 3 as promptly, and once, `stray` after the control of value `met`
// came in, sends {"ok":true} unasked: before that control's answer or after
// it, while later requests come and go.
struct StrayTiming {
  std::chrono::milliseconds answer;
  std::chrono::milliseconds stray;
};
FakeHost::Script refusing_with_one_stray(StrayTiming timing, int met);
// The timings the host is tried at: the line before the answer, long after
// it, both quick, both slow.
inline constexpr StrayTiming kStrayTimings[] = {
    {std::chrono::milliseconds(20), std::chrono::milliseconds(5)},
    {std::chrono::milliseconds(20), std::chrono::milliseconds(50)},
    {std::chrono::milliseconds(5), std::chrono::milliseconds(2)},
    {std::chrono::milliseconds(40), std::chrono::milliseconds(10)},
};
// The value of every control the host received, in order.
std::vector<int> control_values(const FakeHost& host);
// What a control of value `value` got instead of its own refusal: "the
// stray line", another control's refusal, or the failure's text; empty when
// it got its own.
template <class Reply>
std::string not_its_own(int value, const core::Result<Reply>& reply) {
  if (reply) return "the stray line";
  if (reply.error() == "refused control " + std::to_string(value)) return {};
  return reply.error();
}

}  // namespace kestrin_test
