/*
 * Builds the bank load request and activates a slot in two exchanges under one held lock: a
 * "status" whose reply is compared with the wanted bank and lease, then the activation itself. An
 * activation ends in a reply, an empty optional when the guard turned false, or an error.
 * Discarding a staged bank goes through the general request procedure instead.
 */
#include "kestrin/banks.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/json.hpp"
#include "core/log.hpp"

namespace kestrin {

Json bank_request(std::string_view bank_id, std::span<const KesBankSlot> slots) {
  Json out = Json::object();
  out["command"] = "loadBank";
  out["bankId"] = bank_id;
  // A requested slot goes out member for member, as the record is read.
  Json items = Json::array();
  for (const auto& slot : slots) items.push_back(core::json::write(slot));
  out["slots"] = std::move(items);
  return out;
}

bool bank_matches(const KestrinResponse& status, const BankLease& lease) {
  // With `compare_revision` off, a lease at revision 4 still matches a host reporting 5; with it
  // on, that pair fails.
  return status.bank_lease == lease.lease_id && status.instance_id == lease.instance_id &&
         (!lease.compare_revision || status.bank_revision == lease.revision);
}

Outcome activate_bank_slot(ManagedCore& core, std::string_view bank_id, std::uint8_t slot,
                           std::span<const std::pair<std::uint8_t, std::uint8_t>> controls,
                           const std::optional<BankLease>& lease, const Guard& guard,
                           const core::Clock& clock) {
  TS_TRY(held, lock_core(core, clock));
  if (!guard()) return std::optional<KestrinResponse>();
  Json status = Json::object();
  status["command"] = "status";
  TS_TRY(current, send_bank_command(held, status));
  // The status exchange may block for seconds, so the guard is tested again; from here on, a guard
  // turning false no longer stops the activation.
  if (!guard()) return std::optional<KestrinResponse>();
  if (!current.bank_ready || current.bank_id != bank_id || (lease && !bank_matches(current, *lease)))
    return core::fail(std::string("Quorrel pedalboard bank changed before activation"));
  Json request = Json::object();
  request["command"] = "activateBankSlot";
  request["bankId"] = bank_id;
  request["slot"] = slot;
  // Without a lease the member still goes out, as null.
  request["leaseId"] = lease ? Json(lease->lease_id) : Json(nullptr);
  request["ccs"] = controls_json(controls);
  if (lease && lease->compare_revision) request["expectedBankRevision"] = lease->revision;
  TS_TRY(reply, send_bank_command(held, request));
  return std::optional<KestrinResponse>(std::move(reply));
}

void discard_staged_bank(ManagedCore& core, std::string_view lease_id) {
  Json request = Json::object();
  request["command"] = "discardStagedBank";
  request["leaseId"] = lease_id;
  // The namespace is spelled out because the local `request` hides the function of that name.
  if (auto reply = kestrin::request(core, std::move(request)); !reply)
    core::log::warn("kestrin", "could not discard staged Quorrel bank: " + reply.error());
}

void abort_state_not_managed(std::string_view type_name) {
  std::fprintf(stderr, "state() called before manage() for %.*s\n", static_cast<int>(type_name.size()),
               type_name.data());
  std::abort();
}

}  // namespace kestrin
