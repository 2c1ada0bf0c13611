/*
 * Gets the bank that a setlist's opening preset needs loaded into Quorrel ahead of time, so that
 * the preset can refer to a confirmed reservation. warmup_needed is a cheap test on the schedule
 * alone, while warm_up talks to the host and does not repeat the timing part of that test. Both
 * the bank already resident and a newly staged one are matched by the id that initial_bank
 * supplies. The result is written into the first preset's reserved_bank, and only after the host's
 * reply has passed the checks.
 */
#include "show/setlist_warmup.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "core/json.hpp"
#include "kestrin/banks.hpp"
#include "records/kestrin_response.hpp"

namespace audio::setlist {
namespace {

using Json = nlohmann::ordered_json;

// In seconds: with a song start of 0, a first preset at 0.0005 still counts as opening the song,
// one at 0.002 does not.
constexpr double kBlockTolerance = 0.001;
constexpr double kStageLimitMs = 60'000.0;
constexpr double kRetryMs = 50.0;

constexpr const char* kHostTooOld = "Для прогрева следующей песни обновите Quorrel: нужен отдельный следующий банк";
constexpr const char* kBadResidentRevision = "Quorrel returned an invalid resident bank revision";
constexpr const char* kNoFreeInstances = "Свободные экземпляры Qlink не появились за время прогрева";
constexpr const char* kNotConfirmed = "Quorrel did not confirm the reserved next bank";

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(2 * length);
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    out += pair;
  }
  return out;
}

}  // namespace

// An empty plan counts as starting at 0. The negated comparison also turns away a NaN time. The
// bank and route conditions match those under which initial_bank returns a value.
bool warmup_needed(std::span<const ScheduledPresetBlock> presets, const PerformancePlanInput& plan) {
  if (presets.empty()) return false;
  const ScheduledPresetBlock& first = presets.front();
  const double song_start = plan.blocks.empty() ? 0.0 : plan.blocks.front().seconds;
  if (!(first.at_sec <= song_start + kBlockTolerance)) return false;
  if (first.bank) return true;
  const auto* route = std::get_if<ScheduledPresetRoute::Quorrel>(&first.route.value);
  return route != nullptr && route->program.has_value();
}

std::optional<kestrin::ScheduledPedalboardBank> initial_bank(const ScheduledPresetBlock& block) {
  if (block.bank) return *block.bank;
  const auto* route = std::get_if<ScheduledPresetRoute::Quorrel>(&block.route.value);
  if (route == nullptr || !route->program) return std::nullopt;
  // The members in ascending order of their names, no white space: the
  // same route always gives the same text, and so the same bank id.
  Json controls = Json::array();
  // Controls keep the route's order, so the same controls listed differently give another id.
  for (const kestrin::KesControl& control : route->ccs) {
    Json pair = Json::object();
    pair["cc"] = control.cc;
    pair["value"] = control.value;
    controls.push_back(std::move(pair));
  }
  // ordered_json keeps insertion order, so the sorting rests on the order of these assignments;
  // moving one changes the ids.
  Json identity = Json::object();
  identity["ccs"] = std::move(controls);
  identity["program"] = *route->program;
  identity["targetId"] = route->target_id;
  kestrin::ScheduledPedalboardBank bank;
  bank.id = "native-initial-" + sha256_hex(identity.dump());
  bank.slots.push_back(kestrin::KesBankSlot{0, route->target_id, *route->program, route->ccs});
  bank.initial_slot = 0;
  return bank;
}

// Joins process id, wall-clock nanoseconds and a counter starting at 1, as in "412-5000-1". The
// counter keeps ids distinct within a process even when two calls read the same time.
std::string new_lease_id() {
  static std::atomic<std::uint64_t> counter{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t wall_ns = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  return std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" + std::to_string(wall_ns) + "-" +
         std::to_string(counter.fetch_add(1) + 1);
}

WarmupResult warm_up(kestrin::ManagedCore* host, std::vector<ScheduledPresetBlock>& presets,
                     std::span<const std::string> protected_targets, const kestrin::Guard& guard,
                     const core::Clock& clock) {
  using Status = WarmupResult::Status;
  auto failed = [](std::string text) { return WarmupResult{Status::failed, std::move(text), std::nullopt}; };
  if (presets.empty()) return {};
  const std::optional<kestrin::ScheduledPedalboardBank> bank = initial_bank(presets.front());
  // Tested before the host, so a preset without a bank succeeds even when Quorrel is not running.
  if (!bank) return {};
  if (host == nullptr) return failed("Quorrel is not running");

  const kestrin::Outcome status =
      kestrin::guarded_request_for_setlist(*host, Json{{"command", "status"}}, guard, clock);
  if (!status) return failed(status.error());
  // Two layers: an error is a failure, a value holding nothing means the warm-up was abandoned.
  if (!*status) return {Status::abandoned, {}, std::nullopt};
  const kestrin::KestrinResponse& host_status = **status;
  if (host_status.protocol_version != 3 || !kestrin::has_capability(host_status.capabilities, "stagedBanks") ||
      !kestrin::has_capability(host_status.capabilities, "asyncPreparation")) {
    return failed(kHostTooOld);
  }
  // Already resident: nothing is staged and the host's own lease is recorded, with the last field
  // true instead of false.
  if (host_status.bank_ready && host_status.bank_id == bank->id) {
    if (host_status.bank_revision == 0) return failed(kBadResidentRevision);
    presets.front().reserved_bank = ReservedNextBank{bank->id, host_status.bank_lease, host_status.instance_id,
                                                     host_status.bank_revision, bank->initial_slot, true};
    return {};
  }

  // Made once, outside the loop, so every retry repeats the same lease and release discards
  // exactly that one.
  const std::string lease = new_lease_id();
  Json request = kestrin::bank_request(bank->id, bank->slots);
  request["command"] = "stageBank";
  request["leaseId"] = lease;
  Json targets = Json::array();
  for (const std::string& target : protected_targets) targets.push_back(target);
  request["protectedTargets"] = std::move(targets);

  auto release = [&] { kestrin::discard_staged_bank(*host, lease); };
  const double deadline = clock.now_ms() + kStageLimitMs;
  for (;;) {
    // Asked again after each sleep, before another request goes out.
    if (!guard()) {
      release();
      return {Status::abandoned, {}, std::nullopt};
    }
    const kestrin::Outcome staged = kestrin::guarded_request_for_setlist(*host, request, guard, clock);
    if (!staged) {
      release();
      return failed(staged.error());
    }
    if (!*staged) {
      release();
      return {Status::abandoned, {}, std::nullopt};
    }
    const kestrin::KestrinResponse& reply = **staged;
    if (reply.retryable) {
      // Checked only after a retryable reply, so the total wait can pass 60 seconds by the length
      // of a request.
      if (clock.now_ms() >= deadline) {
        release();
        return failed(kNoFreeInstances);
      }
      clock.sleep_for(kRetryMs);
      continue;
    }
    // The reply must name this bank and this lease, and come from the instance whose capabilities
    // were checked above.
    if (!reply.staged_bank_ready || reply.staged_bank_id != bank->id || reply.staged_bank_lease != lease ||
        reply.staged_bank_revision == 0 || reply.instance_id != host_status.instance_id) {
      release();
      return failed(kNotConfirmed);
    }
    presets.front().reserved_bank = ReservedNextBank{bank->id, lease, host_status.instance_id,
                                                     reply.staged_bank_revision, bank->initial_slot, false};
    // The only exit from the loop that keeps the lease; it is handed to the caller.
    return {Status::done, {}, lease};
  }
}

}  // namespace audio::setlist
