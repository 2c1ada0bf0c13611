#pragma once
// The native group binding and the coordinated start as a LAN session sees
// them: the session's event sink lets them see every event first and hands
// some over to them entirely. The program installs its layers on the
// LocalSessionState; until then this base class stands in: nothing is bound,
// so events are emitted as they come and confirmations are dropped.
//
// The sink may call these with the LocalSessionState lock held (a command
// publishing to the room); an implementation never takes that lock, and
// answers a command through the given ReadyAnswer, which hands the answer on
// instead of running it there.

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/json_fwd.hpp"

namespace local_session {

// Emits one payload as "local-session-event"; call at most once per event.
using Emit = std::function<void(const core::json::Json&)>;
// The native layers' answer to a LAN command: a {"type":"ready",...} message.
using ReadyAnswer = std::function<void(const core::json::Json&)>;

class GroupLayers {
 public:
  virtual ~GroupLayers() = default;

  // Binds this device to the room on the "lan" transport; channel is the
  // session's operation number as decimal text. Thread-safe: yes.
  virtual void activate(std::string_view channel, std::string_view code);
  // Ends that binding. Thread-safe: yes.
  virtual void deactivate(std::string_view channel);
  // Cancels the coordinated starts pending on this LAN session. Thread-safe: yes.
  virtual void local_closed(std::uint64_t operation);
  // The coordinated start's roster check on a participants event.
  virtual void participants(std::uint64_t operation, const core::json::Json& participants);
  // A start confirmation; never emitted to the interface.
  virtual void accept_confirmation(std::string_view channel, const core::json::Json& event);
  // A queue abort notice; emits it when done (unless already told).
  virtual void abort_queue(std::string_view channel, const core::json::Json& event, Emit emit);
  // A command carrying a queue abort; emits its "queue_abort" object.
  virtual void handle_queue_abort(std::string_view channel, const core::json::Json& event, Emit emit);
  // A command on this device's clock; executes it when bound and emits it.
  virtual void observe_command(std::string_view channel, const core::json::Json& event, Emit emit,
                               ReadyAnswer answer);
};

}  // namespace local_session
