#pragma once
// The companion host's reply record, the capability names and the small
// request parts shared by every caller.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace kestrin {

using Json = core::json::Json;

// The protocol version this client speaks.
inline constexpr std::uint32_t kProtocolVersion = 3;

inline constexpr std::string_view kAsyncPreparation = "asyncPreparation";
inline constexpr std::string_view kStagedBanks = "stagedBanks";
inline constexpr std::string_view kAudioBridgeTimeline = "audioBridgeTimeline";

// The target a reply speaks of when it names none.
std::string default_target_id();

struct KestrinTarget {
  std::string id;
  std::string name;
  std::string midi_port;
  bool ready = false;
  bool plugins_ready = false;
  bool active = false;
  std::string active_slot;
};

struct KestrinBankSlot {
  std::uint8_t slot = 0;
  bool ready = false;
  std::string target_id;
  std::uint8_t program = 0;
  std::uint8_t rack = 0;
  std::string physical_slot;
};

struct KestrinResponse {
  bool ok = false;
  std::uint32_t protocol_version = 0;
  std::string host_version;
  std::string settings_save_error;
  bool full_state_pending = false;
  bool parameter_recovery_rejected = false;
  std::vector<std::string> capabilities;
  double crossfade_ms = 0;
  double bank_crossfade_ms = 0;
  double maximum_tail_seconds = 0;
  std::string instance_id;
  bool ready = false;
  bool plugins_ready = false;
  bool audio_ready = false;
  double sample_rate = 0;
  std::uint32_t block_size = 0;
  bool audio_bridge_active = false;
  bool audio_bridge_playing = false;
  double audio_bridge_fill = 0;
  std::uint64_t audio_bridge_underruns = 0;
  bool prepared = false;
  bool pending = false;
  std::string request_id;
  bool activated = false;
  std::uint64_t generation = 0;
  bool bank_ready = false;
  std::string bank_id;
  std::string bank_lease;
  std::uint64_t bank_revision = 0;
  bool staged_bank_ready = false;
  std::string staged_bank_id;
  std::string staged_bank_lease;
  std::uint64_t staged_bank_revision = 0;
  bool retryable = false;
  std::int32_t active_bank_slot = -1;  // -1: no active slot
  std::vector<KestrinBankSlot> bank_slots;
  std::string active_slot;
  std::string inactive_slot;
  std::uint8_t program_a = 0;
  std::uint8_t program_b = 0;
  std::string target_id = default_target_id();
  std::vector<KestrinTarget> targets;
  std::string error;
};

// Reads one reply line (leading and trailing JSON white space allowed): the
// object form or the array form. The error is the JSON reader's description.
// Thread-safe: yes.
core::Result<KestrinResponse> read_response(std::string_view line);

// The reply as the commands return it: all 43 members in declared order,
// written from the record's field list. Thread-safe: yes.
Json write_response(const KestrinResponse& response);

// Whether the list holds "asyncPreparation" exactly (case-sensitive).
bool has_async_preparation(std::span<const std::string> capabilities);
bool has_capability(std::span<const std::string> capabilities, std::string_view name);

// (controller, value) pairs as the `ccs` member of a request, in order.
Json controls_json(std::span<const std::pair<std::uint8_t, std::uint8_t>> controls);

}  // namespace kestrin

// Every member is written, in declared order, defaults included; floats
// that are not finite as null.
TS_JSON_RECORD(kestrin::KestrinTarget);
TS_JSON_RECORD(kestrin::KestrinBankSlot);
TS_JSON_RECORD(kestrin::KestrinResponse);
