#pragma once
// A device's native group layer in a test: the state on a virtual clock, a
// pool of blocking threads the test can wait for, and a scripted engine in
// place of the audio driver (engine and setlist player), which records every
// operation and answers as the engine would for the songs it is given.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "native_group/native_group_state.hpp"
#include "support/group/plan_builders.hpp"

namespace native_group_test {

using core::json::Json;
using namespace std::chrono_literals;

inline constexpr double kBase = 1'700'000'000'000.0;  // native clock at virtual 0

class Pool {
 public:
  ~Pool() {
    drain();
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.join();
  }
  native_group::BlockingRunner runner() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mutex_);
      ++running_;
      threads_.emplace_back([this, job = std::move(job)] {
        job();
        std::lock_guard done(mutex_);
        --running_;
        idle_.notify_all();
      });
    };
  }
  // Waits (real time, at most 5 s) until every job has finished.
  bool drain() {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, 5s, [this] { return running_ == 0; });
  }
  int running() {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::thread> threads_;
  int running_ = 0;
};

class ScriptedEngine {
 public:
  core::Result<Json> operator()(std::string_view op_view, Json args) {
    std::unique_lock lock(mutex_);
    const std::string op(op_view);
    calls_.emplace_back(op, args);
    changed_.notify_all();
    if (op == hold_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return hold_.empty(); });
      held_ = false;
    }
    if (op == throw_on) throw std::runtime_error("scripted engine fault");
    if (auto f = fail.find(op); f != fail.end()) return core::fail(f->second);
    if (op == "status") {
      Json out = status;
      if (preparing_polls > 0) {
        --preparing_polls;
        out["preparing"] = true;
      }
      return out;
    }
    if (op == "setlist") {
      const Json& first = args["songs"][0];
      status["generation"] = status["generation"].get<std::uint64_t>() + 1;
      status["planId"] = first["groupPlanId"];
      status["entryIndex"] = first["entryIndex"];
      status["trackId"] = first["trackId"];
      return Json{{"generation", status["generation"]}};
    }
    if (op == "cancel") {
      status["generation"] = status["generation"].get<std::uint64_t>() + 1;
      status["planId"] = nullptr;
      status["entryIndex"] = nullptr;
      return Json(nullptr);
    }
    if (op == "clock")
      return Json{{"generation", start_generation}, {"nowMs", engine_now()}, {"outputLatencyMs", output_latency_ms}};
    if (op == "playAt") ++start_generation;
    if (op == "failFuture") return Json{{"accepted", accept_fail_future}};
    return Json(nullptr);
  }

  // Operation names since the last call of this, in order.
  std::vector<std::string> take_ops() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [op, args] : calls_) out.push_back(op);
    calls_.clear();
    return out;
  }
  std::optional<Json> last_args(const std::string& op) {
    std::lock_guard lock(mutex_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
      if (it->first == op) return it->second;
    return std::nullopt;
  }
  std::vector<Json> all_args(const std::string& op) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [name, args] : calls_)
      if (name == op) out.push_back(args);
    return out;
  }
  std::size_t count(const std::string& op) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) { return c.first == op; }));
  }
  // Changes the scripted answers while other threads may call the engine.
  template <class F>
  void with_lock(F change) {
    std::lock_guard lock(mutex_);
    change(*this);
  }
  // The next call of `op` waits until release().
  void hold(const std::string& op) {
    std::lock_guard lock(mutex_);
    hold_ = op;
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_.clear();
    changed_.notify_all();
  }

  std::function<double()> engine_now = [] { return 0.0; };
  Json status{{"generation", 7},      {"planId", nullptr},    {"entryIndex", nullptr}, {"trackId", nullptr},
              {"preparing", false},   {"error", nullptr},     {"setlistError", nullptr}};
  std::map<std::string, std::string> fail;
  int preparing_polls = 0;
  bool accept_fail_future = true;
  std::string throw_on;
  std::uint64_t start_generation = 3;
  double output_latency_ms = 5.0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> calls_;
  std::string hold_;
  bool held_ = false;
};

// What a channel received: answers sent back to the room and messages passed
// on to the interface.
class Channel {
 public:
  native_group::Reply reply() {
    return [this](const Json& answer) {
      std::lock_guard lock(mutex_);
      answers_.push_back(answer);
      changed_.notify_all();
    };
  }
  native_group::Emitter emitter() {
    return [this](const Json& message) {
      std::lock_guard lock(mutex_);
      emitted_.push_back(message);
      changed_.notify_all();
    };
  }
  std::vector<Json> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::vector<Json> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> answers_;
  std::vector<Json> emitted_;
};

