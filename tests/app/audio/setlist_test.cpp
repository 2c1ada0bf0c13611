// The native setlist through "audio_setlist", on the real engine in virtual
// time: the checks of a handed-over list, the adoption of the playing song,
// and the runner that swaps in each next song once the current one has
// ended and starts it after the break. The engine plays to no device here,
// so the test ends a song the way the render does (stopped, end time set).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "app/native_audio_driver.hpp"
#include "core/log.hpp"
#include "support/audio/setlist_fixture.hpp"
#include "show/setlist_cancel.hpp"
#include "support/audio/engine_fixtures.hpp"

namespace {

using app::Json;
using setlist_test::SetlistApp;
using setlist_test::song;
using setlist_test::stem;

constexpr double kStart = 1000.0;

class SetlistTest : public ::testing::Test {
 protected:
  SetlistTest() : clock_(std::make_shared<core::VirtualClock>(kStart)), app_(clock_) {
    tone0_ = setlist_test::write_tone(dir_, "t0.wav", 1.0, 330.0);
    tone1_ = setlist_test::write_tone(dir_, "t1.wav", 0.5, 440.0);
    tone2_ = setlist_test::write_tone(dir_, "t2.wav", 0.25, 660.0);
  }

  audio::EngineShared& s() { return app_.shared(); }

  // The engine holds song 0 as the interface leaves it before a hand-over.
  void hold_song0(Json plan = setlist_test::plan("t0", 1.0), bool with_stems = true) {
    if (with_stems) {
      auto loaded = app_.call("audio_load_stems", {{"stems", {stem("a", tone0_)}}});
      ASSERT_TRUE(loaded) << loaded.error();
    }
    auto planned = app_.call("audio_performance_plan", {{"plan", std::move(plan)}});
    ASSERT_TRUE(planned) << planned.error();
  }
  Json three_songs() {
    return {song(0, {stem("a", tone0_)}, 1.0, 0.5), song(1, {stem("a", tone1_)}, 0.5, 0.3),
            song(2, {stem("a", tone2_)}, 0.25, 0.0)};
  }
  app::Reply hand_over(Json songs) { return app_.call("audio_setlist", {{"songs", std::move(songs)}}); }

  // Lets engine time run until `done` holds, at most `limit_ms` of it: to
  // each moment anything waits for in turn (the runner looks every 2 ms, a
  // scheduled start is a timer), once the runner waits again after each.
  // The time-stretch worker fills the queues a start waits for in real
  // time: engine time runs no faster than about three times that.
  bool run_until(const std::function<bool()>& done, double limit_ms = 5000.0) {
    const auto player = app_.app().states().get_shared<audio::setlist::SetlistPlayer>();
    return clock_->run_until(
        clock_->now_ms() + limit_ms, [&] { return player->runner_running() ? 1u : 0u; }, done,
        std::chrono::microseconds(300));
  }
  // Waits in real time for work that does not wait on the engine clock
  // (decoding a next song's stems).
  static bool eventually(const std::function<bool()>& done) { return audio_test::eventually(done); }
  // The end of the current song, as the render reports it.
  std::uint64_t end_song() {
    const auto now = static_cast<std::uint64_t>(std::ceil(clock_->now_ms()));
    s().playing = false;
    s().end_at_ms = now;
    return now;
  }

