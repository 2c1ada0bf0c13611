#pragma once
// Records that group play moves between the interface, the native side, the
// LAN master and its joiners, and the group server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"
#include "group/queue_plan.hpp"

namespace group {

// The single value of a transport state's "type".
enum class TransportType { transport };

struct TransportState {
  TransportType type = TransportType::transport;
  std::string track_id;
  double position = 0;
  bool playing = false;
  double rate = 0;
  double execute_at = 0;
  std::optional<GroupQueuePlan> queue;
  std::optional<std::uint64_t> entry_index;
  std::optional<std::string> cancelled_start;
  std::optional<bool> confirmation_required;
};

enum class TransportVerb { play, stop };

// A bare verb, or a transport state; tried in that order.
using TransportAction = std::variant<TransportVerb, TransportState>;

struct QueueReadyFor {
  std::string plan_id;
  std::string entry_id;
  std::optional<bool> queue_prepared;

  friend bool operator==(const QueueReadyFor&, const QueueReadyFor&) = default;
};

struct QueueFailure {
  std::string run_id;
  std::string plan_id;
  std::string entry_id;
};

struct Permit {
  std::string entry_id;
  std::uint64_t entry_index = 0;
  double execute_at = 0;
};

struct Confirmation {
  std::string run_id;
  std::string plan_id;
  double valid_until = 0;
  std::optional<Permit> transition;
};

struct Resource {
  std::string track_id;
  Json song;
  double start_seconds = 0;
  std::uint32_t occurrence = 0;
};

// Lines from a joiner to its master.
struct TransitionReady {
  std::string run_id, plan_id, entry_id;
  std::uint64_t entry_index = 0;
};
struct QueueFailureLine {
  std::string run_id, plan_id, entry_id;
};
struct Hello {
  std::string code;
  std::string name;
  std::uint64_t lan_protocol = 0;
  std::uint8_t start_protocol = 0;
  std::uint8_t queue_failure_protocol = 0;
};
struct Ready {
  bool ready = false;
  std::optional<QueueReadyFor> ready_for;
};
struct Ping {
  std::uint64_t id = 0;
};
struct Pong {
  std::uint64_t id = 0;
};
struct ClockRequest {
  std::uint64_t id = 0;
};
using ClientMessage = std::variant<TransitionReady, QueueFailureLine, Hello, Ready, Ping, Pong, ClockRequest>;

// Readers: the record or the JSON reader's text. Thread-safe: yes (pure).
Result<TransportAction> read_transport_action(const Json& value);
Result<TransportState> read_transport_state(const Json& value);
// One whole line of text is one JSON document.
Result<ClientMessage> read_client_message(std::string_view line);
Result<QueueFailure> read_queue_failure(const Json& value);
Result<QueueReadyFor> read_queue_ready_for(const Json& value);
Result<Permit> read_permit(const Json& value);
Result<Confirmation> read_confirmation(const Json& value);
Result<Resource> read_resource(const Json& value);

// Writers for peers and events: the record's own writer (one field list with
// its reader), then every object's keys in ascending byte order at every
// level, as the LAN lines and event payloads are written. A state keeps its
// optional keys out when not set and its numbers as floats.
Json transport_state_json(const TransportState& state);
Json transport_action_json(const TransportAction& action);
Json queue_ready_for_json(const QueueReadyFor& target);
Json transition_ready_json(const TransitionReady& report);
// The three ids under their own names.
Json queue_failure_value(const QueueFailure& failure);

}  // namespace group

// Every record here reads and writes from one declared field list. The
// writers above sort the keys of what they write; the record writers keep
// declared order.
TS_JSON_RECORD(group::TransportType);
TS_JSON_RECORD(group::TransportVerb);
TS_JSON_RECORD(group::TransportState);
TS_JSON_RECORD(group::TransportAction);
TS_JSON_RECORD(group::QueueReadyFor);
TS_JSON_RECORD(group::QueueFailure);
TS_JSON_RECORD(group::Permit);
TS_JSON_RECORD(group::Confirmation);
TS_JSON_RECORD(group::Resource);
TS_JSON_RECORD(group::ClientMessage);
