// Mix state of loaded stems and their waveform outline, through the real
// dispatcher. The stems are made in memory (a peak list and no audio), since
// neither command touches PCM.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/stem_mix.hpp"
#include "engine_commands.hpp"
#include "support/failure.hpp"

namespace {

using app::Json;

// Every peak stands for 1024 frames, so three peaks make a stem of 3072 frames. The count has to
// be taken before the list is moved into its shared holder, as the moved-from vector no longer has
// a dependable size.
std::shared_ptr<const audio::PreparedStem> prepared(std::vector<float> peaks) {
  auto stem = std::make_shared<audio::PreparedStem>();
  stem->frame_count = peaks.size() * 1024;
  stem->peaks = std::make_shared<const std::vector<float>>(std::move(peaks));
  return stem;
}

// The offset of 7 ms is unlike any offset the tests ask for as a change, so a stem that still
// shows 7 was left alone. Mask 1 routes to the first output only.
audio::LoadedStem loaded(const std::string& id, std::vector<float> peaks = {0.5f}) {
  audio::LoadedStem stem;
  stem.id = id;
  stem.prepared = prepared(std::move(peaks));
  stem.enabled = true;
  stem.volume = 1.0f;
  stem.offset_ms = 7;
  stem.output_mask = 1;
  return stem;
}

class StemMix : public ::testing::Test {
 protected:
  // The place of an id in this list decides its bit in a stem's output mask: "output-1" is 1,
  // "side" is 2, "floor" is 4, and "*" gives all three, 7. The stored count has to agree with the
  // list's length.
  StemMix() {
    *s().output_ids.lock_ignoring_poison() = {"output-1", "side", "floor"};
    s().output_count.store(3);
  }
  audio::EngineShared& s() { return engine_.shared(); }
  // Stores a whole new set directly, without a command, so a test starts from known stems whatever
  // was loaded before.
  void load(std::vector<audio::LoadedStem> stems) {
    auto set = std::make_shared<audio::LoadedStems>();
    set->stems = std::move(stems);
    set->sample_rate = 44'100;
    s().loaded_stems.store(std::move(set));
  }
  // A failed ASSERT leaves only this helper; the calling test goes on to its next line.
  void install_plan(Json plan) { ASSERT_TRUE(engine_.call("audio_performance_plan", {{"plan", std::move(plan)}})); }

