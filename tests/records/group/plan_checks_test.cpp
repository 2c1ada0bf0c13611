// Plan equality, binding checks and the transport check with its effective
// entry at "now".
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "group/plan_checks.hpp"
#include "support/group/plan_builders.hpp"
#include "support/failure.hpp"

using namespace group_test;
namespace plan = group::plan;

namespace {
// Turns the outcome of validate_binding into text for the binding table. The same check guards
// check_transport_against_plan, which goes on to refuse a transport that does not fit the plan or
// to work out which entry is due at "now", at what position, and with which songs.
std::string binding_text(const Json& p, const std::vector<Json>& songs) {
  auto r = plan::validate_binding(p, songs);
  return r ? "ok" : r.error();
}
}  // namespace

TEST(PlanChecks, SamePlanComparesEveryFieldExactly) {
  // This plan leaves autoAdvance unset, which is not the same as false: with_false must compare as
  // different.
  const Json base = make_plan(uniform(2), std::nullopt);
  Json with_false = base;
  with_false["autoAdvance"] = false;
  Json with_loop = base;
  with_loop["entries"][1]["loopStartSeconds"] = 1.0;
  Json with_extra = base;
  // Unknown fields, in the plan or in an entry, take no part in the comparison.
  with_extra["colour"] = "red";
  with_extra["entries"][0]["note"] = 1;
  Json nudged = base;
  // The smallest double above 1.0. Rates are compared without any tolerance, unlike the durations
  // in the binding check.
  nudged["entries"][0]["rate"] = std::nextafter(1.0, 2.0);
  // A plan may also be written as an array of its fields in order. The null stands where
  // autoAdvance goes and counts as unset, so this equals base.
  Json as_array = Json::array({1, "plan-1", nullptr, base["entries"]});
  EXPECT_TRUE(plan::same_plan(base, base));
  EXPECT_FALSE(plan::same_plan(base, with_false));
  EXPECT_FALSE(plan::same_plan(base, with_loop));
  EXPECT_TRUE(plan::same_plan(base, with_extra));
  EXPECT_FALSE(plan::same_plan(base, nudged));
  EXPECT_TRUE(plan::same_plan(base, as_array));
  EXPECT_FALSE(plan::same_plan(base, Json()));
  // A value that cannot be read as a plan equals nothing, not even itself, so two missing plans
  // never count as the same plan.
  EXPECT_FALSE(plan::same_plan(Json(), Json()));
}

TEST(PlanChecks, BindingChecksInOrder) {
  const Json manual = make_plan(uniform(3), false);
  const Json automatic = make_plan(uniform(3));
  const Json big = make_plan(uniform(300));
  Json fast = make_plan(uniform(2));
  // The second entry, so the first song still passes and the refusal comes from the comparison
  // song by song.
  fast["entries"][1]["rate"] = 1.3;
  Json no_index = make_song(manual, 0);
  no_index.erase("entryIndex");
  Json other_track = make_song(manual, 0);
  other_track["trackId"] = "song-9";
  std::vector<Json> wrong_second = make_songs(automatic, 0);
  // Only the second song is wrong. A wrong first song is caught earlier and gets another text, as
  // the other_track case shows.
  wrong_second[1]["trackId"] = "song-0";
  std::vector<Json> wrong_plan_id = make_songs(automatic, 1);
  // This run starts at entry 1, so element 1 is the song for entry 2.
  wrong_plan_id[1]["groupPlanId"] = "plan-2";
  std::vector<Json> shifted = make_songs(automatic, 0);
  // The third song claims entry 1 where 2 is due; indexes must rise by one from the first song's.
  shifted[2]["entryIndex"] = 1;
  struct Case {
    const char* what;
    Json plan;
    std::vector<Json> songs;
    std::string expect;
  };
  // The text tells how far the check got: the plan is read first, then the first song's index,
  // then its track and the number of songs, and last each song against its entry. A manual plan
  // takes exactly one song, an automatic one a song for every entry from the first bound one on,
  // up to 256. Durations may differ by 0.0005 s either way, but not by 0.0015 s.
  const std::vector<Case> cases = {
      {"plan not readable", Json{{"id", "p"}}, make_songs(manual, 0), "invalid group plan"},
      {"no songs", manual, {}, "empty resource plan"},
      {"first song without entryIndex", manual, {no_index}, "empty resource plan"},
      {"manual, one song", manual, {make_song(manual, 1)}, "ok"},
      {"manual, two songs", manual, {make_song(manual, 1), make_song(manual, 2)}, "invalid group resource plan"},
      {"first song plays another track", manual, {other_track}, "invalid group resource plan"},
      {"entry index past the plan", manual, {make_song(make_plan(uniform(4), false), 3)},
       "invalid group resource plan"},
      {"automatic, too few songs", automatic, {make_song(automatic, 0)}, "invalid group resource plan"},
      {"automatic, every remaining song", automatic, make_songs(automatic, 1), "ok"},
      {"300 entries from entry 0", big, make_songs(big, 0), "invalid group resource plan"},
      {"300 entries from entry 44", big, make_songs(big, 44), "ok"},
      {"0.0015 s longer", manual, {make_song(manual, 0, 0.0015)}, "group resources do not match the accepted plan"},
      {"0.0005 s longer", manual, {make_song(manual, 0, 0.0005)}, "ok"},
      {"0.0005 s shorter", manual, {make_song(manual, 0, -0.0005)}, "ok"},
      {"entry rate 1.3", fast, make_songs(fast, 0), "group resources do not match the accepted plan"},
      {"second song of another track", automatic, wrong_second, "group resources do not match the accepted plan"},
      {"another plan id", automatic, wrong_plan_id, "group resources do not match the accepted plan"},
      {"entry indexes out of step", automatic, shifted, "group resources do not match the accepted plan"},
  };
  for (const auto& c : cases) EXPECT_EQ(binding_text(c.plan, c.songs), c.expect) << c.what;
  // Makes sure the run from entry 44 really holds 300 - 44 = 256 songs, so that its "ok" above is
  // tested right at the limit.
  EXPECT_EQ(make_songs(big, 44).size(), 256u);
}

