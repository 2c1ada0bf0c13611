// Loading stems through the real dispatcher, with audio files made by ffmpeg
// at test time: what a load installs, what a failed or superseded load
// leaves behind, and the rescaling of frame-valued fields.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "audio/performance_plan.hpp"
#include "audio/stem_loading.hpp"
#include "engine_commands.hpp"
#include "support/audio/stem_fixtures.hpp"
#include "support/failure.hpp"

namespace {

using app::Json;
using stem_test::TempDir;

// A stereo sine at 48 kHz of the given length.
std::string make_sine(const TempDir& dir, const std::string& name, double seconds, int hz = 440) {
  const std::string path = dir / name;
  EXPECT_TRUE(stem_test::ffmpeg("-f lavfi -i sine=frequency=" + std::to_string(hz) +
                                ":sample_rate=48000:duration=" + std::to_string(seconds) + " -ac 2 " + path));
  return path;
}

Json stem(const std::string& id, const std::string& path, Json extra = Json::object()) {
  Json out = {{"id", id}, {"path", path}, {"enabled", true}, {"volume", 1.0}};
  for (auto& [key, value] : extra.items()) out[key] = value;
  return out;
}

std::set<std::string> cache_files(const TempDir& dir) {
  auto files = stem_test::cache_files(dir.path());
  return {files.begin(), files.end()};
}

class StemLoading : public ::testing::Test {
 protected:
  StemLoading() {
    engine_.engine().stem_cache()->lock_ignoring_poison()->directory = cache_.path();
    *engine_.shared().output_ids.lock_ignoring_poison() = {"output-1", "b", "c"};
    engine_.shared().output_count.store(3);
  }

  app::Reply load(Json stems) { return engine_.call("audio_load_stems", {{"stems", std::move(stems)}}); }