  audio_test::EngineCommands engine_;
};

// The same object serves as one entry of the `stems` array and as the complete arguments of
// audio_set_stem.
Json state(const std::string& id, double volume, double offset, const std::string& output = "output-1",
           bool enabled = true) {
  return {{"id", id}, {"enabled", enabled}, {"volume", volume}, {"offsetMs", offset}, {"outputId", output}};
}

TEST_F(StemMix, SetStemsNormalisesEachStateAndKeepsTheRest) {
  load({loaded("a"), loaded("b"), loaded("c"), loaded("d"), loaded("untouched")});
  // Volumes are held within 0 to 2, so 3 becomes 2 and -0.5 becomes 0. Offsets become whole
  // milliseconds with halves going away from zero (-12.5 gives -13) and stay within 5000 either
  // way: -5000.6 would round to -5001 but ends at -5000.
  auto reply = engine_.call("audio_set_stems",
                            {{"stems", Json::array({state("a", 3, 4999.5, "side", false), state("b", -0.5, 5000.4),
                                                    state("c", 0.25, -5000.6, "*"), state("d", 1.5, -12.5)})}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());
  const auto set = s().loaded_stems.load();
  ASSERT_EQ(set->stems.size(), 5u);
  struct Want {
    bool enabled;
    float volume;
    std::int64_t offset;
    std::uint64_t mask;
  };
  // Rows follow the order of the loaded stems. The fifth is the stem the command did not name, and
  // repeats the values set by loaded().
  const Want want[] = {{false, 2.0f, 5000, 2}, {true, 0.0f, 5000, 1}, {true, 0.25f, -5000, 7},
                       {true, 1.5f, -13, 1},   {true, 1.0f, 7, 1}};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(set->stems[i].id);
    EXPECT_EQ(set->stems[i].enabled, want[i].enabled);
    EXPECT_EQ(set->stems[i].volume, want[i].volume);
    EXPECT_EQ(set->stems[i].offset_ms, want[i].offset);
    EXPECT_EQ(set->stems[i].output_mask, want[i].mask);
  }
  EXPECT_EQ(set->sample_rate, 44'100u);
  EXPECT_EQ(set->stems[4].prepared, s().loaded_stems.load()->stems[4].prepared);
}

TEST_F(StemMix, FirstInputDecidesAndTwinStemsFollowIt) {
  load({loaded("twin"), loaded("solo"), loaded("twin")});
  // The list names "twin" twice with different values. The first entry wins for both stems of that
  // id: volume 0.5 and mask 1, not the 1.9 and mask 2 of the second.
  ASSERT_TRUE(engine_.call("audio_set_stems",
                           {{"stems", Json::array({state("twin", 0.5, 0), state("twin", 1.9, 100, "side")})}}));
  auto set = s().loaded_stems.load();
  EXPECT_EQ(set->stems[0].volume, 0.5f);
  EXPECT_EQ(set->stems[2].volume, 0.5f);
  EXPECT_EQ(set->stems[2].output_mask, 1u);
  // audio_set_stem changes every stem with the id.
  ASSERT_TRUE(engine_.call("audio_set_stem", state("twin", 1.25, -3, "floor")));
  // Fetched again so that the checks see what the second command left; "solo" must still have its
  // loaded volume.
  set = s().loaded_stems.load();
  EXPECT_EQ(set->stems[0].output_mask, 4u);
  EXPECT_EQ(set->stems[2].output_mask, 4u);
  EXPECT_EQ(set->stems[2].offset_ms, -3);
  EXPECT_EQ(set->stems[1].volume, 1.0f);
}

// A refused call changes nothing: not the stems, not the plan, not the revision.
TEST_F(StemMix, RefusalsChangeNothing) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // Several cases put a valid state first, so applying entries one by one before checking the rest
  // would show up as a change. The third case fixes the order of checks: its first entry has an
  // unknown output, yet the missing stem in the second is reported, so all ids are looked up
  // before outputs. The second case shows that a repeated entry is still checked, though it would
  // not decide the mix.
  const Case cases[] = {
      {"audio_set_stems", {{"stems", Json::array({state("a", 1, 0), state("ghost", 1, 0)})}},
       "audio stem not found: ghost"},
      {"audio_set_stems", {{"stems", Json::array({state("a", 1, 0), state("a", 1, 0, "nowhere")})}},
       "unknown audio output id: nowhere"},
      {"audio_set_stems", {{"stems", Json::array({state("a", 1, 0, "nowhere"), state("ghost", 1, 0)})}},
       "audio stem not found: ghost"},
      {"audio_set_stem", state("ghost", 1, 0), "audio stem not found: ghost"},
      {"audio_set_stem", state("a", 1, 0, "nowhere"), "unknown audio output id: nowhere"},
      {"audio_set_stem", {{"id", "a"}, {"enabled", true}, {"volume", 1}, {"outputId", "output-1"}},
       "invalid args `offsetMs` for command `audio_set_stem`: command audio_set_stem missing required key offsetMs"},
      {"audio_set_stem", {{"id", "a"}, {"enabled", 1}, {"volume", 1}, {"offsetMs", 0}, {"outputId", "output-1"}},
       "invalid args `enabled` for command `audio_set_stem`: invalid type: integer `1`, expected a boolean"},
      {"audio_set_stems", {{"stems", Json::array({{{"id", "a"}, {"enabled", true}}})}},
       "invalid args `stems` for command `audio_set_stems`: missing field `volume`"},
  };
  load({loaded("a")});
  // A plan with a track id is one that a successful mix change drops, so finding it still in place
  // shows that the refused call stopped early.
  install_plan({{"trackId", "song"}, {"blocks", Json::array()}});
  // The pointers themselves are compared later, so even publishing an identical copy would fail
  // the test.
  const auto stems = s().loaded_stems.load();
  const auto plan = s().playback_plan.load();
  const auto revision = s().revision.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = engine_.call(c.command, c.args);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(s().loaded_stems.load(), stems);
    EXPECT_EQ(s().playback_plan.load(), plan);
    EXPECT_EQ(s().revision.load(), revision);
  }
  // With no set at all, an empty list is refused too, although it names no stem that could be
  // missing.
  s().loaded_stems.store(nullptr);
  EXPECT_EQ(failure_of(engine_.call("audio_set_stems", {{"stems", Json::array()}})), "no audio loaded");
  EXPECT_EQ(failure_of(engine_.call("audio_set_stem", state("a", 1, 0))), "no audio loaded");
}

// Only a plan that sets a practice range alone survives a mix change; every
// successful call publishes, even when nothing changed.
TEST_F(StemMix, MixChangesDropEveryPlanButAPracticeRange) {
  const Json block = {{"seconds", 0}, {"grid", {{"bpm", 120}, {"beats", 4}, {"phaseSeconds", 0}}},
                      {"stems", Json::array()}};
  struct Case {
    const char* name;
    Json plan;
    bool survives;
  };
  // The first plan is the one that survives; each of the others differs from it in a single
  // respect, by adding a track id, adding a block or leaving out the loop start.
  const Case cases[] = {
      {"practice range", {{"blocks", Json::array()}, {"durationSeconds", 20}, {"loopStartSeconds", 10}}, true},
      {"with a track id",
       {{"trackId", "t"}, {"blocks", Json::array()}, {"durationSeconds", 20}, {"loopStartSeconds", 10}}, false},
      {"with blocks", {{"blocks", Json::array({block})}, {"durationSeconds", 20}, {"loopStartSeconds", 10}}, false},
      {"without a loop start", {{"blocks", Json::array()}, {"durationSeconds", 20}}, false},
  };
  load({loaded("a")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* command : {"audio_set_stems", "audio_set_stem"}) {
      // Installed anew for each command, since the one before may have dropped it. The revision is
      // read afterwards, so the expected step of one belongs to the mix command alone.
      install_plan(c.plan);
      const auto revision = s().revision.load();
      // Neither form alters the mix: one is an empty list, the other repeats the values loaded()
      // gave the stem, including the 7 ms offset.
      const Json args = std::string(command) == "audio_set_stems" ? Json{{"stems", Json::array()}}
                                                                  : state("a", 1, 7);
      ASSERT_TRUE(engine_.call(command, args));
      EXPECT_EQ(s().playback_plan.present(), c.survives) << command;
      EXPECT_EQ(s().revision.load(), revision + 1);
      EXPECT_EQ(*s().pending_start.lock_ignoring_poison(), static_cast<std::int64_t>(revision + 1));
    }
  }
}

