/*
 * Parses the companion host's reply lines into records, writes such records back to JSON, and
 * offers small helpers for capability checks and control lists. A line goes through the JSON
 * parser first and then through the reply table, which in turn needs the readers of targets and
 * bank slots for its nested lists. The same tables serve the writers, so reading and writing share
 * their key names. Nothing here keeps state between calls.
 */
#include "records/kestrin_response.hpp"

#include <algorithm>

#include "core/json_record.hpp"
#include "records/kestrin_records.hpp"

namespace kestrin {

std::string default_target_id() { return "default"; }

// Works in two steps, text to JSON and JSON to record. TS_TRY returns the parser's error at once,
// so the record reader only sees text that parsed.
core::Result<KestrinResponse> read_response(std::string_view line) {
  TS_TRY(value, core::json::parse(line));
  return core::json::read<KestrinResponse>(value);
}

Json write_response(const KestrinResponse& response) { return core::json::write(response); }

// Compares whole strings, so a longer name that merely starts with the wanted one does not match.
// An empty list gives false, which is also the result for a reply that sent no capabilities.
bool has_capability(std::span<const std::string> capabilities, std::string_view name) {
  return std::ranges::any_of(capabilities, [&](const std::string& c) { return c == name; });
}

bool has_async_preparation(std::span<const std::string> capabilities) {
  return has_capability(capabilities, kAsyncPreparation);
}

Json controls_json(std::span<const std::pair<std::uint8_t, std::uint8_t>> controls) {
  // Starting from an explicit array makes an empty span come out as [] and not as null.
  Json out = Json::array();
  // Each pair passes through the shared KesControl writer, so the pairs (7, 100) and (10, 64)
  // become [{"cc":7,"value":100},{"cc":10,"value":64}]. Values are not masked or checked here.
  for (const auto& [cc, value] : controls) out.push_back(core::json::write(KesControl{cc, value}));
  return out;
}

}  // namespace kestrin

namespace core::json {

using kestrin::KestrinBankSlot;
using kestrin::KestrinResponse;
using kestrin::KestrinTarget;

namespace {

// Only the id is needed to accept a target. Left-out flags stay false, so a target that does not
// report its readiness counts as not ready.
constexpr auto kTarget = record<KestrinTarget>(
    "KestrinTarget", required("id", &KestrinTarget::id), defaulted("name", &KestrinTarget::name),
    defaulted("midiPort", &KestrinTarget::midi_port), defaulted("ready", &KestrinTarget::ready),
    defaulted("pluginsReady", &KestrinTarget::plugins_ready), defaulted("active", &KestrinTarget::active),
    defaulted("activeSlot", &KestrinTarget::active_slot));

// A slot without a targetId keeps an empty string here, unlike the reply itself, whose targetId
// falls back to default_target_id().
constexpr auto kBankSlot = record<KestrinBankSlot>(
    "KestrinBankSlot", required("slot", &KestrinBankSlot::slot), defaulted("ready", &KestrinBankSlot::ready),
    defaulted("targetId", &KestrinBankSlot::target_id), defaulted("program", &KestrinBankSlot::program),
    defaulted("rack", &KestrinBankSlot::rack), defaulted("physicalSlot", &KestrinBankSlot::physical_slot));

using Reply = KestrinResponse;
// Only ok is required, so a reply as short as {"ok":true} is accepted and the other members keep
// the struct's initial values: protocol version 0, activeBankSlot -1 and targetId "default". Keep
// the entries in the order of the struct, because the written reply promises declared order; a new
// member needs an entry here as well as in the struct.
constexpr auto kResponse = record<Reply>(
    "KestrinResponse", required("ok", &Reply::ok), defaulted("protocolVersion", &Reply::protocol_version),
    defaulted("hostVersion", &Reply::host_version), defaulted("settingsSaveError", &Reply::settings_save_error),
    defaulted("fullStatePending", &Reply::full_state_pending),
    defaulted("parameterRecoveryRejected", &Reply::parameter_recovery_rejected),
    defaulted("capabilities", &Reply::capabilities), defaulted("crossfadeMs", &Reply::crossfade_ms),
    defaulted("bankCrossfadeMs", &Reply::bank_crossfade_ms),
    defaulted("maximumTailSeconds", &Reply::maximum_tail_seconds), defaulted("instanceId", &Reply::instance_id),
    defaulted("ready", &Reply::ready), defaulted("pluginsReady", &Reply::plugins_ready),
    defaulted("audioReady", &Reply::audio_ready), defaulted("sampleRate", &Reply::sample_rate),
    defaulted("blockSize", &Reply::block_size), defaulted("audioBridgeActive", &Reply::audio_bridge_active),
    defaulted("audioBridgePlaying", &Reply::audio_bridge_playing),
    defaulted("audioBridgeFill", &Reply::audio_bridge_fill),
    defaulted("audioBridgeUnderruns", &Reply::audio_bridge_underruns), defaulted("prepared", &Reply::prepared),
    defaulted("pending", &Reply::pending), defaulted("requestId", &Reply::request_id),
    defaulted("activated", &Reply::activated), defaulted("generation", &Reply::generation),
    defaulted("bankReady", &Reply::bank_ready), defaulted("bankId", &Reply::bank_id),
    defaulted("bankLease", &Reply::bank_lease), defaulted("bankRevision", &Reply::bank_revision),
    defaulted("stagedBankReady", &Reply::staged_bank_ready), defaulted("stagedBankId", &Reply::staged_bank_id),
    defaulted("stagedBankLease", &Reply::staged_bank_lease),
    defaulted("stagedBankRevision", &Reply::staged_bank_revision), defaulted("retryable", &Reply::retryable),
    defaulted("activeBankSlot", &Reply::active_bank_slot), defaulted("bankSlots", &Reply::bank_slots),
    defaulted("activeSlot", &Reply::active_slot), defaulted("inactiveSlot", &Reply::inactive_slot),
    defaulted("programA", &Reply::program_a), defaulted("programB", &Reply::program_b),
    defaulted("targetId", &Reply::target_id), defaulted("targets", &Reply::targets), defaulted("error", &Reply::error));

}  // namespace

Result<KestrinTarget> Reader<KestrinTarget>::read(const Json& value) { return kTarget.read(value); }
Json Writer<KestrinTarget>::write(const KestrinTarget& value) { return kTarget.write(value); }

Result<KestrinBankSlot> Reader<KestrinBankSlot>::read(const Json& value) { return kBankSlot.read(value); }
Json Writer<KestrinBankSlot>::write(const KestrinBankSlot& value) { return kBankSlot.write(value); }

Result<KestrinResponse> Reader<KestrinResponse>::read(const Json& value) { return kResponse.read(value); }
Json Writer<KestrinResponse>::write(const KestrinResponse& value) { return kResponse.write(value); }

}  // namespace core::json
