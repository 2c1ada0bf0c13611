/*
 * Checks transport actions against the room, keeps the accepted one as last_command and broadcasts
 * it, with the readiness, abort and confirmation messages around it. transport_state judges an
 * action, publish_locked stores and sends it, and send_command and publish_cancel wrap that. A
 * playing start with a target needs an earlier command for the same target and then ready reports
 * from the joiners, because a changed target resets their readiness. Where both locks are needed
 * the transport lock comes first. Messages for the sink are built under the locks and handed over
 * after their release.
 */
#include "room.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "core/json_sorted.hpp"
#include "group/queue_plan.hpp"
#include "group/queue_rules.hpp"
#include "local_session/group_queue.hpp"
#include "local_session/group_queue_failure.hpp"
#include "text.hpp"

namespace local_session {

using group::member;

namespace {

// One counter serves both kinds of id, so the numbers interleave: "lan-1" may be followed by
// "lan-cancel-lan-2". Being atomic, it can be drawn from with or without a room lock held.
std::atomic<std::uint64_t> next_lan_id{1};

// How long one confirmation holds. The next one has to be made within this time, because
// confirm_start refuses to renew a confirmation that has run out.
constexpr double kConfirmationLifeMs = 1500;
constexpr double kFirstConfirmationLeadMs = 200;
// Age is measured on the room's own clock, from the moment record_transition stored the report.
constexpr double kReportMaxAgeMs = 700;
// Together with the next constant this forms a window around an entry's start: for a start at
// 60000 it reaches from 56500 to 60100, both ends included.
constexpr double kPermitEarliestMs = 3500;
constexpr double kPermitLatestMs = 100;

// A value of another type, null included, counts as false; get<bool> alone would throw on it.
bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

bool text_equals(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Both bounds are inclusive and count bytes, not characters: a Cyrillic letter takes two bytes in
// UTF-8, so a limit of 128 holds 64 of them.
bool bytes_within(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max;
}

// Empty both when nothing was published yet and when the last action has no target; the callers
// treat the two cases alike.
std::optional<group::QueueReadyFor> last_target(const RoomTransport& transport) {
  if (!transport.last_command) return std::nullopt;
  return group::action_target(member(*transport.last_command, "action"));
}

// Validation of a state by itself; `now` is the session clock.
bool valid_state(const group::TransportState& s, double now) {
  if (!bytes_within(s.track_id, 1, 128)) return false;
  // The finite test has to be there beside the comparison: NaN < 0 is false, so a NaN position
  // would otherwise pass. The rate test below has the same need.
  if (!std::isfinite(s.position) || s.position < 0) return false;
  if (!std::isfinite(s.rate) || s.rate < 0.25 || s.rate > 4.0) return false;
  // Every device schedules by executeAt: a moment a day or more away is no
  // start anybody can wait for.
  if (!protocol::near_in_time(s.execute_at, now)) return false;
  // Only a state that does not play may name a cancelled start, and the name must have the 1 to 64
  // bytes that publish_locked demands of a command id.
  if (s.cancelled_start && (!bytes_within(*s.cancelled_start, 1, 64) || s.playing)) return false;
  return group::validate_queue(s.queue ? &*s.queue : nullptr, s.entry_index, s.track_id, s.rate, s.position);
}

}  // namespace

std::string next_participant_id() { return "lan-" + std::to_string(next_lan_id.fetch_add(1)); }
// A number from the shared counter makes the id differ from those of earlier cancels in this
// process.
std::string next_cancel_id() { return "lan-cancel-" + next_participant_id(); }

Json participant_json(const LanParticipant& p) {
  Json ready_for = nullptr;
  if (p.ready_for) ready_for = group::queue_ready_for_json(*p.ready_for);
  return Json{{"connection", p.connection},
              {"id", p.id},
              {"master", p.master},
              {"name", p.name},
              {"queueFailureProtocol", p.queue_failure_protocol},
              {"ready", p.ready},
              {"readyFor", ready_for},
              {"startProtocol", p.start_protocol}};
}

// Gives false for two equal entries, as the sort requires. The copies come from an unordered map,
// so participants with equal names have no fixed order between them, even though the sort is
// stable.
bool participant_name_order(const LanParticipant& a, const LanParticipant& b) {
  if (a.master != b.master) return a.master;
  return text::lowercase(a.name) < text::lowercase(b.name);
}

Json participants_message(Room& room) {
  // The table is locked only while it is copied; sorting and building the JSON happen after the
  // lock is released.
  std::vector<LanParticipant> copies;
  {
    auto table = room.participants.lock_ignoring_poison();
    copies.reserve(table->size());
    for (const auto& [id, participant] : *table) copies.push_back(participant);
  }
  std::stable_sort(copies.begin(), copies.end(), participant_name_order);
  Json list = Json::array();
  for (const auto& p : copies) list.push_back(participant_json(p));
  return Json{{"participants", std::move(list)},
              {"server_ms", core::json::finite_or_null(room.time.clock_ms())},
              {"type", "participants"}};
}

Json broadcast_participants(Room& room) {
  Json message = participants_message(room);
  room.broadcast->send(core::json::dump(message));
  // The message is returned, not rebuilt by the caller, so the sink sees the same list as the
  // devices even if the table changes in between.
  return message;
}

namespace {

// Takes the transport lock itself, so the caller must not hold it.
void publish_participants_now(Room& room) {
  Json message;
  {
    // Under the transport lock the list takes its place among the commands.
    auto transport = room.transport.lock_ignoring_poison();
    message = broadcast_participants(room);
  }
  room.sink(std::move(message));
}

}  // namespace

// While the budget lasts, each call publishes at once. The first call over it sets a timer and
// raises participants_merging, and calls made until the timer fires return without doing anything.
// If 33 changes come in the same instant, 32 messages go out at once and the 33rd change waits for
// the timer.
void publish_participants(Room& room) {
  std::optional<double> merged_at;
  {
    std::lock_guard lock(room.pace_mutex);
    // The merged message is built when it goes, so it carries this change too.
    if (room.participants_merging) return;
    const double now = room.executor.clock().now_ms();
    if (!room.participants_pace.spend(now)) {
      room.participants_merging = true;
      merged_at = room.participants_pace.next(now);
    }
  }
  if (!merged_at) {
    publish_participants_now(room);
    return;
  }
  // The timer holds only a weak pointer, so it does not keep a closed room alive. This needs the
  // Room to be owned by a shared_ptr; otherwise the pointer is empty and the merged message is
  // never sent.
  room.executor.at(*merged_at, [weak = room.weak_from_this()] {
    auto later = weak.lock();
    if (!later) return;
    {
      std::lock_guard lock(later->pace_mutex);
      // Cleared before the list is built. A call that comes later publishes for itself, and one
      // that was merged finds its change in the list, provided callers change the table before
      // they call.
      later->participants_merging = false;
      // The merged message is charged to the budget too, but goes out whatever spend answers.
      later->participants_pace.spend(later->executor.clock().now_ms());
    }
    publish_participants_now(*later);
  });
}

std::pair<std::shared_ptr<BroadcastReceiver>, Json> room_snapshot(Room& room, std::shared_ptr<async::Notifier> wake) {
  auto transport = room.transport.lock_ignoring_poison();
  // Subscribing and reading last_command under one transport lock closes the gap between them: a
  // command published under that lock is either in the snapshot or reaches the receiver. Done
  // separately, a command sent in between could be lost to the joiner.
  auto receiver = room.broadcast->subscribe(std::move(wake));
  Json message = participants_message(room);
  message["transport"] = transport->last_command ? *transport->last_command : Json(nullptr);
  message["lan_protocol"] = 2;
  return {std::move(receiver), core::json::sorted(message)};
}

core::Result<Json> transport_state(RoomTransport& transport, Room& room, const group::TransportAction& action) {
  // A plain verb becomes a string and a full state an object, so the is_object tests below let
  // "play" and "stop" past the checks for playing states.
  Json value;
  if (const auto* verb = std::get_if<group::TransportVerb>(&action)) {
    value = *verb == group::TransportVerb::play ? "play" : "stop";
  } else {
    const auto& state = std::get<group::TransportState>(action);
    if (!valid_state(state, room.time.clock_ms())) return core::fail("invalid transport command");
    value = group::transport_state_json(state);
  }

  const Json* last = transport.last_command ? &*transport.last_command : nullptr;
  if (value.is_object() && is_true(member(value, "playing")) && is_true(member(member(value, "queue"), "autoAdvance"))) {
    // A set that requires confirmation also demands start protocol 4, on top of failure protocol
    // 1. The loop includes the master's own entry, and a single device that falls short refuses
    // the start for the whole room.
    const bool confirmed = group::confirmation_required(value);
    {
      // The inner scope releases this lock before the same table is locked again further down.
      auto table = room.participants.lock(kParticipantsPoisoned);
      if (!table) return core::fail(table.error());
      for (const auto& [id, p] : **table) {
        if (p.queue_failure_protocol != 1 || (confirmed && p.start_protocol != 4))
          return core::fail("Обновите все устройства для автоматического сета с обработкой отказов.");
      }
    }
    // The abort mark lasts until publish_locked replaces last_command with a message that lacks
    // it, so another command, such as one with playing false, has to come before the next
    // automatic start.
    if (last != nullptr && member(*last, "queue_abort").is_object())
      return core::fail("Очередь группы отменена. Повторно подготовьте песни перед запуском.");
  }

  const auto target = group::action_target(value);
  const auto previous = last_target(transport);
  if (last != nullptr && target) {
    const Json& old_queue = member(member(*last, "action"), "queue");
    const Json& new_queue = member(value, "queue");
    // A queue id stands for one exact content. Sending id "a" again with an entry added, or with
    // only autoAdvance flipped, is refused; the same change under id "b" passes this check.
    if (member(old_queue, "id") == member(new_queue, "id") && old_queue != new_queue)
      return core::fail("изменённой очереди нужен новый идентификатор");
  }

  auto table = room.participants.lock(kParticipantsPoisoned);
  if (!table) return core::fail(table.error());
  if (value.is_object() && is_true(member(value, "playing")) && target) {
    // Starts out true only if the last command already had this target, so a playing state can't
    // be the first command for a new target. The master is skipped, so in a room without joiners
    // the second command for a target may start it.
    bool prepared = previous && *previous == *target;
    for (const auto& [id, p] : **table) {
      if (!prepared) break;
      if (p.master) continue;
      // The ready flag alone is not enough: a report made for another target does not count
      // towards this one.
      if (!p.ready || !p.ready_for || !(*p.ready_for == *target)) prepared = false;
    }
    if (!prepared) return core::fail("участники ещё не готовы к этой записи очереди");
  }
  return value;
}

core::Result<Published> publish_locked(RoomTransport& transport, Room& room, const group::TransportAction& action,
                                       const std::string& command_id) {
  // The checks come before the first change, and the fence is asked last, so an action refused by
  // transport_state never reaches it.
  if (!bytes_within(command_id, 1, 64)) return core::fail("invalid command id");
  if (transport.last_command && member(*transport.last_command, "queue_abort").is_object() &&
      text_equals(member(*transport.last_command, "command_id"), command_id))
    return core::fail("Отменённому запуску нужна новая команда подготовки.");
  TS_TRY(value, transport_state(transport, room, action));
  if (!transport.fence.admit(command_id, value)) return core::fail("команда транспорта устарела");
  const auto target = group::action_target(value);
  const auto previous = last_target(transport);
  transport.start_gate.invalidate();
  Published published;
  // Going from a target to none, or from none to one, counts as a change as well; two missing
  // targets are equal.
  published.target_changed = target != previous;
  if (published.target_changed) {
    {
      auto table = room.participants.lock(kParticipantsPoisoned);
      if (!table) return core::fail(table.error());
      for (auto& [id, p] : **table) {
        if (p.master) continue;
        p.ready = false;
        p.ready_for.reset();
      }
    }
    // Built once: the interface gets the very message the joiners got.
    published.participants = broadcast_participants(room);
  }
  published.message = Json{{"action", std::move(value)}, {"command_id", command_id}, {"type", "command"}};
  // The message is replaced as a whole, so a queue_abort or confirmation attached to the previous
  // command disappears and the new run needs a first confirmation of its own.
  transport.last_command = published.message;
  room.broadcast->send(core::json::dump(published.message));
  return published;
}

core::Result<void> send_command(Room& room, const group::TransportAction& action, const std::string& command_id) {
  Published published;
  {
    auto transport = room.transport.lock(kTransportPoisoned);
    if (!transport) return core::fail(transport.error());
    TS_TRY(done, publish_locked(**transport, room, action, command_id));
    published = std::move(done);
    (*transport)->start_gate.invalidate();
    (*transport)->start_gate.disarm();
  }
  hand_published(room, std::move(published));
  return {};
}

void confirm_command(const Sink& sink, Json message) {
  // Only the copy for the sink gets this mark; the broadcast command and last_command stay without
  // it.
  message["native_clock"] = true;
  sink(std::move(message));
}

void hand_published(Room& room, Published published) {
  if (published.participants) room.sink(std::move(*published.participants));
  confirm_command(room.sink, std::move(published.message));
}

// False when nothing was published or the last command is no automatic set. Otherwise a device
// without failure protocol 1 gives true. One that has it, but start protocol 3, gives true only if
// the set requires confirmation.
bool automatic_failure_needs_confirmation(const std::optional<Json>& last, std::uint8_t start_protocol,
                                          std::uint8_t queue_failure_protocol, bool native) {
  if (!last || !group_queue_failure::automatic_snapshot(*last)) return false;
  if (queue_failure_protocol != 1) return true;
  return group::confirmation_required(member(*last, "action")) && (!native || start_protocol != 4);
}

bool queue_abort_needs_confirmation(const std::optional<Json>& last) {
  return last && group::confirmation_required(member(*last, "action")) && !member(*last, "queue_abort").is_object();
}

// An accepted failure stops the run for the whole room: the start gate is emptied, readiness is
// cleared, and the abort notice is broadcast before the new participants list.
void publish_queue_failure(Room& room, const std::string& sender_id, const group::QueueFailure& failure) {
  Json notice;
  {
    auto transport = room.transport.lock(kTransportPoisoned);
    if (!transport) return;
    auto table = room.participants.lock(kParticipantsPoisoned);
    if (!table) return;
    auto& state = **transport;
    const bool known = std::any_of((*table)->begin(), (*table)->end(),
                                   [&](const auto& entry) { return entry.second.id == sender_id; });
    // Reports from a sender that is not in the table, or made before a first command, are dropped
    // silently.
    if (!known || !state.last_command) return;
    auto built = group_queue_failure::abort_message(*state.last_command, failure, sender_id);
    if (built) {
      notice = std::move(*built);
    } else {
      if (!group_queue_failure::matches_run(failure, *state.last_command)) return;
      // Already aborted: a repeated report publishes the same abort again.
      notice = member(*state.last_command, "queue_abort");
    }
    if (!notice.is_object()) return;
    state.start_gate.invalidate();
    state.start_gate.disarm();
    // Unlike the reset in publish_locked, this one includes the master. That does not block a
    // later start, because transport_state skips the master's readiness.
    for (auto& [id, p] : **table) {
      p.ready = false;
      p.ready_for.reset();
    }
    room.broadcast->send(core::json::dump(core::json::sorted(notice)));
  }
  room.sink(std::move(notice));
  // Called outside the scope above, because it may take the transport lock itself.
  publish_participants(room);
}

// Builds the failure for the entry the last command names in entryIndex. Readiness and the start
// gate are left as they are, and the notice is returned because the caller still holds the
// transport lock and the sink must not be called under it.
std::optional<Json> abort_connection(RoomTransport& transport, Broadcast& broadcast, const std::string& sender_id) {
  if (!transport.last_command) return std::nullopt;
  Json& last = *transport.last_command;
  const Json& action = member(last, "action");
  if (!group::confirmation_required(action)) return std::nullopt;
  const auto n = group::non_negative_integer(member(action, "entryIndex"));
  const Json& command_id = member(last, "command_id");
  const Json& queue = member(action, "queue");
  const Json& plan_id = member(queue, "id");
  const Json& entries = member(queue, "entries");
  // With three entries, index 3 is refused here, before entries[*n] is read. A missing or mistyped
  // field ends the same way, with nothing broadcast.
  if (!n || !command_id.is_string() || !plan_id.is_string() || !entries.is_array() || entries.size() <= *n)
    return std::nullopt;
  const Json& entry_id = member(entries[*n], "entryId");
  if (!entry_id.is_string()) return std::nullopt;
  const group::QueueFailure failure{command_id.get<std::string>(), plan_id.get<std::string>(),
                                    entry_id.get<std::string>()};
  auto notice = group_queue_failure::abort_message(last, failure, sender_id);
  if (!notice) return std::nullopt;
  broadcast.send(core::json::dump(core::json::sorted(*notice)));
  return notice;
}

void record_transition(Room& room, const std::string& participant_id, const group::TransitionReady& report) {
  auto transport = room.transport.lock(kTransportPoisoned);
  if (!transport) return;
  {
    auto table = room.participants.lock(kParticipantsPoisoned);
    if (!table || !(*table)->contains(participant_id)) return;
  }
  auto& state = **transport;
  if (!state.last_command) return;
  const Json last = *state.last_command;
  // The report is stamped with the room's clock on arrival, so its age does not depend on the
  // device's clock.
  const double now = room.time.clock_ms();
  group_transition::TransitionReport entry{report.run_id, report.plan_id, report.entry_id, report.entry_index, now};
  if (!std::isfinite(now) || !group_transition::transition_matches(entry, last)) return;
  auto& reports = state.barrier.reports();
  auto existing = reports.find(participant_id);
  // A participant never moves back within a run.
  if (existing != reports.end() && existing->second.run_id == entry.run_id &&
      existing->second.entry_index > entry.entry_index)
    return;
  // A repeated report for the same entry renews recorded_at, which keeps it young enough for
  // confirm_start. A report for another run replaces the old one whatever its index.
  reports.insert_or_assign(participant_id, std::move(entry));
}

// Renews the running confirmation, or makes the first one, and adds a transition when the whole
// room has reported in time. The work is done on a copy of last_command, so a refusal changes
// nothing.
core::Result<void> confirm_start(Room& room, const std::string& command_id) {
  Json confirmation;
  {
    auto transport = room.transport.lock(kTransportPoisoned);
    if (!transport) return core::fail(transport.error());
    auto& state = **transport;
    if (!state.last_command) return core::fail("Старт LAN ещё не опубликован");
    Json message = *state.last_command;
    const double now = room.time.clock_ms();
    const Json& action = member(message, "action");
    if (!std::isfinite(now) || !text_equals(member(message, "command_id"), command_id) ||
        !group::confirmation_required(action) || member(message, "queue_abort").is_object())
      return core::fail("Подтверждение относится к отменённому или другому запуску");
    const Json& previous = member(message, "confirmation");
    if (previous.is_object()) {
      const Json& until = member(previous, "validUntil");
      // The end itself is too late: a confirmation made at 10000 is valid until 11500, so a
      // renewal at 11499 passes and one at 11500 is refused.
      if (!until.is_number() || !(until.get<double>() > now))
        return core::fail("Связь с группой потеряна. После подключения подготовьте сет-лист заново.");
    } else {
      const Json& execute_at = member(action, "executeAt");
      // With executeAt at 5000, a first confirmation at 4800 is accepted and one at 4801 is
      // refused.
      if (!execute_at.is_number() || !(execute_at.get<double>() - now >= kFirstConfirmationLeadMs))
        return core::fail("Подтверждение общего запуска опоздало");
    }
    const Json& queue = member(action, "queue");
    Json transition = nullptr;
    {
      auto table = room.participants.lock(kParticipantsPoisoned);
      if (!table) return core::fail(table.error());
      const auto& reports = state.barrier.reports();
      // An empty table gives no transition. Otherwise each entry, the master's included, needs a
      // fresh report that matches this command.
      bool all = !(*table)->empty();
      std::optional<std::uint64_t> first;
      for (const auto& [id, p] : **table) {
        auto it = reports.find(id);
        if (it == reports.end() || !group_transition::transition_matches(it->second, message) ||
            it->second.recorded_at < now - kReportMaxAgeMs || it->second.recorded_at > now) {
          all = false;
          break;
        }
        // Keeps the lowest index: reports for entries 3, 2 and 3 give 2, so the participant
        // furthest behind decides.
        first = first ? std::min(*first, it->second.entry_index) : it->second.entry_index;
      }
      if (all && first) {
        const auto start = group_queue::entry_state(message, *first);
        const Json& entries = member(queue, "entries");
        // Outside the window, or with an unusable entry, transition stays null; the confirmation
        // still goes out and extends the run.
        if (start && *start - kPermitEarliestMs <= now && now <= *start + kPermitLatestMs && entries.is_array() &&
            *first < entries.size() && member(entries[*first], "entryId").is_string()) {
          transition = Json{{"entryId", entries[*first]["entryId"]}, {"entryIndex", *first}, {"executeAt", *start}};
        }
      }
    }
    // Built before message is moved away below, because queue refers into it.
    confirmation = Json{{"planId", member(queue, "id")},
                        {"runId", command_id},
                        {"transition", std::move(transition)},
                        {"type", "start_confirmed"},
                        {"validUntil", now + kConfirmationLifeMs}};
    // Stored with the command, so the next call can check validUntil and a snapshot for a new
    // joiner carries it.
    message["confirmation"] = confirmation;
    state.last_command = std::move(message);
  }
  room.broadcast->send(core::json::dump(confirmation));
  room.sink(std::move(confirmation));
  return {};
}

// Gives nothing when there is no cancel, its action can't be read, or publish_locked refuses it;
// the reason for a refusal is not passed on.
std::optional<Json> publish_cancel(RoomTransport& transport, Room& room,
                                   std::optional<std::pair<std::string, Json>> cancel) {
  if (!cancel) return std::nullopt;
  auto action = group::read_transport_action(cancel->second);
  if (!action) return std::nullopt;
  auto published = publish_locked(transport, room, *action, next_cancel_id());
  if (!published) return std::nullopt;
  return std::move(published->message);
}

}  // namespace local_session
