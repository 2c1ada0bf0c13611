#pragma once
// Coordinated group starts: the one being negotiated over the LAN room and
// the live socket at once, and the confirmed one whose authority is being
// renewed. Other parts of the program stop a start here (the musician's
// cancel, a newer command, a closed channel, a changed roster), and the
// native group's handling of the start's own command is held back until the
// group has agreed to it.
//
// Locks: `pending` before `active`, `pending` before the cancelled ids; a
// start's deferral lock alone. The negotiation lock is held across one
// negotiation and never taken under any of them.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/json_fwd.hpp"
#include "native_group/native_group_state.hpp"
#include "native_start/async_lock.hpp"

namespace local_session {
class LocalSessionState;
}
namespace native_live_socket {
class NativeSocketState;
}

namespace native_start {

using core::json::Json;

// One coordinated start, shared by the slots, its task, its renewal and observers.
struct CoordinatedStart {
  std::string command_id;
  std::string socket_id;
  std::string code;
  Json lan_roster;
  Json ws_roster;
  std::stop_source token;
  std::uint64_t lan_operation = 0;

  // Observations of the start's own command held until release; at most 2.
  std::mutex deferral_mutex;
  std::vector<std::function<void()>> deferred;  // guarded by deferral_mutex
  bool released = false;                        // guarded by deferral_mutex
};

using StartPtr = std::shared_ptr<CoordinatedStart>;

// Where a start reaches the rest of the program; set once at start-up.
struct StartOptions {
  native_group::NativeGroupState* group = nullptr;
  local_session::LocalSessionState* lan = nullptr;
  native_live_socket::NativeSocketState* sockets = nullptr;
  // The renewal's 300 ms and the wait for the agreed moment. Unset: core::process_clock().
  std::shared_ptr<const core::Clock> clock;
  // The native session clock (ms). Unset: core::session_clock_ms.
  std::function<double()> native_clock;
  // Runs a task: a start that waited for its turn goes on there. Unset: a detached thread.
  std::function<void(std::function<void()>)> spawn;
  // Runs blocking work without waiting for it. Unset: a detached thread.
  std::function<void(std::function<void()>)> blocking;
};

class NativeStartState {
 public:
  NativeStartState() { configure({}); }
  explicit NativeStartState(StartOptions options);
  ~NativeStartState();
  NativeStartState(const NativeStartState&) = delete;
  NativeStartState& operator=(const NativeStartState&) = delete;

  // At start-up, before any start. Thread-safe: no.
  void configure(StartOptions options);
  const StartOptions& options() const { return options_; }
  double native_now() const;
  // Where renewals wait for their next cycle, on the options' clock: a
  // renewal holds no thread between cycles. Started at the first use.
  core::Executor& timers();

  // The slots and their locks; see the header's lock order. Starts take
  // their turn at negotiating through the asynchronous `start_lock`.
  AsyncLock start_lock;
  std::mutex pending_mutex;
  StartPtr pending;  // guarded by pending_mutex
  std::mutex active_mutex;
  StartPtr active;  // guarded by active_mutex
  std::mutex cancelled_mutex;
  std::deque<std::string> cancelled_ids;  // guarded by cancelled_mutex; oldest first, at most 128

 private:
  StartOptions options_;
  std::once_flag timers_started_;
  // Last: its thread ends, and the renewals' timers with it, before the rest goes.
  std::unique_ptr<core::Executor> timers_;
};

// A group command from a channel, before the native group's intake sees it:
// cancels a pending start it supersedes or names as cancelled, and holds the
// start's own command back until release. Any thread.
void observe_command(NativeStartState& state, std::string_view transport, std::string_view channel, Json message,
                     Json action, native_group::Reply reply, native_group::Emitter emit);
// A LAN session or live socket closed: its starts are cancelled. Any thread.
void local_closed(NativeStartState& state, std::uint64_t operation);
void socket_closed(NativeStartState& state, std::string_view socket_id);
// A channel's new participants: a start whose room changed is cancelled. Any thread.
void socket_roster(NativeStartState& state, std::string_view socket_id, const Json& participants);
void lan_roster(NativeStartState& state, std::uint64_t operation, const Json& participants);
// "native_group_start_cancel": ids of 1..64 bytes only. Any thread.
void cancel(NativeStartState& state, std::string_view command_id);
// Runs the observations held for the start, unless it was cancelled. Any thread.
void release(const StartPtr& start);

Json normalize_roster(const Json& roster);
bool roster_order(const Json& a, const Json& b);
bool same_roster(const Json& earlier, const Json& now);
bool startup_roster_safe(const Json& earlier, const Json& now);

}  // namespace native_start