// One catalog item per entry of `plan`, as the interface prepares them.
inline std::vector<group::Resource> full_catalog(const Json& plan) {
  std::vector<group::Resource> items;
  std::map<std::string, std::uint32_t> seen;
  for (std::size_t i = 0; i < plan["entries"].size(); ++i) {
    const std::string track = plan["entries"][i]["trackId"];
    items.push_back(group::Resource{track, group_test::make_song(plan, i), 0, ++seen[track]});
  }
  return items;
}

// The group worker's sends on the two channels: what each received, and an
// error text a channel answers with instead.
class Sends {
 public:
  native_group::ChannelSend sender(const std::string& transport) {
    return [this, transport](std::string_view channel, const Json& report) -> core::Result<void> {
      std::lock_guard lock(mutex_);
      if (auto f = fail_.find(transport); f != fail_.end()) return core::fail(f->second);
      sent_.push_back(Json{{"channel", std::string(channel)}, {"report", report}, {"transport", transport}});
      return {};
    };
  }
  void fail(const std::string& transport, std::string text) {
    std::lock_guard lock(mutex_);
    fail_[transport] = std::move(text);
  }
  // Everything sent since the last take, in order.
  std::vector<Json> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> fail_;
  std::vector<Json> sent_;
};

struct Device {
  std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
  ScriptedEngine engine;
  Pool pool;
  Sends sends;
  native_group::NativeGroupState state{options()};

  Device() { state.set_socket_send(sends.sender("ws")); }

  native_group::NativeGroupOptions options() {
    native_group::NativeGroupOptions o;
    o.driver = [this](std::string_view op, Json args) { return engine(op, std::move(args)); };
    o.blocking = pool.runner();
    o.native_clock = [c = clock] { return kBase + c->now_ms(); };
    o.clock = clock;
    o.lan_send = sends.sender("lan");
    return o;
  }
  double now() const { return kBase + clock->now_ms(); }
  native_group::Inner inner() {
    std::lock_guard lock(state.core()->inner_mutex);
    return state.core()->inner;
  }
  std::uint64_t generation() { return inner().generation; }
  template <class F>
  void change(F edit) {
    std::lock_guard lock(state.core()->inner_mutex);
    edit(state.core()->inner);
  }
  bool worker_running() { return state.core()->worker_running.load(); }
  std::uint64_t worker_cycles() { return state.core()->worker_cycles.load(); }
  // Waits (real time, at most 5 s) until the worker finished `count` cycles.
  bool wait_cycles(std::uint64_t count) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (worker_cycles() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Moves time on by `ms` (a cycle by default) once the worker sleeps, and
  // waits until the cycle that wakes it has finished, so that what it asked
  // the engine meanwhile is recorded before the test reads on.
  bool next_cycle(double ms = native_group::kWorkerCycleMs) {
    const auto done = worker_cycles();
    if (!clock->wait_for_waiters(1, 5s)) return false;
    clock->advance(ms);
    return wait_cycles(done + 1);
  }
  // Binds `songs` of `plan` for room `code`, as the interface does after
  // handing them to the engine.
  core::Result<void> bind(const std::string& code, const Json& plan, std::vector<Json> songs,
                          std::optional<std::vector<group::Resource>> catalog = std::nullopt) {
    if (!catalog) catalog = full_catalog(plan);
    const std::uint64_t g = engine.status["generation"].get<std::uint64_t>();
    engine.status["planId"] = plan["id"];
    engine.status["entryIndex"] = songs.empty() ? Json(nullptr) : songs[0]["entryIndex"];
    engine.status["trackId"] = songs.empty() ? Json(nullptr) : songs[0]["trackId"];
    return native_group::bind(state, {code, plan, std::move(songs), g, std::move(catalog)});
  }
};

// Waits in real time (at most 5 s) for work on other threads.
inline bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Binds a channel as the transport does, and lets the group worker that the
// first activation starts finish its first cycle, so that what the test
// records next is the test's own doing.
inline void activate(Device& device, const std::string& transport, const std::string& channel,
                     const std::string& code) {
  native_group::activate(device.state, transport, channel, code);
  ASSERT_TRUE(device.wait_cycles(1));
}

inline Json command(const std::string& id, const Json& action) {
  return Json{{"action", action}, {"command_id", id}, {"native_clock", true}, {"type", "command"}};
}

}  // namespace native_group_test
