/*
 * Carries out the companion-host side of a scheduled preset block in two phases, with preparation
 * ahead of time and activation at the block's moment. Preparation adopts a reserved bank, loads a
 * bank or prepares a single program, and activation then selects a bank slot, activates the
 * prepared program or sends controls. Each step asks a caller's guard whether the schedule still
 * holds and reports done, failed with a reason, or abandoned. The generation returned by program
 * preparation must be handed back at activation.
 */
#include "show/preset_host_steps.hpp"

#include <utility>
#include <vector>

#include "core/json.hpp"
#include "kestrin/banks.hpp"

namespace audio {
namespace {

using kestrin::Json;
using Outcome = HostStep::Outcome;

constexpr std::string_view kNotRunning = "Quorrel is not running";

HostStep failed(std::string reason) { return {Outcome::failed, std::move(reason), std::nullopt}; }

// Folds the two layers of a guarded reply into one step: an error becomes failed, and a missing
// reply without an error becomes abandoned. Only after a done result may callers dereference both
// layers, as they do with (*reply)->.
HostStep outcome_of(const kestrin::Outcome& outcome) {
  if (!outcome) return failed(outcome.error());
  if (!*outcome) return {Outcome::abandoned, {}, std::nullopt};
  return {};
}

std::vector<std::pair<std::uint8_t, std::uint8_t>> pairs_of(const std::vector<kestrin::KesControl>& controls) {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> pairs;
  pairs.reserve(controls.size());
  for (const auto& control : controls) pairs.emplace_back(control.cc, control.value);
  return pairs;
}

}  // namespace

// Asks the host for its status first, then either accepts the bank already active or adopts the
// staged one. The guard is consulted once, after the lock is obtained, because the schedule may
// have moved during the wait.
HostStep adopt_reserved_bank(kestrin::ManagedCore* host, const ReservedNextBank& reserved,
                             const kestrin::Guard& schedule_current, const core::Clock& clock) {
  if (host == nullptr) return failed(std::string(kNotRunning));
  auto locked = kestrin::lock_core(*host, clock);
  if (!locked) return failed(locked.error());
  kestrin::CoreGuard& guard = *locked;
  // Held from the status check to the adoption, so nothing of this process
  // reaches the host in between.
  if (!schedule_current()) return {Outcome::abandoned, {}, std::nullopt};
  Json status = Json::object();
  status["command"] = "status";
  auto reply = kestrin::send_bank_command(guard, status);
  if (!reply) return failed(reply.error());
  if (reply->instance_id != reserved.host_instance_id) return failed("Quorrel restarted after bank warmup");
  // Already active counts as done, so repeating the step is harmless. The revision matters only
  // for a resident reservation: with revision 7 reserved and 8 active, a non-resident one still
  // passes here while a resident one fails below.
  if (reply->bank_ready && reply->bank_id == reserved.bank_id && reply->bank_lease == reserved.lease &&
      (!reserved.resident || reply->bank_revision == reserved.revision)) {
    return {};
  }
  if (reserved.resident) return failed("Resident Quorrel bank changed before the transition");
  // Id, lease and revision must all match before adoption is requested, otherwise a bank staged
  // for something else would become active.
  if (!reply->staged_bank_ready || reply->staged_bank_id != reserved.bank_id ||
      reply->staged_bank_lease != reserved.lease || reply->staged_bank_revision != reserved.revision) {
    return failed("Quorrel next bank changed before the song transition");
  }
  Json adopt = Json::object();
  adopt["command"] = "adoptStagedBank";
  adopt["bankId"] = reserved.bank_id;
  adopt["leaseId"] = reserved.lease;
  adopt["stagedBankRevision"] = reserved.revision;
  auto adopted = kestrin::send_bank_command(guard, adopt);
  if (!adopted) return failed(adopted.error());
  if (!adopted->bank_ready || adopted->bank_id != reserved.bank_id || adopted->bank_lease != reserved.lease) {
    return failed("Quorrel did not adopt the reserved bank");
  }
  return {};
}

// Loads a bank without a reservation. Both requests run under the guard, so a schedule change can
// abandon the step at either one.
HostStep load_bank(kestrin::ManagedCore* host, const kestrin::ScheduledPedalboardBank& bank,
                   const kestrin::Guard& schedule_current, const core::Clock& clock) {
  if (host == nullptr) return failed(std::string(kNotRunning));
  Json status = Json::object();
  status["command"] = "status";
  auto current = kestrin::guarded_request(*host, status, schedule_current, clock);
  if (auto step = outcome_of(current); step.outcome != Outcome::done) return step;
  // The match is by id alone; slots are not compared, and a ready bank with this id is not sent
  // again.
  if ((*current)->bank_ready && (*current)->bank_id == bank.id) return {};
  auto loaded = kestrin::guarded_request(*host, kestrin::bank_request(bank.id, bank.slots), schedule_current, clock);
  if (auto step = outcome_of(loaded); step.outcome != Outcome::done) return step;
  if (!(*loaded)->bank_ready || (*loaded)->bank_id != bank.id) {
    return failed("Quorrel did not prepare the requested pedalboard bank");
  }
  return {};
}

HostStep prepare_program(kestrin::ManagedCore* host, const ScheduledPresetRoute::Quorrel& route,
                         const kestrin::Guard& schedule_current, const core::Clock& clock) {
  // Tested before the host, so a route with controls only succeeds here even with a null host.
  if (!route.program) return {};  // controls only: sent at the activation
  if (host == nullptr) return failed(std::string(kNotRunning));
  Json request = Json::object();
  request["command"] = "prepare";
  request["targetId"] = route.target_id;
  request["program"] = *route.program;
  request["ccs"] = kestrin::controls_json(pairs_of(route.ccs));
  auto reply = kestrin::guarded_request(*host, std::move(request), schedule_current, clock);
  if (auto step = outcome_of(reply); step.outcome != Outcome::done) return step;
  // Generation 0 counts as no preparation, so a done result from here always carries a nonzero
  // one.
  if (!(*reply)->prepared || (*reply)->generation == 0) return failed("Quorrel did not prepare the scheduled preset");
  return {Outcome::done, {}, (*reply)->generation};
}

HostStep activate_on_host(kestrin::ManagedCore* host, const ScheduledPresetBlock& block,
                          std::optional<std::uint64_t> prepared_generation, const kestrin::Guard& block_current,
                          const core::Clock& clock) {
  const auto* quorrel = std::get_if<ScheduledPresetRoute::Quorrel>(&block.route.value);
  const auto controls = quorrel != nullptr ? pairs_of(quorrel->ccs) : std::vector<std::pair<std::uint8_t, std::uint8_t>>{};
  // A reservation with an initial slot takes precedence over a plain bank with one. In either case
  // the route's program and prepared generation go unused, and only its controls accompany the
  // slot.
  const bool slot_of_reservation = block.reserved_bank && block.reserved_bank->initial_slot;
  const bool slot_of_bank = !slot_of_reservation && block.bank && block.bank->initial_slot;
  // A block with neither a slot nor a host route, such as a plain MIDI one, is done without
  // needing a host.
  if (!slot_of_reservation && !slot_of_bank && quorrel == nullptr) return {};
  if (host == nullptr) return failed(std::string(kNotRunning));

  if (slot_of_reservation || slot_of_bank) {
    // Stays empty for a plain bank; only a reservation ties the activation to a lease and host
    // instance.
    std::optional<kestrin::BankLease> lease;
    std::string bank_id;
    std::uint8_t slot = 0;
    if (slot_of_reservation) {
      const ReservedNextBank& r = *block.reserved_bank;
      lease = kestrin::BankLease{r.lease, r.host_instance_id, r.revision, r.resident};
      bank_id = r.bank_id;
      slot = *r.initial_slot;
    } else {
      bank_id = block.bank->id;
      slot = *block.bank->initial_slot;
    }
    auto reply = kestrin::activate_bank_slot(*host, bank_id, slot, controls, lease, block_current, clock);
    if (auto step = outcome_of(reply); step.outcome != Outcome::done) return step;
    if (!(*reply)->activated) {
      return failed(slot_of_reservation ? "Quorrel did not activate the warmed initial preset"
                                        : "Quorrel did not activate the pedalboard slot");
    }
    return {};
  }

  // Checked ahead of the generation test, so an outdated block ends as abandoned rather than as a
  // failure.
  if (!block_current()) return {Outcome::abandoned, {}, std::nullopt};
  Json request = Json::object();
  request["targetId"] = quorrel->target_id;
  if (quorrel->program) {
    // Only a preparation the host answered gives a generation to activate.
    if (!prepared_generation) return failed("scheduled preset was not prepared");
    // The controls already went out with the prepare request, so they are not repeated here.
    request["command"] = "activate";
    request["generation"] = *prepared_generation;
    request["program"] = *quorrel->program;
    auto reply = kestrin::guarded_request(*host, std::move(request), block_current, clock);
    if (auto step = outcome_of(reply); step.outcome != Outcome::done) return step;
    if (!(*reply)->activated) return failed("Quorrel did not activate the scheduled preset");
    return {};
  }
  // Without a program there is nothing to prepare, so no generation is needed and the controls are
  // sent directly.
  request["command"] = "control";
  request["ccs"] = kestrin::controls_json(controls);
  return outcome_of(kestrin::guarded_request(*host, std::move(request), block_current, clock));
}

}  // namespace audio
