#pragma once
// Pedalboard banks: the "loadBank" request, slot activation with its check
// that the resident bank did not change, and discarding a staged bank.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kestrin/kestrin_core.hpp"
#include "records/kestrin_records.hpp"

namespace kestrin {

// A bank the caller holds under a lease: the lease id, the host process that
// granted it and, when `compare_revision`, the revision the host reported.
struct BankLease {
  std::string lease_id;
  std::string instance_id;
  std::uint64_t revision = 0;
  bool compare_revision = false;
};

// {"command":"loadBank","bankId":…,"slots":[{slot,targetId,program,ccs}…]}.
Json bank_request(std::string_view bank_id, std::span<const KesBankSlot> slots);

// Whether a status reply still shows the leased bank of the same host process.
bool bank_matches(const KestrinResponse& status, const BankLease& lease);

// Holds the companion-host lock from the "status" check to the end of the
// activation, so no other request can change the resident bank in between.
// Thread-safe: yes. Blocks up to 1 s for the lock plus two exchanges.
Outcome activate_bank_slot(ManagedCore& core, std::string_view bank_id, std::uint8_t slot,
                           std::span<const std::pair<std::uint8_t, std::uint8_t>> controls,
                           const std::optional<BankLease>& lease, const Guard& guard,
                           const core::Clock& clock = *core::process_clock());

// Tells the host to drop the bank staged under the lease; a failure is only
// logged. Thread-safe: yes.
void discard_staged_bank(ManagedCore& core, std::string_view lease_id);

[[noreturn]] void abort_state_not_managed(std::string_view type_name);

// The deferred form for the owner of the application handle: looks the
// managed client up when it runs. The client is registered at start-up, so a
// missing one is a programming error that stops the program.
template <class AppHandle>
void discard_staged_bank_from_state(AppHandle& app, std::string lease_id) {
  auto* core = app.template state<ManagedCore>();
  if (core == nullptr) abort_state_not_managed("kestrin::KestrinCore");
  discard_staged_bank(*core, lease_id);
}

}  // namespace kestrin
