/*
 * Maps the pedalboard records to and from JSON. One constexpr table per record names its keys, and
 * the reader and the writer of that record both use it, so a key changed in a table changes in
 * both directions at once.
 */
#include "records/kestrin_records.hpp"

#include "core/json_record.hpp"

namespace core::json {

using kestrin::KesBankSlot;
using kestrin::KesControl;
using kestrin::ScheduledPedalboardBank;

namespace {

constexpr auto kControl =
    record<KesControl>("KesControl", required("cc", &KesControl::cc), required("value", &KesControl::value));

// The controls may be left out, which gives a slot with an empty list that only selects a program;
// slot, target and program must be given.
constexpr auto kBankSlot = record<KesBankSlot>(
    "KesBankSlot", required("slot", &KesBankSlot::slot), required("targetId", &KesBankSlot::target_id),
    required("program", &KesBankSlot::program), defaulted("ccs", &KesBankSlot::ccs));

// An absent initialSlot stays distinct from slot 0, since the member is an optional and not a
// plain number.
constexpr auto kBank = record<ScheduledPedalboardBank>(
    "ScheduledPedalboardBank", required("id", &ScheduledPedalboardBank::id),
    required("slots", &ScheduledPedalboardBank::slots),
    optional("initialSlot", &ScheduledPedalboardBank::initial_slot));

}  // namespace

Result<KesControl> Reader<KesControl>::read(const Json& value) { return kControl.read(value); }
Json Writer<KesControl>::write(const KesControl& value) { return kControl.write(value); }

Result<KesBankSlot> Reader<KesBankSlot>::read(const Json& value) { return kBankSlot.read(value); }
Json Writer<KesBankSlot>::write(const KesBankSlot& value) { return kBankSlot.write(value); }

Result<ScheduledPedalboardBank> Reader<ScheduledPedalboardBank>::read(const Json& value) { return kBank.read(value); }
Json Writer<ScheduledPedalboardBank>::write(const ScheduledPedalboardBank& value) { return kBank.write(value); }

}  // namespace core::json
