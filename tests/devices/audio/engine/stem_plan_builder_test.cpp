// Building the engine's plan from the interface's plan: the ordered checks
// with their texts, the setlist's stricter check, and the per-block stem sets.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "audio/plan_builder.hpp"
#include "support/failure.hpp"

namespace {

// Two outputs; "*" is both.
core::Result<std::uint64_t> two_outputs(const std::string& id) {
  // Each output is one bit of the mask, so "*" is the union of the other two results: 0b01 | 0b10
  // = 0b11.
  if (id == "*") return 0b11;
  if (id == "output-1") return 0b01;
  if (id == "output-2") return 0b10;
  // Both plan checks pass this text on as it stands: an output named "side" has to come back as
  // "unknown audio output id: side" from either of them.
  return core::fail("unknown audio output id: " + id);
}

// The two stems differ in every setting (enabled, volume, offset, mask), so a test can tell which
// stem a value came from. They share one PreparedStem, which is enough because only its pointer is
// compared.
std::shared_ptr<const audio::LoadedStems> loaded_pair() {
  auto set = std::make_shared<audio::LoadedStems>();
  auto prepared = std::make_shared<const audio::PreparedStem>();
  set->stems.push_back({"s1", prepared, true, 0.8f, 20, 0b01});
  set->stems.push_back({"s2", prepared, false, 1.2f, -40, 0b10});
  set->sample_rate = 44100;
  return set;
}

// JSON that does not fit the input type fails the test and yields an empty plan. The check is an
// EXPECT because ASSERT cannot be used in a function that returns a value.
audio::PerformancePlanInput plan_from(const std::string& text) {
  auto json = core::json::parse(text);
  EXPECT_TRUE(json) << text;
  auto plan = core::json::read<audio::PerformancePlanInput>(*json);
  EXPECT_TRUE(plan) << text << ": " << plan.error();
  return plan ? *plan : audio::PerformancePlanInput{};
}

// The phase is set to the block's own start, so the two move together. Stems go in verbatim, with
// any commas supplied by the caller. std::to_string writes six decimals, so a difference below a
// millionth would be lost.
std::string block(double seconds, const std::string& stems = "", double bpm = 120, int beats = 4) {
  return "{\"seconds\":" + std::to_string(seconds) + ",\"grid\":{\"bpm\":" + std::to_string(bpm) +
         ",\"beats\":" + std::to_string(beats) + ",\"phaseSeconds\":" + std::to_string(seconds) +
         "},\"stems\":[" + stems + "]}";
}

// The stem is written as enabled, so naming s2, which is loaded disabled, must switch it on.
// Volume and offset go through std::to_string, which gives no valid JSON for infinity or NaN;
// tests of those fill the structs directly.
std::string stem(const std::string& id, double volume = 1, double offset = 0, const std::string& out = "output-1") {
  return "{\"id\":\"" + id + "\",\"enabled\":true,\"volume\":" + std::to_string(volume) +
         ",\"offsetMs\":" + std::to_string(offset) + ",\"outputId\":\"" + out + "\"}";
}

struct Case {
  const char* name;
  std::string plan;
  const char* build;    // error of build_plan against the loaded pair, nullptr: builds
  const char* setlist;  // error of the setlist check, nullptr: passes
};

TEST(PlanBuilder, ChecksInOrderWithTheirTexts) {
  const std::string ok_blocks = "[" + block(0) + "," + block(8) + "]";
  // The setlist check uses one text for a bad track id, a missing or bad duration and an empty
  // block list, and tells repeat, block and stem errors apart only after that. So a negative loop
  // with no blocks reports the plan, while a loop at 9.9995 of 10 s, with a block present, reports
  // the repeat. A block starting exactly at the duration builds but is refused for a setlist.
  const Case cases[] = {
      {"plain", R"({"trackId":"t","durationSeconds":16,"blocks":)" + ok_blocks + "}", nullptr, nullptr},
      {"no blocks", R"({"blocks":[],"durationSeconds":10,"loopStartSeconds":2})", nullptr,
       "invalid set-list performance plan"},
      {"no duration", R"({"blocks":)" + ok_blocks + "}", nullptr, "invalid set-list performance plan"},
      {"empty track id", R"({"trackId":"","blocks":[]})", "invalid performance track id", "invalid set-list performance plan"},
      {"track id of 257 bytes", R"({"trackId":")" + std::string(257, 'x') + R"(","blocks":[]})",
       "invalid performance track id", "invalid set-list performance plan"},
      {"track id of 256 bytes", R"({"trackId":")" + std::string(256, 'x') + R"(","blocks":[]})", nullptr,
       "invalid set-list performance plan"},
      {"duration 0", R"({"blocks":[],"durationSeconds":0})", "invalid performance duration",
       "invalid set-list performance plan"},
      {"duration 0.0005", R"({"blocks":[)" + block(0) + R"(],"durationSeconds":0.0005})", nullptr,
       "invalid set-list performance plan"},
      {"duration above a day", R"({"blocks":[],"durationSeconds":86400.5})", "invalid performance duration",
       "invalid set-list performance plan"},
      {"loop from 0", R"({"blocks":[)" + block(0) + R"(],"durationSeconds":10,"loopStartSeconds":0})", nullptr,
       nullptr},
      {"loop too close to the end", R"({"blocks":[)" + block(0) + R"(],"durationSeconds":10,"loopStartSeconds":9.9995})",
       "invalid performance loop", "invalid set-list repeat"},
      {"loop without duration", R"({"blocks":[],"loopStartSeconds":1})", "invalid performance loop",
       "invalid set-list performance plan"},
      {"negative loop", R"({"blocks":[],"durationSeconds":10,"loopStartSeconds":-1})", "invalid performance loop",
       "invalid set-list performance plan"},
      {"two blocks at 0", R"({"blocks":[)" + block(0) + "," + block(0) + R"(],"durationSeconds":10})",
       "invalid performance block", "invalid set-list block"},
      {"blocks out of order", R"({"blocks":[)" + block(5) + "," + block(2) + R"(],"durationSeconds":10})",
       "invalid performance block", "invalid set-list block"},
      {"block after a day", R"({"blocks":[)" + block(86401) + "]}", "invalid performance block",
       "invalid set-list performance plan"},
      {"block at the end", R"({"blocks":[)" + block(0) + "," + block(10) + R"(],"durationSeconds":10})", nullptr,
       "invalid set-list block"},
      {"negative block", R"({"blocks":[)" + block(-0.5) + R"(],"durationSeconds":10})", "invalid performance block",
       "invalid set-list block"},
      {"grid limits", R"({"blocks":[)" + block(0, "", 1, 1) + "," + block(1, "", 2000, 64) +
                          R"(],"durationSeconds":10})",
       nullptr, nullptr},
      {"bpm 0.5", R"({"blocks":[)" + block(0, "", 0.5) + R"(],"durationSeconds":10})", "invalid performance block",
       "invalid set-list block"},
      {"beats 0", R"({"blocks":[)" + block(0, "", 120, 0) + R"(],"durationSeconds":10})",
       "invalid performance block", "invalid set-list block"},
      {"beats 65", R"({"blocks":[)" + block(0, "", 120, 65) + R"(],"durationSeconds":10})",
       "invalid performance block", "invalid set-list block"},
      {"stem twice in a block",
       R"({"blocks":[)" + block(0, stem("s1") + "," + stem("s1")) + R"(],"durationSeconds":10})",
       "invalid performance stem", "invalid set-list block stem"},
      {"stem in two blocks",
       R"({"blocks":[)" + block(0, stem("s1")) + "," + block(1, stem("s1")) + R"(],"durationSeconds":10})", nullptr,
       nullptr},
      {"unknown output", R"({"blocks":[)" + block(0, stem("s1", 1, 0, "side")) + R"(],"durationSeconds":10})",
       "unknown audio output id: side", "unknown audio output id: side"},
      {"unloaded stem", R"({"blocks":[)" + block(0, stem("s9")) + R"(],"durationSeconds":10})",
       "performance plan references an unloaded stem", nullptr},
      // The block checks come before its stems, the stems before the route.
      {"block before stem", R"({"blocks":[)" + block(0, stem("s1") + "," + stem("s1"), 0.5) + "]}",
       "invalid performance block", "invalid set-list performance plan"},
  };
  const auto loaded = loaded_pair();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_from(c.plan);
    auto built = audio::build_plan(two_outputs, plan, loaded);
    // Success is turned into a marker string, so both outcomes compare as text and a mismatch
    // prints the actual error. error() is read only when there is one.
    EXPECT_EQ(built ? std::string("(built)") : built.error(), c.build ? c.build : "(built)");
    // This check is given no loaded stems, so it cannot notice an id that was never loaded: the
    // "unloaded stem" plan passes here and fails only in build_plan.
    auto checked = audio::setlist::validate_plan(two_outputs, plan);
    EXPECT_EQ(checked ? std::string("(valid)") : checked.error(), c.setlist ? c.setlist : "(valid)");
  }
}

