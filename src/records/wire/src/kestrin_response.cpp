#include "records/kestrin_response.hpp"

#include <algorithm>

#include "core/json_record.hpp"

namespace kestrin {

std::string default_target_id() { return "default"; }

core::Result<KestrinResponse> read_response(std::string_view line) {
  TS_TRY(value, core::json::parse(line));
  return core::json::read<KestrinResponse>(value);
}

namespace {

Json write_target(const KestrinTarget& t) {
  Json out = Json::object();
  out["id"] = t.id;
  out["name"] = t.name;
  out["midiPort"] = t.midi_port;
  out["ready"] = t.ready;
  out["pluginsReady"] = t.plugins_ready;
  out["active"] = t.active;
  out["activeSlot"] = t.active_slot;
  return out;
}

Json write_bank_slot(const KestrinBankSlot& s) {
  Json out = Json::object();
  out["slot"] = s.slot;
  out["ready"] = s.ready;
  out["targetId"] = s.target_id;
  out["program"] = s.program;
  out["rack"] = s.rack;
  out["physicalSlot"] = s.physical_slot;
  return out;
}

}  // namespace

Json write_response(const KestrinResponse& r) {
  Json out = Json::object();
  out["ok"] = r.ok;
  out["protocolVersion"] = r.protocol_version;
  out["hostVersion"] = r.host_version;
  out["settingsSaveError"] = r.settings_save_error;
  out["fullStatePending"] = r.full_state_pending;
  out["parameterRecoveryRejected"] = r.parameter_recovery_rejected;
  out["capabilities"] = r.capabilities;
  out["crossfadeMs"] = core::json::finite_or_null(r.crossfade_ms);
  out["bankCrossfadeMs"] = core::json::finite_or_null(r.bank_crossfade_ms);
  out["maximumTailSeconds"] = core::json::finite_or_null(r.maximum_tail_seconds);
  out["instanceId"] = r.instance_id;
  out["ready"] = r.ready;
  out["pluginsReady"] = r.plugins_ready;
  out["audioReady"] = r.audio_ready;
  out["sampleRate"] = core::json::finite_or_null(r.sample_rate);
  out["blockSize"] = r.block_size;
  out["audioBridgeActive"] = r.audio_bridge_active;
  out["audioBridgePlaying"] = r.audio_bridge_playing;
  out["audioBridgeFill"] = core::json::finite_or_null(r.audio_bridge_fill);
  out["audioBridgeUnderruns"] = r.audio_bridge_underruns;
  out["prepared"] = r.prepared;
  out["pending"] = r.pending;
  out["requestId"] = r.request_id;
  out["activated"] = r.activated;
  out["generation"] = r.generation;
  out["bankReady"] = r.bank_ready;
  out["bankId"] = r.bank_id;
  out["bankLease"] = r.bank_lease;
  out["bankRevision"] = r.bank_revision;
  out["stagedBankReady"] = r.staged_bank_ready;
  out["stagedBankId"] = r.staged_bank_id;
  out["stagedBankLease"] = r.staged_bank_lease;
  out["stagedBankRevision"] = r.staged_bank_revision;
  out["retryable"] = r.retryable;
  out["activeBankSlot"] = r.active_bank_slot;
  Json slots = Json::array();
  for (const auto& s : r.bank_slots) slots.push_back(write_bank_slot(s));
  out["bankSlots"] = std::move(slots);
  out["activeSlot"] = r.active_slot;
  out["inactiveSlot"] = r.inactive_slot;
  out["programA"] = r.program_a;
  out["programB"] = r.program_b;
  out["targetId"] = r.target_id;
  Json targets = Json::array();
  for (const auto& t : r.targets) targets.push_back(write_target(t));
  out["targets"] = std::move(targets);
  out["error"] = r.error;
  return out;
}

bool has_capability(std::span<const std::string> capabilities, std::string_view name) {
  return std::ranges::any_of(capabilities, [&](const std::string& c) { return c == name; });
}

bool has_async_preparation(std::span<const std::string> capabilities) {
  return has_capability(capabilities, kAsyncPreparation);
}

Json controls_json(std::span<const std::pair<std::uint8_t, std::uint8_t>> controls) {
  Json out = Json::array();
  for (const auto& [cc, value] : controls) {
    Json item = Json::object();
    item["cc"] = cc;
    item["value"] = value;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace kestrin

namespace core::json {

using kestrin::KestrinBankSlot;
using kestrin::KestrinResponse;
using kestrin::KestrinTarget;

Result<KestrinTarget> Reader<KestrinTarget>::read(const Json& value) {
  using T = KestrinTarget;
  static constexpr auto shape = record<T>(
      "KestrinTarget", required("id", &T::id), defaulted("name", &T::name),
      defaulted("midiPort", &T::midi_port), defaulted("ready", &T::ready),
      defaulted("pluginsReady", &T::plugins_ready), defaulted("active", &T::active),
      defaulted("activeSlot", &T::active_slot));
  return shape.read(value);
}

Result<KestrinBankSlot> Reader<KestrinBankSlot>::read(const Json& value) {
  using T = KestrinBankSlot;
  static constexpr auto shape = record<T>(
      "KestrinBankSlot", required("slot", &T::slot), defaulted("ready", &T::ready),
      defaulted("targetId", &T::target_id), defaulted("program", &T::program),
      defaulted("rack", &T::rack), defaulted("physicalSlot", &T::physical_slot));
  return shape.read(value);
}

Result<KestrinResponse> Reader<KestrinResponse>::read(const Json& value) {
  using T = KestrinResponse;
  static constexpr auto shape = record<T>(
      "KestrinResponse", required("ok", &T::ok), defaulted("protocolVersion", &T::protocol_version),
      defaulted("hostVersion", &T::host_version), defaulted("settingsSaveError", &T::settings_save_error),
      defaulted("fullStatePending", &T::full_state_pending),
      defaulted("parameterRecoveryRejected", &T::parameter_recovery_rejected),
      defaulted("capabilities", &T::capabilities), defaulted("crossfadeMs", &T::crossfade_ms),
      defaulted("bankCrossfadeMs", &T::bank_crossfade_ms),
      defaulted("maximumTailSeconds", &T::maximum_tail_seconds), defaulted("instanceId", &T::instance_id),
      defaulted("ready", &T::ready), defaulted("pluginsReady", &T::plugins_ready),
      defaulted("audioReady", &T::audio_ready), defaulted("sampleRate", &T::sample_rate),
      defaulted("blockSize", &T::block_size), defaulted("audioBridgeActive", &T::audio_bridge_active),
      defaulted("audioBridgePlaying", &T::audio_bridge_playing),
      defaulted("audioBridgeFill", &T::audio_bridge_fill),
      defaulted("audioBridgeUnderruns", &T::audio_bridge_underruns), defaulted("prepared", &T::prepared),
      defaulted("pending", &T::pending), defaulted("requestId", &T::request_id),
      defaulted("activated", &T::activated), defaulted("generation", &T::generation),
      defaulted("bankReady", &T::bank_ready), defaulted("bankId", &T::bank_id),
      defaulted("bankLease", &T::bank_lease), defaulted("bankRevision", &T::bank_revision),
      defaulted("stagedBankReady", &T::staged_bank_ready), defaulted("stagedBankId", &T::staged_bank_id),
      defaulted("stagedBankLease", &T::staged_bank_lease),
      defaulted("stagedBankRevision", &T::staged_bank_revision), defaulted("retryable", &T::retryable),
      defaulted("activeBankSlot", &T::active_bank_slot), defaulted("bankSlots", &T::bank_slots),
      defaulted("activeSlot", &T::active_slot), defaulted("inactiveSlot", &T::inactive_slot),
      defaulted("programA", &T::program_a), defaulted("programB", &T::program_b),
      defaulted("targetId", &T::target_id), defaulted("targets", &T::targets), defaulted("error", &T::error));
  return shape.read(value);
}

}  // namespace core::json
