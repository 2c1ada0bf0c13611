// Installing performance plans through the real dispatcher: checks and their
// texts, per-block stem states, loop relocation and the setlist guard; and
// the output-route masks the plans and the stems use.
#include <gtest/gtest.h>

#include "audio/performance_plan.hpp"
#include "audio/route_mask.hpp"
#include "engine_commands.hpp"
#include "support/failure.hpp"

namespace {

using app::Json;

// Builds small JSON plans, sends them to the engine as the "audio_performance_plan" command and
// reads the outcome back from the state shared with the audio side. The fixture writes output ids
// and loaded stems straight into that state before a plan arrives, because plans are resolved
// against them. Tests then set position, play and setlist fields by hand and compare plan,
// counters and publishing state around an install. The route mask test needs no commands and calls
// the resolver on a bare shared state.
Json block(double seconds, Json stems = Json::array(), double bpm = 120, int beats = 4) {
  return {{"seconds", seconds}, {"grid", {{"bpm", bpm}, {"beats", beats}, {"phaseSeconds", seconds}}},
          {"stems", std::move(stems)}};
}

// The defaults differ from what the fixture loads (volume 0.8, offset 20, mask 2), so a changed
// stem can be told from an untouched one. Values are passed on unchecked, which lets tests send
// volumes out of range.
Json stem_state(const std::string& id, double volume = 1, double offset = 0, const std::string& output = "output-1") {
  return {{"id", id}, {"enabled", true}, {"volume", volume}, {"offsetMs", offset}, {"outputId", output}};
}

class PlanInstall : public ::testing::Test {
 protected:
  // The order of the ids matters: an output's place in the list is its bit in a mask, so
  // "output-1" is 1, "side" is 2 and "floor" is 4.
  PlanInstall() {
    *s().output_ids.lock_ignoring_poison() = {"output-1", "side", "floor"};
    // Must agree with the list above: "*" is resolved from this count alone, and 3 gives mask 7.
    s().output_count.store(3);
    auto set = std::make_shared<audio::LoadedStems>();
    for (const char* id : {"drums", "bass", "keys"}) {
      audio::LoadedStem stem;
      stem.id = id;
      // Each stem gets its own empty object, so comparing pointers later tells whose audio a block
      // refers to.
      stem.prepared = std::make_shared<const audio::PreparedStem>();
      stem.volume = 0.8f;
      stem.offset_ms = 20;
      stem.output_mask = 2;
      set->stems.push_back(stem);
    }
    set->sample_rate = 44'100;
    s().loaded_stems.store(std::move(set));
  }
  audio::EngineShared& s() { return engine_.shared(); }
  app::Reply install(Json plan) { return engine_.call("audio_performance_plan", {{"plan", std::move(plan)}}); }

  audio_test::EngineCommands engine_;
};

TEST_F(PlanInstall, RefusedPlansLeaveTheCurrentOneInPlace) {
  Json many = Json::array();
  // The starts 0 to 512 are all different, so only the number of blocks is at fault and not a
  // repeated start.
  for (int i = 0; i < 513; ++i) many.push_back(block(i));
  struct Case {
    const char* name;
    Json plan;
    const char* error;
  };
  // Texts are compared whole. The row with 513 blocks also has a zero duration, which pins the
  // order of the checks: the count is refused before the duration is looked at. In the loop row
  // only 0.0005 s remain between loop start and end.
  const Case cases[] = {
      {"empty track id", {{"trackId", ""}, {"blocks", Json::array()}}, "invalid performance track id"},
      {"long track id", {{"trackId", std::string(257, 't')}, {"blocks", Json::array()}},
       "invalid performance track id"},
      {"513 blocks", {{"blocks", many}, {"durationSeconds", 0}}, "too many performance blocks"},
      {"zero duration", {{"blocks", Json::array()}, {"durationSeconds", 0}}, "invalid performance duration"},
      {"loop too close to the end",
       {{"blocks", Json::array()}, {"durationSeconds", 10}, {"loopStartSeconds", 9.9995}}, "invalid performance loop"},
      {"loop without duration", {{"blocks", Json::array()}, {"loopStartSeconds", 1}}, "invalid performance loop"},
      {"two blocks at 0", {{"blocks", {block(0), block(0)}}}, "invalid performance block"},
      {"bpm 0.5", {{"blocks", {block(0, Json::array(), 0.5)}}}, "invalid performance block"},
      {"beats 65", {{"blocks", {block(0, Json::array(), 120, 65)}}}, "invalid performance block"},
      {"stem named twice", {{"blocks", {block(0, {stem_state("bass"), stem_state("bass")})}}},
       "invalid performance stem"},
      {"unknown output", {{"blocks", {block(0, {stem_state("bass", 1, 0, "stage-left")})}}},
       "unknown audio output id: stage-left"},
      {"unloaded stem", {{"blocks", {block(0, {stem_state("vocals")})}}},
       "performance plan references an unloaded stem"},
      {"no blocks key", {{"trackId", "t"}},
       "invalid args `plan` for command `audio_performance_plan`: missing field `blocks`"},
  };
  // An accepted plan goes in first so that there is something to keep. The pointer and counters
  // are read after it, so its own effects are not taken for those of a refused plan.
  ASSERT_TRUE(install({{"trackId", "kept"}, {"blocks", {block(0)}}}));
  const auto plan = s().playback_plan.load();
  const auto seeks = s().loop_counters().seeks;
  const auto revision = s().revision.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = install(c.plan);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    // Compares pointers: the very same plan object must still be installed, not an equal one built
    // again.
    EXPECT_EQ(s().playback_plan.load(), plan);
    EXPECT_EQ(s().loop_counters().seeks, seeks);
    EXPECT_EQ(s().revision.load(), revision);
  }
}

