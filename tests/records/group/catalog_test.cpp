// The local catalog: its bounds, merging prepared songs into it, and building
// group songs from it for entries the bound songs do not cover.
#include <gtest/gtest.h>

#include <string>

#include "group/catalog.hpp"
#include "support/group/plan_builders.hpp"
#include "support/failure.hpp"

using namespace group_test;
namespace catalog = group::catalog;
using group::Resource;

namespace {

// Makes a small song whose outer trackId and plan.trackId agree, so a test can break one of them
// at a time. The extra keys are written last and at the top level only: an extra "plan" would
// replace the whole plan, not merge into it. item wraps such a song in a Resource, and check and
// build_text turn what the catalog answers into text for the tables.
Json catalog_song(const std::string& track, double duration = 8, Json extra = Json::object()) {
  Json song = {{"trackId", track}, {"plan", {{"trackId", track}, {"durationSeconds", duration}}}};
  for (auto& [k, v] : extra.items()) song[k] = v;
  return song;
}

// A null song stands for the default one of the same track, 8 s long, so a null song itself cannot
// be passed through here.
Resource item(const std::string& track, std::uint32_t occurrence, double start = 0, Json song = Json()) {
  return Resource{track, song.is_null() ? catalog_song(track) : song, start, occurrence};
}

// Acceptance and refusal both become a string, so one expect column can hold either outcome.
std::string check(const std::vector<Resource>& items) {
  auto r = catalog::parse_local_catalog(items);
  return r ? "ok" : r.error();
}

}  // namespace

TEST(LocalCatalog, Bounds) {
  std::vector<Resource> full;
  // Every track differs and has occurrence 1, so no key repeats and only the number of items can
  // matter.
  for (int i = 0; i < 256; ++i) full.push_back(item("t" + std::to_string(i), 1));
  auto over = full;
  over.push_back(item("late", 1));
  // Here the outer trackId disagrees with the resource while the plan's still matches; the next
  // song is the reverse. Both are refused, so checking one of the two ids would not be enough.
  Json other_song_track = catalog_song("a");
  other_song_track["trackId"] = "b";
  Json other_plan_track = catalog_song("a");
  other_plan_track["plan"]["trackId"] = "b";
  // Half a second past 86,400 s, the length of a day.
  Json long_song = catalog_song("a", 86400.5);
  struct Case {
    const char* what;
    std::vector<Resource> items;
    std::string expect;
  };
  // Occurrences count from 1 to 256, both ends included, and a key is the track together with its
  // occurrence: "a" may appear at 1 and 2, but not twice at 1. The start must lie strictly before
  // the song's end, so 8 is refused for the default 8 s song, while -0.0 passes as zero.
  const std::vector<Case> cases = {
      {"256 items", full, "ok"},
      {"257 items", over, "local catalog is too large"},
      {"occurrence 0", {item("a", 0)}, "invalid local group catalog"},
      {"occurrence 256", {item("a", 256)}, "ok"},
      {"occurrence 257", {item("a", 257)}, "invalid local group catalog"},
      {"repeated key", {item("a", 1), item("b", 1), item("a", 1)}, "invalid local group catalog"},
      {"same song, two occurrences", {item("a", 1), item("a", 2)}, "ok"},
      {"empty track id", {item("", 1, 0, catalog_song(""))}, "invalid local group catalog"},
      {"song of another track", {item("a", 1, 0, other_song_track)}, "invalid local group catalog"},
      {"song plan of another track", {item("a", 1, 0, other_plan_track)}, "invalid local group catalog"},
      {"song plan too long", {item("a", 1, 0, long_song)}, "invalid local group catalog"},
      {"song not an object", {item("a", 1, 0, Json(5))}, "invalid local group catalog"},
      {"start at the song's end", {item("a", 1, 8)}, "invalid local group catalog"},
      {"start of -0", {item("a", 1, -0.0)}, "ok"},
      {"start not finite", {item("a", 1, NAN)}, "invalid local group catalog"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.items), c.expect) << c.what;
}