  std::shared_ptr<core::VirtualClock> clock_;
  stem_test::TempDir dir_;
  SetlistApp app_;
  std::string tone0_, tone1_, tone2_;
};

TEST_F(SetlistTest, BadListsAreRefusedWithTheirTextsAndDisturbNothing) {
  hold_song0();
  ASSERT_TRUE(app_.call("audio_play"));
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string error;
  };
  const std::string missing = dir_ / "missing.wav";
  const std::string empty = dir_ / "empty.wav";
  std::ofstream{empty};
  const Case cases[] = {
      {"no songs", [](Json& l) { l = Json::array(); }, "invalid native set-list length"},
      {"257 songs", [](Json& l) { while (l.size() < 257) l.push_back(l[1]); }, "invalid native set-list length"},
      {"33 stem sets in the last song",
       [](Json& l) { l[2]["stemSets"] = Json(std::vector<Json>(33, l[2]["stemSets"][0])); }, "too many native stems"},
      {"a stem set without stems", [](Json& l) { l[1]["stemSets"].push_back(Json::array()); },
       "invalid native set-list song"},
      {"a plan of another track", [](Json& l) { l[1]["plan"]["trackId"] = "t9"; }, "invalid native set-list song"},
      {"a plan without duration", [](Json& l) { l[1]["plan"].erase("durationSeconds"); },
       "invalid native set-list song"},
      {"rate 1.2501", [](Json& l) { l[1]["playbackRate"] = 1.2501; }, "invalid native set-list song"},
      {"backing volume 1.51", [](Json& l) { l[1]["backingVolume"] = 1.51; }, "invalid native set-list song"},
      {"a break of 601 s", [](Json& l) { l[1]["breakAfterSec"] = 601; }, "invalid native set-list song"},
      {"a negative break", [](Json& l) { l[1]["breakAfterSec"] = -0.5; }, "invalid native set-list song"},
      {"a load cue without port",
       [](Json& l) {
         l[1]["loadMidi"] = {{{"atSec", 0}, {"onPlay", false}, {"portName", ""}, {"messages", Json::array()}}};
       },
       "invalid set-list MIDI cue"},
      {"two stems of one id", [](Json& l) { l[1]["stemSets"][0].push_back(l[1]["stemSets"][0][0]); },
       "invalid set-list stem"},
      {"an unknown output", [](Json& l) { l[1]["stemSets"][0][0]["outputId"] = "nowhere"; },
       "unknown audio output id: nowhere"},
      {"a song of no length", [](Json& l) { l[1]["plan"]["durationSeconds"] = 0; },
       "invalid set-list performance plan"},
      {"a barrier without a group plan", [](Json& l) { l[0]["transitionBarrierRequired"] = true; },
       "transition barrier requires a group plan"},
      {"two group plans",
       [](Json& l) {
         l[0]["groupPlanId"] = "g1";
         l[1]["groupPlanId"] = "g2";
         l[2]["groupPlanId"] = "g1";
       },
       "mixed native group plans"},
      {"a group song whose file is missing everywhere",
       [&](Json& l) {
         for (auto& one : l) one["groupPlanId"] = "g1";
         l[1]["stemSets"] = {{stem("a", missing)}, {stem("a", empty)}};
       },
       "Не удалось открыть дорожку очереди: Песня 1 / missing.wav"},
      {"entries 0, 1, 3", [](Json& l) { l[2]["entryIndex"] = 3; }, "invalid native set-list order"},
      {"the engine holds another song", [](Json& l) { l[0]["trackId"] = l[0]["plan"]["trackId"] = "t7"; },
       "native set-list current song changed"},
  };
  for (const Case& c : cases) {
    Json songs = three_songs();
    c.change(songs);
    const Json before = app_.status();
    const auto reply = hand_over(songs);
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error(), c.error) << c.what;
    const Json after = app_.status();
    EXPECT_EQ(after["setlist_generation"], before["setlist_generation"]) << c.what;
    EXPECT_EQ(after["setlist_active"], false) << c.what;
    EXPECT_EQ(after["playing"], true) << c.what;
    EXPECT_EQ(after["track_id"], "t0") << c.what;
  }
  // The limits themselves pass, and a group song finds its file in a later set.
  Json songs = three_songs();
  songs[1]["playbackRate"] = 1.25;
  songs[1]["backingVolume"] = 1.5;
  for (auto& one : songs) one["groupPlanId"] = "g1";
  songs[1]["stemSets"] = {{stem("a", missing)}, {stem("a", tone1_)}};
  const auto reply = hand_over(songs);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(app_.status()["setlist_plan_id"], "g1");
}

