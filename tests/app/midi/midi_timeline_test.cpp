// The MIDI cue timeline and the engine-guarded MIDI commands, through the
// real dispatcher, the real engine record and real JACK ports. The test
// moves the engine's position and counters the way playback moves them and
// checks which packets reach the device, in which order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "audio/audio_engine.hpp"
#include "support/midi/jack_peer.hpp"
#include "midi/midi_core.hpp"
#include "show/midi_timeline.hpp"

namespace {

using app::Json;
using midi_test::Bytes;
using namespace std::chrono_literals;

// The engine clock as the test sets it; the worker's polls still sleep.
class TestTime final : public core::Clock {
 public:
  double now_ms() const override { return now_.load(); }
  core::Wake wait_until(double deadline_ms, std::stop_token stop = {},
                        const std::function<bool()>& woken = {}) const override {
    return real_.wait_until(real_.now_ms() + (deadline_ms - now_ms()), std::move(stop), woken);
  }
  void notify_all() const override { real_.notify_all(); }
  void set(double ms) { now_.store(ms); }

 private:
  std::atomic<double> now_{0.0};
  core::MonotonicClock real_;
};

// One program for the whole suite, as in the process: the engine and the
// MIDI state live on while detached workers may still look at them.
struct Program {
  midi_test::RecordingSink sink;
  app::App app;
  std::shared_ptr<TestTime> time = std::make_shared<TestTime>();
  app::CommandTable table = app::build_command_table();
  Program() {
    app.states().manage<midi::SharedMidi>();
    app.states().manage<audio::AudioEngine>(time);
    app.set_event_sink(&sink);
  }
};

Json pc(int program) { return Json::array({"pc", 0, program}); }
Bytes pc_bytes(int program) { return {0xC0, static_cast<std::uint8_t>(program & 0x7F)}; }

class MidiTimelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    midi_test::use_jack();
    if (program_ == nullptr) program_ = new Program();
  }
  void SetUp() override {
    turn_ = std::make_unique<midi_test::JackTurn>();
    if (!midi_test::jack_running()) GTEST_FAIL() << midi_test::kNoJack;
    device_ = std::make_unique<midi_test::Receiver>();
    ASSERT_EQ(call("midi_sync_ports", {{"portNames", {device_->name()}}})->at(0)["connected"], true);
    midi_test::let_connections_settle();
    ASSERT_TRUE(call("audio_schedule_midi_timeline", {{"cues", Json::array()}}));
    auto& s = shared();
    s.playing.store(false);
    s.position_frames.store(0);
    s.audible_at_ms.store(0);
    s.playback_plan.store(nullptr);
    s.setlist_active.store(false);
    s.pedalboard_start_pending.store(false);
    s.pedalboard_preparing.store(false);
    s.pedalboard_start_failed.store(false);
    program_->time->set(0);
  }
  void TearDown() override {
    // Retire the worker and close the port before the device goes and the
    // next test process takes its turn.
    (void)call("audio_schedule_midi_timeline", {{"cues", Json::array()}});
    (void)call("midi_sync_ports", {{"portNames", Json::array()}});
  }

  static app::Reply call(const std::string& name, Json args) {
    return app::dispatch(program_->app, program_->table, name, std::move(args)).get();
  }
  static audio::AudioEngine& engine() { return *program_->app.state<audio::AudioEngine>(); }
  static audio::EngineShared& shared() { return *engine().shared(); }

  Json cue(double at, Json messages, bool on_play = false) const {
    return {{"atSec", at}, {"onPlay", on_play}, {"portName", device_->name()}, {"messages", std::move(messages)}};
  }
  void arm(Json cues) {
    auto reply = call("audio_schedule_midi_timeline", {{"cues", std::move(cues)}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, Json(nullptr));
    // The worker finds its first cue from the position when its thread
    // starts; give it that moment (generously, for busy machines) before
    // playback moves on.
    std::this_thread::sleep_for(250ms);
  }
  // Playback moving: the position in song seconds at 48 kHz and rate 1.
  static void at(double seconds) { shared().position_frames.store(static_cast<std::uint64_t>(std::llround(seconds * 48'000.0))); }
  static void start() {
    shared().playing.store(true);
    shared().pass_count.fetch_add(1);
  }
  static void seek(double seconds) {
    at(seconds);
    shared().seek_count.fetch_add(1);
    std::this_thread::sleep_for(150ms);  // a poll sees the seek before playback moves on
  }
  // Waits for the device to have received `programs` in total and checks it.
  void expect_programs(const std::vector<int>& programs) {
    std::vector<Bytes> expected;
    for (int p : programs) expected.push_back(pc_bytes(p));
    EXPECT_EQ(device_->wait_for(expected.size()), expected);
    EXPECT_EQ(device_->settle(), expected);
  }

  static inline Program* program_ = nullptr;
  std::unique_ptr<midi_test::JackTurn> turn_;  // first in, last out
  std::unique_ptr<midi_test::Receiver> device_;
};

TEST_F(MidiTimelineTest, TimedCuesFollowThePositionSeeksAndPauses) {
  at(1.0);
  // Given as 5 s, 2 s, 2 s: the two at 2 s keep their order.
  arm({cue(0.5, {pc(50)}), cue(5, {pc(5)}), cue(2, {pc(21)}), cue(2, {pc(22)}), cue(10, {pc(10)}),
       cue(99, {pc(99)}, true)});
  at(3.0);
  expect_programs({});  // not playing: nothing goes out

  at(1.0);
  start();
  expect_programs({99});  // pass-start cue; the cue at 0.5 s lay behind the arming position
  at(1.99);
  expect_programs({99});
  at(1.9995);  // reached 1 ms early
  expect_programs({99, 21, 22});
  at(9.9995);
  expect_programs({99, 21, 22, 5, 10});

  seek(1.0);  // back: the cues after the new position come again
  at(2.5);
  expect_programs({99, 21, 22, 5, 10, 21, 22});

  shared().playing.store(false);  // pause at 2.5 s; moving on sends nothing
  at(6.0);
  expect_programs({99, 21, 22, 5, 10, 21, 22});
  at(2.5);
  start();  // resume: pass-start cues again, timed ones go on where they stopped
  at(5.5);
  expect_programs({99, 21, 22, 5, 10, 21, 22, 99, 5});
}

TEST_F(MidiTimelineTest, ArmingDuringPlaybackKeepsCuesWithinOneMillisecondAndWaitsForTheNextStart) {
  at(30.0);
  start();
  arm({cue(29.9, {pc(1)}), cue(29.9995, {pc(2)}), cue(31, {pc(3)}), cue(0, {pc(99)}, true)});
  at(31.0);
  expect_programs({2, 3});  // no pass-start cue: playback was already running
  shared().playing.store(false);
  start();
  expect_programs({2, 3, 99});
}

TEST_F(MidiTimelineTest, LoopWrapsRefireFromTheLoopStartWithPassStartCues) {
  auto plan = std::make_shared<audio::PlaybackPlan>();
  plan->loop_start_seconds = 8.0;
  plan->duration_seconds = 16.0;
  shared().playback_plan.store(plan);
  arm({cue(8, {pc(8)}), cue(12, {pc(12)}), cue(0, {pc(99)}, true)});
  start();
  at(8.5);
  expect_programs({99, 8});
  at(12.5);
  expect_programs({99, 8, 12});
  // The wrap as the render path counts it: a pass, a wrap and a seek; the
  // position already a little into the new pass.
  at(8.0015);
  shared().pass_count.fetch_add(1);
  shared().loop_wrap_count.fetch_add(1);
  shared().seek_count.fetch_add(1);
  expect_programs({99, 8, 12, 99, 8});
}

TEST_F(MidiTimelineTest, NothingGoesOutBeforeAScheduledStartIsHeard) {
  program_->time->set(1'000);
  shared().audible_at_ms.store(1'500);
  arm({cue(0, {pc(1)}), cue(0, {pc(99)}, true)});
  start();
  expect_programs({});
  program_->time->set(1'499.9);
  expect_programs({});
  program_->time->set(1'500);
  expect_programs({99, 1});
}

TEST_F(MidiTimelineTest, RearmingReplacesTheTimelineAndARefusedListChangesNothing) {
  arm({cue(1, {pc(1)}), cue(3, {pc(3)}), cue(4.5, {pc(45)})});
  start();
  at(1.5);
  expect_programs({1});

  Json too_many = Json::array();
  for (int i = 0; i < 2049; ++i) too_many.push_back(cue(0, Json::array()));
  auto refused = call("audio_schedule_midi_timeline", {{"cues", too_many}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid MIDI timeline");
  at(3.5);
  expect_programs({1, 3});  // the running timeline goes on

  arm({cue(4, {pc(4)})});
  at(5.0);
  expect_programs({1, 3, 4});  // the old worker, with its cue at 4.5 s, has ended

  arm(Json::array());
  seek(0);
  at(6.0);
  expect_programs({1, 3, 4});
}

TEST_F(MidiTimelineTest, AFailingCueIsSkippedAndTheNextOnesStillGoOut) {
  Json broken = cue(1, {pc(1)});
  broken["portName"] = "not-open";
  arm({broken, cue(1, {pc(2), Json{{"kind", "sysex"}, {"data", {1, 2}}}, pc(3)}), cue(2, {pc(4)})});
  start();
  at(2.5);
  expect_programs({2, 4});  // the invalid sysex ends its own cue only
}

TEST_F(MidiTimelineTest, ArmingChecksTheLimits) {
  auto messages = [](int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) list.push_back(pc(1));
    return list;
  };
  Json max_cues = Json::array();
  for (int i = 0; i < 2048; ++i) max_cues.push_back(cue(100 + i, Json::array()));
  Json no_port = cue(1, Json::array());
  no_port["portName"] = "";
  struct Case {
    std::string what;
    Json cues;
    bool accepted;
  } cases[] = {
      {"2048 cues", max_cues, true},
      {"at 0 s, at 86400 s, without messages", {cue(0, Json::array()), cue(86'400, Json::array())}, true},
      {"128 messages", {cue(1, messages(128))}, true},
      {"after 86400 s", {cue(86'400.5, Json::array())}, false},
      {"negative", {cue(-0.5, Json::array())}, false},
      {"empty port name", {no_port}, false},
      {"129 messages", {cue(1, messages(129))}, false},
  };
  for (const auto& c : cases) {
    auto reply = call("audio_schedule_midi_timeline", {{"cues", c.cues}});
    EXPECT_EQ(reply.has_value(), c.accepted) << c.what;
    if (!c.accepted && !reply) {
      EXPECT_EQ(reply.error(), "invalid MIDI timeline") << c.what;
    }
  }
  // Numbers JSON cannot carry reach the arming from the setlist player.
  const auto midi_state = program_->app.states().get_shared<midi::SharedMidi>();
  struct NoEngine final : midi::TimelineEngine {
    std::uint64_t midi_timeline_generation() const override { return 0; }
    std::uint64_t advance_midi_timeline_generation() const override {
      ADD_FAILURE() << "a refused list moved the generation";
      return 0;
    }
    std::uint64_t timeline_generation() const override { return 0; }
    bool playing() const override { return false; }
    std::uint64_t clock_ms() const override { return 0; }
    std::uint64_t audible_at_ms() const override { return 0; }
    std::uint64_t seek_count() const override { return 0; }
    std::uint64_t loop_wrap_count() const override { return 0; }
    std::uint64_t pass_count() const override { return 0; }
    double position_seconds() const override { return 0; }
    std::optional<double> loop_start_seconds() const override { return std::nullopt; }
    void sleep_ms(double) const override {}
  };
  for (double at_sec : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    midi::ScheduledMidiCue bad{at_sec, false, "port", {}};
    auto armed = midi::schedule_midi_timeline(std::make_shared<NoEngine>(), midi_state, {bad});
    ASSERT_FALSE(armed);
    EXPECT_EQ(armed.error(), "invalid MIDI timeline");
  }
  // Reading: a cue is a record of four fields.
  auto short_cue = call("audio_schedule_midi_timeline", {{"cues", {{1.0, false, "p"}}}});
  ASSERT_FALSE(short_cue);
  EXPECT_EQ(short_cue.error(),
            "invalid args `cues` for command `audio_schedule_midi_timeline`: invalid length 3, expected struct "
            "ScheduledMidiCue with 4 elements");
}

TEST_F(MidiTimelineTest, ManualMidiSendsOnlyForTheCurrentSong) {
  const std::string port = device_->name();
  auto manual = [&](const std::string& track, std::uint32_t entry, Json messages, std::string to = "") {
    return call("audio_manual_midi", {{"trackId", track},
                                      {"entryIndex", entry},
                                      {"portName", to.empty() ? port : to},
                                      {"messages", std::move(messages)}});
  };
  Json many = Json::array();
  for (int i = 0; i < 129; ++i) many.push_back(pc(i));

  // No song loaded: nothing matches, nothing changes.
  shared().pedalboard_start_pending.store(true);
  EXPECT_EQ(*manual("song-1", 0, {pc(1)}), Json(false));
  EXPECT_TRUE(shared().pedalboard_start_pending.load());

  auto plan = std::make_shared<audio::PlaybackPlan>();
  plan->track_id = "song-1";
  shared().playback_plan.store(plan);
  // 129 messages are refused before the song is even looked at.
  auto too_large = manual("other", 0, many);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "manual MIDI packet is too large");
  EXPECT_EQ(*manual("other", 0, {pc(2)}), Json(false));
  // Without a setlist the entry index plays no part.
  shared().pedalboard_preparing.store(true);
  shared().pedalboard_start_failed.store(true);
  EXPECT_EQ(*manual("song-1", 7, {pc(3), pc(4)}), Json(true));
  EXPECT_FALSE(shared().pedalboard_start_pending.load());
  EXPECT_FALSE(shared().pedalboard_preparing.load());
  EXPECT_FALSE(shared().pedalboard_start_failed.load());
  many.erase(many.begin());
  EXPECT_EQ(*manual("song-1", 7, many), Json(true));  // 128 are fine

  // A failed send: its text, the failed flag set and the pending start dropped.
  shared().pedalboard_start_pending.store(true);
  auto failed = manual("song-1", 7, {pc(5)}, "not-open");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "MIDI port not connected: not-open");
  EXPECT_TRUE(shared().pedalboard_start_failed.load());
  EXPECT_FALSE(shared().pedalboard_start_pending.load());

  // With a setlist the entry must be the current one.
  shared().setlist_active.store(true);
  shared().setlist_index.store(3);
  EXPECT_EQ(*manual("song-1", 2, {pc(6)}), Json(false));
  EXPECT_EQ(*manual("song-1", 3, {pc(7)}), Json(true));

  std::vector<int> expected = {3, 4};
  for (int i = 1; i < 129; ++i) expected.push_back(i);
  expected.push_back(7);
  expect_programs(expected);
}

TEST_F(MidiTimelineTest, ClaimingTheManualPresetStopsThePresetTimelineOfTheCurrentSong) {
  auto plan = std::make_shared<audio::PlaybackPlan>();
  plan->track_id = "song-1";
  shared().playback_plan.store(plan);
  shared().setlist_active.store(true);
  shared().setlist_index.store(4);
  shared().pedalboard_preparing.store(true);
  shared().pedalboard_start_failed.store(true);
  shared().pedalboard_start_pending.store(true);
  const std::uint64_t generation = engine().preset_timeline_generation().load();

  EXPECT_EQ(*call("audio_claim_manual_preset", {{"trackId", "song-1"}, {"entryIndex", 3}}), Json(false));
  EXPECT_EQ(*call("audio_claim_manual_preset", {{"trackId", "song-2"}, {"entryIndex", 4}}), Json(false));
  EXPECT_EQ(engine().preset_timeline_generation().load(), generation);
  EXPECT_TRUE(shared().pedalboard_preparing.load());

  EXPECT_EQ(*call("audio_claim_manual_preset", {{"trackId", "song-1"}, {"entryIndex", 4}}), Json(true));
  EXPECT_EQ(engine().preset_timeline_generation().load(), generation + 1);
  EXPECT_FALSE(shared().pedalboard_preparing.load());
  EXPECT_FALSE(shared().pedalboard_start_failed.load());
  EXPECT_TRUE(shared().pedalboard_start_pending.load());  // audio_manual_midi clears it
}

// A worker is detached: when the application handle goes (at exit, or a
// test's own program), a timeline still waiting for its cues must end and let
// go of the MIDI state instead of reading an engine that no longer exists.
TEST(MidiTimelineLifetime, AWaitingWorkerEndsWhenTheApplicationGoes) {
  std::weak_ptr<midi::SharedMidi> midi_state;
  {
    Program program;
    midi_state = program.app.states().get_shared<midi::SharedMidi>();
    Json cue = {{"atSec", 100.0}, {"onPlay", false}, {"portName", "nowhere"}, {"messages", Json::array({pc(1)})}};
    Json args = Json::object();
    args["cues"] = Json::array({cue});
    auto armed = app::dispatch(program.app, program.table, "audio_schedule_midi_timeline", args).get();
    ASSERT_TRUE(armed) << armed.error();
    program.app.state<audio::AudioEngine>()->shared()->playing.store(true);
    std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(midi_state.expired()) << "the worker shares the MIDI state while it runs";
  }
  for (int i = 0; i < 500 && !midi_state.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(midi_state.expired()) << "the worker did not end with the application";
}

}  // namespace
