// The group commands on an open session: readiness, publishing, the
// interface's two-phase start, the LAN half of the coordinated start, start
// confirmations and the master's own reports. Lock order: the session state,
// then the room's transport, then its participants.
#include <cmath>
#include <limits>

#include "core/clock.hpp"
#include "core/json_sorted.hpp"
#include "group/queue_rules.hpp"
#include "local_session/session_commands.hpp"
#include "session_api.hpp"

namespace local_session {

using group::member;

namespace {

// The least time in ms that must remain before a held start's deadline when it is released: for a
// deadline of 10000 a release at 9800 passes and one at 9801 is refused.
constexpr double kReleaseLeadMs = 200;

using Guard = core::PoisonMutex<CurrentSession>::Guard;

// In the callers, *current is the guard, **current the session holder, which is false while no
// session is open, and ***current the session itself.
core::Result<Guard> lock_state(LocalSessionState::Core& core) { return core.current.lock(kStatePoisoned); }

// The room of the current session when `operation` is still current and this
// device masters it.
core::Result<std::shared_ptr<Room>> master_room(const Guard& current, const LocalSessionState::Core& core,
                                                std::uint64_t operation, std::string_view changed,
                                                std::string_view not_master) {
  // Compared under the session lock, which the caller proves it holds by passing its guard. The
  // generation comes first, so a command left over from an earlier connection is told that the
  // connection changed, whatever role this device has now.
  if (core.generation.load() != operation) return core::fail(std::string(changed));
  if (!*current || !(*current)->master()) return core::fail(std::string(not_master));
  return (*current)->room;
}

constexpr std::string_view kGroupChanged = "Подключение группы изменилось";
constexpr std::string_view kNotMaster = "это устройство не является локальным мастером";
constexpr std::string_view kLanChanged = "Подключение LAN изменилось";
constexpr std::string_view kMasterGone = "Локальный мастер отключён";

// Publishes a committed start; when that fails, nothing of it reached the
// room, so the gate is put back as it was before the commit: a start left
// armed and published would otherwise be named by a later abort and its id
// refused by the fence for good.
core::Result<Published> publish_committed(RoomTransport& transport, Room& room, const Json& committed,
                                          const std::string& command_id, group_start::StartGate::Saved before) {
  // An action that cannot be read back takes the same path as a publication that fails, so in both
  // cases the gate is restored.
  auto action = group::read_transport_action(committed);
  core::Result<Published> published =
      action ? publish_locked(transport, room, *action, command_id) : core::fail(action.error());
  if (!published) transport.start_gate.restore(std::move(before));
  return published;
}

}  // namespace

double clock_ms() { return core::session_clock_ms(); }

core::Result<void> apply_ready(LocalSessionState::Core& core, bool ready,
                               const std::optional<group::QueueReadyFor>& ready_for) {
  auto current = lock_state(core);
  if (!current) return core::fail(current.error());
  // Without a session, or on the master itself, there is nobody to send readiness to, and that
  // counts as success. Only a joiner without a working link gets an error.
  if (!**current || (**current)->master()) return {};
  auto& joiner = *(**current)->joiner;
  if (!joiner.is_connected()) return core::fail("LAN переподключается");
  const Json line{{"ready", ready},
                  {"readyFor", ready_for ? group::queue_ready_for_json(*ready_for) : Json(nullptr)},
                  {"type", "ready"}};
  if (!joiner.outgoing.send(core::json::dump(line))) return core::fail("локальное соединение закрыто");
  return {};
}

core::Result<void> apply_ready(LocalSessionState& state, bool ready,
                               const std::optional<group::QueueReadyFor>& ready_for) {
  return apply_ready(*state.core(), ready, ready_for);
}

void ready_command(LocalSessionState::Core& core, std::uint64_t operation, const Json& message) {
  if (core.generation.load() != operation) return;
  const Json& ready = member(message, "ready");
  // A message with a wrong type in either field is dropped whole and without an error. Sending the
  // flag without its unreadable target would turn it into a readiness for nothing in particular.
  if (!ready.is_boolean()) return;
  std::optional<group::QueueReadyFor> ready_for;
  if (const Json& target = member(message, "readyFor"); !target.is_null()) {
    auto read = group::read_queue_ready_for(target);
    if (!read) return;
    ready_for = std::move(*read);
  }
  (void)apply_ready(core, ready.get<bool>(), ready_for);
}

core::Result<void> publish_command(LocalSessionState& state, const group::TransportAction& action,
                                   const std::string& command_id) {
  auto& core = *state.core();
  auto current = lock_state(core);
  if (!current) return core::fail(current.error());
  // No operation number is taken here, unlike in the start commands: the action goes to whichever
  // room is current, as long as this device is its master.
  if (!**current || !(**current)->master()) return core::fail(std::string(kNotMaster));
  // The session lock is held for the whole publication; the sink never takes it.
  return send_command(*(**current)->room, action, command_id);
}

// First phase of a start: the gate stores the full transport state under the command id, and
// nothing is published until a commit names the same id.
core::Result<void> prepare_start_locked(LocalSessionState& state, std::uint64_t operation,
                                        const group::TransportAction& action, const std::string& command_id) {
  auto& core = *state.core();
  auto current = lock_state(core);
  if (!current) return core::fail(current.error());
  TS_TRY(room, master_room(*current, core, operation, kGroupChanged, kNotMaster));
  auto transport = room->transport.lock(kTransportPoisoned);
  if (!transport) return core::fail(transport.error());
  auto& gate_owner = **transport;
  // This only asks the fence and records nothing, so the check does not use up the id for the
  // later publication.
  if (!gate_owner.fence.admissible(command_id)) return core::fail("команда запуска устарела");
  TS_TRY(value, transport_state(gate_owner, *room, action));
  const double now = room->time.clock_ms();
  gate_owner.start_gate.expire(now);
  // Only a state that is playing and has a queue can be prepared, under an id of 1 to 64 bytes.
  // The clock must be finite because comparisons with NaN are false, which would make the deadline
  // checks meaningless.
  if (command_id.empty() || command_id.size() > 64 || !std::isfinite(now) || !value.is_object() ||
      !(member(value, "playing") == true) || !member(value, "queue").is_object())
    return core::fail("некорректный запрос согласования запуска");
  return gate_owner.start_gate.prepare(command_id, value, now);
}

core::Result<void> commit_start(LocalSessionState& state, std::uint64_t operation, const std::string& command_id,
                                double execute_at) {
  auto& core = *state.core();
  auto current = lock_state(core);
  if (!current) return core::fail(current.error());
  TS_TRY(room, master_room(*current, core, operation, kGroupChanged, kNotMaster));
  Published published;
  {
    auto transport = room->transport.lock(kTransportPoisoned);
    if (!transport) return core::fail(transport.error());
    auto& room_state = **transport;
    // Saved before the commit changes the gate, because a failed publication has to undo the
    // commit as well. If the commit itself fails, the function returns before anything is
    // published.
    const auto before = room_state.start_gate.save();
    TS_TRY(committed, room_state.start_gate.commit(command_id, execute_at, room->time.clock_ms()));
    TS_TRY(done, publish_committed(room_state, *room, committed, command_id, before));
    published = std::move(done);
  }
  // The block above has released the transport lock, so the result is handed on without it; the
  // session lock is still held.
  hand_published(*room, std::move(published));
  return {};
}

core::Result<void> cancel_start_locked(LocalSessionState& state, std::uint64_t operation,
                                       const std::string& command_id) {
  auto& core = *state.core();
  auto current = lock_state(core);
  if (!current) return core::fail(current.error());
  if (core.generation.load() != operation) return core::fail(std::string(kGroupChanged));
  // With no room of its own this device has no start to cancel, so that is success, while a
  // changed generation is reported as an error above.
  if (!**current || !(**current)->master()) return {};
  auto transport = (**current)->room->transport.lock(kTransportPoisoned);
  if (!transport) return core::fail(transport.error());
  (*transport)->start_gate.cancel(command_id);
  return {};
}

core::Result<void> native_prepare(LocalSessionState& state, std::uint64_t operation, const Json& action,
                                  const std::string& command_id) {
  // An unreadable action fails here, before any lock is taken; the rest is the same preparation
  // the interface uses.
  TS_TRY(read, group::read_transport_action(action));
  return prepare_start_locked(state, operation, read, command_id);
}

core::Result<void> native_commit(LocalSessionState& state, std::uint64_t operation, const std::string& command_id,
                                 double execute_at) {
  auto& core = *state.core();
  auto current = lock_state(core);
  if (!current) return core::fail(current.error());
  TS_TRY(room, master_room(*current, core, operation, kLanChanged, kMasterGone));
  auto transport = room->transport.lock(kTransportPoisoned);
  if (!transport) return core::fail(transport.error());
  auto& gate = (*transport)->start_gate;
  // The committed transport is not needed here: the gate keeps it in the armed start, where
  // native_release picks it up. This call neither publishes nor hands on anything.
  TS_TRY(committed, gate.commit(command_id, execute_at, room->time.clock_ms()));
  (void)committed;
  // Held back until both channels committed (release).
  gate.armed()->published = false;
  return {};
}

core::Result<void> native_release(LocalSessionState& state, std::uint64_t operation, const std::string& command_id) {
  auto& core = *state.core();
  auto current = lock_state(core);
  if (!current) return core::fail(current.error());
  TS_TRY(room, master_room(*current, core, operation, kLanChanged, kMasterGone));
  Published published;
  {
    auto transport = room->transport.lock(kTransportPoisoned);
    if (!transport) return core::fail(transport.error());
    auto& room_state = **transport;
    auto& armed = room_state.start_gate.armed();
    const double now = room->time.clock_ms();
    // Release needs the master's own armed start with this very id, not yet published, so a second
    // release of the same start is refused. The lead is tested as a negated comparison so that a
    // NaN would be refused too.
    if (!armed || armed->owner != group_start::kMasterOwner || armed->command_id != command_id || armed->published ||
        !(armed->deadline - now >= kReleaseLeadMs))
      return core::fail("согласованный старт отменён или его срок устарел");
    armed->published = true;
    // Copied out of the gate, so the publication does not depend on the armed start staying in
    // place.
    const Json committed = armed->transport;
    auto before = room_state.start_gate.save();
    before.armed.reset();  // nothing of the start went out: it is not kept
    // On failure the gate is restored without the armed start, so calling release again finds
    // nothing to release and the start has to be prepared anew.
    TS_TRY(done, publish_committed(room_state, *room, committed, command_id, std::move(before)));
    published = std::move(done);
  }
  hand_published(*room, std::move(published));
  return {};
}

void native_cancel(LocalSessionState& state, std::uint64_t operation, const std::string& start_id,
                   const Json& cancel_action, const std::string& cancel_id) {
  (void)cancel_start_locked(state, operation, start_id);
  // cancel_start_locked took the session lock and has let it go, so the lock is taken again and
  // the generation and role are checked afresh: the session may have changed in between. Its
  // result is ignored, so the cancel action is sent even when the gate held no such start.
  auto& core = *state.core();
  auto current = lock_state(core);
  if (!current) return;
  if (core.generation.load() != operation || !**current || !(**current)->master()) return;
  auto action = group::read_transport_action(cancel_action);
  if (!action) return;
  (void)send_command(*(**current)->room, *action, cancel_id);
}

core::Result<NativeSnapshot> native_snapshot(LocalSessionState& state, std::uint64_t operation) {
  auto& core = *state.core();
  auto current = lock_state(core);
  if (!current) return core::fail(current.error());
  TS_TRY(room, master_room(*current, core, operation, kLanChanged, kMasterGone));
  // Built while the session lock is held, so the code and the participants belong to the same
  // room. Only the participants are kept from the message.
  Json message = participants_message(*room);
  return NativeSnapshot{room->code, member(message, "participants")};
}

core::Result<void> native_confirm(LocalSessionState& state, std::uint64_t operation, const std::string& command_id) {
  auto& core = *state.core();
  auto current = lock_state(core);
  if (!current) return core::fail(current.error());
  TS_TRY(room, master_room(*current, core, operation, kLanChanged, "Мастер LAN отключён"));
  return confirm_start(*room, command_id);
}

namespace {
std::shared_ptr<Room> own_room(LocalSessionState& state, std::uint64_t operation) {
  auto& core = *state.core();
  auto current = lock_state(core);
  // Every reason for having no room gives null, so the callers below silently drop a report that
  // comes after the connection changed.
  if (!current || core.generation.load() != operation || !**current || !(**current)->master()) return nullptr;
  return (**current)->room;
}
}  // namespace

void master_transition_ready(LocalSessionState& state, std::uint64_t operation, const group::TransitionReady& report) {
  // The session lock was released when own_room returned; the shared pointer keeps the room alive
  // if the session closes meanwhile.
  if (auto room = own_room(state, operation)) record_transition(*room, std::string(kMasterId), report);
}

void master_queue_failure(LocalSessionState& state, std::uint64_t operation, const group::QueueFailure& failure) {
  if (auto room = own_room(state, operation)) publish_queue_failure(*room, std::string(kMasterId), failure);
}

core::Result<void> send_to_master(LocalSessionState& state, std::uint64_t operation, const Json& line) {
  auto& core = *state.core();
  auto current = lock_state(core);
  if (!current) return core::fail(current.error());
  // A line from an earlier operation, or from a device that is now master, is dropped as a
  // success, while a lost link to a current master is an error the caller can act on.
  if (core.generation.load() != operation || !**current || (**current)->master()) return {};
  auto& joiner = *(**current)->joiner;
  if (!joiner.is_connected()) return core::fail("LAN переподключается");
  if (!joiner.outgoing.send(core::json::dump(core::json::sorted(line)))) return core::fail("локальное соединение закрыто");
  return {};
}

namespace {

// The channel id of a "lan" binding: an unsigned decimal, a leading plus allowed.
std::optional<std::uint64_t> parse_lease(std::string_view text) {
  // One plus at most: "+7" gives 7, while "+", "++7" and an empty text give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: 18446744073709551615 is still accepted,
    // and the same number ending in 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> text_member(const Json& value, std::string_view key) {
  const Json& found = member(value, key);
  if (!found.is_string()) return std::nullopt;
  return found.get<std::string>();
}

}  // namespace

core::Result<void> deliver_group_report(LocalSessionState& state, std::string_view channel, const Json& report) {
  // Whatever is not a transition is handled as a queue failure when this device is master; a
  // joiner forwards either kind unchanged.
  const bool transition = member(report, "type") == "transition_ready";
  const std::string closed = transition ? "LAN закрыт" : "Подключение LAN закрыто";
  // The channel text is the operation number the report was made under, and it must equal the
  // current generation below.
  const auto operation = parse_lease(channel);
  if (!operation) return core::fail("invalid LAN lease");
  auto run = text_member(report, "runId");
  auto plan = text_member(report, "planId");
  auto entry = text_member(report, "entryId");
  // Checked before the role is known, so a joiner does not forward a report that lacks one of
  // these ids either.
  if (!run || !plan || !entry) return core::fail("invalid group report");
  // Set only for a queue failure on the master. All other paths return inside the block, so it is
  // never null at the publication at the end.
  std::shared_ptr<Room> failing_room;
  {
    auto& core = *state.core();
    auto current = lock_state(core);
    if (!current) return core::fail(current.error());
    if (core.generation.load() != *operation) return core::fail(std::string(kLanChanged));
    if (!**current) return core::fail(closed);
    LanSession& session = ***current;
    if (session.master()) {
      if (!transition) {
        failing_room = session.room;
      } else {
        const auto index = group::non_negative_integer(member(report, "entryIndex"));
        if (!index) return core::fail("invalid group report");
        record_transition(*session.room, std::string(kMasterId), group::TransitionReady{*run, *plan, *entry, *index});
        return {};
      }
    } else {
      auto& joiner = *session.joiner;
      // Held from the check through the send, so a change of the link state made under this mutex
      // cannot fall between the two.
      std::lock_guard link(joiner.connected_mutex);
      if (!joiner.connected) return core::fail("LAN переподключается");
      if (!joiner.outgoing.send(core::json::dump(core::json::sorted(report)))) return core::fail(closed);
      return {};
    }
  }
  // Published after the block has released the session lock, unlike a transition, which is
  // recorded while it is held.
  publish_queue_failure(*failing_room, std::string(kMasterId), group::QueueFailure{*run, *plan, *entry});
  return {};
}

}  // namespace local_session