TEST_F(PlanInstall, BlocksCarryEveryLoadedStemWithTheNamedOnesChanged) {
  // The second block names keys before drums and leaves out bass, yet the states come out in the
  // order the stems were loaded. Volumes 3 and -1 are limited to 2 and 0, and the offset -12.5
  // becomes -13, not -12.
  ASSERT_TRUE(install({{"trackId", "song"},
                       {"durationSeconds", 60},
                       {"blocks", {block(0), block(8, {stem_state("keys", 3, -12.5, "*"), stem_state("drums", -1)})}}}));
  const auto plan = s().playback_plan.load();
  ASSERT_EQ(plan->blocks.size(), 2u);
  // A block that names no stem still describes them all, as loaded.
  ASSERT_TRUE(plan->blocks[0].stem_states);
  EXPECT_EQ(plan->blocks[0].stem_states->at(0).volume, 0.8f);
  EXPECT_EQ(plan->blocks[0].stem_sample_rate, 44'100u);
  const auto& b = plan->blocks[1];
  EXPECT_EQ(b.start_seconds, 8.0);
  EXPECT_EQ(b.phase_seconds, 8.0);
  ASSERT_TRUE(b.stem_states);
  EXPECT_EQ(b.stem_sample_rate, 44'100u);
  const auto& states = *b.stem_states;
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].id, "drums");
  EXPECT_EQ(states[0].volume, 0.0f);
  EXPECT_EQ(states[0].output_mask, 1u);
  EXPECT_EQ(states[1].id, "bass");  // not named: its loaded values
  EXPECT_EQ(states[1].volume, 0.8f);
  EXPECT_EQ(states[1].offset_ms, 20);
  EXPECT_EQ(states[1].output_mask, 2u);
  EXPECT_EQ(states[2].volume, 2.0f);
  EXPECT_EQ(states[2].offset_ms, -13);
  // "*" covers the three opened outputs: bits 1, 2 and 4 add up to 7.
  EXPECT_EQ(states[2].output_mask, 7u);
  // The block shares the loaded stem's prepared audio instead of holding a copy.
  EXPECT_EQ(states[2].prepared, s().loaded_stems.load()->stems[2].prepared);
}

