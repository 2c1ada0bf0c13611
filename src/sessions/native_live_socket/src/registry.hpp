#pragma once
// The registry of open sockets and what their tasks share.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/executor.hpp"
#include "native_live_socket/native_socket_state.hpp"

namespace native_live_socket {

struct Registry : std::enable_shared_from_this<Registry> {
  SocketOptions options;

  std::mutex layers_mutex;
  std::shared_ptr<SocketLayers> layers = std::make_shared<SocketLayers>();  // guarded by layers_mutex

  std::mutex mutex;
  std::unordered_map<std::string, Connection> sockets;  // guarded by mutex

  std::atomic<bool> stopping{false};
  std::once_flag executor_started;
  std::unique_ptr<core::Executor> executor;

  // Tests: runs in a connection's reader on each message it has read, before
  // the loop is handed it, and may throw there as the reader's own
  // allocations may. Set before any socket opens.
  std::function<void(std::string_view text)> read_hook;

  std::shared_ptr<SocketLayers> current_layers() {
    std::lock_guard lock(layers_mutex);
    return layers;
  }
  const core::Clock& clock() const { return *options.clock; }
  double native_now() const { return options.native_clock(); }
  core::Executor& runtime();
  // A failed emission is logged and otherwise ignored.
  void emit(std::string_view id, std::string_view event, const Json& data) const noexcept;
  // Removes the socket, cancelling its token; the registry's handle is dropped.
  void remove(std::string_view id);
  // The end of a socket's task: its starts stop, it leaves the registry and
  // the native group, and the interface hears "close". Each step runs
  // whatever an earlier one threw, so the socket never stays registered.
  void finish(const std::string& id) noexcept;
};

// Logs, once per text, "live socket <id>: <what>: <the exception's text>".
void log_exception(std::string_view id, std::string_view what, const std::exception_ptr& failure) noexcept;

// The wait before the reconnect attempt that follows `n` earlier ones of
// the same window: 500 ms doubling, at most 10 s.
double backoff_delay_ms(std::uint32_t n);

// The request id a clock reply's "sent_at" (below 0) carries back: the
// integer part of its negation, or none when no 64-bit id can be that.
std::optional<std::uint64_t> clock_reply_id(double sent_at);

// The socket's task, on the registry's executor.
void spawn_socket_task(const std::shared_ptr<Registry>& registry, std::string id, std::string url,
                       std::string code);

}  // namespace native_live_socket