TEST(PlanBuilder, RefusesTooManyBlocksAndNonFiniteValues) {
  audio::PerformancePlanInput plan;
  // The starts rise from 0 to 512 s and each grid is valid, so the count is the only thing wrong
  // with this plan.
  for (int i = 0; i < 513; ++i) plan.blocks.push_back({static_cast<double>(i), {120, 4, 0}, {}});
  EXPECT_EQ(failure_of(audio::build_plan(two_outputs, plan, nullptr)), "too many performance blocks");
  // Dropping the last block leaves 512, the largest count that still builds.
  plan.blocks.resize(512);
  EXPECT_TRUE(audio::build_plan(two_outputs, plan, nullptr));

  const double inf = std::numeric_limits<double>::infinity();
  audio::PerformancePlanInput stems;
  // The setlist check needs a duration and a block to get as far as the stems; without them it
  // would stop at its general plan error.
  stems.duration_seconds = 10;
  stems.blocks.push_back({0, {120, 4, 0}, {{"s1", true, inf, 0, "output-1"}}});
  EXPECT_EQ(failure_of(audio::build_plan(two_outputs, stems, loaded_pair())), "invalid performance stem");
  EXPECT_EQ(failure_of(audio::setlist::validate_plan(two_outputs, stems)), "invalid set-list block stem");
  // The volume is back to a valid 1, so only the NaN offset can cause the refusal.
  stems.blocks[0].stems[0] = {"s1", true, 1, std::nan(""), "output-1"};
  EXPECT_EQ(failure_of(audio::build_plan(two_outputs, stems, loaded_pair())), "invalid performance stem");
  // Replacing the whole block also removes the NaN stem, which leaves the infinite phase as the
  // only fault.
  stems.blocks[0] = {0, {120, 4, -inf}, {}};
  EXPECT_EQ(failure_of(audio::build_plan(two_outputs, stems, loaded_pair())), "invalid performance block");
}

