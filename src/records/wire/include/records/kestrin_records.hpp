#pragma once
// The pedalboard records the interface and scheduled preset blocks hand to the
// companion host: one control change, one bank slot, one bank. They are read
// and written with the shared record rules, wherever they appear.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace kestrin {

struct KesControl {
  std::uint8_t cc = 0;
  std::uint8_t value = 0;
};

struct KesBankSlot {
  std::uint8_t slot = 0;
  std::string target_id;
  std::uint8_t program = 0;
  std::vector<KesControl> ccs;
};

struct ScheduledPedalboardBank {
  std::string id;
  std::vector<KesBankSlot> slots;
  std::optional<std::uint8_t> initial_slot;
};

}  // namespace kestrin

// Read by the shared record rules; written member for member in declared
// order (a requested slot becomes a bank-slot object of "loadBank").
TS_JSON_RECORD(kestrin::KesControl);
TS_JSON_RECORD(kestrin::KesBankSlot);
TS_JSON_RECORD(kestrin::ScheduledPedalboardBank);