  audio_test::EngineCommands engine_;
  TempDir cache_;
  TempDir media_;
};

TEST_F(StemLoading, InstallsTheStemsWithTheirMixAndTheFirstStemsLength) {
  const std::string ten = make_sine(media_, "ten.wav", 1.0);
  const std::string twelve = make_sine(media_, "twelve.flac", 1.2);
  auto& s = engine_.shared();
  ASSERT_TRUE(engine_.call("audio_play"));
  ASSERT_TRUE(engine_.call("audio_performance_plan", {{"plan", {{"trackId", "t"}, {"blocks", Json::array()}}}}));
  s.position_frames.store(1234);
  const auto generation = s.transport_generation.load();
  const auto revision = s.revision.load();

  auto reply = load({stem("x", ten, {{"volume", 3}, {"offsetMs", -6000}, {"outputId", "b"}}),
                     stem("y", twelve, {{"volume", -1}, {"offsetMs", 12.5}, {"outputId", "*"}, {"enabled", false}})});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json(1.0));
  EXPECT_EQ(s.track_frames.load(), 48'000u);
  EXPECT_EQ(s.duration_frames.load(), 48'000u);
  EXPECT_EQ(s.position_frames.load(), 0u);
  EXPECT_FALSE(s.playing.load());
  EXPECT_FALSE(s.playback_plan.present());
  EXPECT_EQ(s.transport_generation.load(), generation + 2);  // the load's own, then the install
  EXPECT_GT(s.revision.load(), revision);

  const auto loaded = s.loaded_stems.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->sample_rate, 48'000u);
  ASSERT_EQ(loaded->stems.size(), 2u);
  const auto& x = loaded->stems[0];
  const auto& y = loaded->stems[1];
  EXPECT_EQ(x.id, "x");
  EXPECT_TRUE(x.enabled);
  EXPECT_EQ(x.volume, 2.0f);
  EXPECT_EQ(x.offset_ms, -5000);
  EXPECT_EQ(x.output_mask, 2u);
  EXPECT_EQ(y.id, "y");
  EXPECT_FALSE(y.enabled);
  EXPECT_EQ(y.volume, 0.0f);
  EXPECT_EQ(y.offset_ms, 13);
  EXPECT_EQ(y.output_mask, 7u);
  // The longer stem keeps all its frames: only the song length is the first's.
  EXPECT_EQ(y.prepared->frame_count, 57'600u);
  EXPECT_EQ(cache_files(cache_).size(), 2u);

  // The same files again come from the cache: no decode, the same mapping.
  auto again = load({stem("x", ten), stem("y", twelve)});
  ASSERT_TRUE(again) << again.error();
  const auto reloaded = s.loaded_stems.load();
  EXPECT_EQ(reloaded->stems[0].prepared->pcm, x.prepared->pcm);
  EXPECT_EQ(reloaded->stems[1].prepared->pcm, y.prepared->pcm);
  EXPECT_EQ(cache_files(cache_).size(), 2u);
}

TEST_F(StemLoading, DurationFollowsThePlaybackRate) {
  const std::string one = make_sine(media_, "one.wav", 1.0);
  engine_.shared().playback_rate_milli.store(800);
  auto reply = load({stem("x", one)});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json(1.0));  // seconds at rate 1
  EXPECT_EQ(engine_.shared().duration_frames.load(), 60'000u);
}

// An output opened at another rate while the stems decode: the song's length
// is counted at the engine's new rate, the stems keep their own.
TEST_F(StemLoading, AnOutputRateChangedDuringTheDecodeCountsTheLengthAtTheNewRate) {
  const std::string one = make_sine(media_, "one.wav", 1.0);
  auto& s = engine_.shared();
  ASSERT_EQ(s.sample_rate_hz.load(), 48'000u);
  const auto generation = s.transport_generation.load();
  std::vector<audio::AudioStemInput> stems(1);
  stems[0].id = "x";
  stems[0].path = one;
  stems[0].enabled = true;
  stems[0].volume = 1.0;
  core::Result<double> answer = core::fail("not run");
  std::thread loader;
  {
    // The install waits for the transport lock; the rate moves under it
    // once the decode, which read the old rate first, has made its file.
    auto transport = s.transport_lock.lock_ignoring_poison();
    loader = std::thread([&] {
      answer = audio::load_stems_into_engine(s, *engine_.engine().stem_cache(), stems, generation);
    });
    for (int i = 0; i < 2000 && cache_files(cache_).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(cache_files(cache_).empty());
    audio::rescale_for_sample_rate(s, 44'100);
  }
  loader.join();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_DOUBLE_EQ(*answer, 1.0);
  EXPECT_EQ(s.track_frames.load(), 44'100u);
  EXPECT_EQ(s.duration_frames.load(), 44'100u);
  EXPECT_EQ(s.loaded_stems.load()->sample_rate, 48'000u);
}

TEST_F(StemLoading, AudioLoadIsOneMainStemOnTheFirstOutput) {
  const std::string one = make_sine(media_, "one.mp3", 1.0);
  auto reply = engine_.call("audio_load", {{"path", one}});
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->is_number());
  const auto loaded = engine_.shared().loaded_stems.load();
  ASSERT_EQ(loaded->stems.size(), 1u);
  EXPECT_EQ(loaded->stems[0].id, "main");
  EXPECT_TRUE(loaded->stems[0].enabled);
  EXPECT_EQ(loaded->stems[0].volume, 1.0f);
  EXPECT_EQ(loaded->stems[0].offset_ms, 0);
  EXPECT_EQ(loaded->stems[0].output_mask, 1u);
  // Without an output "output-1" the single stem has nowhere to go.
  *engine_.shared().output_ids.lock_ignoring_poison() = {"main-hall"};
  auto unrouted = engine_.call("audio_load", {{"path", one}});
  ASSERT_FALSE(unrouted);
  EXPECT_EQ(unrouted.error(), "unknown audio output id: output-1");
}

// Every failure answers its text (the first failing stem's in the list)
// and leaves the loaded song and its plan as they were (stopped); what the
// load prepared before it failed stays in the cache, so a second try
// decodes only what it did not have.
TEST_F(StemLoading, AFailedLoadLeavesTheEngineAsItWasAndKeepsWhatItPrepared) {
  const std::string good = make_sine(media_, "good.wav", 0.5);
  const std::string fresh1 = make_sine(media_, "fresh1.wav", 0.5, 880);
  const std::string fresh2 = make_sine(media_, "fresh2.wav", 0.5, 660);
  const std::string fresh3 = make_sine(media_, "fresh3.wav", 0.5, 550);
  const std::string text = media_ / "notes.mp3";
  stem_test::write_text(text, "these are not the notes you are looking for\n");
  const std::string truncated = media_ / "cut.flac";
  {
    const std::string whole = make_sine(media_, "whole.flac", 0.5);
    const std::string bytes = stem_test::read_bytes(whole);
    stem_test::write_text(truncated, bytes.substr(0, 20));
  }

  struct Case {
    const char* name;
    Json stems;
    std::string error;  // empty: any decoder text
    std::size_t kept;   // cache files the failed load added
  };
  const Case cases[] = {
      {"empty list", Json::array(), "no audio stems", 0},
      {"missing file", Json::array({stem("x", media_ / "absent.wav")}), "No such file or directory (os error 2)", 0},
      {"not audio", Json::array({stem("x", text)}), "", 0},
      {"truncated header", Json::array({stem("x", truncated)}), "", 0},
      {"unknown output after a fresh decode",
       Json::array({stem("x", fresh1), stem("y", good, {{"outputId", "nope"}})}), "unknown audio output id: nope", 1},
      {"bad second stem after a fresh decode", Json::array({stem("x", fresh2), stem("y", text)}), "", 1},
      {"one fresh file named twice",
       Json::array({stem("x", fresh3), stem("y", fresh3), stem("z", good, {{"outputId", "nope"}})}),
       "unknown audio output id: nope", 1},
      {"the first failure in the list, not the first found",
       Json::array({stem("x", text), stem("y", media_ / "absent.wav")}), "", 0},
  };

  ASSERT_TRUE(load({stem("kept", good)}));
  ASSERT_TRUE(engine_.call("audio_performance_plan", {{"plan", {{"trackId", "song"}, {"blocks", Json::array()}}}}));
  auto& s = engine_.shared();
  const auto stems_before = s.loaded_stems.load();
  const auto plan_before = s.playback_plan.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto files_before = cache_files(cache_);
    ASSERT_TRUE(engine_.call("audio_play"));
    s.setlist_active.store(true);
    s.pedalboard_start_failed.store(true);
    *s.warning.lock_ignoring_poison() = "preset lost";
    const auto setlists = s.setlist_generation.load();
    const auto presets = engine_.engine().preset_timeline_generation().load();
    auto reply = load(c.stems);
    ASSERT_FALSE(reply);
    // Even a failing load has left any setlist and preset automation behind.
    EXPECT_FALSE(s.setlist_active.load());
    EXPECT_FALSE(s.pedalboard_start_failed.load());
    EXPECT_FALSE(s.warning.lock_ignoring_poison()->has_value());
    EXPECT_EQ(s.setlist_generation.load(), setlists + 1);
    EXPECT_EQ(engine_.engine().preset_timeline_generation().load(), presets + 1);
    if (c.error.empty()) {
      EXPECT_FALSE(reply.error().empty());
      EXPECT_NE(reply.error(), "audio loading superseded");
      EXPECT_NE(reply.error(), "No such file or directory (os error 2)");
    } else {
      EXPECT_EQ(reply.error(), c.error);
    }
    EXPECT_EQ(s.loaded_stems.load(), stems_before);
    EXPECT_EQ(s.playback_plan.load(), plan_before);
    EXPECT_FALSE(s.playing.load());
    const auto files = cache_files(cache_);
    EXPECT_TRUE(std::includes(files.begin(), files.end(), files_before.begin(), files_before.end()));
    EXPECT_EQ(files.size(), files_before.size() + c.kept);
  }

  // The stems of the failed loads are ready: loading them decodes nothing.
  const auto files = cache_files(cache_);
  ASSERT_TRUE(load({stem("a", fresh1), stem("b", fresh2), stem("c", fresh3), stem("d", good)}));
  EXPECT_EQ(cache_files(cache_), files);
}

TEST_F(StemLoading, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"audio_load_stems", Json::object(),
       "invalid args `stems` for command `audio_load_stems`: command audio_load_stems missing required key stems"},
      {"audio_load_stems", {{"stems", Json::array({{{"id", "x"}, {"enabled", true}, {"volume", 1}}})}},
       "invalid args `stems` for command `audio_load_stems`: missing field `path`"},
      {"audio_load_stems", {{"stems", Json::array({{{"id", "x"}, {"path", "p"}, {"enabled", true}, {"volume", 1},
                                                     {"outputId", nullptr}}})}},
       "invalid args `stems` for command `audio_load_stems`: invalid type: null, expected a string"},
      {"audio_load", {{"path", 5}},
       "invalid args `path` for command `audio_load`: invalid type: integer `5`, expected a string"},
      {"audio_prefetch_stems", {{"paths", "one"}},
       "invalid args `paths` for command `audio_prefetch_stems`: invalid type: string \"one\", expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = engine_.call(c.command, c.args);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
}

// The writing end of a named pipe, once a decode has opened its reading
// end; -1 when none did within `seconds`.
int open_writer(const std::string& pipe, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) {
      ::fcntl(writer, F_SETFL, 0);
      return writer;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void feed(int writer, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(writer, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(writer);
}

// A named pipe holds the older load inside its decode until the test feeds
// it, so the newer load deterministically overtakes it.
TEST_F(StemLoading, ANewerLoadWinsAndTheSupersededOneKeepsItsStemCached) {
  const std::string newer = make_sine(media_, "newer.wav", 1.0);
  const std::string older_bytes = stem_test::read_bytes(make_sine(media_, "older.wav", 2.0, 330));
  const std::string pipe = media_ / "older-pipe.wav";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  app::App app;
  auto& engine = app.states().manage<audio::AudioEngine>();
  engine.stem_cache()->lock_ignoring_poison()->directory = cache_.path();
  const auto table = app::build_command_table();
  auto older = app::dispatch(app, table, "audio_load_stems", Json{{"stems", Json::array({stem("old", pipe)})}});

  const int writer = open_writer(pipe, 5);
  ASSERT_GE(writer, 0) << "the older load never opened its file";

  auto newest = app::dispatch(app, table, "audio_load_stems", Json{{"stems", Json::array({stem("new", newer)})}}).get();
  ASSERT_TRUE(newest) << newest.error();
  EXPECT_EQ(*newest, Json(1.0));

  feed(writer, older_bytes);
  auto superseded = older.get();
  ASSERT_FALSE(superseded);
  EXPECT_EQ(superseded.error(), "audio loading superseded");

  const auto loaded = engine.shared()->loaded_stems.load();
  ASSERT_EQ(loaded->stems.size(), 1u);
  EXPECT_EQ(loaded->stems[0].id, "new");
  EXPECT_EQ(engine.shared()->track_frames.load(), 48'000u);
  // The winner's file and the one the superseded load prepared.
  EXPECT_EQ(cache_files(cache_).size(), 2u);
}

// The stems decode at once: the first two are named pipes, and each decode
// waits in its pipe until the test has seen both pipes opened, which stem
// by stem never happens. The second is fed first and so is ready first;
// the set is still installed in list order, with the first stem's length.
TEST_F(StemLoading, StemsDecodeAtOnceAndInstallInListOrder) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: stems decode one after another";
  const std::string first_bytes = stem_test::read_bytes(make_sine(media_, "first.wav", 2.0, 330));
  const std::string second_bytes = stem_test::read_bytes(make_sine(media_, "second.wav", 1.0, 440));
  const std::string third = make_sine(media_, "third.wav", 0.5, 550);
  const std::string first = media_ / "first-pipe.wav";
  const std::string second = media_ / "second-pipe.wav";
  ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(second.c_str(), 0600), 0);

  auto reply = std::async(std::launch::async, [&] {
    return load({stem("first", first), stem("second", second), stem("third", third)});
  });
  const int first_writer = open_writer(first, 10);
  int second_writer = open_writer(second, 10);
  EXPECT_GE(first_writer, 0) << "the first stem's decode never began";
  EXPECT_GE(second_writer, 0) << "the second stem did not decode beside the first";
  if (second_writer >= 0) feed(second_writer, second_bytes);
  if (first_writer >= 0) feed(first_writer, first_bytes);
  // Stem by stem, the second pipe opens only now.
  if (second_writer < 0 && (second_writer = open_writer(second, 10)) >= 0) feed(second_writer, second_bytes);

  auto answer = reply.get();
  ASSERT_TRUE(answer) << answer.error();
  const auto loaded = engine_.shared().loaded_stems.load();
  ASSERT_EQ(loaded->stems.size(), 3u);
  EXPECT_EQ(loaded->stems[0].id, "first");
  EXPECT_EQ(loaded->stems[1].id, "second");
  EXPECT_EQ(loaded->stems[2].id, "third");
  // Read from a pipe, a file decodes whole: the song is the first stem's
  // two seconds.
  EXPECT_EQ(loaded->stems[0].prepared->frame_count, 96'000u);
  EXPECT_EQ(loaded->stems[1].prepared->frame_count, 48'000u);
  EXPECT_EQ(loaded->stems[2].prepared->frame_count, 24'000u);
  EXPECT_EQ(*answer, Json(2.0));
}

TEST_F(StemLoading, PrefetchedStemsLoadWithoutDecoding) {
  const std::string one = make_sine(media_, "one.wav", 0.5);
  const std::string two = make_sine(media_, "two.ogg", 0.5, 660);
  auto prefetched = engine_.call("audio_prefetch_stems", {{"paths", {one, two}}});
  ASSERT_TRUE(prefetched) << prefetched.error();
  EXPECT_TRUE(prefetched->is_null());
  const auto files = cache_files(cache_);
  EXPECT_EQ(files.size(), 2u);
  ASSERT_TRUE(load({stem("a", one), stem("b", two)}));
  EXPECT_EQ(cache_files(cache_), files);

  EXPECT_EQ(failure_of(engine_.call("audio_prefetch_stems", {{"paths", Json::array({media_ / "gone.wav"})}})),
            "No such file or directory (os error 2)");
  EXPECT_EQ(failure_of(engine_.call("audio_prefetch_stems", {{"paths", std::vector<std::string>(129, one)}})),
            "too many prefetch stems");
  // An empty request empties the prefetch set; the loaded song keeps its files.
  ASSERT_TRUE(engine_.call("audio_prefetch_stems", {{"paths", Json::array()}}));
  EXPECT_EQ(cache_files(cache_), files);
}

// A song of more stems than the engine can mix in time is refused before
// anything is decoded; it used to load and then play as silence with
// hundreds of underruns.
TEST_F(StemLoading, RefusesASongOfMoreStemsThanTheEngineMixesInTime) {
  const std::string one = make_sine(media_, "one.wav", 0.1);
  const auto stems_of = [&](std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back(stem("s" + std::to_string(i), one));
    return list;
  };
  ASSERT_TRUE(load(stems_of(audio::kMaxSongStems)));
  const auto loaded = engine_.shared().loaded_stems.load();
  ASSERT_EQ(loaded->stems.size(), audio::kMaxSongStems);
  const auto files = cache_files(cache_);
  EXPECT_EQ(files.size(), 1u);

  const std::string other = make_sine(media_, "other.wav", 0.1, 880);
  for (const std::size_t count : {audio::kMaxSongStems + 1, std::size_t{10'000}}) {
    SCOPED_TRACE(count);
    Json too_many = stems_of(count - 1);
    too_many.push_back(stem("other", other));
    auto reply = load(std::move(too_many));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "too many stems: " + std::to_string(count) + ", at most " +
                                 std::to_string(audio::kMaxSongStems));
    EXPECT_EQ(engine_.shared().loaded_stems.load(), loaded);
    EXPECT_EQ(cache_files(cache_), files);
  }
  EXPECT_EQ(audio::kMaxSongStems, 128u);
}

// Loading a file again after it was touched decodes it anew; the versions
// before it used to stay cached, each with its file and an open descriptor.
TEST_F(StemLoading, ReloadingATouchedFileKeepsNoOlderFilesOrDescriptors) {
  const std::string song = make_sine(media_, "song.wav", 0.2);
  ASSERT_TRUE(load({stem("x", song)}));
  const std::size_t descriptors = stem_test::open_descriptors();
  for (int i = 0; i < 200; ++i) {
    const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, song.c_str(), times, 0), 0);
    auto reply = load({stem("x", song)});
    ASSERT_TRUE(reply) << reply.error();
  }
  // The loaded version, the one it replaced, and at most one more that the
  // time-stretch worker still held when the newest was decoded.
  EXPECT_LE(cache_files(cache_).size(), 3u);
  EXPECT_LE(engine_.engine().stem_cache()->lock_ignoring_poison()->entries.size(), 3u);
  EXPECT_EQ(stem_test::open_descriptors(), descriptors);
}

TEST(StemRescaling, SampleRateChangesRoundToTheNearestFrame) {
  audio::EngineShared s;
  s.position_frames.store(48'000);
  s.track_frames.store(96'001);
  s.beat_frames.store(1);
  s.metronome_anchor_frames.store(3);
  const auto timing = s.timing_generation.load();
  audio::rescale_for_sample_rate(s, 44'100);
  EXPECT_EQ(s.sample_rate_hz.load(), 44'100u);
  EXPECT_EQ(s.position_frames.load(), 44'100u);
  EXPECT_EQ(s.track_frames.load(), 88'201u);  // 88200.92 rounds up
  EXPECT_EQ(s.beat_frames.load(), 1u);        // never below one frame
  EXPECT_EQ(s.metronome_anchor_frames.load(), 3u);
  EXPECT_EQ(s.timing_generation.load(), timing + 1);
  audio::rescale_for_sample_rate(s, 44'100);  // same rate: nothing moves
  EXPECT_EQ(s.timing_generation.load(), timing + 1);
  s.position_frames.store(UINT64_MAX);
  audio::rescale_for_sample_rate(s, 96'000);  // saturates instead of wrapping
  EXPECT_EQ(s.position_frames.load(), UINT64_MAX);
}

TEST(StemRescaling, PlaybackRateChangesKeepTheSongTime) {
  audio::EngineShared s;
  s.track_frames.store(48'000);
  s.position_frames.store(24'000);
  s.beat_frames.store(24'000);
  const auto revision = s.revision.load();
  const double before = audio::position_seconds(s);
  audio::rescale_for_rate(s, 1.25);
  EXPECT_EQ(s.playback_rate_milli.load(), 1250u);
  EXPECT_EQ(s.position_frames.load(), 19'200u);
  EXPECT_EQ(s.duration_frames.load(), 38'400u);
  EXPECT_EQ(s.beat_frames.load(), 19'200u);
  EXPECT_DOUBLE_EQ(audio::position_seconds(s), before);
  EXPECT_EQ(s.revision.load(), revision + 1);
  // A start publish at the rate before the change.
  EXPECT_EQ(s.pending_start_rate_milli.load(), 1000u);
  EXPECT_EQ(*s.pending_start.lock_ignoring_poison(), static_cast<std::int64_t>(revision + 1));
}

// Every frame value becomes round(value × old rate ÷ new rate), the product
// taken in that order: 13 × 1 ÷ 1.04 is exactly 12.5 and rounds up, while a
// factor 1 ÷ 1.04 taken first gives 12.4999… and one frame less; 7 × 1 ÷ 0.56
// is 12.4999… and rounds down, where the factor gave exactly 12.5.
TEST(StemRescaling, PlaybackRateChangesRoundTheProductOfValueAndRates) {
  struct Case {
    double rate;
    std::uint64_t value;
    std::uint64_t expected;
  };
  const Case cases[] = {{1.04, 13, 13}, {0.56, 7, 12}, {0.56, 21, 37}, {0.272, 17, 62}, {1.584, 99, 63}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " frames to rate " << c.rate);
    audio::EngineShared s;
    for (auto* field : {&s.position_frames, &s.preroll_frames, &s.start_frames, &s.metronome_phase_frames,
                        &s.metronome_anchor_frames})
      field->store(c.value);
    s.beat_frames.store(static_cast<std::uint32_t>(c.value));
    audio::rescale_for_rate(s, c.rate);
    EXPECT_EQ(s.position_frames.load(), c.expected);
    EXPECT_EQ(s.preroll_frames.load(), c.expected);
    EXPECT_EQ(s.start_frames.load(), c.expected);
    EXPECT_EQ(s.metronome_phase_frames.load(), c.expected);
    EXPECT_EQ(s.metronome_anchor_frames.load(), c.expected);
    EXPECT_EQ(s.beat_frames.load(), c.expected);
  }
}

// The setlist player adopts a song at its own rate, however close: unlike a
// rate change from the interface, nothing is ignored as too small.
TEST(StemRescaling, ATinyRateChangeIsStillApplied) {
  audio::EngineShared s;
  s.track_frames.store(480'000);
  s.position_frames.store(480'000);
  audio::rescale_for_rate(s, 1.0004);
  EXPECT_EQ(s.playback_rate_milli.load(), 1000u) << "1000.4 per mille rounds to 1000";
  EXPECT_EQ(s.position_frames.load(), 479'808u);
  EXPECT_EQ(s.duration_frames.load(), 479'809u);
  EXPECT_EQ(s.timing_generation.load(), 1u);
}

}  // namespace
