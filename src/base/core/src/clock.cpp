#include "core/clock.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>

namespace core {

double monotonic_ms_rt() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1.0e6;
}

double session_clock_ms() {
  struct Anchor {
    double wall_ms;
    double mono_ms;
  };
  static const Anchor anchor = [] {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    // Test hook: benchmarks that run several devices on one machine move
    // one device's wall clock, as another machine's clock would differ.
    double shift_ms = 0.0;
    if (const char* shift = std::getenv("TESSARO_SESSION_CLOCK_SHIFT_MS"); shift != nullptr && *shift != '\0') {
      shift_ms = std::strtod(shift, nullptr);
      if (!std::isfinite(shift_ms)) shift_ms = 0.0;
    }
    return Anchor{std::chrono::duration<double, std::milli>(wall).count() + shift_ms, monotonic_ms_rt()};
  }();
  return anchor.wall_ms + (monotonic_ms_rt() - anchor.mono_ms);
}

MonotonicClock::MonotonicClock() : origin_ms_(monotonic_ms_rt()) {}

double MonotonicClock::now_ms() const {
  const double elapsed = monotonic_ms_rt() - origin_ms_;
  return elapsed > 0.0 ? elapsed : 0.0;
}

Wake MonotonicClock::wait_until(double deadline_ms, std::stop_token stop,
                                const std::function<bool()>& woken) const {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop.stop_requested()) return Wake::stopped;
    if (woken && woken()) return Wake::notified;
    const double remaining = deadline_ms - now_ms();
    if (!(remaining > 0.0)) return Wake::deadline;
    // The steady clock is CLOCK_MONOTONIC too, so a wait on it ends when
    // this clock reaches the deadline.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double, std::milli>(std::min(remaining, 3.6e6)));
    const std::uint64_t seen = notifications_;
    wake_.wait_until(lock, stop, until, [&] { return notifications_ != seen; });
  }
}

void MonotonicClock::notify_all() const {
  {
    std::lock_guard lock(mutex_);
    ++notifications_;
  }
  wake_.notify_all();
}

std::shared_ptr<const Clock> process_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<const MonotonicClock>();
  return clock;
}

VirtualClock::VirtualClock(double start_ms) : now_ms_(start_ms), released_ms_(start_ms), now_(start_ms) {}

double VirtualClock::now_ms() const { return now_.load(std::memory_order_acquire); }

Wake VirtualClock::wait_until(double deadline_ms, std::stop_token stop,
                              const std::function<bool()>& woken) const {
  std::unique_lock lock(mutex_);
  const auto self = waiting_.insert(waiting_.end(), Waiter{deadline_ms, notifications_});
  // A deadline that is not a number is due at once, as on the monotonic clock.
  const auto due = [&] { return !(deadline_ms > released_ms_); };
  Wake reason = Wake::deadline;
  for (;;) {
    if (stop.stop_requested()) {
      reason = Wake::stopped;
      break;
    }
    if (woken && woken()) {
      reason = Wake::notified;
      break;
    }
    if (due()) break;
    // Time that moves short of the deadline wakes nobody: only the deadline,
    // a notification or a stop does, as on the monotonic clock.
    self->seen = notifications_;
    changed_.notify_all();  // wait_for_waiters watches who is settled
    changed_.wait(lock, stop, [&] { return notifications_ != self->seen || due(); });
  }
  waiting_.erase(self);
  changed_.notify_all();
  return reason;
}

void VirtualClock::notify_all() const {
  {
    std::lock_guard lock(mutex_);
    ++notifications_;
  }
  changed_.notify_all();
}

void VirtualClock::set_now(double ms, bool release) {
  {
    std::lock_guard lock(mutex_);
    now_ms_ = ms;
    now_.store(ms, std::memory_order_release);
    // Held back: only the deadlines before this moment have come.
    released_ms_ = release ? ms : std::max(released_ms_, std::nextafter(ms, -std::numeric_limits<double>::infinity()));
  }
  changed_.notify_all();
}

void VirtualClock::advance(double ms) { advance_to(now_ms() + std::max(ms, 0.0)); }

