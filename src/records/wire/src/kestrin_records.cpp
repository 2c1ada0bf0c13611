#include "records/kestrin_records.hpp"

namespace core::json {

using kestrin::KesBankSlot;
using kestrin::KesControl;
using kestrin::ScheduledPedalboardBank;

Result<KesControl> Reader<KesControl>::read(const Json& value) {
  static constexpr auto shape = record<KesControl>("KesControl", required("cc", &KesControl::cc),
                                                   required("value", &KesControl::value));
  return shape.read(value);
}

Result<KesBankSlot> Reader<KesBankSlot>::read(const Json& value) {
  static constexpr auto shape = record<KesBankSlot>(
      "KesBankSlot", required("slot", &KesBankSlot::slot), required("targetId", &KesBankSlot::target_id),
      required("program", &KesBankSlot::program), defaulted("ccs", &KesBankSlot::ccs));
  return shape.read(value);
}

Result<ScheduledPedalboardBank> Reader<ScheduledPedalboardBank>::read(const Json& value) {
  static constexpr auto shape = record<ScheduledPedalboardBank>(
      "ScheduledPedalboardBank", required("id", &ScheduledPedalboardBank::id),
      required("slots", &ScheduledPedalboardBank::slots),
      optional("initialSlot", &ScheduledPedalboardBank::initial_slot));
  return shape.read(value);
}

}  // namespace core::json