TEST(PeakBuckets, EachBucketTakesTheLoudestOfItsShare) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> peaks;
    std::uint64_t buckets;
    std::vector<float> want;
  };
  // Results are scaled so that the loudest bucket is 1. In the first case the bucket maxima are
  // 0.2, 0.8, 0.6 and 0.4, and dividing by 0.8 gives 0.25, 1, 0.75 and 0.5. There are never more
  // buckets than peaks, so 900 buckets over three peaks give three values. Silence has no maximum
  // to divide by and stays zero, as does a bucket holding nothing but NaN.
  const Case cases[] = {
      // Ten peaks in four buckets: 0–1, 2–4, 5–6, 7–9.
      {"uneven shares", {0.1f, 0.2f, 0.3f, 0.8f, 0.4f, 0.6f, 0.5f, 0.05f, 0.4f, 0.2f}, 4, {0.25f, 1.0f, 0.75f, 0.5f}},
      {"more buckets than peaks", {0.2f, 0.4f, 0.1f}, 900, {0.5f, 1.0f, 0.25f}},
      {"silence stays zero", {0.0f, 0.0f, 0.0f, 0.0f}, 2, {0.0f, 0.0f}},
      {"no buckets", {0.5f}, 0, {}},
      {"no peaks", {}, 10, {}},
      {"NaN ignored", {nan, 0.5f, nan, nan}, 2, {1.0f, 0.0f}},
      {"a huge bucket count", {0.5f, 0.25f}, std::numeric_limits<std::uint64_t>::max(), {1.0f, 0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // NaN equals nothing, itself included, so one that leaked into the result would fail this
    // comparison.
    EXPECT_EQ(audio::bucket_peaks(c.peaks, c.buckets), c.want);
  }
}

TEST_F(StemMix, PeaksOfTheChosenStem) {
  // Without loaded stems the outline is an empty array, not an error, unlike the mix commands,
  // which answer "no audio loaded".
  EXPECT_EQ(*engine_.call("audio_peaks", {{"buckets", 900}}), Json::array());
  load({loaded("drums", {0.3f, 0.6f, 0.15f}), loaded("quiet", {0.0f, 0.0f}), loaded("bass", {0.1f, 0.2f}),
        loaded("fine", {0.3f, 1.0f})});
  struct Case {
    Json args;
    Json want;
  };
  // A missing, null or unknown stem id falls back to the first stem, "drums", whose 0.3, 0.6 and
  // 0.15 scale to 0.5, 1 and 0.25.
  const Case cases[] = {
      {{{"buckets", 900}}, Json::parse("[0.5,1.0,0.25]")},
      {{{"buckets", 2}, {"stemId", "bass"}}, Json::parse("[0.5,1.0]")},
      {{{"buckets", 3}, {"stemId", "nobody"}}, Json::parse("[0.5,1.0,0.25]")},
      {{{"buckets", 3}, {"stemId", nullptr}}, Json::parse("[0.5,1.0,0.25]")},
      {{{"buckets", 5}, {"stemId", "quiet"}}, Json::parse("[0.0,0.0]")},
      {{{"buckets", 0}}, Json::array()},
      // Written as the 32-bit value reads, not as its double widening.
      {{{"buckets", 2}, {"stemId", "fine"}}, Json::parse("[0.3,1.0]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = engine_.call("audio_peaks", c.args);
    ASSERT_TRUE(reply) << reply.error();
    // Compared as text because the spelling of the numbers matters: 0.3f widened to a double would
    // print as 0.30000001192092896.
    EXPECT_EQ(core::json::dump(*reply), core::json::dump(c.want));
  }
  // A negative count is refused rather than wrapped round to a huge unsigned one.
  EXPECT_EQ(failure_of(engine_.call("audio_peaks", {{"buckets", -1}})),
            "invalid args `buckets` for command `audio_peaks`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(failure_of(engine_.call("audio_peaks", {{"buckets", 4}, {"stemId", 3}})),
            "invalid args `stemId` for command `audio_peaks`: invalid type: integer `3`, expected a string");
}

}  // namespace