TEST_F(SetlistTest, AdoptingThePlayingSongKeepsItsSoundUnlessItsLoopChanges) {
  struct Case {
    const char* what;
    std::optional<double> engine_loop;
    std::optional<double> song_loop;
    double rate;
    bool keeps_queue;
    std::uint32_t rate_milli;
    std::uint64_t position;
  };
  const Case cases[] = {
      {"same plan", std::nullopt, std::nullopt, 1.0, true, 1000, 24'000},
      {"same loop", 0.25, 0.25, 1.0, true, 1000, 24'000},
      {"a loop added", std::nullopt, 0.25, 1.0, false, 1000, 24'000},
      {"another loop", 0.2, 0.25, 1.0, false, 1000, 24'000},
      {"a rate within the tolerance", std::nullopt, std::nullopt, 1.00005, true, 1000, 24'000},
      {"a slower rate", std::nullopt, std::nullopt, 0.9, true, 900, 26'667},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_.call("audio_cancel_setlist");
    app_.call("audio_set_playback_rate", {{"playbackRate", 1.0}});
    Json engine_plan = setlist_test::plan("t0", 1.0);
    if (c.engine_loop) engine_plan["loopStartSeconds"] = *c.engine_loop;
    // No stems: the time-stretch worker then queues nothing of its own and
    // the frames in the queue are the test's.
    hold_song0(engine_plan, false);
    s().position_frames = 24'000;  // 0.5 s
    audio_test::push_frames(s(), 0, 24'000, 16, 0.5f, 0.5f);
    const std::uint64_t seeks = s().loop_counters().seeks;
    const std::uint64_t prefetch = app_.engine().stem_cache()->lock_ignoring_poison()->prefetch_generation;

    Json first = song(0, {stem("a", tone0_)}, 1.0, 0.5);
    if (c.song_loop) first["plan"]["loopStartSeconds"] = *c.song_loop;
    first["playbackRate"] = c.rate;
    first["offsetMs"] = -12.5;
    first["backingVolume"] = 0.8;
    const auto reply = hand_over({first});
    ASSERT_TRUE(reply) << reply.error();

    EXPECT_EQ(s().frame_queues[0]->size_approx() >= 16, c.keeps_queue);
    EXPECT_EQ(s().loop_counters().seeks - seeks, c.keeps_queue ? 0u : 1u);
    EXPECT_EQ(s().playback_rate_milli.load(), c.rate_milli);
    EXPECT_EQ(s().position_frames.load(), c.position);
    EXPECT_EQ(s().backing_offset_ms.load(), -13);
    EXPECT_EQ(s().backing_gain_milli.load(), 800u);
    EXPECT_EQ(app_.engine().stem_cache()->lock_ignoring_poison()->prefetch_generation, prefetch + 1);
    const Json status = app_.status();
    EXPECT_EQ(status["setlist_generation"], *reply);
    EXPECT_EQ(status["setlist_active"], true);
    EXPECT_EQ(status["setlist_index"], 0);
    EXPECT_EQ(status["setlist_prepared_index"], 0);
    EXPECT_TRUE(status["setlist_plan_id"].is_null());
    EXPECT_TRUE(status["setlist_error"].is_null());
    s().frame_queues[0]->clear();
  }
}

TEST_F(SetlistTest, AHandOverOnTheSameEntryGoesOnUnderANewGeneration) {
  hold_song0();
  ASSERT_TRUE(app_.call("audio_play"));
  const auto first = hand_over({song(0, {stem("a", tone0_)}, 1.0, 0.5)});
  ASSERT_TRUE(first) << first.error();
  const auto again = hand_over({song(0, {stem("a", tone0_)}, 1.0, 0.5)});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->get<std::uint64_t>(), first->get<std::uint64_t>() + 1);
  EXPECT_EQ(app_.status()["playing"], true);

  Json other_entry = song(3, {stem("a", tone0_)}, 1.0, 0.5);
  other_entry["trackId"] = other_entry["plan"]["trackId"] = "t0";
  const auto elsewhere = hand_over({other_entry});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), "native set-list current entry changed");
  app_.call("audio_cancel_setlist");
  const auto after_cancel = hand_over({other_entry});
  ASSERT_TRUE(after_cancel) << after_cancel.error();
  EXPECT_EQ(after_cancel->get<std::uint64_t>(), again->get<std::uint64_t>() + 2);
}

TEST_F(SetlistTest, EachNextSongIsSwappedInAtTheEndAndStartedAfterTheBreak) {
  hold_song0();
  const auto generation = hand_over(three_songs());
  ASSERT_TRUE(generation) << generation.error();

  const struct {
    std::uint32_t entry;
    double break_ms;
    std::uint64_t frames;
  } steps[] = {{1, 500.0, 24'000}, {2, 300.0, 12'000}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.entry);
    ASSERT_TRUE(eventually([&] { return app_.status()["setlist_prepared_index"] == step.entry; }));
    EXPECT_EQ(app_.status()["setlist_index"], step.entry - 1) << "prepared while the current song plays";
    clock_->advance(20.0);
    EXPECT_EQ(app_.status()["setlist_index"], step.entry - 1) << "no swap before the end";

    const std::uint64_t ended = end_song();
    ASSERT_TRUE(run_until([&] { return app_.status()["setlist_index"] == step.entry; }));
    const Json swapped = app_.status();
    EXPECT_EQ(swapped["track_id"], "t" + std::to_string(step.entry));
    EXPECT_EQ(swapped["playing"], false);
    EXPECT_NEAR(swapped["transition_wait_ms"].get<double>(), static_cast<double>(ended) + step.break_ms - clock_->now_ms(), 0.001);
    EXPECT_EQ(s().track_frames.load(), step.frames);
    EXPECT_EQ(s().loaded_stems.load()->stems.at(0).prepared->frame_count, step.frames);

    ASSERT_TRUE(run_until([&] { return s().playing.load(); }));
    EXPECT_GE(clock_->now_ms(), static_cast<double>(ended) + step.break_ms) << "not before the break is over";
    EXPECT_EQ(s().audible_at_ms.load(), ended + static_cast<std::uint64_t>(step.break_ms));
    EXPECT_EQ(app_.status()["position"], 0.0);
  }
  const Json last = app_.status();
  EXPECT_EQ(last["setlist_active"], true);
  EXPECT_TRUE(last["setlist_error"].is_null());
  EXPECT_EQ(last["setlist_generation"], *generation);
}

TEST_F(SetlistTest, ASecondStemSetStandsInForAFileThatCannotBeRead) {
  hold_song0();
  Json songs = three_songs();
  songs[1]["stemSets"] = {{stem("a", dir_ / "gone.wav", 0.7)}, {stem("a", tone1_, 1.3)}};
  ASSERT_TRUE(hand_over(songs));
  ASSERT_TRUE(eventually([&] { return app_.status()["setlist_prepared_index"] == 1; }));
  end_song();
  ASSERT_TRUE(run_until([&] { return app_.status()["setlist_index"] == 1; }));
  const auto loaded = s().loaded_stems.load();
  ASSERT_EQ(loaded->stems.size(), 1u);
  EXPECT_EQ(loaded->stems[0].prepared->frame_count, 24'000u) << "the second set's file";
  EXPECT_FLOAT_EQ(loaded->stems[0].volume, 0.7f) << "the first set's settings";
}

TEST_F(SetlistTest, AStemWithoutAnyFileStopsTheAdvanceWithItsReason) {
  hold_song0();
  ASSERT_TRUE(app_.call("audio_play"));
  Json songs = three_songs();
  songs[1]["stemSets"] = {{stem("a", dir_ / "gone.wav")}, {stem("a", dir_ / "gone.wav")}};
  ASSERT_TRUE(hand_over(songs));
  ASSERT_TRUE(eventually([&] { return !app_.status()["setlist_error"].is_null(); }));
  const std::string error = app_.status()["setlist_error"];
  // The musician reads the song's title and the file's name, not their ids.
  const std::string expected =
      "Следующая песня не подготовлена. Текущая продолжает играть; автоматический переход отменён. "
      "Песня 1 / gone.wav: ";
  EXPECT_EQ(error.substr(0, expected.size()), expected);
  EXPECT_GT(error.size(), expected.size()) << "the file's own error follows";
  const Json status = app_.status();
  EXPECT_EQ(status["playing"], true);
  EXPECT_EQ(status["setlist_active"], true);
  EXPECT_EQ(status["setlist_index"], 0);
}

// A change of the stem mix drops the song's plan; made while the next song
// is prepared, under the same hand-over, it stops the advance with the text
// that says the preparation was overtaken. The next song's first file is a
// pipe, so its reading waits until the mix has changed.
TEST_F(SetlistTest, AMixChangedWhileTheNextSongIsPreparedStopsTheAdvanceWithItsText) {
  hold_song0();
  const std::string held = dir_ / "held.wav";
  ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
  Json songs = three_songs();
  songs[1]["stemSets"] = {{stem("a", held)}, {stem("a", tone1_)}};
  ASSERT_TRUE(hand_over(songs));
  ASSERT_TRUE(app_.call("audio_set_stem", {{"id", "a"}, {"enabled", true}, {"volume", 0.5}, {"offsetMs", 0},
                                           {"outputId", "output-1"}}));
  // The pipe ends without a byte once its reader is there; the reading of
  // the first set's file fails and the second set's is not begun.
  ASSERT_TRUE(eventually([&] {
    const int fd = ::open(held.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    return !app_.status()["setlist_error"].is_null();
  }));
  EXPECT_EQ(app_.status()["setlist_error"],
            "Следующая песня не подготовлена. Автоматический запуск остановлен. set-list preparation superseded");
  EXPECT_EQ(app_.status()["setlist_index"], 0);
  EXPECT_TRUE(app_.status()["setlist_prepared_index"] == 0 || app_.status()["setlist_prepared_index"].is_null());
}

// A load MIDI cue that cannot be sent at the swap is logged, and the song
// is swapped in and started all the same.
TEST_F(SetlistTest, ALoadMidiCueThatCannotBeSentIsLoggedAndTheSongGoesOn) {
  const std::filesystem::path logs = dir_ / "logs";
  core::log::init({.dir = logs, .product_file = "Tessaro.log", .second_file = "tessaro.log", .to_stdout = false});
  hold_song0();
  Json songs = three_songs();
  songs[1]["loadMidi"] = {
      {{"atSec", 0}, {"onPlay", false}, {"portName", "no such port"}, {"messages", {{"pc", 0, 3}}}}};
  ASSERT_TRUE(hand_over(songs));
  ASSERT_TRUE(eventually([&] { return app_.status()["setlist_prepared_index"] == 1; }));
  const std::uint64_t ended = end_song();
  ASSERT_TRUE(run_until([&] { return s().playing.load(); }));
  EXPECT_EQ(app_.status()["setlist_index"], 1);
  EXPECT_TRUE(app_.status()["setlist_error"].is_null());
  EXPECT_EQ(s().audible_at_ms.load(), ended + 500u);
  core::log::flush();
  std::ifstream in(logs / "tessaro.log");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("set-list load MIDI failed: "), std::string::npos) << log;
}

TEST_F(SetlistTest, ASeekBetweenSwapAndStartCancelsThatStartOnly) {
  hold_song0();
  ASSERT_TRUE(hand_over(three_songs()));
  ASSERT_TRUE(eventually([&] { return app_.status()["setlist_prepared_index"] == 1; }));
  const std::uint64_t ended = end_song();
  ASSERT_TRUE(run_until([&] { return app_.status()["setlist_index"] == 1; }));
  ASSERT_TRUE(app_.call("audio_seek", {{"seconds", 0.1}}));
  // The runner goes on with the song after it ...
  ASSERT_TRUE(run_until([&] { return app_.status()["setlist_prepared_index"] == 2; }));
  ASSERT_TRUE(run_until([&] { return clock_->now_ms() > static_cast<double>(ended) + 600.0; }));
  EXPECT_FALSE(s().playing.load()) << "the withdrawn start never sounds";
  EXPECT_TRUE(app_.status()["setlist_error"].is_null());
  // ... and plays it after the seeked song ends.
  const std::uint64_t ended1 = end_song();
  ASSERT_TRUE(run_until([&] { return s().playing.load(); }));
  EXPECT_EQ(app_.status()["setlist_index"], 2);
  EXPECT_EQ(s().audible_at_ms.load(), ended1 + 300u);
}

TEST_F(SetlistTest, ACancelWhileTheNextSongIsPreparedEndsTheRunnerQuietly) {
  hold_song0();
  ASSERT_TRUE(hand_over(three_songs()));
  ASSERT_TRUE(app_.call("audio_cancel_setlist"));
  end_song();
  ASSERT_TRUE(run_until([&] { return clock_->now_ms() > kStart + 1000.0; }));
  const Json status = app_.status();
  EXPECT_EQ(status["setlist_index"], 0);
  EXPECT_EQ(status["track_id"], "t0");
  EXPECT_TRUE(status["setlist_prepared_index"].is_null());
  EXPECT_TRUE(status["setlist_error"].is_null());
  EXPECT_FALSE(s().playing.load());
}

TEST_F(SetlistTest, AGroupTransitionWaitsForItsPermitUntilTheBreakIsOver) {
  struct Case {
    const char* what;
    bool permitted;
    double latency_ms;  // the songs' output latency: the start is made that much early
  };
  for (const Case c : {Case{"without a permit", false, 0.0}, Case{"with a permit in time", true, 0.0},
                       Case{"without a permit, 120 ms of output latency", false, 120.0}}) {
    SCOPED_TRACE(c.what);
    hold_song0();
    Json songs = three_songs();
    for (auto& one : songs) {
      one["groupPlanId"] = "g1";
      one["transitionBarrierRequired"] = true;
      if (c.latency_ms > 0.0) one["outputLatencyMs"] = c.latency_ms;
    }
    const auto generation = hand_over(songs);
    ASSERT_TRUE(generation) << generation.error();
    ASSERT_TRUE(eventually([&] { return app_.status()["setlist_prepared_index"] == 1; }));
    const std::uint64_t ended = end_song();
    if (c.permitted) {
      ASSERT_TRUE(audio::setlist::confirm_transition(app_.engine(), *generation, "g1", 1, clock_->now_ms() + 1500.0));
      ASSERT_TRUE(run_until([&] { return s().playing.load(); }));
      EXPECT_EQ(app_.status()["setlist_index"], 1);
      EXPECT_EQ(s().audible_at_ms.load(), ended + 500u);
      EXPECT_TRUE(app_.status()["setlist_error"].is_null());
    } else {
      ASSERT_TRUE(run_until([&] { return !app_.status()["setlist_error"].is_null(); }));
      // Once the start would have to be made: the break's end less the latency.
      EXPECT_GE(clock_->now_ms(), static_cast<double>(ended) + 500.0 - c.latency_ms);
      EXPECT_LT(clock_->now_ms(), static_cast<double>(ended) + 500.0 - c.latency_ms + 20.0);
      EXPECT_EQ(app_.status()["setlist_error"],
                "Следующая песня не подготовлена. Автоматический запуск остановлен. "
                "Нет подтверждения готовности всей группы к следующей песне");
      EXPECT_EQ(app_.status()["setlist_index"], 0);
    }
    app_.call("audio_cancel_setlist");
  }
}

// A group song carries this device's output latency as it stood when the
// set was handed over, with the musician's correction. The device's part
// moves (a sound server reads high while a stream settles, and under load):
// the start is made early by the latency of its own moment, the correction
// kept. Taken as it was handed over, the next song sounded early by the
// difference.
TEST_F(SetlistTest, AGroupSongsLatencyIsTheDevicesOfTheMomentWithItsCorrection) {
  const struct {
    const char* what;
    double song_latency_ms;  // as handed over, while the engine read 95 ms
    double heard_ahead_ms;   // how long before its moment the start is made
    // The group layer hands over songs read earlier, and says what the
    // engine's figure was then.
    std::optional<double> read_against_ms;
  } cases[] = {
      {"with a 20 ms correction", 115.0, 23.0, std::nullopt},
      {"without a correction", 95.0, 3.0, std::nullopt},
      {"a correction larger than the device's latency", 0.0, 0.0, std::nullopt},
      {"read by the group layer while the engine said 75 ms", 115.0, 43.0, 75.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hold_song0();
    s().output_latency_us = 95'000;
    Json songs = three_songs();
    for (auto& one : songs) one["outputLatencyMs"] = c.song_latency_ms;
    if (c.read_against_ms) {
      auto handed = native_audio_driver::execute(app_.app(), "setlist",
                                                      {{"songs", songs}, {"engineLatencyMs", *c.read_against_ms}});
      ASSERT_TRUE(handed) << handed.error();
    } else {
      ASSERT_TRUE(hand_over(songs));
    }
    s().output_latency_us = 3'000;
    ASSERT_TRUE(eventually([&] { return app_.status()["setlist_prepared_index"] == 1; }));
    const std::uint64_t ended = end_song();
    ASSERT_TRUE(run_until([&] { return s().playing.load(); }));
    EXPECT_NEAR(clock_->now_ms(), static_cast<double>(ended) + 500.0 - c.heard_ahead_ms, 1.5);
    EXPECT_EQ(s().audible_at_ms.load(), ended + 500u);
    EXPECT_EQ(s().preroll_frames.load(), static_cast<std::uint64_t>(std::llround(48.0 * c.heard_ahead_ms)));
    app_.call("audio_cancel_setlist");
  }
}

// At the end of the song the swap still waits while the engine cannot take
// the next song: the output is down, the song repeats (keeps playing), the
// companion host takes no audio, or the sample rate is not the one the
// stems were prepared at. It happens once that is over.
TEST_F(SetlistTest, TheSwapWaitsUntilTheEngineCanTakeTheNextSong) {
  struct Case {
    const char* what;
    std::function<void(audio::EngineShared&)> hold;
    std::function<void(audio::EngineShared&)> release;
  };
  const Case cases[] = {
      {"output failed", [](audio::EngineShared& e) { e.output_state = audio::kOutputFailed; },
       [](audio::EngineShared& e) { e.output_state = audio::kOutputReady; }},
      {"still playing", [](audio::EngineShared& e) { e.playing = true; },
       [](audio::EngineShared& e) { e.playing = false; }},
      {"companion host silent", [](audio::EngineShared& e) { e.bridge_host_silent = true; },
       [](audio::EngineShared& e) { e.bridge_host_silent = false; }},
      {"another sample rate", [](audio::EngineShared& e) { e.sample_rate_hz = 44'100; },
       [](audio::EngineShared& e) { e.sample_rate_hz = 48'000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hold_song0();
    Json songs = three_songs();
    // Load MIDI for ports that are not open: logged, and the song goes on.
    const Json cue = {{"atSec", 0}, {"onPlay", false}, {"portName", "no such port"}, {"messages", {{"pc", 0, 3}}}};
    songs[1]["loadMidi"] = {cue, cue};
    ASSERT_TRUE(hand_over(songs));
    ASSERT_TRUE(eventually([&] { return app_.status()["setlist_prepared_index"] == 1; }));
    const std::uint64_t ended = end_song();
    c.hold(s());
    ASSERT_TRUE(run_until([&] { return clock_->now_ms() > static_cast<double>(ended) + 50.0; }));
    EXPECT_EQ(app_.status()["setlist_index"], 0) << "no swap while it holds";
    c.release(s());
    ASSERT_TRUE(run_until([&] { return s().playing.load(); }));
    EXPECT_EQ(app_.status()["setlist_index"], 1);
    EXPECT_TRUE(app_.status()["setlist_error"].is_null());
    EXPECT_EQ(s().audible_at_ms.load(), ended + 500u) << "still planned from the end of the song";
    app_.call("audio_cancel_setlist");
  }
}

}  // namespace
