// The preset timeline against the real engine record on virtual time: which
// preset goes out at which song position, the flags that hold back a start,
// and the companion-host steps against the fake host. The worker's passes are
// run as its thread runs them: at the moment each pass names, or at once
// when playback changes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "fakes/kestrin_host/fake_host.hpp"
#include "looped_stage.hpp"
#include "show/preset_host_steps.hpp"
#include "show/preset_timeline.hpp"

namespace {

using audio::ScheduledPresetBlock;
using audio::ScheduledPresetRoute;
using kestrin_test::Answer;
using kestrin_test::FakeHost;
using kestrin_test::Json;

constexpr double kRateHz = 48'000.0;

midi::MidiOutputMessage pc(int program) { return midi::MidiOutputMessage::Pc{0, static_cast<std::uint8_t>(program)}; }

// A block whose MIDI route sends program 1 (its messages) or 2 (its restore
// messages) to `port`, and whose mute batch sends program 9 to "m" + port.
ScheduledPresetBlock midi_block(std::string port, double at, double prepare_at, double lead = 0.0) {
  ScheduledPresetBlock block;
  block.at_sec = at;
  block.prepare_at_sec = prepare_at;
  block.repeat_prepare_lead_sec = lead;
  block.route = ScheduledPresetRoute::Midi{port, {pc(1)}, {pc(2)}};
  block.mute.push_back({"m" + port, {pc(9)}});
  return block;
}

// What was sent: "port:program" at the song position of the send.
struct Sent {
  std::string what;
  double at_sec;
  double handed_over_ms = 0.0;  // when the worker sent it, on the engine clock
};

// The engine record, the worker on its own thread and playback moved by the
// test. Time moves from one moment the worker waits for to the next; before
// each, the position is set to where playback stands at that moment (the
// output plays what it is given at once), so the worker finds what it would
// find on stage when it wakes, and only its own deadlines wake it.
class PresetSim {
 public:
  PresetSim() { shared_->sample_rate_hz.store(48'000); }

  audio::EngineShared& shared() { return *shared_; }
  std::vector<Sent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }
  int released() const { return released_.load(); }
  bool ended() const { return !timeline_.worker_running(); }
  void use_host(std::shared_ptr<kestrin::ManagedCore> host) { host_ = std::move(host); }

  // Arms `blocks` and lets the worker do what it does before playback
  // moves (companion-host requests with their retries and polls included).
  void arm(std::vector<ScheduledPresetBlock> blocks, bool replay_current) {
    audio::PresetDevices devices;
    devices.send_midi = [this](const std::string& port, std::span<const midi::MidiOutputMessage> messages,
                               double heard_in_ms) {
      const auto& first = std::get<midi::MidiOutputMessage::Pc>(messages.front().value);
      // Noted at the song time it is to be heard at.
      const double heard_at = shared_->playing.load()
                                  ? song_time_at(clock_->now_ms() + std::max(heard_in_ms, 0.0))
                                  : audio::position_seconds(*shared_);
      {
        std::lock_guard lock(mutex_);
        sent_.push_back({port + ":" + std::to_string(first.program), heard_at, clock_->now_ms()});
      }
      if (port.starts_with("broken")) return core::Result<void>(core::fail("no such port"));
      return core::Result<void>();
    };
    devices.host = host_;
    devices.start_released = [this] { ++released_; };
    ASSERT_TRUE(timeline_.arm(shared_, generation_, std::move(blocks), replay_current, devices, clock_));
    run_for(0.0);
  }

  // Transport, as the engine changes it: each tells the waiting worker.
  void at(double seconds) {
    from_sec_ = seconds;
    since_ms_ = clock_->now_ms();
    set_position(seconds);
  }
  void play(double seconds) {
    at(seconds);
    shared_->playing.store(true);
    shared_->count_start();
    changed();
  }
  void pause() {
    at(unfolded());
    shared_->playing.store(false);
    changed();
  }
  void seek(double seconds) {
    at(seconds);
    shared_->count_jump();
    changed();
  }
  void loop(double start, double end) {
    auto plan = std::make_shared<audio::PlaybackPlan>();
    plan->loop_start_seconds = start;
    plan->duration_seconds = end;
    shared_->playback_plan.store(plan);
    loop_ = {start, end};
  }

  // Lets `ms` pass on the engine clock, moving to each moment the worker
  // waits for in turn; while paused, also on past `ms` until it waits for
  // playback alone.
  void run_for(double ms) {
    const double until = clock_->now_ms() + ms;
    for (int steps = 0; steps < 1'000'000; ++steps) {
      ASSERT_NO_FATAL_FAILURE(settle());
      const std::optional<double> next = clock_->time().next_deadline_ms();
      const bool paused = !shared_->playing.load();
      if (!next || (*next > until && !paused)) break;
      ASSERT_LT(*next, until + 600'000.0) << "the worker waits on while nothing plays";
      move_to(*next);
    }
    if (until > clock_->now_ms()) move_to(until);
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  // How many times the worker has waited on the clock.
  std::size_t waits() const { return clock_->waits(); }

 private:
  // A clock that counts the worker's waits.
  class CountingClock final : public core::Clock {
   public:
    double now_ms() const override { return time_.now_ms(); }
    core::Wake wait_until(double deadline_ms, std::stop_token stop,
                          const std::function<bool()>& woken) const override {
      ++waits_;
      return time_.wait_until(deadline_ms, std::move(stop), woken);
    }
    void notify_all() const override { time_.notify_all(); }
    core::VirtualClock& time() { return time_; }
    std::size_t waits() const { return waits_.load(); }

   private:
    mutable core::VirtualClock time_{1'000.0};
    mutable std::atomic<std::size_t> waits_{0};
  };

  double unfolded() const {
    return static_cast<double>(shared_->position_frames.load()) / kRateHz;
  }
  // The song time playback reaches at `moment_ms`, folded into the loop: it
  // stands at its start until a scheduled start is heard.
  double song_time_at(double moment_ms) const {
    double sec = unfolded_at(moment_ms);
    if (loop_ && sec >= loop_->second - 1e-6) {
      const double length = loop_->second - loop_->first;
      sec = loop_->first + std::fmod(sec - loop_->first, length);
      // A moment meant for the loop end itself is the loop start's.
      if (sec >= loop_->second - 1e-6) sec -= length;
    }
    return sec;
  }
  double unfolded_at(double moment_ms) const {
    const double began = std::max(since_ms_, static_cast<double>(shared_->audible_at_ms.load()));
    return from_sec_ + std::max(moment_ms - began, 0.0) / 1000.0;
  }
  void set_position(double seconds) {
    shared_->position_frames.store(static_cast<std::uint64_t>(std::llround(seconds * kRateHz)));
  }
  // Playback as it stands at `moment_ms`, then the clock there: a loop end
  // crossed is counted as the render path counts it.
  void move_to(double moment_ms) {
    if (shared_->playing.load()) {
      const std::uint64_t before = shared_->position_frames.load();
      set_position(unfolded_at(moment_ms));
      audio::advance_loop_counters(*shared_, shared_->playback_plan.load().get(), shared_->read_timing(), before,
                                   shared_->position_frames.load());
    }
    clock_->time().advance(moment_ms - clock_->now_ms());
  }
  void changed() {
    shared_->wake_worker();
    settle();
  }
  // Until the worker waits again, having taken in everything so far, or
  // has ended.
  void settle() {
    for (int looks = 0; looks < 10'000; ++looks) {
      if (clock_->time().wait_for_waiters(1, std::chrono::milliseconds(1)) || ended()) return;
    }
    FAIL() << "the worker neither waits nor has ended";
  }

  std::shared_ptr<CountingClock> clock_ = std::make_shared<CountingClock>();
  std::shared_ptr<audio::EngineShared> shared_ = std::make_shared<audio::EngineShared>(clock_);
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<kestrin::ManagedCore> host_;
  std::mutex mutex_;
  std::vector<Sent> sent_;  // guarded by mutex_
  std::atomic<int> released_{0};
  double from_sec_ = 0.0;
  double since_ms_ = 0.0;
  std::optional<std::pair<double, double>> loop_;
  // Last: its worker stops before anything it notes into goes.
  audio::PresetTimeline timeline_;
};

std::string warning_of(audio::EngineShared& shared) {
  auto warning = shared.warning.lock_ignoring_poison();
  return warning->value_or("");
}

void expect_sent(const std::vector<Sent>& sent, const std::vector<std::pair<std::string, double>>& expected,
                 const std::string& what) {
  std::string got;
  for (const auto& s : sent) got += " " + s.what + "@" + std::to_string(s.at_sec);
  ASSERT_EQ(sent.size(), expected.size()) << what << ":" << got;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].what, expected[i].first) << what << ":" << got;
    EXPECT_NEAR(sent[i].at_sec, expected[i].second, 0.0015) << what << ", " << sent[i].what << ":" << got;
  }
}

// A block counts as begun 1 ms before its time, as every comparison of the
// position with a block time does; before every block, block 0 is in force.
TEST(PresetTimeline, TheBlockInForceIsFoundWithinOneMillisecond) {
  const std::vector<ScheduledPresetBlock> blocks = {midi_block("a", 0, 0), midi_block("b", 10, 10)};
  const struct {
    double seconds;
    std::size_t block;
  } cases[] = {{0.0, 0}, {9.9985, 0}, {9.9995, 1}, {10.0, 1}, {25.0, 1}, {-3.0, 0}, {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(audio::find_block_at(blocks, c.seconds), c.block) << c.seconds;
  EXPECT_EQ(audio::find_block_at({}, 5.0), 0u);
}

TEST(PresetTimeline, PresetsGoOutAtTheirMomentsAndAfterJumps) {
  struct Row {
    std::string what;
    std::function<void(PresetSim&)> play;
    std::vector<std::pair<std::string, double>> expected;
  };
  const auto three = [] {
    return std::vector<ScheduledPresetBlock>{midi_block("a", 0, 0), midi_block("b", 10, 8), midi_block("c", 20, 18)};
  };
  const Row rows[] = {
      {"playing: messages at the preparation, mutes at the block start (1 ms early)",
       [&](PresetSim& s) {
         s.arm(three(), false);
         s.play(0.0);
         s.run_for(11'000);
       },
       {{"b:1", 7.999}, {"mb:9", 9.999}}},
      {"armed with replay at 12 s while paused: block 1 in full at once",
       [&](PresetSim& s) {
         s.at(12.0);
         s.arm(three(), true);
       },
       {{"b:2", 12.0}, {"mb:9", 12.0}}},
      {"without replay at 12 s the first step is block 2",
       [&](PresetSim& s) {
         s.at(12.0);
         s.arm(three(), false);
         s.play(12.0);
         s.run_for(9'000);
       },
       {{"c:1", 17.999}, {"mc:9", 19.999}}},
      {"a seek from 30 s back to 12 s re-establishes block 1, also while paused",
       [&](PresetSim& s) {
         s.at(30.0);
         s.arm(three(), false);
         s.seek(12.0);
       },
       {{"b:2", 12.0}, {"mb:9", 12.0}}},
      {"paused within 1 ms of a loop's end, a block at the end lies beyond the song: the one before it in full",
       [&](PresetSim& s) {
         s.loop(40.0, 60.0);
         s.at(59.9995);
         auto blocks = three();
         blocks.push_back(midi_block("d", 60, 60));
         s.arm(blocks, true);
       },
       {{"c:2", 59.9995}, {"mc:9", 59.9995}}},
      {"a scheduled start: the block due at the start position is heard with the start",
       [&](PresetSim& s) {
         s.arm(three(), false);
         s.shared().audible_at_ms.store(1'500);  // 500 ms from now on the engine clock
         s.play(10.0);
         s.run_for(600);
       },
       {{"b:1", 10.0}, {"mb:9", 10.0}}},
  };
  for (const auto& row : rows) {
    PresetSim sim;
    row.play(sim);
    expect_sent(sim.take(), row.expected, row.what);
  }
  // The activation itself waits until the start is heard (a companion host
  // hears it as it comes).
  PresetSim scheduled;
  scheduled.arm(three(), false);
  scheduled.shared().audible_at_ms.store(1'500);
  scheduled.play(10.0);
  scheduled.run_for(600);
  const auto sent = scheduled.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_LT(sent[0].handed_over_ms, 1'500.0) << "prepared ahead";
  EXPECT_GE(sent[1].handed_over_ms, 1'500.0) << "activated once the start is heard";
}

TEST(PresetTimeline, TheLoopStartBlockIsPreparedAheadOfTheWrapAndActivatedAtIt) {
  for (const double lead : {4.0, 15.0}) {
    PresetSim sim;
    sim.loop(40.0, 60.0);
    std::vector<ScheduledPresetBlock> blocks = {midi_block("a", 0, 0), midi_block("b", 30, 28, lead),
                                                midi_block("c", 50, 48)};
    sim.at(50.5);
    sim.arm(blocks, true);
    expect_sent(sim.take(), {{"c:2", 50.5}, {"mc:9", 50.5}}, "the block in force");
    sim.play(50.5);
    sim.run_for(9'600);  // to 60.1 s, which folds to 40.1 s
    // With a lead of 15 s the arming waits for the last block's time, which
    // lies behind already: it arms at once.
    const double armed_at = lead == 4.0 ? 55.999 : 50.5;
    expect_sent(sim.take(), {{"b:2", armed_at}, {"mb:9", 40.0}}, "lead " + std::to_string(lead));
  }
}

TEST(PresetTimeline, EveryWrapOfTheLoopRestoresTheLoopStartPresetAsTheWrapIsHeard) {
  // A loop from 40 s to 60 s, blocks at 0, 30, 50 and 70 s: block 30 is in
  // force at the loop start, block 70 lies beyond the loop and never comes;
  // nor does one at the loop's end, where the song wraps to its start.
  for (const double beyond : {70.0, 60.0}) {
  SCOPED_TRACE(beyond);
  show_test::LoopedStage stage(40.0, 60.0);
  stage.seek(45.0);
  // The MIDI outputs want messages 5 ms ahead, as a JACK port does.
  stage.arm({midi_block("a", 0, 0), midi_block("b", 30, 30), midi_block("c", 50, 50), midi_block("d", beyond, beyond)},
            5.0);
  const auto first = stage.take();
  ASSERT_EQ(first.size(), 2u) << "armed while stopped: the block in force, in full";
  EXPECT_EQ(first[0].what, "b:2");
  stage.play();

  stage.run_until(stage.heard_at(45.0 + 3 * 20.0) + 100.0);  // three wraps
  const auto heard = stage.take();
  const std::string got = show_test::LoopedStage::describe(heard);
  std::vector<std::pair<std::string, double>> expected;
  for (int pass = 0; pass < 3; ++pass) {
    const double base = 20.0 * pass;
    expected.push_back({"c:1", stage.heard_at(50.0 + base)});
    expected.push_back({"mc:9", stage.heard_at(50.0 + base)});
    // The wrap: the loop start's block comes back in full as it is heard.
    expected.push_back({"b:2", stage.heard_at(60.0 + base)});
    expected.push_back({"mb:9", stage.heard_at(60.0 + base)});
  }
  ASSERT_EQ(heard.size(), expected.size()) << got;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].what, expected[i].first) << i << ":" << got;
    // Within the 3 ms a cue is held to: between buffers the heard position
    // is estimated from when the worker last looked.
    EXPECT_NEAR(heard[i].at_ms, expected[i].second, 3.0) << i << " " << heard[i].what << ":" << got;
  }
  }
}

// A latency figure low for a moment just before a wrap puts the heard
// position ahead, so the wrap is taken early; a figure high for a moment
// after it brings the position back below the loop end. The wrap stays
// taken: the loop start's block once, and the block before the loop end not
// again (nor a spin on it while a block lies at the loop end).
TEST(PresetTimeline, AHeardPositionBroughtBackBelowTheLoopEndAfterTheWrapRestoresNothingElse) {
  for (const double beyond : {70.0, 60.0}) {
    SCOPED_TRACE(beyond);
    show_test::LoopedStage stage(40.0, 60.0);
    constexpr double kHeardDelayMs = 65.0;
    stage.set_heard_delay(kHeardDelayMs);
    stage.seek(45.0);
    ASSERT_NO_FATAL_FAILURE(stage.arm(
        {midi_block("a", 0, 0), midi_block("b", 30, 30), midi_block("c", 50, 50), midi_block("d", beyond, beyond)}));
    ASSERT_EQ(stage.take().size(), 2u) << "armed while stopped: the block in force, in full";
    stage.play();
    const double low_at = stage.heard_at(59.99);
    const double high_at = stage.heard_at(59.994);
    const double back_at = stage.heard_at(60.005);
    ASSERT_NO_FATAL_FAILURE(stage.run_until(low_at));
    ASSERT_EQ(show_test::LoopedStage::describe(stage.take()), " c:1@" + std::to_string(stage.heard_at(50.0)) +
                                                                   " mc:9@" + std::to_string(stage.heard_at(50.0)));
    // The figures the sound server gives while it settles: 30 ms short as
    // the worker approaches the wrap, then 85 ms long for a buffer or two.
    stage.set_heard_delay(35.0);
    ASSERT_NO_FATAL_FAILURE(stage.run_until(high_at));
    stage.set_heard_delay(150.0);
    ASSERT_NO_FATAL_FAILURE(stage.run_until(back_at));
    stage.set_heard_delay(kHeardDelayMs);
    ASSERT_NO_FATAL_FAILURE(stage.run_until(stage.heard_at(60.0) + 500.0));
    const auto heard = stage.take();
    const std::string got = show_test::LoopedStage::describe(heard);
    ASSERT_EQ(heard.size(), 2u) << got;
    EXPECT_EQ(heard[0].what, "b:2") << got;
    EXPECT_EQ(heard[1].what, "mb:9") << got;
    // Early by what the low figure put the position ahead, no more.
    EXPECT_NEAR(heard[1].at_ms, stage.heard_at(60.0), 30.0) << got;
  }
}

// The worker sleeps until its next moment: over loop passes it looks a few
// times per moment, not every millisecond.
TEST(PresetTimeline, TheWorkerLooksAFewTimesAPassThroughTheLoop) {
  PresetSim sim;
  sim.loop(40.0, 60.0);
  sim.at(45.0);
  sim.arm({midi_block("a", 0, 0), midi_block("b", 30, 28, 4.0), midi_block("c", 50, 48)}, true);
  sim.play(45.0);
  sim.run_for(15'100);  // to the first wrap
  sim.take();
  for (int pass = 0; pass < 3; ++pass) {
    const std::size_t before = sim.waits();
    sim.run_for(20'000);
    expect_sent(sim.take(), {{"c:1", 47.999}, {"mc:9", 49.999}, {"b:2", 55.999}, {"mb:9", 40.0}},
                "pass " + std::to_string(pass));
    EXPECT_LT(sim.waits() - before, 60u) << "pass " << pass;
  }
}

// Prepared ahead of a wrap by its lead, the loop start's block is heard when
// its repeat is due (2 s before the wrap here), and its mute at the wrap:
// not as soon as the worker sees the moment come, a MIDI output's lead
// before it is heard.
TEST(PresetTimeline, ARepeatPreparedAheadOfTheWrapIsHeardWhenItIsDue) {
  show_test::LoopedStage stage(40.0, 60.0);
  stage.seek(52.0);
  stage.arm({midi_block("a", 0, 0), midi_block("b", 30, 30, 2.0), midi_block("c", 50, 50)}, 10.0);
  ASSERT_EQ(stage.take().size(), 2u) << "armed while stopped: the block in force, in full";
  stage.play();
  stage.run_until(stage.heard_at(60.0) + 100.0);
  const auto heard = stage.take();
  const std::string got = show_test::LoopedStage::describe(heard);
  ASSERT_EQ(heard.size(), 2u) << got;
  EXPECT_EQ(heard[0].what, "b:2") << got;
  EXPECT_NEAR(heard[0].at_ms, stage.heard_at(58.0), 3.0) << got;
  EXPECT_EQ(heard[1].what, "mb:9") << got;
  EXPECT_NEAR(heard[1].at_ms, stage.heard_at(60.0), 3.0) << got;
}

namespace {

// A stage stopped at 10 s with block "b" (presets) or cue "b" half a
// second ahead.
void arm_half_a_second_ahead(show_test::LoopedStage& stage, bool presets) {
  stage.seek(10.0);
  if (presets) {
    stage.arm({midi_block("a", 0, 0), midi_block("b", 10.5, 10.5)});
    ASSERT_EQ(stage.take().size(), 2u) << "armed while stopped: the block in force, in full";
  } else {
    stage.arm_cues({{10.5, false, "b:1", {pc(1)}}});
  }
}

// Plays on past "b" and expects it first, sent for when 10.5 s is heard.
void expect_heard_when_due(show_test::LoopedStage& stage) {
  stage.run_until(stage.heard_at(10.5) + 500.0);
  const auto heard = stage.take();
  const std::string got = show_test::LoopedStage::describe(heard);
  ASSERT_FALSE(heard.empty()) << got;
  EXPECT_EQ(heard[0].what, "b:1") << got;
  EXPECT_NEAR(heard[0].at_ms, stage.heard_at(10.5), 3.0) << got;
}

}  // namespace

// Right after the outputs open on a sink made just now, the sink holds
// back its reads for a while, and what it then takes is heard far later at
// first than a little later. Both timelines send a moment 0.5 s into
// the song for when it is heard, rather than sleep to the moment that the
// figures of the start gave.
TEST(PresetTimeline, PresetsAndCuesMeetTheHeardMomentWhileTheOutputSettlesAfterAStart) {
  for (const bool presets : {true, false}) {
    SCOPED_TRACE(presets ? "presets" : "cues");
    show_test::LoopedStage stage(100.0, 200.0);
    ASSERT_NO_FATAL_FAILURE(arm_half_a_second_ahead(stage, presets));
    // Nothing is taken for 1.3 s; then the figure falls from 300 ms to
    // what is heard, the 25 ms it stays at.
    stage.set_heard_delay(2'000.0);
    stage.play();
    stage.hold_output_for(1'300.0);
    stage.run_until(stage.now() + 1'300.0);
    stage.set_heard_delay(300.0);
    stage.run_until(stage.now() + 400.0);
    stage.set_heard_delay(25.0);
    expect_heard_when_due(stage);
  }
}

// A latency figure low for a moment right after a start (the sound server's
// report of a moment) puts the heard position ahead while it lasts; once the
// figure is back,
// the next buffer brings the estimate back, and both timelines still send
// 0.5 s into the song for when it is heard.
TEST(PresetTimeline, PresetsAndCuesComeBackToTheHeardMomentAfterALowLatencyFigure) {
  for (const bool presets : {true, false}) {
    SCOPED_TRACE(presets ? "presets" : "cues");
    show_test::LoopedStage stage(100.0, 200.0);
    ASSERT_NO_FATAL_FAILURE(arm_half_a_second_ahead(stage, presets));
    stage.set_heard_delay(5.0);
    stage.play();
    stage.run_until(stage.now() + 30.0);
    stage.set_heard_delay(show_test::LoopedStage::kHeardDelayMs);
    expect_heard_when_due(stage);
  }
}

TEST(PresetTimeline, AFailedBlockIsSkippedWithAWarningAndTheNextGoesOutInFull) {
  PresetSim sim;
  sim.arm({midi_block("broken", 0, 0), midi_block("c", 5, 4), midi_block("d", 8, 7)}, true);
  EXPECT_EQ(warning_of(sim.shared()), std::string(audio::kPresetWarningPrefix) + "no such port");
  sim.play(0.0);
  sim.run_for(5'100);
  expect_sent(sim.take(), {{"broken:2", 0.0}, {"c:2", 3.999}, {"mc:9", 4.999}}, "after the failure");
  // A successful activation cleared the warning.
  EXPECT_EQ(warning_of(sim.shared()), "");
  sim.run_for(3'000);
  expect_sent(sim.take(), {{"d:1", 6.999}, {"md:9", 7.999}}, "then as usual");

  // A "none" block does not clear a warning.
  PresetSim none;
  ScheduledPresetBlock quiet;
  quiet.at_sec = 5.0;
  quiet.prepare_at_sec = 5.0;
  none.arm({midi_block("broken", 0, 0), quiet}, true);
  none.play(0.0);
  none.run_for(6'000);
  EXPECT_NE(warning_of(none.shared()), "");
}

TEST(PresetTimeline, TheInitialisationBlockHoldsTheStartUntilItIsReady) {
  auto one_shot = [](std::string port) {
    ScheduledPresetBlock block = midi_block(std::move(port), 0, 0);
    block.one_shot = true;
    return block;
  };
  {
    PresetSim sim;
    sim.arm({one_shot("a")}, true);  // paused at 0: prepared and activated at once
    expect_sent(sim.take(), {{"a:2", 0.0}, {"ma:9", 0.0}}, "initialisation");
    EXPECT_FALSE(sim.shared().pedalboard_start_pending.load());
    EXPECT_FALSE(sim.shared().pedalboard_preparing.load());
    EXPECT_FALSE(sim.shared().pedalboard_start_failed.load());
    EXPECT_EQ(sim.released(), 1);
    EXPECT_TRUE(sim.ended());
  }
  {
    PresetSim sim;
    sim.arm({one_shot("broken")}, true);
    EXPECT_TRUE(sim.shared().pedalboard_start_failed.load());
    EXPECT_FALSE(sim.shared().pedalboard_start_pending.load());
    EXPECT_FALSE(sim.shared().pedalboard_preparing.load());
    EXPECT_EQ(sim.released(), 1);  // the waiting play learns that it may not start
    EXPECT_TRUE(sim.ended());
    EXPECT_EQ(warning_of(sim.shared()), std::string(audio::kPresetWarningPrefix) + "no such port");
  }
  // Never prepared, so nothing would clear the mark: armed without replay,
  // or with the position already past block 0. The mark goes and the
  // waiting play starts.
  struct Case {
    std::string what;
    std::vector<ScheduledPresetBlock> blocks;
    double at;
    bool replay;
  };
  ScheduledPresetBlock reserved = midi_block("a", 0, 0);
  reserved.reserved_bank = audio::ReservedNextBank{"bank", "lease", "host", 1, 0, false};
  const Case cases[] = {
      {"a single initialisation block without replay", {one_shot("a")}, 0.0, false},
      {"block 0 with a reserved bank lies behind", {reserved, midi_block("b", 4, 3)}, 5.0, true},
  };
  for (const auto& c : cases) {
    PresetSim sim;
    sim.at(c.at);
    sim.arm(c.blocks, c.replay);
    EXPECT_FALSE(sim.shared().pedalboard_start_pending.load()) << c.what;
    EXPECT_FALSE(sim.shared().pedalboard_preparing.load()) << c.what;
    EXPECT_FALSE(sim.shared().pedalboard_start_failed.load()) << c.what;
    EXPECT_EQ(sim.released(), 1) << c.what;
  }
}

TEST(PresetTimeline, ArmingMovesTheGenerationFirstSoARefusedListStopsTheRunningWorker) {
  auto clock = std::make_shared<core::VirtualClock>();
  auto shared = std::make_shared<audio::EngineShared>(clock);
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  audio::PresetDevices devices;
  devices.send_midi = [](const std::string&, std::span<const midi::MidiOutputMessage>, double) {
    return core::Result<void>();
  };
  audio::PresetTimeline timeline;
  ASSERT_TRUE(timeline.arm(shared, generation, {midi_block("a", 50, 40)}, false, devices, clock));
  ASSERT_TRUE(clock->wait_for_waiters(1));
  audio::set_warning(*shared, "earlier");
  shared->pedalboard_start_failed.store(true);

  std::vector<ScheduledPresetBlock> bad = {midi_block("a", 5, 0), midi_block("b", 5, 0)};
  auto refused = timeline.arm(shared, generation, bad, false, devices, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid preset timeline position");
  EXPECT_EQ(generation->load(), 2u);
  EXPECT_EQ(warning_of(*shared), "");
  EXPECT_FALSE(shared->pedalboard_start_failed.load());
  // The old worker was told to stop and no longer waits.
  for (int i = 0; i < 1000 && clock->waiters() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(clock->waiters(), 0u);
}

// A preset goes out as late as the worker wakes: where the system lets the
// process schedule real-time threads, the worker runs real-time, as the cue
// timeline's does, not as an ordinary thread that waits for a core on a
// busy machine.
TEST(PresetTimeline, TheWorkerRunsRealTimeWhereTheSystemAllows) {
  bool allowed = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = 1;
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }).join();
  if (!allowed) GTEST_SKIP() << "this process may not schedule real-time threads";
  PresetSim sim;
  sim.arm({midi_block("a", 0, 0), midi_block("b", 10, 10)}, true);
  std::optional<int> policy;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("tessaro-preset")) policy = sched_getscheduler(std::stoi(task.path().filename().string()));
  }
  ASSERT_TRUE(policy.has_value()) << "no worker thread";
  EXPECT_EQ(*policy & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
}

// ---------------------------------------------------------------------------
// The companion-host steps, against the fake host.

struct HostState {
  std::string instance = "host-1";
  bool bank_ready = true;
  std::string bank = "other";
  std::string lease = "";
  std::uint64_t revision = 1;
  bool staged_ready = true;
  std::string staged = "bank-a";
  std::string staged_lease = "lease-1";
  std::uint64_t staged_revision = 7;
  std::uint64_t prepared_generation = 12;
  bool pending_preparation = false;
  bool adoption_refused = false;   // adoptStagedBank answers without the bank
  bool activation_refused = false;  // activate and activateBankSlot answer activated false
  std::optional<Json> load_answer;  // what loadBank answers instead of the bank, ready
};

Answer status_of(const HostState& h) {
  return Answer::ok({{"protocolVersion", 3},
                     {"capabilities", {"stagedBanks", "asyncPreparation"}},
                     {"instanceId", h.instance},
                     {"bankReady", h.bank_ready},
                     {"bankId", h.bank},
                     {"bankLease", h.lease},
                     {"bankRevision", h.revision},
                     {"stagedBankReady", h.staged_ready},
                     {"stagedBankId", h.staged},
                     {"stagedBankLease", h.staged_lease},
                     {"stagedBankRevision", h.staged_revision}});
}

TEST(PresetTimelineHost, TheCompanionHostStepsCheckWhatTheHostSays) {
  audio::ReservedNextBank staged{"bank-a", "lease-1", "host-1", 7, 2, false};
  auto reserved_block = [](audio::ReservedNextBank r) {
    ScheduledPresetBlock block;
    block.reserved_bank = r;
    return block;
  };
  auto quorrel_block = [](std::optional<std::uint8_t> program) {
    ScheduledPresetBlock block;
    block.route = ScheduledPresetRoute::Quorrel{"amp", program, {{7, 100}}};
    return block;
  };
  // The song's initial bank, with slot 0 to activate.
  ScheduledPresetBlock bank_block;
  bank_block.one_shot = true;
  bank_block.bank = kestrin::ScheduledPedalboardBank{"bank-b", {{0, "amp", 4, {}}}, 0};
  struct Row {
    std::string what;
    ScheduledPresetBlock block;
    std::function<void(HostState&)> host;
    std::string warning;                 // the reason, or empty for none
    std::vector<std::string> sent;       // commands that must have been sent
    std::vector<std::string> not_sent;   // and those that must not
    bool no_host = false;                // the companion host is not running
  };
  audio::ReservedNextBank resident = staged;
  resident.resident = true;
  resident.revision = 4;
  const Row rows[] = {
      {"the staged bank is adopted, then its initial slot activated", reserved_block(staged),
       [](HostState&) {}, "", {"adoptStagedBank", "activateBankSlot"}, {}},
      {"the host restarted after the warm-up", reserved_block(staged), [](HostState& h) { h.instance = "host-2"; },
       "Quorrel restarted after bank warmup", {}, {"adoptStagedBank"}},
      {"the lease was already adopted: nothing to adopt", reserved_block(staged),
       [](HostState& h) {
         h.bank = "bank-a";
         h.lease = "lease-1";
         h.staged_ready = false;
       },
       "", {"activateBankSlot"}, {"adoptStagedBank"}},
      {"a resident reservation whose revision changed", reserved_block(resident),
       [](HostState& h) {
         h.bank = "bank-a";
         h.lease = "lease-1";
         h.revision = 5;
       },
       "Resident Quorrel bank changed before the transition", {}, {"adoptStagedBank", "activateBankSlot"}},
      {"the staged bank changed", reserved_block(staged), [](HostState& h) { h.staged_revision = 8; },
       "Quorrel next bank changed before the song transition", {}, {"adoptStagedBank"}},
      {"a program is prepared, then activated with its generation", quorrel_block(5), [](HostState&) {}, "",
       {"prepare", "activate"}, {}},
      {"a preparation with generation 0", quorrel_block(5), [](HostState& h) { h.prepared_generation = 0; },
       "Quorrel did not prepare the scheduled preset", {"prepare"}, {"activate"}},
      {"controls only", quorrel_block(std::nullopt), [](HostState&) {}, "", {"control"}, {"prepare"}},
      {"the host already holds the bank: it is not loaded again", bank_block,
       [](HostState& h) { h.bank = "bank-b"; }, "", {"activateBankSlot"}, {"loadBank"}},
      {"the host holds another bank: it is loaded, then its slot activated", bank_block, [](HostState&) {}, "",
       {"loadBank", "activateBankSlot"}, {}},
      {"the bank loading answers another bank", bank_block,
       [](HostState& h) { h.load_answer = Json{{"bankReady", true}, {"bankId", "other"}}; },
       "Quorrel did not prepare the requested pedalboard bank", {"loadBank"}, {"activateBankSlot"}},
      {"the bank loading answers the bank not ready", bank_block,
       [](HostState& h) { h.load_answer = Json{{"bankReady", false}, {"bankId", "bank-b"}}; },
       "Quorrel did not prepare the requested pedalboard bank", {"loadBank"}, {"activateBankSlot"}},
      {"the host does not take the staged bank", reserved_block(staged),
       [](HostState& h) { h.adoption_refused = true; }, "Quorrel did not adopt the reserved bank",
       {"adoptStagedBank"}, {"activateBankSlot"}},
      {"the warmed initial slot is not activated", reserved_block(staged),
       [](HostState& h) { h.activation_refused = true; }, "Quorrel did not activate the warmed initial preset",
       {"activateBankSlot"}, {}},
      {"the bank's slot is not activated", bank_block, [](HostState& h) { h.activation_refused = true; },
       "Quorrel did not activate the pedalboard slot", {"activateBankSlot"}, {}},
      {"the prepared program is not activated", quorrel_block(5),
       [](HostState& h) { h.activation_refused = true; }, "Quorrel did not activate the scheduled preset",
       {"prepare", "activate"}, {}},
      {"no companion host", quorrel_block(5), [](HostState&) {}, "Quorrel is not running", {}, {"prepare"}, true},
  };
  for (const auto& row : rows) {
    HostState state;
    row.host(state);
    FakeHost host([&](const Json& request) {
      const std::string command = request["command"];
      if (command == "status") return status_of(state);
      if (command == "adoptStagedBank") {
        if (state.adoption_refused) return Answer::ok({{"bankReady", false}});
        state.bank = state.staged;
        state.lease = state.staged_lease;
        return Answer::ok({{"bankReady", true}, {"bankId", state.bank}, {"bankLease", state.lease}});
      }
      if (command == "loadBank") {
        if (state.load_answer) return Answer::ok(*state.load_answer);
        state.bank = request["bankId"];
        return Answer::ok({{"bankReady", true}, {"bankId", state.bank}});
      }
      if (command == "prepare") return Answer::ok({{"prepared", true}, {"generation", state.prepared_generation}});
      if (command == "activate" || command == "activateBankSlot") {
        return Answer::ok({{"activated", !state.activation_refused}});
      }
      return Answer::ok();
    });
    PresetSim sim;
    if (!row.no_host) sim.use_host(std::make_shared<kestrin::ManagedCore>());
    sim.arm({row.block}, true);
    EXPECT_EQ(warning_of(sim.shared()),
              row.warning.empty() ? "" : std::string(audio::kPresetWarningPrefix) + row.warning)
        << row.what;
    const auto commands = host.commands();
    for (const auto& c : row.sent) {
      EXPECT_NE(std::find(commands.begin(), commands.end(), c), commands.end()) << row.what << ": " << c;
    }
    for (const auto& c : row.not_sent) {
      EXPECT_EQ(std::find(commands.begin(), commands.end(), c), commands.end()) << row.what << ": " << c;
    }
  }
}

// A program is activated by the generation its preparation gave: without
// one nothing goes to the host and the step fails.
TEST(PresetTimelineHost, AProgramIsActivatedOnlyWithTheGenerationOfItsPreparation) {
  FakeHost host([](const Json& request) {
    if (request["command"] == "status") return status_of(HostState{});
    return Answer::ok({{"activated", true}});
  });
  auto core = std::make_shared<kestrin::ManagedCore>();
  kestrin_test::SleepAdvancedClock clock;
  ScheduledPresetBlock block;
  block.route = ScheduledPresetRoute::Quorrel{"amp", 5, {}};
  const auto always = [] { return true; };

  const audio::HostStep unprepared = audio::activate_on_host(core.get(), block, std::nullopt, always, clock);
  EXPECT_EQ(unprepared.outcome, audio::HostStep::Outcome::failed);
  EXPECT_EQ(unprepared.reason, "scheduled preset was not prepared");
  EXPECT_TRUE(host.commands().empty());

  const audio::HostStep prepared = audio::activate_on_host(core.get(), block, 12, always, clock);
  EXPECT_EQ(prepared.outcome, audio::HostStep::Outcome::done) << prepared.reason;
  std::optional<Json> activate;
  for (const std::string& line : host.lines()) {
    if (Json request = Json::parse(line); request["command"] == "activate") activate = request;
  }
  ASSERT_TRUE(activate.has_value());
  EXPECT_EQ((*activate)["generation"], 12);
  EXPECT_EQ((*activate)["program"], 5);
}

TEST(PresetTimelineHost, ASeekDuringAPendingPreparationCancelsItWithoutAWarning) {
  PresetSim sim;
  int polls = 0;
  FakeHost host([&](const Json& request) {
    const std::string command = request["command"];
    if (command == "status") return status_of(HostState{});
    if (command == "prepare") {
      if (polls >= 2) return Answer::ok({{"prepared", true}, {"generation", 5}});
      return Answer::ok({{"pending", true}, {"requestId", "r-1"}});
    }
    if (command == "activate") return Answer::ok({{"activated", true}});
    if (command == "preparationStatus") {
      // The musician seeks while the host still prepares.
      if (++polls == 2) sim.shared().count_jump();
      return Answer::ok({{"pending", true}, {"requestId", "r-1"}});
    }
    return Answer::ok();
  });
  sim.use_host(std::make_shared<kestrin::ManagedCore>());
  ScheduledPresetBlock block;
  block.route = ScheduledPresetRoute::Quorrel{"amp", 5, {}};
  sim.arm({block}, true);
  const auto commands = host.commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "cancelPreparation"), commands.end());
  EXPECT_EQ(warning_of(sim.shared()), "");
  // The block in force after the seek is prepared again and activated.
  EXPECT_NE(std::find(commands.begin(), commands.end(), "activate"), commands.end());
}

}  // namespace
