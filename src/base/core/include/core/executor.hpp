#pragma once
// One thread that runs posted work and timers, in order, on an Asio
// io_context: the place for everything that waits, retries, backs off or
// times out without holding a thread of its own. Network code that shares
// the executor's io_context runs its handlers on the same thread, so its
// sockets and its timers never race.
//
// On a MonotonicClock timers fire in real time; on a VirtualClock they fire
// when the test advances the clock, each at its own moment, on this thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace boost::asio {
class io_context;
}

namespace core {

using TimerId = std::uint64_t;

class Executor {
 public:
  // Starts the thread, named `thread_name` (as the operating system shows
  // it: at most 15 bytes are kept). A thread that cannot start stops the
  // program: nothing can wait without it.
  Executor(std::string_view thread_name, std::shared_ptr<const Clock> clock);
  // Stops the thread and joins it; work and timers not yet run are dropped.
  // Not from the executor's own thread.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  const Clock& clock() const { return *clock_; }
  const std::shared_ptr<const Clock>& shared_clock() const { return clock_; }

  // Runs `work` on the executor's thread, after what was posted before.
  // Thread-safe: yes. Real-time safe: no.
  void post(std::function<void()> work);

  // Runs `work` once the clock reaches `deadline_ms` (at once when it has).
  // Timers due at the same moment run in the order they were set.
  // Thread-safe: yes. Real-time safe: no.
  TimerId at(double deadline_ms, std::function<void()> work);
  TimerId after(double delay_ms, std::function<void()> work) {
    return at(clock_->now_ms() + delay_ms, std::move(work));
  }
  // True when the timer will not run (it had not started); false when it
  // ran, runs right now or never existed. Thread-safe: yes.
  bool cancel(TimerId id);

  // Whether the caller runs on the executor's thread.
  bool on_thread() const;

  // For sockets whose handlers should run on this thread.
  boost::asio::io_context& context();

 private:
  struct State;
  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<State> state_;
};

}  // namespace core