// Whether an install relocates the position depends only on the loop.
TEST_F(PlanInstall, OnlyAChangedLoopRelocatesThePosition) {
  const Json plain = {{"trackId", "song"}, {"durationSeconds", 60}, {"blocks", {block(0)}}};
  Json looped = plain;
  looped["loopStartSeconds"] = 10.0;
  Json nudged = looped;
  // Far less than one frame at 48 kHz, but still a different double: loop starts are compared
  // exactly, without a tolerance.
  nudged["loopStartSeconds"] = 10.0 + 1e-9;
  Json longer = looped;
  longer["durationSeconds"] = 61;
  Json plain_longer = plain;
  plain_longer["durationSeconds"] = 61;
  struct Case {
    const char* name;
    Json first;
    Json second;
    bool relocates;
  };
  const Case cases[] = {
      {"same plan twice", plain, plain, false},
      {"same loop twice", looped, looped, false},
      {"duration moves without a loop", plain, plain_longer, false},
      {"a loop appears", plain, looped, true},
      {"the loop goes", looped, plain, true},
      {"loop start moves by 1e-9", looped, nudged, true},
      {"the looped duration moves", looped, longer, true},
  };
  const std::uint64_t rate = 48'000;
  // Relocation does not depend on stems; without them the time-stretch
  // worker leaves the publishing state alone.
  s().loaded_stems.store(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(install(c.first));
    ASSERT_TRUE(engine_.call("audio_play"));
    // 30 s of song plus a pending 0.1 s pre-roll.
    s().position_frames.store(30 * rate + 4'800);
    s().preroll_frames.store(4'800);
    const auto seeks = s().loop_counters().seeks;
    const auto timing = s().timing_generation.load();
    ASSERT_TRUE(install(c.second));
    EXPECT_TRUE(s().playing.load());
    if (c.relocates) {
      // The pending pre-roll is taken out of the position and then cleared: 1,444,800 - 4,800 =
      // 1,440,000 frames. 30 s lies inside the loop from 10 to 60 s, so folding changes nothing
      // here.
      EXPECT_EQ(s().position_frames.load(), 30 * rate);
      EXPECT_EQ(s().preroll_frames.load(), 0u);
      EXPECT_EQ(s().loop_counters().seeks, seeks + 1);
      EXPECT_EQ(s().timing_generation.load(), timing + 1);
      EXPECT_EQ(*s().pending_start.lock_ignoring_poison(), -1);  // a reset publish: the queues were emptied
    } else {
      EXPECT_EQ(s().position_frames.load(), 30 * rate + 4'800);
      EXPECT_EQ(s().loop_counters().seeks, seeks);
      EXPECT_EQ(s().timing_generation.load(), timing);
      // A start publish: queued frames stay, the revision is the new start.
      EXPECT_EQ(*s().pending_start.lock_ignoring_poison(), static_cast<std::int64_t>(s().revision.load()));
    }
  }
}

TEST_F(PlanInstall, RelocationReadsThePositionInTheOldLoop) {
  ASSERT_TRUE(install({{"durationSeconds", 20}, {"loopStartSeconds", 10}, {"blocks", Json::array()}}));
  // The old loop is 10 s long, so 25 s is 10 + (15 mod 10) = 15 s. Read in the new loop from 12 to
  // 20 s it would be 12 + (13 mod 8) = 17 s, so the result shows which loop was used. 15 s is also
  // inside the new loop and stays put.
  s().position_frames.store(25 * 48'000);  // folds to 15 s
  ASSERT_TRUE(install({{"durationSeconds", 20}, {"loopStartSeconds", 12}, {"blocks", Json::array()}}));
  EXPECT_EQ(s().position_frames.load(), 15u * 48'000);
}

TEST_F(PlanInstall, DuringASetlistOnlyTheCurrentTracksPlanIsTaken) {
  const Json none = {{"blocks", Json::array()}};
  const Json song = {{"trackId", "song"}, {"blocks", Json::array()}};
  const Json other = {{"trackId", "other"}, {"blocks", Json::array()}};
  s().setlist_active.store(true);
  EXPECT_TRUE(install(none));  // no plan yet and no id: the same song
  EXPECT_EQ(failure_of(install(song)), "performance plan superseded by native transition");
  // The guard is lifted only to make "song" the current plan; with the setlist active again, the
  // same id is taken and a different or absent one is refused.
  s().setlist_active.store(false);
  ASSERT_TRUE(install(song));
  s().setlist_active.store(true);
  EXPECT_TRUE(install(song));
  EXPECT_EQ(failure_of(install(other)), "performance plan superseded by native transition");
  EXPECT_EQ(failure_of(install(none)), "performance plan superseded by native transition");
  EXPECT_EQ(s().playback_plan.load()->track_id, "song");
}

TEST(OutputRouteMask, ResolvesIdsAgainstTheOpenedOutputs) {
  audio::EngineShared s;
  *s.output_ids.lock_ignoring_poison() = {"output-1", "side", "floor"};
  struct Case {
    std::uint32_t count;
    const char* id;
    // Zero can stand for a refusal because every accepted row here has at least one bit set.
    std::uint64_t mask;  // 0: refused
  };
  // "*" gives one bit even when no output is counted, and stops at 16 bits when 20 are. Ids must
  // match exactly: the leading space in " side" is not trimmed, and an empty id is refused.
  const Case cases[] = {
      {3, "*", 7},       {0, "*", 1},     {20, "*", 0xFFFF}, {3, "floor", 4},
      {3, "output-1", 1}, {3, " side", 0}, {3, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    s.output_count.store(c.count);
    auto mask = audio::output_route_mask(s, c.id);
    if (c.mask == 0) {
      ASSERT_FALSE(mask);
      EXPECT_EQ(mask.error(), std::string("unknown audio output id: ") + c.id);
    } else {
      ASSERT_TRUE(mask) << mask.error();
      EXPECT_EQ(*mask, c.mask);
    }
  }
  try {
    auto held = s.output_ids.lock_ignoring_poison();
    // Thrown while the guard is alive, so the lock is released during unwinding and the mutex is
    // marked as poisoned. A named id needs the list behind it and now fails.
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(failure_of(audio::output_route_mask(s, "side")), "audio output route lock is poisoned");
  // The count is still 3 from the last row of the table, hence 7.
  EXPECT_EQ(*audio::output_route_mask(s, "*"), 7u);  // "*" needs no list
}

}  // namespace
