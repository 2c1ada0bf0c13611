/*
 * Adds the commands that control the companion application. Each handler takes what it needs from
 * the Invocation, calls the kestrin module directly or with a JSON request, and turns the Result
 * into a reply through response or launch_result. The commands that prepare, activate, control or
 * load something also fetch the audio engine and an optional expected setlist entry, and hand both
 * on with the request. The handlers capture nothing and keep no state between calls; what they
 * share is the managed core.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/command_table.hpp"
#include "audio/audio_engine.hpp"
#include "kestrin/banks.hpp"
#include "show/entry_requests.hpp"
#include "kestrin/kestrin_core.hpp"
#include "records/kestrin_records.hpp"
#include "kestrin/launch.hpp"

namespace app {

namespace {

using kestrin::ManagedCore;

// Keeps the order and any repeats: controls 7=100 and then 7=90 become (7,100), (7,90), so a later
// value for the same controller still comes after the earlier one.
std::vector<std::pair<std::uint8_t, std::uint8_t>> pairs_of(const std::vector<kestrin::KesControl>& ccs) {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
  out.reserve(ccs.size());
  for (const auto& c : ccs) out.emplace_back(c.cc, c.value);
  return out;
}

// Both parts are optional and independent of each other. When absent they stay empty, so an entry
// index of 0 is a real expectation and not the same as giving none.
core::Result<kestrin::ExpectedEntry> expected_entry(Invocation& call) {
  TS_TRY(track_id, call.optional_arg<std::string>("expectedTrackId"));
  TS_TRY(entry_index, call.optional_arg<std::uint32_t>("expectedEntryIndex"));
  return kestrin::ExpectedEntry{std::move(track_id), entry_index};
}

// Only a failed Result becomes a command error. Whatever a successful response contains is written
// out as the reply, so the interface has to read its content too.
Reply response(core::Result<kestrin::KestrinResponse> result) {
  if (!result) return core::fail(std::move(result.error()));
  return kestrin::write_response(*result);
}

Reply launch_result(core::Result<kestrin::KestrinLaunchResult> result) {
  if (!result) return core::fail(std::move(result.error()));
  return kestrin::write_launch_result(*result);
}

}  // namespace

// The handlers read states before arguments wherever they need a state, so a state that is not
// registered is reported ahead of a malformed argument.
void add_kestrin_commands(CommandTable& table) {
  table.add("kestrin_status", Mode::Task, {}, [](Invocation& call) -> Reply {
    TS_TRY(core, call.state<ManagedCore>("state"));
    Json status = Json::object();
    status["command"] = "status";
    return response(kestrin::request(*core, std::move(status)));
  });

  // Goes through the managed core, while kestrin_open below starts the application without it and
  // so does not depend on that state being registered.
  table.add("kestrin_launch", Mode::Task, {"preferredPath"}, [](Invocation& call) -> Reply {
    TS_TRY(core, call.state<ManagedCore>("state"));
    TS_TRY(preferred, call.optional_arg<std::string>("preferredPath"));
    return launch_result(kestrin::launch_app(*core, kestrin::preferred_path(preferred)));
  });

  table.add("kestrin_open", Mode::Task, {"preferredPath"}, [](Invocation& call) -> Reply {
    TS_TRY(preferred, call.optional_arg<std::string>("preferredPath"));
    return launch_result(kestrin::open_app_now(kestrin::preferred_path(preferred)));
  });

  // Passes typed values to prepare_preset instead of building the request here, as activate and
  // control do.
  table.add("kestrin_prepare", Mode::Task, {"targetId", "program", "ccs", "expectedTrackId", "expectedEntryIndex"},
            [](Invocation& call) -> Reply {
    TS_TRY(core, call.state<ManagedCore>("state"));
    TS_TRY(engine, call.state<audio::AudioEngine>("audio"));
    TS_TRY(target_id, call.arg<std::string>("targetId"));
    TS_TRY(program, call.arg<std::uint8_t>("program"));
    TS_TRY(ccs, call.arg<std::vector<kestrin::KesControl>>("ccs"));
    TS_TRY(expected, expected_entry(call));
    return response(kestrin::prepare_preset(*core, *engine, target_id, program, pairs_of(ccs), expected));
  });

  table.add("kestrin_activate", Mode::Task, {"targetId", "generation", "expectedTrackId", "expectedEntryIndex"},
            [](Invocation& call) -> Reply {
    TS_TRY(core, call.state<ManagedCore>("state"));
    TS_TRY(engine, call.state<audio::AudioEngine>("audio"));
    TS_TRY(target_id, call.arg<std::string>("targetId"));
    TS_TRY(generation, call.arg<std::uint64_t>("generation"));
    TS_TRY(expected, expected_entry(call));
    // The generation is required and is sent along with the target, so the request names which
    // preparation it means and not the target alone.
    Json request = Json::object();
    request["command"] = "activate";
    request["targetId"] = target_id;
    request["generation"] = generation;
    // The last argument is true for the two activating requests and false for control. Keep it
    // matched to the kind of command when copying one of these handlers.
    return response(kestrin::entry_request(*core, *engine, std::move(request), expected, true));
  });

  table.add("kestrin_control", Mode::Task, {"targetId", "ccs", "expectedTrackId", "expectedEntryIndex"},
            [](Invocation& call) -> Reply {
    TS_TRY(core, call.state<ManagedCore>("state"));
    TS_TRY(engine, call.state<audio::AudioEngine>("audio"));
    TS_TRY(target_id, call.arg<std::string>("targetId"));
    TS_TRY(ccs, call.arg<std::vector<kestrin::KesControl>>("ccs"));
    TS_TRY(expected, expected_entry(call));
    Json request = Json::object();
    request["command"] = "control";
    request["targetId"] = target_id;
    // The controls are reduced to number and value pairs first, the same form that kestrin_prepare
    // passes on, and only then written as JSON.
    request["ccs"] = kestrin::controls_json(pairs_of(ccs));
    return response(kestrin::entry_request(*core, *engine, std::move(request), expected, false));
  });

  table.add("kestrin_load_bank", Mode::Task, {"bankId", "slots", "expectedTrackId", "expectedEntryIndex"},
            [](Invocation& call) -> Reply {
    TS_TRY(core, call.state<ManagedCore>("state"));
    TS_TRY(engine, call.state<audio::AudioEngine>("audio"));
    TS_TRY(bank_id, call.arg<std::string>("bankId"));
    TS_TRY(slots, call.arg<std::vector<kestrin::KesBankSlot>>("slots"));
    TS_TRY(expected, expected_entry(call));
    return response(kestrin::load_bank(*core, *engine, bank_id, slots, expected));
  });

  table.add("kestrin_activate_bank_slot", Mode::Task, {"slot", "bankId", "expectedTrackId", "expectedEntryIndex"},
            [](Invocation& call) -> Reply {
    TS_TRY(core, call.state<ManagedCore>("state"));
    TS_TRY(engine, call.state<audio::AudioEngine>("audio"));
    TS_TRY(slot, call.arg<std::uint8_t>("slot"));
    TS_TRY(bank_id, call.optional_arg<std::string>("bankId"));
    TS_TRY(expected, expected_entry(call));
    // A given bank takes the path that checks in the bank's name as well as the slot. Without one,
    // slot 2 is sent as a plain request with "command": "activateBankSlot" and "slot": 2, which
    // names no bank.
    if (bank_id) return response(kestrin::activate_bank_slot_for_entry(*core, *engine, *bank_id, slot, expected));
    Json request = Json::object();
    request["command"] = "activateBankSlot";
    request["slot"] = slot;
    return response(kestrin::entry_request(*core, *engine, std::move(request), expected, true));
  });
}

}  // namespace app
