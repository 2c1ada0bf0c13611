/*
 * Negotiates one start over the live socket and the LAN session and keeps it confirmed afterwards.
 * native_group_start validates the request, puts it in the pending slot and queues for the start
 * lock; negotiate then runs the phases, each on both channels at once, with the state checked
 * again in between. A confirmed start moves into the active slot, its held observations run, and a
 * timer chain renews it. The start's stop token ties these together: stopping it fails the next
 * check, cuts short the wait for the agreed moment and ends the renewal.
 */
#include "native_start/coordinated_start.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/json.hpp"
#include "core/json_sorted.hpp"
#include "core/log.hpp"
#include "local_session/session_commands.hpp"
#include "native_live_socket/native_socket_state.hpp"

namespace native_start {
namespace {

using native_live_socket::Connection;
using Fail = core::Result<void>;

// Shared by the whole process, so each withdrawal gets a command id of its own: "native-cancel-1",
// "native-cancel-2" and so on.
std::atomic<std::uint64_t> next_cancel{1};

constexpr std::string_view kCancelled = "Запуск группы отменён";

bool member_true(const Json& value, std::string_view key) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

// Accepts integers only: 4 matches an expected 4, while 4.0, "4" and a missing key do not.
bool exact_integer(const Json& value, std::string_view key, std::int64_t expected) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && (it->is_number_integer() || it->is_number_unsigned()) &&
         it->get<std::int64_t>() == expected;
}

Json queue_of(const Json& action) {
  auto it = action.find("queue");
  return it != action.end() ? *it : Json(nullptr);
}

core::Result<local_session::NativeSnapshot> lan_snapshot(NativeStartState& state, std::uint64_t operation) {
  if (state.options().lan == nullptr) return core::fail("LAN недоступна");
  return local_session::native_snapshot(*state.options().lan, operation);
}

core::Result<Connection> socket_of(NativeStartState& state, const std::string& id) {
  if (state.options().sockets == nullptr) return core::fail("Подключение WS закрыто");
  return native_live_socket::connection(*state.options().sockets, id);
}

bool binding_ready(NativeStartState& state, const std::string& code, const Json& action) {
  return state.options().group != nullptr && native_group::ready_binding(*state.options().group, code, queue_of(action));
}

// Compares the present state with what was recorded at admission: the queue binding must still be
// ready, both channels must still be in the start's room, and each roster must still pass
// startup_roster_safe against its own earlier copy.
Fail check_channels(NativeStartState& state, const CoordinatedStart& start, const Json& action,
                    const Connection& socket) {
  if (start.token.stop_requested()) return core::fail(std::string(kCancelled));
  if (!binding_ready(state, start.code, action)) return core::fail("Подготовка нативной очереди изменилась");
  auto ws = socket.snapshot();
  if (!ws) return core::fail(ws.error());
  auto lan = lan_snapshot(state, start.lan_operation);
  if (!lan) return core::fail(lan.error());
  if (ws->code != start.code || lan->code != ws->code || !startup_roster_safe(start.ws_roster, ws->roster) ||
      !startup_roster_safe(start.lan_roster, lan->participants)) {
    return core::fail("Состав группы изменился");
  }
  return {};
}

// Sends a phase's message with its times moved onto the server's clock. A
// clock reading that is being checked again may be the server's clock
// stepping: the times wait for that check, so that the moment is not named
// by an offset a reading has just disputed.
Fail socket_request(const Connection& socket, const std::string& command_id, Json message,
                    const std::string& reply_type, std::stop_token token) {
  // Pointers into this function's own copy of the message, so the shift below leaves the LAN
  // half's times alone. Nothing may be added to or removed from the message until they have been
  // used.
  std::vector<Json*> times;
  auto action = message.find("action");
  if (action != message.end() && action->is_object()) {
    auto at = action->find("executeAt");
    if (at != action->end() && at->is_number()) times.push_back(&*at);
  }
  auto at = message.find("execute_at");
  if (at != message.end() && at->is_number()) times.push_back(&*at);
  auto snapshot = times.empty() ? socket.snapshot() : socket.settled_snapshot(token);
  if (!snapshot) return core::fail(snapshot.error());
  if (!times.empty()) {
    if (snapshot->clock_disputed) {
      core::log::warn("native_start", "the group server's clock is still being checked: " + command_id +
                                          " goes by the offset held");
    }
    // With an offset of 120, a native time of 51000 goes out as 51120.
    for (Json* time : times) *time = time->get<double>() + snapshot->clock_offset;
  }
  return socket.request_with_reply(command_id, core::json::sorted(message), reply_type, std::move(token));
}

// Turns the message built for the socket into the matching LAN call. The deadline is passed on
// unshifted, on the native clock. Any type not named here is handled as a commit and so needs a
// numeric execute_at.
Fail lan_request(NativeStartState& state, std::uint64_t operation, const std::string& command_id,
                 const Json& message) {
  if (state.options().lan == nullptr) return core::fail("LAN недоступна");
  auto& lan = *state.options().lan;
  const std::string type = message.value("type", "");
  if (type == "prepare_start") return local_session::native_prepare(lan, operation, message["action"], command_id);
  if (type == "release_start") return local_session::native_release(lan, operation, command_id);
  if (type == "confirm_start") return local_session::native_confirm(lan, operation, command_id);
  auto at = message.find("execute_at");
  if (at == message.end() || !at->is_number()) return core::fail("missing deadline");
  return local_session::native_commit(lan, operation, command_id, at->get<double>());
}

// Both halves of one phase; the socket's failure is the phase's first.
Fail both(NativeStartState& state, const CoordinatedStart& start, const Connection& socket, const Json& message,
          const std::string& reply_type, bool direct) {
  // The task borrows the caller's arguments by reference. That holds because the future is waited
  // for below, and a future from std::async also waits in its destructor if the LAN half throws.
  auto ws = std::async(std::launch::async, [&] {
    if (direct) {
      return socket.request_with_reply(start.command_id, core::json::sorted(message), reply_type,
                                       start.token.get_token());
    }
    return socket_request(socket, start.command_id, message, reply_type, start.token.get_token());
  });
  Fail lan = lan_request(state, start.lan_operation, start.command_id, message);
  // Waited for even when the LAN half has already failed, so no request of this phase is still
  // running when the next step or the cancel path begins.
  Fail remote = ws.get();
  if (!remote) return remote;
  return lan;
}

Json message(std::string_view type, const std::string& id) {
  Json m = Json::object();
  m["command_id"] = id;
  m["type"] = type;
  return m;
}

// Withdraws the start everywhere: the token is stopped, held observations are dropped, and both
// channels and the local group receive the start's own action turned into a stop. Send results are
// ignored, so one closed channel does not keep the others from being told.
void cancel_path(NativeStartState& state, const StartPtr& start, const Json& action) {
  start->token.request_stop();
  {
    std::lock_guard lock(start->deferral_mutex);
    start->deferred.clear();
  }
  Json cancel = action;
  // The rest of the action is kept. Only playback is switched off, the time set to now, and the
  // withdrawn start named.
  cancel["playing"] = false;
  cancel["executeAt"] = state.native_now();
  cancel["cancelledStart"] = start->command_id;
  const std::string cancel_id = "native-cancel-" + std::to_string(next_cancel.fetch_add(1));
  if (auto socket = socket_of(state, start->socket_id)) {
    (void)socket->send(message("cancel_start", start->command_id));
    Json remote = cancel;
    // The server's copy needs server time, while the LAN and the local group below take the native
    // time in `cancel`.
    if (auto snapshot = socket->snapshot()) remote["executeAt"] = state.native_now() + snapshot->clock_offset;
    Json command = Json::object();
    command["action"] = remote;
    command["command_id"] = cancel_id;
    command["type"] = "command";
    (void)socket->send(core::json::sorted(command));
  }
  if (state.options().lan != nullptr) {
    local_session::native_cancel(*state.options().lan, start->lan_operation, start->command_id, cancel, cancel_id);
  }
  if (state.options().group != nullptr) {
    native_group::admit_local_command(*state.options().group, start->code, cancel_id, cancel);
  }
}

void end(NativeStartState& state, const StartPtr& start) {
  std::lock_guard lock(state.pending_mutex);
  // A newer start may already have taken the slot, and it must not be cleared by the older one
  // finishing.
  if (state.pending == start) state.pending.reset();
}

// The phases, from the turn to the agreed moment; a failure's text is the
// start's answer once the cancel path has run.
Fail negotiate(NativeStartState& state, const StartPtr& start, const Connection& socket, const Json& action) {
  const std::string& command_id = start->command_id;
  // Run before each phase, since waiting for replies leaves time for a room, roster or queue to
  // change. The second look at the token catches a stop that arrived while the channels were being
  // read.
  auto check = [&]() -> Fail {
    if (auto ok = check_channels(state, *start, action, socket); !ok) return ok;
    if (start->token.stop_requested()) return core::fail(std::string(kCancelled));
    return {};
  };

  if (auto ok = check(); !ok) return ok;
  Json prepare = message("prepare_start", command_id);
  prepare["action"] = action;
  if (auto ok = both(state, *start, socket, prepare, "start_prepared", false); !ok) return ok;

  if (auto ok = check(); !ok) return ok;
  // Read only after both sides are prepared, so slow preparation does not use up the second;
  // commit, release and confirm have to fit into it. At a native time of 50000 the start is set
  // for 51000.
  const double execute_at = state.native_now() + 1000;
  Json commit = message("commit_start", command_id);
  commit["deferred"] = true;
  commit["execute_at"] = execute_at;
  if (auto ok = both(state, *start, socket, commit, "start_committed", false); !ok) return ok;

  if (auto ok = check(); !ok) return ok;
  if (auto ok = both(state, *start, socket, message("release_start", command_id), "start_released", false); !ok) {
    return ok;
  }

  if (auto ok = check(); !ok) return ok;
  if (start->token.stop_requested()) return core::fail("Подтверждение группы отменено");
  {
    // Reads the rooms once more right before the confirmation, the step after which the start
    // becomes active.
    auto ws_now = socket.snapshot();
    if (!ws_now) return core::fail(ws_now.error());
    auto lan_now = lan_snapshot(state, start->lan_operation);
    if (!lan_now) return core::fail(lan_now.error());
    if (ws_now->code != start->code || lan_now->code != ws_now->code) return core::fail("Комната группы изменилась");
  }
  if (auto ok = both(state, *start, socket, message("confirm_start", command_id), "start_confirmation", true); !ok) {
    return ok;
  }

  {
    // Published before the held observations run, so a newer native_group_start already finds this
    // start in the slot and can stop it.
    std::lock_guard active(state.active_mutex);
    state.active = start;
  }
  release(start);
  maintain(state, start);

  const core::Clock& clock = *state.options().clock;
  // The moment is on the native clock but the wait is on the options' clock, so only the remaining
  // time carries over: 51000 less a native time of 50400 leaves 600 ms. If the phases took longer
  // than the second, the wait is zero.
  const double wait = execute_at - state.native_now();
  clock.wait_until(clock.now_ms() + std::max(0.0, wait), start->token.get_token());
  // A stop counts as a failure only while the moment is still ahead. Once it has passed, the start
  // has taken place and the outcome is success.
  if (start->token.stop_requested() && state.native_now() < execute_at) {
    return core::fail("Запуск отменён до общего срока");
  }
  return {};
}

// One renewal of a confirmed start's authority: a cycle every 300 ms on the
// state's timers, ended by the first failed cycle or by the start's token.
struct Renewal {
  NativeStartState& state;
  StartPtr start;
  std::mutex mutex;
  core::TimerId timer = 0;  // guarded by mutex
  bool ended = false;       // guarded by mutex
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;
};

// Renews only while the group still reports the command's transition as pending, so the renewal
// also comes to its ordinary end through this failure. The confirmation is sent without waiting
// for a reply, unlike in negotiate.
Fail renew_once(NativeStartState& state, const CoordinatedStart& start) {
  if (state.options().group == nullptr ||
      !native_group::transition_pending(*state.options().group, start.code, start.command_id)) {
    return core::fail("Истекло подтверждение группы");
  }
  auto socket = socket_of(state, start.socket_id);
  if (!socket) return core::fail(socket.error());
  auto ws = socket->snapshot();
  if (!ws) return core::fail(ws.error());
  auto lan = lan_snapshot(state, start.lan_operation);
  if (!lan) return core::fail(lan.error());
  if (ws->code != start.code || lan->code != ws->code) return core::fail("Комната группы изменилась");
  if (auto sent = socket->send(message("confirm_start", start.command_id)); !sent) return sent;
  return local_session::native_confirm(*state.options().lan, start.lan_operation, start.command_id);
}

// Every ending, once: the lapsed-start task, then the active slot.
void end_renewal(const std::shared_ptr<Renewal>& renewal) {
  NativeStartState& state = renewal->state;
  {
    std::lock_guard lock(renewal->mutex);
    // Several paths lead here, such as a failed cycle and the stop callback that the same failure
    // sets off; the first one does the work.
    if (renewal->ended) return;
    renewal->ended = true;
    state.timers().cancel(renewal->timer);
  }
  const StartPtr& start = renewal->start;
  if (state.options().group != nullptr) {
    // Handed off because the call blocks and this runs on the timers. Code and id are copied, so
    // the task does not depend on the start's lifetime.
    state.options().blocking([group = state.options().group, code = start->code, id = start->command_id] {
      native_group::fail_future_for_command_blocking(*group, code, id);
    });
  }
  std::lock_guard lock(state.active_mutex);
  // A newer start may be in the slot by now; only this renewal's own start is removed.
  if (state.active == start) state.active.reset();
}

void next_cycle(const std::shared_ptr<Renewal>& renewal);

void renewal_cycle(const std::shared_ptr<Renewal>& renewal) {
  const StartPtr& start = renewal->start;
  if (start->token.stop_requested()) {
    end_renewal(renewal);
    return;
  }
  if (auto cycle = renew_once(renewal->state, *start); !cycle) {
    core::log::warn("native_start", "native group authority renewal failed: " + cycle.error());
    // Stops more than the renewal: if negotiate is still waiting for the agreed moment, it wakes,
    // fails and runs the cancel path.
    start->token.request_stop();
    end_renewal(renewal);
    return;
  }
  next_cycle(renewal);
}

// The wait starts afresh after each cycle.
void next_cycle(const std::shared_ptr<Renewal>& renewal) {
  std::lock_guard lock(renewal->mutex);
  if (renewal->ended) return;
  // The closure owns the renewal between cycles. Since the next timer is armed only after a cycle
  // has finished, a cycle of 40 ms puts the beginnings 340 ms apart.
  renewal->timer = renewal->state.timers().after(300, [renewal] { renewal_cycle(renewal); });
}

}  // namespace

