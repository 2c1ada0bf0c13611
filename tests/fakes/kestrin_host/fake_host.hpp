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
#include <vector>

#include "core/json.hpp"
#include "kestrin/kestrin_core.hpp"

namespace kestrin_test {

using Json = core::json::Json;

// What the host does with one request.
struct Answer {
  std::vector<std::string> pieces;           // written one after another
  std::chrono::milliseconds delay{0};        // before the first piece
  std::chrono::milliseconds gap{0};          // between pieces
  bool close = false;                        // close the connection afterwards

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
  explicit FakeHost(Script script);
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Every request line received so far, without its line feed.
  std::vector<std::string> lines() const;
  // The `command` of each request received so far.
  std::vector<std::string> commands() const;
  int connections() const { return connections_.load(); }
  // Closes the listener and every connection.
  void stop();

 private:
  void accept_loop();
  void serve(int fd);

  Script script_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Virtual time: sleeping advances it at once.
class VirtualClock final : public kestrin::Clock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(ns_.load())); }
  void sleep_for(std::chrono::nanoseconds d) const override {
    ns_ += d.count();
    std::this_thread::yield();
  }
  void advance(std::chrono::nanoseconds d) const { ns_ += d.count(); }

 private:
  mutable std::atomic<std::int64_t> ns_{1'000'000'000};
};

Json status_request();

}  // namespace kestrin_test