TEST(PlanBuilder, EveryBlockDescribesEveryLoadedStem) {
  const auto loaded = loaded_pair();
  // The blocks name s2, then s1 twice, then nothing, so every block leaves at least one loaded
  // stem unnamed. Volume 3, volume -1 and offset 7000 lie outside the accepted range on purpose.
  const auto plan = plan_from(R"({"trackId":"song","durationSeconds":30,"loopStartSeconds":4,"blocks":[)" +
                              block(0, stem("s2", 3, 7000, "*")) + "," + block(10, stem("s1", -1, -12.5)) + "," +
                              block(20, stem("s1", 0.5, 2.5, "output-2")) + "," + block(25) + "]}");
  auto built = audio::build_plan(two_outputs, plan, loaded);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->track_id, "song");
  EXPECT_EQ(built->duration_seconds, 30.0);
  EXPECT_EQ(built->loop_start_seconds, 4.0);
  ASSERT_EQ(built->blocks.size(), 4u);
  EXPECT_EQ(built->blocks[1].start_seconds, 10.0);
  EXPECT_EQ(built->blocks[1].phase_seconds, 10.0);
  EXPECT_EQ(built->blocks[1].bpm, 120.0);
  EXPECT_EQ(built->blocks[1].beats, 4u);

  struct Want {
    bool enabled;
    float volume;
    std::int64_t offset;
    std::uint64_t mask;
  };
  // Rows are blocks, columns the loaded stems in order. Named stems are limited, not refused:
  // volume 3 becomes 2, -1 becomes 0, and 7000 ms becomes 5000. Half milliseconds round away from
  // zero: -12.5 gives -13 and 2.5 gives 3. Unnamed stems take their loaded values, not those of
  // the block before: s2 is back at 1.2 and -40 in the second row.
  const Want want[4][2] = {
      {{true, 0.8f, 20, 0b01}, {true, 2.0f, 5000, 0b11}},
      {{true, 0.0f, -13, 0b01}, {false, 1.2f, -40, 0b10}},
      {{true, 0.5f, 3, 0b10}, {false, 1.2f, -40, 0b10}},
      {{true, 0.8f, 20, 0b01}, {false, 1.2f, -40, 0b10}},
  };
  for (std::size_t b = 0; b < 4; ++b) {
    SCOPED_TRACE(b);
    // The set is held by pointer and may be absent, so this must stop the test before the next
    // line dereferences it.
    ASSERT_TRUE(built->blocks[b].stem_states);
    const auto& states = *built->blocks[b].stem_states;
    ASSERT_EQ(states.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(states[i].id, loaded->stems[i].id);
      EXPECT_EQ(states[i].prepared, loaded->stems[i].prepared);  // shared, never copied
      EXPECT_EQ(states[i].enabled, want[b][i].enabled);
      // Exact comparison works: the loaded 0.8f and 1.2f are carried over unchanged, and 0, 0.5
      // and 2 have exact float values.
      EXPECT_EQ(states[i].volume, want[b][i].volume);
      EXPECT_EQ(states[i].offset_ms, want[b][i].offset);
      EXPECT_EQ(states[i].output_mask, want[b][i].mask);
    }
  }
}