void native_group_start(NativeStartState& state, const std::string& socket_id, std::uint64_t lan_operation,
                        const std::string& command_id, Json action, StartDone done) {
  // Set before validation and kept in the action that every later phase and the cancel path use.
  if (action.is_object()) action["confirmationRequired"] = true;
  const Json queue = action.is_object() ? queue_of(action) : Json(nullptr);
  if (command_id.empty() || command_id.size() > 64 || !action.is_object() || action.empty() ||
      !member_true(action, "playing") || !queue.is_object() || !member_true(queue, "autoAdvance")) {
    return done(core::fail("Некорректный нативный запуск группы"));
  }
  auto socket = socket_of(state, socket_id);
  if (!socket) return done(core::fail(socket.error()));
  auto ws = socket->snapshot();
  if (!ws) return done(core::fail(ws.error()));
  auto lan = lan_snapshot(state, lan_operation);
  if (!lan) return done(core::fail(lan.error()));
  if (lan->participants.is_array()) {
    for (const auto& participant : lan->participants) {
      // Every LAN participant must report exactly these versions, the same numbers socket_target
      // writes into the socket's query. One older or newer device refuses the whole start.
      if (!exact_integer(participant, "startProtocol", 4) || !exact_integer(participant, "queueFailureProtocol", 1)) {
        return done(core::fail("Обновите все устройства LAN-группы"));
      }
    }
  }
  if (lan->code != ws->code) return done(core::fail("Каналы подключены к разным комнатам"));
  if (!binding_ready(state, ws->code, action)) return done(core::fail("Нативная очередь ещё не подготовлена"));

  auto start = std::make_shared<CoordinatedStart>();
  start->command_id = command_id;
  start->socket_id = socket_id;
  start->code = ws->code;
  start->lan_roster = lan->participants;
  start->ws_roster = ws->roster;
  start->lan_operation = lan_operation;
  {
    // Held across the whole block, so the check of the cancelled ids and the publishing of the new
    // start form one step for other holders of this mutex. The other two locks are taken inside
    // it, one after the other, as the lock order demands.
    std::lock_guard pending(state.pending_mutex);
    {
      std::lock_guard active(state.active_mutex);
      if (state.active) {
        state.active->token.request_stop();
        state.active.reset();
      }
    }
    {
      std::lock_guard cancelled(state.cancelled_mutex);
      if (std::find(state.cancelled_ids.begin(), state.cancelled_ids.end(), command_id) !=
          state.cancelled_ids.end()) {
        return done(core::fail("Запуск группы уже отменён"));
      }
    }
    // The older start is only told to stop. It still gets its turn at the lock, fails its next
    // check, and withdraws and answers for itself.
    if (state.pending) state.pending->token.request_stop();
    state.pending = start;
  }

  // From here the closure owns all it needs except `state`, which must outlive it: it may run now
  // on this thread or much later on another.
  state.start_lock.acquire([&state, start, socket = std::move(*socket), action = std::move(action),
                            done = std::move(done)] {
    Fail outcome;
    // An exception has to become an ordinary failure, otherwise the steps below would be skipped:
    // the lock would stay held and no later start would get its turn.
    try {
      outcome = negotiate(state, start, socket, action);
    } catch (const std::exception& error) {
      outcome = core::fail(std::string("native group start failed: ") + error.what());
    }
    if (!outcome) cancel_path(state, start, action);
    end(state, start);
    // Released before the answer is given, so the next start does not wait for whatever `done`
    // does.
    state.start_lock.unlock();
    done(std::move(outcome));
  });
}

void maintain(NativeStartState& state, const StartPtr& start) {
  auto renewal = std::shared_ptr<Renewal>(new Renewal{state, start});
  // The callback is stored inside the renewal, so a strong pointer in it would make the renewal
  // keep itself alive.
  std::weak_ptr<Renewal> weak = renewal;
  // A cancelled start ends its renewal at once, not at the next cycle.
  renewal->on_cancel.emplace(start->token.get_token(), std::function<void()>([weak, &state] {
                               // Posted instead of run in place: request_stop calls this on the
                               // stopping thread, which in native_group_start holds active_mutex,
                               // and end_renewal locks that same mutex.
                               state.timers().post([weak] {
                                 if (auto alive = weak.lock()) end_renewal(alive);
                               });
                             }));
  next_cycle(renewal);
}

}  // namespace native_start