TEST(LocalCatalog, SizeLimitCountsCompactSongText) {
  // The size of the song's compact text with an empty pad. Each 'x' then adds exactly one byte, so
  // padded gives a song of exactly the size asked for. This holds for one-letter tracks and for
  // sizes of at least base; a smaller one would wrap the unsigned subtraction.
  const std::size_t base = core::json::dump(catalog_song("a", 8, {{"pad", ""}})).size();
  auto padded = [&](const std::string& track, std::size_t bytes) {
    return item(track, 1, 0, catalog_song(track, 8, {{"pad", std::string(bytes - base, 'x')}}));
  };
  const std::size_t half = catalog::kMaxSongBytes / 2;
  // The limit is on the sum over all songs and is inclusive: two halves pass, and one byte more is
  // refused although neither song is near the limit alone. Only the song text counts, not the
  // resource's other fields.
  EXPECT_EQ(check({padded("a", half), padded("b", half)}), "ok");
  EXPECT_EQ(check({padded("a", half), padded("b", half + 1)}), "invalid local group catalog");
}

TEST(LocalCatalog, ReaderRefusesLongListsBeforeReadingItems) {
  Json many = Json::array();
  // None of these strings could be read as a resource, so getting the size text shows that the
  // count is tested before any item is looked at.
  for (int i = 0; i < 257; ++i) many.push_back("not a resource");
  EXPECT_EQ(failure_of(catalog::read_local_catalog(many)), "local catalog is too large");
  Json one = Json::array({Json{{"trackId", "a"}, {"song", {}}, {"startSeconds", 0}}});
  EXPECT_EQ(failure_of(catalog::read_local_catalog(one)), "missing field `occurrence`");
}

TEST(LocalCatalog, MergeReplacesByOccurrence) {
  // song-a plays entries 0 and 2, so entry 2 is its second appearance.
  const Json p = make_plan({{.track = "song-a"}, {.track = "song-b"}, {.track = "song-a", .start = 1}}, false);
  // The key to be replaced, song-a at occurrence 2, stands first, so the result shows whether the
  // merge keeps its place or moves it.
  const std::vector<Resource> base = {item("song-a", 2), item("song-b", 1), item("song-a", 1)};
  Json prepared = make_song(p, 2);
  auto merged = catalog::merge(base, p, {prepared});
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_EQ(merged->size(), 3u);
  // The old song-a item is dropped and the new one appended, while the untouched items keep their
  // order: song-b, song-a 1, song-a 2. The size stays 3.
  EXPECT_EQ((*merged)[0].track_id, "song-b");
  EXPECT_EQ((*merged)[1].occurrence, 1u);
  EXPECT_EQ((*merged)[2].track_id, "song-a");
  EXPECT_EQ((*merged)[2].occurrence, 2u);
  // The start comes from the plan's entry 2, which begins at 1 s; the replaced item began at 0.
  EXPECT_EQ((*merged)[2].start_seconds, 1.0);
  EXPECT_EQ((*merged)[2].song, prepared);

  std::vector<Resource> full;
  // None of these tracks is song-a, so the prepared song brings a 257th key instead of replacing
  // one.
  for (int i = 0; i < 256; ++i) full.push_back(item("t" + std::to_string(i), 1));
  Json no_index = prepared;
  no_index.erase("entryIndex");
  Json past = prepared;
  // The plan has entries 0 to 2, so 3 is the first index past its end.
  past["entryIndex"] = 3;
  struct Case {
    const char* what;
    std::vector<Resource> items;
    Json plan;
    Json song;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"a new key into 256 items", full, p, prepared, "local catalog is too large"},
      {"invalid catalog", {item("a", 0)}, p, prepared, "invalid local group catalog"},
      {"plan not readable", base, Json("p"), prepared, "invalid group plan"},
      {"song without entryIndex", base, p, no_index, "missing resource entry"},
      {"entryIndex 3 of 3 entries", base, p, past, "invalid resource entry"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(catalog::merge(c.items, c.plan, {c.song})), c.expect) << c.what;
}

namespace {

// What songs_from_catalog is given besides the transport: a plan, the songs already bound to it,
// and the local catalog.
struct Bound {
  Json plan;
  std::vector<Json> songs;
  std::vector<Resource> items;
};

// Plan: song-a, song-b, song-a, song-a; 8 s entries from 0 at rate 1.
Bound bound_plan(bool automatic, std::size_t first) {
  // A manual plan binds one song, the one for entry first; an automatic plan binds the songs from
  // first to the end.
  Bound b;
  b.plan = make_plan({{.track = "song-a"}, {.track = "song-b"}, {.track = "song-a"}, {.track = "song-a"}},
                     automatic);
  b.songs = make_songs(b.plan, first);
  // The tests change these items by position: items[1] serves entry 1, items[2] serves entry 2
  // (the second song-a) and items[3] serves entry 3 (the third). Reordering them would make those
  // changes hit the wrong entry.
  b.items = {item("song-a", 1), item("song-b", 1), item("song-a", 2), item("song-a", 3)};
  return b;
}

std::string build_text(const Bound& b, const Json& transport) {
  auto r = catalog::songs_from_catalog(b.plan, b.songs, b.items, transport);
  return r ? "ok" : r.error();
}

}  // namespace