// Loaded stems may share an id: a block naming it sets every one of them,
// and a block naming an id nobody loaded is refused however many stems the
// block and the loaded set hold.
TEST(PlanBuilder, ChecksNamedStemsByIdAgainstTheLoadedIds) {
  // The three stems are loaded with equal settings, so a volume other than 1 can only come from
  // the block.
  auto loaded = std::make_shared<audio::LoadedStems>();
  auto prepared = std::make_shared<const audio::PreparedStem>();
  loaded->stems.push_back({"drums", prepared, true, 1.0f, 0, 0b01});
  loaded->stems.push_back({"drums", prepared, true, 1.0f, 0, 0b01});
  loaded->stems.push_back({"bass", prepared, true, 1.0f, 0, 0b01});

  auto shared = audio::build_plan(two_outputs, plan_from(R"({"blocks":[)" + block(0, stem("drums", 0.5)) + "]}"),
                                  loaded);
  ASSERT_TRUE(shared) << shared.error();
  const auto& states = *shared->blocks[0].stem_states;
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].volume, 0.5f);
  EXPECT_EQ(states[1].volume, 0.5f);
  EXPECT_EQ(states[2].volume, 1.0f);

  // In the first entry "drums" matches two loaded stems and the block names two ids, so comparing
  // those counts would miss "ghost". Each name has to be looked up by itself.
  const std::string refused[] = {
      stem("drums") + "," + stem("ghost"),
      stem("ghost"),
      stem("bass") + "," + stem("ghost"),
  };
  for (const std::string& stems : refused) {
    SCOPED_TRACE(stems);
    auto built = audio::build_plan(two_outputs, plan_from(R"({"blocks":[)" + block(0, stems) + "]}"), loaded);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "performance plan references an unloaded stem");
  }
}

TEST(PlanBuilder, WithoutLoadedStemsBlocksCarryNoStemSet) {
  // The same plan goes into both builds below, so the only difference between them is a null
  // loaded set against an empty one.
  const auto plan = plan_from(R"({"blocks":[)" + block(0, stem("anything")) + "]}");
  auto built = audio::build_plan(two_outputs, plan, nullptr);
  ASSERT_TRUE(built) << built.error();
  EXPECT_FALSE(built->blocks[0].stem_states);
  // An empty loaded set is a set: naming any stem is an error.
  auto empty = audio::build_plan(two_outputs, plan, std::make_shared<const audio::LoadedStems>());
  EXPECT_EQ(failure_of(empty), "performance plan references an unloaded stem");
}

}  // namespace