void VirtualClock::advance_to(double target) {
  std::lock_guard advancing(advance_mutex_);
  if (!(target > now_ms())) target = now_ms();
  for (;;) {
    // The listener with the earliest moment at or before the target runs
    // next, at that moment; its work may add earlier ones, so look again.
    TimeListener* next = nullptr;
    double when = std::numeric_limits<double>::infinity();
    {
      std::lock_guard lock(mutex_);
      for (TimeListener* listener : listeners_) {
        const double deadline = listener->next_deadline_ms();
        if (deadline < when) {
          when = deadline;
          next = listener;
        }
      }
    }
    if (next == nullptr || when > target) break;
    // The timers of a moment run before the threads whose deadline it is
    // wake: one order for the two, whatever the scheduler does, so that a
    // run decides the same way every time. Deadlines before the moment
    // have come.
    if (when > now_ms()) set_now(when, false);
    next->run_due();
  }
  set_now(target, true);
}

std::size_t VirtualClock::waiters() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::size_t VirtualClock::settled_locked() const {
  std::size_t settled = 0;
  for (const Waiter& waiter : waiting_) {
    if (waiter.seen == notifications_ && waiter.deadline_ms > now_ms_) ++settled;
  }
  return settled;
}

std::optional<double> VirtualClock::next_deadline_locked() const {
  double earliest = std::numeric_limits<double>::infinity();
  // Deadlines already due belong to waiters on their way out.
  for (const Waiter& waiter : waiting_) {
    if (waiter.deadline_ms > now_ms_ && waiter.deadline_ms < earliest) earliest = waiter.deadline_ms;
  }
  for (const TimeListener* listener : listeners_) {
    const double deadline = listener->next_deadline_ms();
    if (deadline > now_ms_ && deadline < earliest) earliest = deadline;
  }
  if (!std::isfinite(earliest)) return std::nullopt;
  return earliest;
}

std::optional<double> VirtualClock::next_deadline_ms() const {
  std::lock_guard lock(mutex_);
  return next_deadline_locked();
}

std::optional<double> VirtualClock::advance_to_next_deadline() {
  const std::optional<double> next = next_deadline_ms();
  if (next) advance_to(*next);
  return next;
}

bool VirtualClock::wait_for_waiters(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return settled_locked() >= count; });
}

bool VirtualClock::run_until(double until_ms, std::size_t workers, const std::function<bool()>& done,
                             std::chrono::milliseconds limit) {
  return run_until(until_ms, [workers] { return workers; }, done, {}, limit);
}

bool VirtualClock::run_until(double until_ms, const std::function<std::size_t()>& workers,
                             const std::function<bool()>& done, std::chrono::microseconds real_per_ms,
                             std::chrono::milliseconds limit) {
  const auto held = [&] { return done && done(); };
  enum class Settled { yes, finished, late };
  // Until the workers wait again having taken in the last move; done may
  // come while one is still at its work (and it may end there).
  const auto settle = [&] {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (held()) return Settled::finished;
      if (wait_for_waiters(workers(), std::chrono::milliseconds(1))) return held() ? Settled::finished : Settled::yes;
      if (std::chrono::steady_clock::now() > give_up) return Settled::late;
    }
  };
  for (;;) {
    const Settled settled = settle();
    if (settled != Settled::yes) return settled == Settled::finished;
    const std::optional<double> next = next_deadline_ms();
    const double to = next ? std::min(*next, until_ms) : until_ms;
    if (!(to > now_ms())) return !done;
    if (real_per_ms.count() > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(
          static_cast<double>(real_per_ms.count()) * (to - now_ms())));
      if (held()) return true;
    }
    advance_to(to);
  }
}

bool VirtualClock::wait_for_deadline(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return next_deadline_locked().has_value(); });
}

void VirtualClock::timer_set() const {
  // Under the lock, so a wait_for_deadline that has just looked cannot miss it.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void VirtualClock::add_listener(TimeListener* listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(listener);
}

void VirtualClock::remove_listener(TimeListener* listener) {
  std::lock_guard lock(mutex_);
  std::erase(listeners_, listener);
}

}  // namespace core