TEST(GroupSongs, ReuseOrBuild) {
  const Bound manual = bound_plan(false, 1);
  // The catalog is empty, so this can only succeed by handing back the bound songs without a
  // lookup.
  auto reused = catalog::songs_from_catalog(manual.plan, manual.songs, {}, make_transport(manual.plan, 1, false, 0));
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->songs, manual.songs);
  // A manual binding covers just its own entry. Moving from entry 1 to entry 2 therefore needs a
  // song built from the catalog, and only that one.
  auto built = catalog::songs_from_catalog(manual.plan, manual.songs, manual.items,
                                           make_transport(manual.plan, 2, false, 0));
  ASSERT_TRUE(built) << built.error();
  ASSERT_EQ(built->songs.size(), 1u);
  EXPECT_EQ(built->songs[0]["entryIndex"], 2);
  EXPECT_EQ(built->songs[0]["groupPlanId"], "plan-1");

  const Bound automatic = bound_plan(true, 1);
  // Entry 2 lies within the bound run 1 to 3. The whole run comes back as it was, with entry 1
  // still in it.
  auto later = catalog::songs_from_catalog(automatic.plan, automatic.songs, {},
                                           make_transport(automatic.plan, 2, true, 0));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->songs, automatic.songs);
  // Entry 0 lies before the bound run, so the run is built anew from there to the end: entries 0
  // to 3, four songs.
  auto earlier = catalog::songs_from_catalog(automatic.plan, automatic.songs, automatic.items,
                                             make_transport(automatic.plan, 0, true, 0));
  ASSERT_TRUE(earlier) << earlier.error();
  EXPECT_EQ(earlier->songs.size(), 4u);
}

