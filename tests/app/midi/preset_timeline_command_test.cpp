// "audio_schedule_preset_timeline" through the real dispatcher: every limit
// of a preset list with its text, and what an arming resets even when the
// list is refused.
#include <gtest/gtest.h>

#include <functional>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "audio/audio_engine.hpp"
#include "kestrin/kestrin_core.hpp"
#include "midi/midi_core.hpp"
#include "show/midi_timeline.hpp"
#include "show/preset_timeline.hpp"

namespace {

using app::Json;

// Builds the plainest block the command accepts, with no route and no mute batches. The keys
// oneShot, bank and repeatPrepareLeadSec are left out, so a case adds just the one it is about. A
// preparation at 0 stays at or before the block's own time for any time from 0 up.
Json block(double at, double prepare_at = 0.0) {
  return {{"atSec", at}, {"prepareAtSec", prepare_at}, {"route", {{"kind", "none"}}}, {"mute", Json::array()}};
}

// The initialSlot key is written only when a value is given. With the default null the key is
// absent altogether, so the reader never meets an explicit null there.
Json bank(Json slots, Json initial = nullptr) {
  Json out = {{"id", "bank-1"}, {"slots", std::move(slots)}};
  if (!initial.is_null()) out["initialSlot"] = initial;
  return out;
}

// The defaults form a slot the command accepts, so a case that changes one argument breaks one
// limit at a time.
Json slot(int number, int program = 5, Json ccs = Json::array()) {
  return {{"slot", number}, {"targetId", "amp"}, {"program", program}, {"ccs", std::move(ccs)}};
}

// Controller numbers wrap at 128, so a long list still holds numbers from 0 to 127. With a count
// of 129 the last entry is controller 0 again, and the length is the one thing wrong with the
// list.
Json controls(int count, int value = 64) {
  Json out = Json::array();
  for (int i = 0; i < count; ++i) out.push_back({{"cc", i % 128}, {"value", value}});
  return out;
}

// The messages are identical and well formed, so only their count can get a list refused.
Json messages(int count) {
  Json out = Json::array();
  for (int i = 0; i < count; ++i) out.push_back({{"kind", "pc"}, {"channel", 0}, {"program", 1}});
  return out;
}

// Takes the value by copy, changes the copy and returns it, which lets a table row alter a block,
// bank or slot in place without touching the one it came from.
Json with(Json value, const std::function<void(Json&)>& change) {
  change(value);
  return value;
}

// The change runs before with returns, so capturing b by reference and moving out of it is sound.
// The block sits at 0, the time used by the bank cases.
Json one_shot_with(Json b) {
  return with(block(0), [&](Json& x) {
    x["oneShot"] = true;
    x["bank"] = std::move(b);
  });
}

// Holds an application with the states registered by hand and no setup hook run. The engine gets a
// virtual clock that no test here advances, so a block armed for a later time does not come due
// while a test looks at the state.
class PresetTimelineCommandTest : public ::testing::Test {
 protected:
  PresetTimelineCommandTest() {
    app_.states().manage<midi::SharedMidi>();
    app_.states().manage<kestrin::ManagedCore>();
    app_.states().manage<audio::AudioEngine>(std::make_shared<core::VirtualClock>());
    app_.states().manage<midi::CueTimeline>();
    app_.states().manage<audio::PresetTimeline>();
  }
  // Waits for the reply, so whatever the command changed before answering can be checked on the
  // next line.
  app::Reply arm(Json blocks, bool replay = false) {
    Json args = Json::object();
    args["blocks"] = std::move(blocks);
    args["replayCurrent"] = replay;
    return app::dispatch(app_, table_, "audio_schedule_preset_timeline", std::move(args)).get();
  }
  // The constructor registers the engine, so the pointer is not null by the time a test body runs.
  audio::AudioEngine& engine() { return *app_.state<audio::AudioEngine>(); }

