#pragma once
// How the LAN session's tasks wait. Every task is a coroutine on the LAN
// executor's one thread, so the tasks' own state needs no lock; a task waits
// for "something changed or a moment came" on its Notifier and then looks at
// each of its sources again. Moments are on the executor's clock, so tests
// move them with a virtual clock.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "core/executor.hpp"

namespace local_session::async {

namespace asio = boost::asio;
using asio::awaitable;

inline constexpr double kNever = std::numeric_limits<double>::infinity();

// Wakes the one coroutine that waits on it. A notification that comes while
// nobody waits is kept for the next wait. Executor thread only, except
// notify_from_any_thread.
class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  explicit Notifier(core::Executor& executor);
  static std::shared_ptr<Notifier> make(core::Executor& executor) { return std::make_shared<Notifier>(executor); }

  void notify();
  void notify_from_any_thread();
  // Returns once notified since the last wait returned, or once the
  // executor's clock reaches `deadline_ms` (kNever: no moment).
  awaitable<void> wait_until(double deadline_ms);

  core::Executor& executor() const { return executor_; }
  double now() const { return executor_.clock().now_ms(); }

 private:
  core::Executor& executor_;
  asio::steady_timer timer_;
  bool pending_ = false;
};

// A session's cancellation: once cancelled, every notifier that watches it
// is woken. Thread-safe: yes.
class CancelToken {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  void watch(const std::shared_ptr<Notifier>& notifier);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Notifier>> watchers_;  // guarded by mutex_
};

// The end of a task, awaited from another thread (never the executor's own).
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_future<void> done) : done_(std::move(done)) {}
  void wait() const {
    if (done_.valid()) done_.wait();
  }
  bool finished() const {
    return !done_.valid() || done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  std::shared_future<void> done_;
};

// Starts a coroutine on the executor; a failure inside it ends it quietly.
Task spawn(core::Executor& executor, awaitable<void> body);

// Runs a coroutine on the executor and waits for its result on the calling
// thread, which must not be the executor's.
template <class T>
T run_and_wait(core::Executor& executor, awaitable<T> body);

}  // namespace local_session::async

#include "local_session/async_impl.hpp"