TEST(PlanChecks, TransportRefusalsInOrder) {
  const Json p = make_plan(uniform(3), false);
  const auto songs = make_songs(p, 0);
  const Json good = make_transport(p, 0, true, 1000);
  // Copies the good transport and changes one key. A discarded value removes the key; null cannot
  // serve for that, because a null member is a case of its own here.
  auto with = [&](const char* key, Json value) {
    Json t = good;
    if (value.is_discarded()) t.erase(key); else t[key] = value;
    return t;
  };
  const Json drop(Json::value_t::discarded);
  struct Case {
    const char* what;
    Json transport;
    double now, offset;
    std::string expect;
  };
  // The queue is compared before any field is read, and the fields must have the right type before
  // their values are judged: an entryIndex of 2.0 counts as missing, while a position of -0.5 is
  // present but invalid. A position of -0.0 passes as zero.
  const std::vector<Case> cases = {
      {"another plan", with("queue", make_plan(uniform(3), true)), 0, 0, "a changed group plan requires preparation"},
      {"no queue", with("queue", drop), 0, 0, "a changed group plan requires preparation"},
      {"entryIndex 2.0", with("entryIndex", 2.0), 0, 0, "missing entry"},
      {"entryIndex -1", with("entryIndex", -1), 0, 0, "missing entry"},
      {"position text", with("position", "0"), 0, 0, "missing position"},
      {"no rate", with("rate", drop), 0, 0, "missing rate"},
      {"playing null", with("playing", nullptr), 0, 0, "missing transport state"},
      {"no executeAt", with("executeAt", drop), 0, 0, "missing deadline"},
      {"negative position", with("position", -0.5), 0, 0, "invalid group transport"},
      {"now not finite", good, NAN, 0, "invalid group transport"},
      {"offset not finite", good, 0, INFINITY, "invalid group transport"},
      {"another rate", with("rate", 1.25), 0, 0, "invalid group transport"},
      {"position beyond the entry", with("position", 8.5), 0, 0, "invalid group transport"},
      {"another track", with("trackId", "song-1"), 0, 0, "invalid group transport"},
      {"a later manual entry", make_transport(p, 1, false, 0), 0, 0, "this manual entry has not been prepared"},
      {"negative zero position", with("position", -0.0), 0, 0, "ok"},
  };
  for (const auto& c : cases) {
    auto r = plan::check_transport_against_plan(p, songs, c.transport, c.now, c.offset);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expect) << c.what;
  }
  const Json a = make_plan(uniform(3));
  // The run is bound from entry 1, so entry 0 has no song. Unlike songs_from_catalog, this check
  // builds nothing and refuses.
  auto earlier = plan::check_transport_against_plan(a, make_songs(a, 1), make_transport(a, 0, false, 0), 0, 0);
  EXPECT_EQ(failure_of(earlier), "this earlier entry has not been prepared");
  // The binding check comes first, so the text is about the songs and not about the entry.
  EXPECT_EQ(failure_of(plan::check_transport_against_plan(a, {}, make_transport(a, 0, false, 0), 0, 0)),
            "empty resource plan");
}

