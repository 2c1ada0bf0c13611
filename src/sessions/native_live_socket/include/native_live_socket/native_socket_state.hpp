#pragma once
// The live sockets to the group server that the interface holds open through
// the native side, by the interface's own socket ids. Each open socket is
// served by one task (its connection and frame loop) on this state's
// executor; everything a socket reports reaches the interface as the event
// "native-live-socket".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "native_live_socket/connection.hpp"

namespace native_live_socket {

// Emits one {"id","event","data"} payload as "native-live-socket". Never blocks.
using EventEmitter = std::function<void(const Json&)>;
// Passes one message of a socket on to the interface as its "message" event.
using MessageEmitter = std::function<void(const Json&)>;
// Queues one answer on a socket; a full or closed queue drops it silently.
using ReplySender = std::function<void(const Json&)>;

// What a live socket hands to the native group and the coordinated start.
// The program installs its layers at start-up; until then this base class
// stands in: nothing is bound and commands are only passed on to the
// interface. Called on the socket's task; an implementation never blocks on
// the engine.
class SocketLayers {
 public:
  virtual ~SocketLayers() = default;
  // The "ws" channel of this socket opened on room `code`, or closed.
  virtual void activate(std::string_view socket_id, std::string_view code);
  virtual void deactivate(std::string_view socket_id);
  // Coordinated starts on this socket are to stop.
  virtual void socket_closed(std::string_view socket_id);
  // The room's participants changed.
  virtual void socket_roster(std::string_view socket_id, const Json& participants);
  // A command on this device's native clock: `action` is converted, the
  // message keeps the server's time.
  virtual void observe_command(std::string_view socket_id, const Json& message, const Json& action,
                               ReplySender reply, MessageEmitter emit);
  // A start confirmation on the native clock; never passed to the interface.
  virtual void accept_confirmation(std::string_view socket_id, const Json& message);
  // A queue abort notice; emitted when handled.
  virtual void abort_queue(std::string_view socket_id, const Json& message, MessageEmitter emit);
  // A command carrying a queue abort; its "queue_abort" record is emitted.
  virtual void handle_queue_abort(std::string_view socket_id, const Json& message, MessageEmitter emit);
};

struct SocketOptions {
  // Deadlines, back-off, clock ticks and silence wait on this clock.
  // Unset: core::process_clock().
  std::shared_ptr<const core::Clock> clock;
  // The native session clock (ms) that clock requests are timed with.
  // Unset: core::session_clock_ms.
  std::function<double()> native_clock;
  // Unset: events go nowhere.
  EventEmitter emit;
  // For an event that supersedes the queued one of the same key (a room's
  // newest participant list). Unset: `emit`.
  std::function<void(std::string_view key, const Json&)> emit_latest;
};

struct Registry;

class NativeSocketState {
 public:
  NativeSocketState();
  explicit NativeSocketState(SocketOptions options);
  // Closes every socket and joins the sockets' executor.
  ~NativeSocketState();
  NativeSocketState(const NativeSocketState&) = delete;
  NativeSocketState& operator=(const NativeSocketState&) = delete;

  // At start-up, before any socket opens. Thread-safe: no.
  void configure(SocketOptions options);
  void set_layers(std::shared_ptr<SocketLayers> layers);

  const std::shared_ptr<Registry>& registry() const { return registry_; }

 private:
  std::shared_ptr<Registry> registry_;
};

// "native_live_socket_open": validates the address, registers the id and
// starts its task. Main thread (any thread).
core::Result<void> open(NativeSocketState& state, std::string_view id, std::string_view url);
// "native_live_socket_send": queues one JSON text. Never blocks.
core::Result<void> send(NativeSocketState& state, std::string_view id, std::string_view data);
// "native_live_socket_close": ends the socket now; never fails.
void close(NativeSocketState& state, std::string_view id);
// A clone of the socket's handle, or "Подключение WS закрыто". Any thread.
core::Result<Connection> connection(NativeSocketState& state, std::string_view id);
// How many sockets are registered (tests). Any thread.
std::size_t open_count(NativeSocketState& state);

}  // namespace native_live_socket
