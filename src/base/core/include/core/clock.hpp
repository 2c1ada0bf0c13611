#pragma once
// Time as the whole program sees it. Everything that waits, retries, backs
// off or times out reads a `Clock` handed to it, so tests run the same code
// on a `VirtualClock` in virtual milliseconds instead of sleeping.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <list>
#include <stop_token>
#include <vector>

namespace core {

// Milliseconds of the monotonic clock that does not advance while the machine
// sleeps, from an arbitrary origin. Thread-safe: yes. Real-time safe: yes.
double monotonic_ms_rt();

// The session clock shared by every LAN message and clock sample: wall-clock
// milliseconds read once at the first use in the process, plus the monotonic
// time elapsed since. Thread-safe: yes. Real-time safe: no (first call).
double session_clock_ms();

// Why a wait ended.
enum class Wake { deadline, notified, stopped };

// A monotonic clock in milliseconds from its own origin, and waiting on it.
// Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since the clock's origin, with fraction; never negative.
  // Thread-safe: yes. Real-time safe: yes.
  virtual double now_ms() const = 0;

  // Blocks the calling thread until the clock reaches `deadline_ms`, until
  // `woken` answers true (asked at the start and after every notify_all), or
  // until a stop is requested, whichever comes first. An empty `woken` is
  // never true. Thread-safe: yes. Real-time safe: no.
  virtual Wake wait_until(double deadline_ms, std::stop_token stop = {},
                          const std::function<bool()>& woken = {}) const = 0;

  // Makes every waiter ask its `woken` again. Cheap when nobody waits.
  // Thread-safe: yes. Real-time safe: no (takes a lock).
  virtual void notify_all() const = 0;

  // Sleeps for `ms` (or until stopped). Answers false when stopped early.
  bool sleep_for(double ms, std::stop_token stop = {}) const {
    return wait_until(now_ms() + ms, std::move(stop)) == Wake::deadline;
  }
};

// CLOCK_MONOTONIC counted from the moment of construction.
class MonotonicClock final : public Clock {
 public:
  MonotonicClock();
  double now_ms() const override;
  Wake wait_until(double deadline_ms, std::stop_token stop = {},
                  const std::function<bool()>& woken = {}) const override;
  void notify_all() const override;
  // Where this clock's zero lies on monotonic_ms_rt().
  double origin_ms() const { return origin_ms_; }

 private:
  double origin_ms_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any wake_;
  mutable std::uint64_t notifications_ = 0;  // guarded by mutex_
};

// A process-wide monotonic clock whose origin is its first use.
std::shared_ptr<const Clock> process_clock();

class VirtualClock;

// Something that runs work when a virtual clock reaches given moments (an
// executor). The clock asks it for its earliest moment and has it run what is
// due, one moment after the other, when a test advances time.
class TimeListener {
 public:
  virtual ~TimeListener() = default;
  // The earliest moment it has work for; +infinity when none.
  virtual double next_deadline_ms() const = 0;
  // Runs what is due at the clock's current time and returns once it ran.
  virtual void run_due() = 0;
};

// Time that moves only when a test says so. A waiting thread wakes exactly
// when it would on the monotonic clock: once time reaches its deadline, on
// notify_all, or on a stop; time that moves without reaching its deadline
// does not wake it, so a worker that forgets to notify fails its test here
// as it would fail on stage. Executor timers run as the test advances time,
// in deadline order; the timers of a moment run before the threads whose
// deadline is that moment wake, so the two meet in one order every run.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(double start_ms = 0.0);
  double now_ms() const override;
  Wake wait_until(double deadline_ms, std::stop_token stop = {},
                  const std::function<bool()>& woken = {}) const override;
  void notify_all() const override;

  // Moves time forward by `ms`. Executor timers run in deadline order, each
  // at its own moment, before the clock reaches the end; every waiting
  // thread whose deadline the clock passes wakes. Thread-safe: yes; call
  // from the test thread.
  void advance(double ms);
  // Moves time straight to the earliest moment anything waits for (a
  // waiting thread's deadline or an executor timer) and answers it; none
  // (and time stays) when nothing waits for a moment after now.
  // Thread-safe: yes; call from the test thread.
  std::optional<double> advance_to_next_deadline();
  // That earliest moment after now, without moving time.
  std::optional<double> next_deadline_ms() const;
  // How many threads are blocked in wait_until right now.
  std::size_t waiters() const;
  // Waits in real time (at most `limit`) until at least `count` threads are
  // blocked in wait_until and settled there: each has taken in every
  // notification so far and waits for a moment still ahead (a waiter whose
  // deadline has come or that was just notified is on its way out and does
  // not count). Lets a test move time only once the workers have done what
  // the last change asked of them and wait again.
  bool wait_for_waiters(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits in real time (at most `limit`) until anything waits for a moment
  // after now: a waiting thread's deadline or an executor timer. For code
  // that waits on executor timers, where no thread blocks on the clock.
  bool wait_for_deadline(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Moves time to each moment anything waits for in turn, never past
  // `until_ms`, until `done` holds (an empty `done` never does): before each
  // move it waits until `workers` threads wait on the clock settled (at most
  // `limit` of real time each), so every worker sees each moment it wakes
  // at, and none sees a later one. Answers whether `done` held (without
  // `done`: whether time reached `until_ms`); false when the workers did
  // not settle in time.
  // Thread-safe: yes; call from the test thread.
  bool run_until(double until_ms, std::size_t workers, const std::function<bool()>& done = {},
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The same for a number of workers that changes as they start and end:
  // `workers` is asked before each move. With `real_per_ms`, each move also
  // lets that much real time pass per virtual millisecond first, for work
  // that keeps pace in real time beside the workers (the time-stretch
  // worker filling the engine's queues).
  bool run_until(double until_ms, const std::function<std::size_t()>& workers, const std::function<bool()>& done,
                 std::chrono::microseconds real_per_ms = {},
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Executors on this clock register themselves, and say when they set a
  // timer. Thread-safe: yes.
  void add_listener(TimeListener* listener);
  void remove_listener(TimeListener* listener);
  void timer_set() const;

 private:
  // Moves the time to `ms`; with `release` false the threads whose
  // deadline is exactly `ms` stay waiting (its executor timers run first).
  void set_now(double ms, bool release);
  void advance_to(double target);
  std::optional<double> next_deadline_locked() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  double now_ms_;                        // guarded by mutex_; read through now_
  double released_ms_;                   // guarded by mutex_: waiters whose deadline is at or before it are due
  std::atomic<double> now_;              // the same, for lock-free readers
  struct Waiter {
    double deadline_ms;
    std::uint64_t seen;  // the notifications it has taken in
  };
  std::size_t settled_locked() const;

  mutable std::list<Waiter> waiting_;    // guarded by mutex_: one per blocked thread
  mutable std::uint64_t notifications_ = 0;  // guarded by mutex_
  std::vector<TimeListener*> listeners_;  // guarded by mutex_
  std::mutex advance_mutex_;              // one advance at a time
};

}  // namespace core