  app::App app_;
  app::CommandTable table_ = app::build_command_table();
};

// The lists are sent one after another to the same application, so each one also arrives on top of
// whatever the earlier ones left behind.
TEST_F(PresetTimelineCommandTest, EveryLimitIsCheckedInOrderWithItsText) {
  Json many = Json::array();
  // The times run 0, 1, 2 up to 512 and so rise strictly. That keeps the position rule satisfied
  // and leaves the count of 513 as the only reason for refusal.
  for (int i = 0; i < 513; ++i) many.push_back(block(i));
  // Dropping the last block leaves 512, the longest list the command takes.
  Json most = many;
  most.erase(most.size() - 1);
  // Each of the 33 batches has a port and an empty message list, so it is acceptable alone and
  // only their number is too high.
  Json mutes = Json::array();
  for (int i = 0; i < 33; ++i) mutes.push_back({{"portName", "p"}, {"messages", Json::array()}});

  // One text covers order, range, preparation time, repeat lead and the number of mute batches, so
  // the row's name has to tell which rule failed.
  constexpr const char* kPosition = "invalid preset timeline position";
  constexpr const char* kBank = "invalid scheduled pedalboard bank";
  constexpr const char* kMidi = "invalid scheduled MIDI preset";
  constexpr const char* kQuorrel = "invalid scheduled Quorrel command";
  // The two counts are set apart because each list has its own limit: 128 and 128 pass together,
  // while 1 and 129 fail on the restore side.
  const auto midi_route = [](const std::string& port, int count, int restore) {
    return with(block(1), [&](Json& x) {
      x["route"] = {{"kind", "midi"}, {"portName", port}, {"messages", messages(count)},
                    {"restoreMessages", messages(restore)}};
    });
  };
  // The program is passed as JSON rather than as an int so that a row can send null, which stands
  // for a route without a program.
  const auto quorrel_route = [](Json program, int count) {
    return with(block(1), [&](Json& x) {
      x["route"] = {{"kind", "quorrel"}, {"targetId", "amp"}, {"program", program}, {"ccs", controls(count)}};
    });
  };
  struct Case {
    std::string what;
    Json blocks;
    std::string error;  // empty: accepted
  } cases[] = {
      {"an empty list", Json::array(), ""},
      {"512 blocks", most, ""},
      {"513 blocks", many, "preset timeline is too large"},
      {"two blocks at one time", {block(5), block(5)}, kPosition},
      {"a negative time", {block(-1)}, kPosition},
      {"after 86400 s", {block(86'400.5)}, kPosition},
      {"at 86400 s, prepared at its own time", {block(86'400, 86'400)}, ""},
      {"prepared after its time", {block(5, 6)}, kPosition},
      {"a negative preparation", {block(5, -1)}, kPosition},
      {"a repeat lead of 20 s", {with(block(1), [](Json& x) { x["repeatPrepareLeadSec"] = 20.0; })}, ""},
      {"a repeat lead over 20 s", {with(block(1), [](Json& x) { x["repeatPrepareLeadSec"] = 20.0001; })}, kPosition},
      {"33 mute batches (a position error)", {with(block(1), [&](Json& x) { x["mute"] = mutes; })}, kPosition},
      {"a bank without oneShot", {with(block(0), [](Json& x) { x["bank"] = bank({slot(0)}); })}, kBank},
      {"a oneShot block with a bank alone", {one_shot_with(bank({slot(0), slot(3)}, 3))}, ""},
      {"the same followed by a block", {one_shot_with(bank({slot(0)})), block(5)},
       "pedalboard initialization must be a single block"},
      {"a oneShot block without a bank followed by a block",
       {with(block(0), [](Json& x) { x["oneShot"] = true; }), block(5)},
       "pedalboard initialization must be a single block"},
      {"slot 0 twice", {one_shot_with(bank({slot(0), slot(0)}))}, kBank},
      {"slot 4", {one_shot_with(bank({slot(4)}))}, kBank},
      {"five slots", {one_shot_with(bank({slot(0), slot(1), slot(2), slot(3), slot(3)}))}, kBank},
      {"no slots", {one_shot_with(bank(Json::array()))}, kBank},
      {"program 0", {one_shot_with(bank({slot(0, 0)}))}, kBank},
      {"program 129", {one_shot_with(bank({slot(0, 129)}))}, kBank},
      {"a control value of 128", {one_shot_with(bank({slot(0, 5, controls(1, 128))}))}, kBank},
      {"129 controls in a slot", {one_shot_with(bank({slot(0, 5, controls(129))}))}, kBank},
      {"an initial slot that names none", {one_shot_with(bank({slot(0)}, 2))}, kBank},
      {"an empty bank id", {one_shot_with(with(bank({slot(0)}), [](Json& b) { b["id"] = ""; }))}, kBank},
      {"an empty target", {one_shot_with(bank({with(slot(0), [](Json& s) { s["targetId"] = ""; })}))}, kBank},
      {"a MIDI route without a port", {midi_route("", 1, 1)}, kMidi},
      {"128 messages each", {midi_route("p", 128, 128)}, ""},
      {"129 restore messages", {midi_route("p", 1, 129)}, kMidi},
      {"a companion route with program 0", {quorrel_route(0, 0)}, kQuorrel},
      {"a companion route without a program and 128 controls", {quorrel_route(nullptr, 128)}, ""},
      {"a companion route with 129 controls", {quorrel_route(7, 129)}, kQuorrel},
      {"a mute batch without a port",
       {with(block(1), [](Json& x) { x["mute"] = {{{"portName", ""}, {"messages", Json::array()}}}; })},
       "invalid scheduled mute command"},
      {"129 mute messages",
       {with(block(1), [](Json& x) { x["mute"] = {{{"portName", "p"}, {"messages", messages(129)}}}; })},
       "invalid scheduled mute command"},
  };
  // A list wrongly refused is noted and the loop goes on. A list wrongly accepted ends the test,
  // because there is no error text to compare.
  for (const auto& c : cases) {
    auto reply = arm(c.blocks);
    if (c.error.empty()) {
      EXPECT_TRUE(reply) << c.what << ": " << (reply ? "" : reply.error());
    } else {
      ASSERT_FALSE(reply) << c.what;
      EXPECT_EQ(reply.error(), c.error) << c.what;
    }
  }
}

// The command resets the running state before it checks the positions, so a refusal is not free of
// effects: the former timeline is gone as well.
TEST_F(PresetTimelineCommandTest, ARefusedListStillStopsTheTimelineAndClearsTheWarningAndFlags) {
  // Prepared at 9 and due at 10, this block is still waiting when the second list comes in.
  ASSERT_TRUE(arm({block(10, 9)}));
  auto& s = *engine().shared();
  // Read after the first arming, so the later comparison counts only what the refused list does.
  const std::uint64_t generation = engine().preset_timeline_generation().load();
  // The warning and the three flags are set by hand to the opposite of what is expected below, so
  // the checks cannot pass on initial values.
  audio::set_warning(s, "earlier");
  s.pedalboard_start_failed.store(true);
  s.pedalboard_preparing.store(true);
  s.pedalboard_start_pending.store(true);
  // Both blocks are valid alone; the fall from 5 to 4 breaks the order.
  auto refused = arm({block(5), block(4)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid preset timeline position");
  // One step exactly, made by the refused list itself.
  EXPECT_EQ(engine().preset_timeline_generation().load(), generation + 1);
  // The lock taken here is released at the end of the statement.
  EXPECT_FALSE(s.warning.lock_ignoring_poison()->has_value());
  EXPECT_FALSE(s.pedalboard_start_failed.load());
  EXPECT_FALSE(s.pedalboard_preparing.load());
  EXPECT_FALSE(s.pedalboard_start_pending.load());

  // Bad input is refused by the reader before anything is armed.
  auto unreadable = arm({with(block(1), [](Json& x) { x["oneShot"] = nullptr; })});
  // An absent oneShot is accepted, but an explicit null is not read as false.
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("invalid args `blocks`")) << unreadable.error();
}

}  // namespace
