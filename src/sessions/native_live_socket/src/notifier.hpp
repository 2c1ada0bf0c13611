#pragma once
// How a socket's task waits: it sleeps on its Notifier until something
// changed or a moment came, then looks at each of its sources again in its
// fixed order. Moments are on the executor's clock, so tests move them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <limits>
#include <memory>

#include "core/executor.hpp"

namespace native_live_socket {

namespace asio = boost::asio;
using asio::awaitable;

inline constexpr double kNever = std::numeric_limits<double>::infinity();

// Executor thread only, except notify_from_any_thread. A notification that
// comes while nobody waits is kept for the next wait.
class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  explicit Notifier(core::Executor& executor);
  void notify();
  void notify_from_any_thread();
  // Returns once notified since the last wait returned, or once the clock
  // reaches `deadline_ms`.
  awaitable<void> wait_until(double deadline_ms);
  double now() const { return executor_.clock().now_ms(); }
  core::Executor& executor() const { return executor_; }

 private:
  core::Executor& executor_;
  asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace native_live_socket