TEST(GroupSongs, RefusalTexts) {
  // Bound to entry 0 only, so transports to entries 1, 2 and 3 all have to go through the catalog.
  const Bound b = bound_plan(false, 0);
  auto transport = [&](std::size_t index) { return make_transport(b.plan, index, false, 0); };
  Json no_queue = transport(1);
  no_queue.erase("queue");
  Json no_rate = transport(1);
  no_rate.erase("rate");
  Json no_index = transport(1);
  no_index.erase("entryIndex");
  Bound two_only = b;
  // Removes the third occurrence of song-a, the one entry 3 needs; the two that remain must not
  // stand in for it.
  two_only.items.pop_back();
  Bound long_song = b;
  long_song.items[2] = item("song-a", 2, 0, catalog_song("song-a", 8.002));
  Bound slightly_long = b;
  slightly_long.items[2] = item("song-a", 2, 0, catalog_song("song-a", 8.0005));
  Bound no_duration = b;
  no_duration.items[2].song["plan"].erase("durationSeconds");
  Bound late_start = b;
  late_start.items[2].start_seconds = 0.002;
  Bound stopped_rate = b;
  stopped_rate.items[2].song["playbackRate"] = 0;
  Bound bad_preset = b;
  bad_preset.items[2].song["presets"] = Json::array({Json{{"atSec", 1}}});
  Bound no_preset_at = b;
  no_preset_at.items[2].song["presets"] = Json::array({Json{{"repeatPrepareLeadSec", 1}}});
  Bound fast = b;
  fast.plan["entries"][2]["rate"] = 1.3;
  // Made from the changed plan, so the transport agrees with it and the refusal comes from the
  // entry's rate itself.
  Json fast_transport = make_transport(fast.plan, 2, false, 0);
  Bound empty = b;
  empty.items.clear();
  struct Case {
    const char* what;
    // Held by reference, so each bound must be a local that outlives the table; a temporary
    // written into a row would be gone before the loop reads it.
    const Bound& bound;
    Json transport;
    std::string expect;
  };
  // Durations are compared with a tolerance: 0.0005 s of difference passes and 0.002 s does not. A
  // start that differs by 0.002 s is refused with the same text.
  const std::vector<Case> cases = {
      {"queue missing", b, no_queue, "missing group plan"},
      {"entryIndex missing", b, no_index, "missing entry"},
      {"rate missing", b, no_rate, "invalid group transport"},
      {"empty catalog", empty, transport(2), "this song occurrence is not in the local catalog"},
      {"third appearance with two local ones", two_only, transport(3),
       "this song occurrence is not in the local catalog"},
      {"local song 0.002 s longer", long_song, transport(2), "group timing differs from the local catalog"},
      {"local song 0.0005 s longer", slightly_long, transport(2), "ok"},
      {"local start 0.002 s later", late_start, transport(2), "group timing differs from the local catalog"},
      {"no local duration", no_duration, transport(2), "missing local duration"},
      {"local rate 0", stopped_rate, transport(2), "invalid local rate"},
      {"preset without lead", bad_preset, transport(2), "missing preset lead"},
      {"preset without position", no_preset_at, transport(2), "missing preset position"},
      {"entry rate 1.3", fast, fast_transport, "group resources do not match the accepted plan"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_text(c.bound, c.transport), c.expect) << c.what;

  // An automatic run needing more than 256 songs is refused by the binding check.
  Bound big;
  big.plan = make_plan(uniform(300));
  // Bound to the last entry alone, so a transport to entry 0 falls outside the run and asks for
  // all 300 songs.
  big.songs = make_songs(big.plan, 299);
  for (int i = 0; i < 256; ++i) big.items.push_back(item("song-" + std::to_string(i), 1));
  Json early = make_transport(big.plan, 0, true, 0);
  // Entries past 255 are missing from the catalog, so that text comes first.
  EXPECT_EQ(build_text(big, early), "this song occurrence is not in the local catalog");
}

TEST(GroupSongs, AdaptsSongToTheEntry) {
  Bound b = bound_plan(false, 0);
  b.plan["entries"][2]["loopStartSeconds"] = 0.0;
  Json& song = b.items[2].song;
  song["playbackRate"] = 0.8;
  song["executeAtMs"] = 1;
  song["transitionBarrierRequired"] = true;
  // With leads of 2.5, 2.5 and 0.5 s after conversion, the presets prepare at 1 - 2.5, held at 0,
  // at 6 - 2.5 = 3.5 and at 7 - 0.5 = 6.5.
  song["presets"] = Json::array({Json{{"atSec", 1}, {"repeatPrepareLeadSec", 2}},
                                 Json{{"atSec", 6}, {"repeatPrepareLeadSec", 2}},
                                 Json{{"atSec", 7}, {"repeatPrepareLeadSec", 0.4}}});
  auto r = catalog::songs_from_catalog(b.plan, b.songs, b.items, make_transport(b.plan, 2, false, 0));
  ASSERT_TRUE(r) << r.error();
  const Json& out = r->songs.at(0);
  // A lead of 2 s at the local rate 0.8 becomes 2.5 s at the entry's rate 1.0.
  EXPECT_EQ(out["presets"][0]["repeatPrepareLeadSec"], 2.5);
  EXPECT_EQ(out["presets"][0]["prepareAtSec"], 0.0);
  EXPECT_EQ(out["presets"][1]["prepareAtSec"], 3.5);
  EXPECT_EQ(out["presets"][2]["prepareAtSec"], 6.5);
  // Rate, break and loop start come from the plan's entry, not from the local song: the local 0.8
  // gives way to 1.0. A loop start of 0 is still a loop and must not be taken for a missing one.
  EXPECT_EQ(out["playbackRate"], 1.0);
  EXPECT_EQ(out["breakAfterSec"], 5.0);
  EXPECT_EQ(out["plan"]["loopStartSeconds"], 0.0);
  // Timing left in the local copy belongs to an earlier use, so a built song must not carry it
  // along.
  EXPECT_FALSE(out.contains("executeAtMs"));
  EXPECT_FALSE(out.contains("transitionBarrierRequired"));

  // A song without presets gets them as null; a non-looping entry drops a loop.
  b.items[1].song["plan"]["loopStartSeconds"] = 3;
  auto plain = catalog::songs_from_catalog(b.plan, b.songs, b.items, make_transport(b.plan, 1, false, 0));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->songs[0]["presets"].is_null());
  EXPECT_FALSE(plain->songs[0]["plan"].contains("loopStartSeconds"));
  // The local song has no playbackRate at all. That is accepted, unlike a rate of 0, and the
  // entry's rate is filled in.
  EXPECT_EQ(plain->songs[0]["playbackRate"], 1.0);
}