TEST(PlanChecks, EffectiveEntryAtNow) {
  // Entries of 8 s at rate 1 from 0 with 5 s breaks; offset 1000 ms.
  const Json a = make_plan(uniform(4, {.start = 0}));
  const Json looping = make_plan({{}, {.duration = 8, .start = 2, .loop = 2.0}, {}});
  const Json manual = make_plan(uniform(3), false);
  struct Case {
    const char* what;
    Json plan;
    std::size_t first;
    Json transport;
    double now;
    double position, execute_at;
    std::uint64_t index;
    bool playing;
    std::size_t songs;
  };
  // Well above zero, so that starts as far as 100 s in the past do not become negative.
  const double now = 100'000;
  // An entry and its break take 13 s. After 10 s, entry 0 has ended and entry 1 is due in 3 s;
  // after 27 s, two steps (26 s) have gone and entry 2 is at 1 s. The last entry ends at 3 * 13 +
  // 8 = 47 s, so after 100 s it stands stopped at 8. A manual entry stops at its end too, even
  // with another after it. The loop runs from 2 to 8, so 20 s from position 2 is three rounds of 6
  // and 2 more: position 4.
  const std::vector<Case> cases = {
      {"stopped", a, 0, make_transport(a, 0, false, 50, 3), now, 3, 1050, 0, false, 4},
      {"start in the future", a, 0, make_transport(a, 0, true, now + 500, 2), now, 2, now + 1500, 0, true, 4},
      {"under way", a, 0, make_transport(a, 0, true, now - 2000, 1), now, 3, now + 1000, 0, true, 4},
      {"10 s in the past: next entry in 3 s", a, 0, make_transport(a, 0, true, now - 10'000), now, 0,
       now + 3000 + 1000, 1, true, 3},
      {"two entries on", a, 0, make_transport(a, 0, true, now - 27'000), now, 1, now + 1000, 2, true, 2},
      {"after the last entry", a, 0, make_transport(a, 0, true, now - 100'000), now, 8, now + 1000, 3, false, 1},
      {"manual entry ended", manual, 1, make_transport(manual, 1, true, now - 9000), now, 8, now + 1000, 1, false, 1},
      {"looping entry wraps", looping, 0, make_transport(looping, 1, true, now - 20'000, 2), now, 4, now + 1000, 1,
       true, 2},
  };
  for (const auto& c : cases) {
    auto songs = make_songs(c.plan, c.first);
    auto r = plan::check_transport_against_plan(c.plan, songs, c.transport, c.now, 1000);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_DOUBLE_EQ(r->position, c.position) << c.what;
    // The 1000 ms offset is added to every deadline, also when stopped. For an entry already under
    // way the deadline is now plus the offset, with the position moved on to match now.
    EXPECT_DOUBLE_EQ(r->execute_at_ms, c.execute_at) << c.what;
    EXPECT_EQ(r->entry_index, c.index) << c.what;
    EXPECT_EQ(r->playing, c.playing) << c.what;
    // Songs before the effective entry are dropped, so the first one left is the one to play. The
    // size is asserted first because front() needs a song to be there.
    ASSERT_EQ(r->songs.size(), c.songs) << c.what;
    EXPECT_EQ(r->songs.front()["entryIndex"], c.index) << c.what;
  }
}

TEST(PlanChecks, SongsAreStampedWithStartTimes) {
  // 8 s entries at rate 1 with 5 s breaks; the second entry runs at 0.5, so
  // its 8 s take 16 s of wall time; the third loops.
  Json p = make_plan({{}, {.rate = 0.5}, {.loop = 1.0}, {}});
  // Starts at position 2, so the first entry has only 6 s left to play, not 8.
  Json t = make_transport(p, 0, true, 10'000, 2);
  t["confirmationRequired"] = true;
  std::vector<Json> songs = make_songs(p, 0);
  // A start time left over from before, which must be removed and not passed on.
  songs[3]["executeAtMs"] = 5;
  auto r = plan::check_transport_against_plan(p, songs, t, 0, 500);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->songs.size(), 4u);
  EXPECT_EQ(r->songs[0]["executeAtMs"], 10'500.0);
  // 10,500 + 6000 + 5000 = 21,500, the base of the next sum; the third song then starts at 42,500.
  // The offset goes in once, with the first start.
  EXPECT_EQ(r->songs[1]["executeAtMs"], 10'500.0 + 6000 + 5000);
  EXPECT_EQ(r->songs[2]["executeAtMs"], 21'500.0 + 16'000 + 5000);
  // The third entry loops and has no end, so no start time can be worked out for the fourth, and
  // its old value must go.
  EXPECT_FALSE(r->songs[3].contains("executeAtMs"));
  // The barrier follows confirmationRequired and is set on every song, including the one without a
  // start time.
  for (const auto& s : r->songs) EXPECT_EQ(s["transitionBarrierRequired"], true);
  EXPECT_EQ(core::json::dump(r->ready_target), R"({"entryId":"plan-1:0","planId":"plan-1","queuePrepared":true})");

  // Not playing: nothing gets a start time, and without confirmation no barrier.
  auto stopped = plan::check_transport_against_plan(p, songs, make_transport(p, 0, false, 10'000), 0, 0);
  ASSERT_TRUE(stopped);
  for (const auto& s : stopped->songs) {
    EXPECT_FALSE(s.contains("executeAtMs"));
    // Written out as false, not left away, so a reader need not tell a missing value from a
    // refusal.
    EXPECT_EQ(s["transitionBarrierRequired"], false);
  }
}
