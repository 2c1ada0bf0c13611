#pragma once
// A LAN room as its master keeps it: the transport state (fence, start gate,
// last command, transition reports) and the participants, each behind its own
// lock, taken in that order and never across a network wait; the room
// broadcast; and the session's event sink, called with neither lock held.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "broadcast.hpp"
#include "local_session/command_fence.hpp"
#include "core/executor.hpp"
#include "core/json.hpp"
#include "core/poison_mutex.hpp"
#include "group/messages.hpp"
#include "local_session/group_transition.hpp"
#include "protocol.hpp"
#include "rate_budget.hpp"
#include "start_gate.hpp"

namespace local_session {

using core::json::Json;

inline constexpr std::string_view kMasterId = "lan-master";
inline constexpr std::size_t kMaxParticipants = 32;
inline constexpr std::string_view kTransportPoisoned = "transport state poisoned";
inline constexpr std::string_view kParticipantsPoisoned = "participant state poisoned";
// Participants messages that joins, leaves and readiness reports cause go out
// at once while they come at most this often on average (with bursts of up
// to kParticipantsBurst); faster ones are merged into one that carries the
// newest list. A joiner that flips its readiness as fast as it can write
// would otherwise have every device and the interface redraw the room.
inline constexpr double kParticipantsBurst = 32;
inline constexpr double kParticipantsPerSecond = 20;

// The session's event sink: stamps the operation, lets the native layers see
// the event first and emits it. Any thread; never takes a LAN lock.
using Sink = std::function<void(Json)>;

struct LanParticipant {
  std::string id;
  std::string name;
  bool master = false;
  bool ready = false;
  std::optional<group::QueueReadyFor> ready_for;
  std::uint8_t start_protocol = 0;
  std::uint8_t queue_failure_protocol = 0;
  std::string connection = "local";
};

using ParticipantTable = std::unordered_map<std::string, LanParticipant>;

namespace group_transition {
// The room's transition reports, one per participant.
class Barrier {
 public:
  void remove(const std::string& participant_id) { reports_.erase(participant_id); }
  std::map<std::string, TransitionReport>& reports() { return reports_; }
  const std::map<std::string, TransitionReport>& reports() const { return reports_; }

 private:
  std::map<std::string, TransitionReport> reports_;
};
}  // namespace group_transition

struct RoomTransport {
  CommandFence fence;
  group_start::StartGate start_gate;
  std::optional<Json> last_command;
  group_transition::Barrier barrier;
};

struct Room : std::enable_shared_from_this<Room> {
  Room(std::string room_code, Sink room_sink, protocol::LanTime lan_time, core::Executor& lan_executor)
      : code(std::move(room_code)), broadcast(Broadcast::make()), sink(std::move(room_sink)),
        time(std::move(lan_time)), executor(lan_executor),
        participants_pace(kParticipantsBurst, kParticipantsPerSecond, lan_executor.clock().now_ms()) {}

  std::string code;
  std::shared_ptr<Broadcast> broadcast;
  core::PoisonMutex<RoomTransport> transport;
  core::PoisonMutex<ParticipantTable> participants;
  Sink sink;
  protocol::LanTime time;
  core::Executor& executor;  // the session's; outlives the room's timers

  std::mutex pace_mutex;
  RateBudget participants_pace;        // guarded by pace_mutex
  bool participants_merging = false;   // guarded by pace_mutex: a merged message is due
};

// The participant as the participants message lists it.
Json participant_json(const LanParticipant& participant);
// Master first, then by lower-cased name as bytes; stable.
bool participant_name_order(const LanParticipant& a, const LanParticipant& b);

// {"participants":[...],"server_ms":...,"type":"participants"}. Locks the
// participants (used as they are when poisoned).
Json participants_message(Room& room);

// Builds the participants message and broadcasts it; the message for the
// sink. The caller holds the transport lock, so the message takes its place
// among the commands.
Json broadcast_participants(Room& room);
// Broadcasts the participants message and passes it to the sink, now or,
// when they come too fast, merged with the ones after it. No room lock held.
void publish_participants(Room& room);
// A new broadcast receiver and the first message of a new participant: the
// participants message with "lan_protocol": 2 and "transport".
std::pair<std::shared_ptr<BroadcastReceiver>, Json> room_snapshot(Room& room,
                                                                  std::shared_ptr<async::Notifier> wake);

// Validates the action by itself and against the room; the transport value.
// The caller holds the transport lock.
core::Result<Json> transport_state(RoomTransport& transport, Room& room, const group::TransportAction& action);

struct Published {
  Json message;
  bool target_changed = false;
  // The participants message with the readiness the new target reset, as
  // the room got it (only when the target changed).
  std::optional<Json> participants;
};
// Validates, fences and broadcasts a command and makes it the room's last
// command. The caller holds the transport lock.
core::Result<Published> publish_locked(RoomTransport& transport, Room& room, const group::TransportAction& action,
                                       const std::string& command_id);
// publish_locked under the transport lock, both slots of the start gate
// emptied, then the participants (on a changed target) and the command to
// the sink.
core::Result<void> send_command(Room& room, const group::TransportAction& action, const std::string& command_id);
// Marks the message "native_clock": true and passes it to the sink.
void confirm_command(const Sink& sink, Json message);
// After the transport lock is released: the participants message of a
// changed target, then the command, to the sink.
void hand_published(Room& room, Published published);

// The join tests of a device whose hello was accepted.
bool automatic_failure_needs_confirmation(const std::optional<Json>& last, std::uint8_t start_protocol,
                                          std::uint8_t queue_failure_protocol, bool native);
bool queue_abort_needs_confirmation(const std::optional<Json>& last);

// A participant reported (or the master's own engine hit) a failure of the
// running automatic set.
void publish_queue_failure(Room& room, const std::string& sender_id, const group::QueueFailure& failure);
// A participant was lost or turned not ready while a confirmed set runs: the
// queue abort notice for the sink. The caller holds the transport lock.
std::optional<Json> abort_connection(RoomTransport& transport, Broadcast& broadcast, const std::string& sender_id);
// Records a participant's readiness for the pending transition.
void record_transition(Room& room, const std::string& participant_id, const group::TransitionReady& report);
// A new start confirmation for the running confirmed set, broadcast and
// passed to the sink.
core::Result<void> confirm_start(Room& room, const std::string& command_id);

// The cancel id of a start a participant's loss or "not ready" withdrew:
// "lan-cancel-lan-N".
std::string next_cancel_id();
// "lan-N" for a joiner.
std::string next_participant_id();

// Withdraws an armed start that has not fired and publishes its cancel under
// a new id; the published message, if any. The caller holds the transport
// lock.
std::optional<Json> publish_cancel(RoomTransport& transport, Room& room,
                                   std::optional<std::pair<std::string, Json>> cancel);

}  // namespace local_session
