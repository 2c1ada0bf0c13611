#pragma once
// The pedalboard records the interface and scheduled preset blocks hand to the
// companion host: one control change, one bank slot, one bank. They are read
// with the shared record rules, wherever they appear.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.hpp"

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

namespace core::json {

template <>
struct Reader<kestrin::KesControl> {
  static Result<kestrin::KesControl> read(const Json& value);
};
template <>
struct Reader<kestrin::KesBankSlot> {
  static Result<kestrin::KesBankSlot> read(const Json& value);
};
template <>
struct Reader<kestrin::ScheduledPedalboardBank> {
  static Result<kestrin::ScheduledPedalboardBank> read(const Json& value);
};

}  // namespace core::json
