#pragma once
// This device's part in group rooms: over which channels it is in which room,
// the room's queue plan as the engine registered it, one command fence per
// room, and the executions of received group commands with their answers.
// Every engine action goes through one driver, a table of named audio
// operations; the program installs the real one at start-up.
//
// Locks: the execution lock (held by every job that drives the engine, one at
// a time) before the inner lock (short sections only, never across a driver
// call, a callback or a wait).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "group/messages.hpp"

namespace native_group {

using core::json::Json;

// One named audio operation of the engine and setlist player: a JSON object
// of arguments in, one JSON value or one error text out. May block (loads).
using Driver = std::function<core::Result<Json>(std::string_view operation, Json arguments)>;
// Runs a job on the blocking pool without waiting for it.
using BlockingRunner = std::function<void(std::function<void()>)>;
// Sends one answer back to the room over the channel that brought a command.
using Reply = std::function<void(const Json&)>;
// Passes one message on to the interface as the channel's event.
using Emitter = std::function<void(const Json&)>;
// The group worker's sends on a channel: a report ("transition_ready" or
// "queue_failure") to the room, or its error text. `channel` is the
// channel id of the binding: the live socket id for "ws", the LAN operation
// number in decimal for "lan". Called from the worker thread with no lock of
// this state held; must not block for long.
using ChannelSend = std::function<core::Result<void>(std::string_view channel, const Json& report)>;

struct NativeGroupOptions {
  // Unset: every operation fails with "native audio driver unavailable".
  Driver driver;
  // Unset: a detached thread per job.
  BlockingRunner blocking;
  // The native clock in milliseconds, shared with the LAN session.
  // Unset: core::session_clock_ms.
  std::function<double()> native_clock;
  // Paces the executor's polls and the group worker's cycle. Unset: the
  // monotonic clock.
  std::shared_ptr<const core::Clock> clock;
  // The "lan" channel's delivery (local_session::deliver_group_report).
  // Unset: every LAN send fails with "Подключение LAN закрыто".
  ChannelSend lan_send;
};

struct Core;

class NativeGroupState {
 public:
  NativeGroupState();
  explicit NativeGroupState(NativeGroupOptions options);
  ~NativeGroupState();
  // Stops the group worker and waits for it.
  NativeGroupState(const NativeGroupState&) = delete;
  NativeGroupState& operator=(const NativeGroupState&) = delete;

  // Installs the driver and pools; at start-up, before any other use.
  void configure(NativeGroupOptions options);
  // Installs the "ws" channel's send: the report written as compact JSON
  // text to the live socket with that id, or the socket's error text (an
  // unknown, full or closed socket). Until then "ws" sends fail with
  // "live socket not found". May be called at any time. Thread-safe: yes.
  void set_socket_send(ChannelSend send);
  // Stops the group worker and waits for it; no activation starts another.
  // For the program's end, before the states the driver reaches go.
  // Thread-safe: yes; not from the worker itself.
  void shutdown();
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
};

// Opens the channel `transport` ("lan" or "ws") with `channel` to room `code`,
// resetting the room's state when the channel or room changed. Any thread.
void activate(NativeGroupState& state, std::string_view transport, std::string_view channel, std::string_view code);
// Closes that channel; a channel bound with another id is left alone. Any thread.
void deactivate(NativeGroupState& state, std::string_view transport, std::string_view channel);
// Whether `generation` is still the state's generation. Any thread.
bool current(NativeGroupState& state, std::uint64_t generation);
// Whether the binding is registered for `plan` in room `code`. Any thread.
bool ready_binding(NativeGroupState& state, std::string_view code, const Json& plan);
// The message itself when its action's queue is `plan`. Pure.
std::optional<Json> message_for_plan(const std::optional<Json>& message, const Json& plan);
// Whether the native clock is strictly past `deadline` (false for a non-number). Any thread.
bool deadline_passed(NativeGroupState& state, const Json& deadline);

struct BindRequest {
  std::string code;
  Json queue;
  std::vector<Json> songs;
  std::uint64_t generation = 0;
  std::optional<std::vector<group::Resource>> catalog;
};
// Registers the set-list the interface just handed to the engine as the
// room's binding. Blocks (engine status); blocking pool only.
core::Result<void> bind(NativeGroupState& state, BindRequest request);
// Ends the binding; pauses and cancels the engine when it still plays the
// unbound set-list. Blocks; blocking pool only.
core::Result<void> unbind(NativeGroupState& state);

// Every command message a channel delivers, after the coordinated start saw
// it; `action` is the message's action on this device's native clock. Never
// fails: the outcome is an answer through `reply`, a message through `emit`,
// or nothing. Any thread; never blocks on the engine.
void observe_group_command(NativeGroupState& state, std::string_view transport, std::string_view channel,
                           Json message, Json action, Reply reply, Emitter emit);
// A confirmation of a running automatic set from one channel, on this
// device's native clock: kept per channel and fed to the room's pending
// transition, releasing the commands that waited for it. Any thread.
void accept_confirmation(NativeGroupState& state, std::string_view transport, std::string_view channel,
                         const Json& value);
// The intake's work for one command (also a held command's). Any thread.
void apply_group_command(NativeGroupState& state, std::string_view transport, std::string_view channel,
                         Json message, Json action, Reply reply, Emitter emit);
// Admits a stop this device issues itself ("disconnect-{}", "native-cancel-{}")
// and, when it hits the bound plan, stops the engine. Blocks until the stop is
// done; blocking pool only.
void admit_local_command(NativeGroupState& state, const std::string& code, const std::string& command_id,
                         const Json& action);

// A queue abort notice ("queue_aborted") from the channel `transport` with
// `channel`: when it names the room's running set, the engine stops the
// set's automatic transitions, the failure becomes the room's pending one
// with this transport told, and `emit` shows the notice once per channel.
// Returns at once; the work runs as a blocking job. Any thread.
void abort_queue(NativeGroupState& state, std::string_view transport, std::string_view channel, Json notice,
                 Emitter emit);
// A command message that carries a "queue_abort" object: admitted through
// the room's fence as the room's last command (never applied as a transport
// command), then its abort handled as abort_queue does. Any thread.
void handle_queue_abort(NativeGroupState& state, std::string_view transport, std::string_view channel,
                        const Json& message, Emitter emit);
// The coordinated start `command_id` of room `code` is no longer renewed:
// when it is still the room's last command, the engine stops its automatic
// transitions and the room's queue failure is recorded for the worker to
// report. Waits for the execution lock; blocking pool only.
void fail_future_for_command_blocking(NativeGroupState& state, std::string_view code, std::string_view command_id);

// Whether room `code` still waits on the transition of the confirmed start
// `run_id` (its readiness not yet complete at the native clock now): while it
// does, the start's authority is renewed. Any thread.
bool transition_pending(NativeGroupState& state, std::string_view code, std::string_view run_id);

}  // namespace native_group
