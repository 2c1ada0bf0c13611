// The MIDI cue timeline in virtual time: when each cue goes out against the
// moment its song time is heard. Playback is modelled as the engine and its
// output produce it: the renderer hands the output one buffer at a time, and
// what it hands over is heard one output latency later. The timeline is run
// the way its worker runs it: it looks when its own answer says so and when
// playback changes (the engine notifies its clock), never in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "looped_stage.hpp"
#include "show/midi_timeline.hpp"

namespace {

using midi::PlaybackSample;
using midi::ScheduledMidiCue;

constexpr double kLatencyMs = 30.0;  // what the engine reports
constexpr double kBufferMs = 5.0;    // one render buffer
constexpr double kFirstWriteMs = 0.5;  // from a start to the first buffer

// One stretch of playback from a start or a seek.
struct Segment {
  double t0_ms;   // when it began on the engine clock
  double from_sec;  // the song position it began at (not folded)
  double rate;
};

// The engine as the timeline sees it, on a virtual clock.
class ModelEngine final : public midi::TimelineEngine {
 public:
  explicit ModelEngine(std::shared_ptr<core::VirtualClock> clock) : clock_(std::move(clock)) {}

  std::uint64_t midi_timeline_generation() const override { return generation_.load(); }
  std::uint64_t advance_midi_timeline_generation() const override { return generation_.fetch_add(1) + 1; }
  const core::Clock& clock() const override { return *clock_; }
  PlaybackSample playback() const override {
    reads_.fetch_add(1);
    std::lock_guard lock(mutex_);
    PlaybackSample s;
    s.playing = playing_;
    s.audible_at_ms = audible_at_ms_;
    s.rendered_sec = rendered_locked();
    s.rate = segment_.rate;
    s.output_latency_ms = kLatencyMs;
    s.loop_start = loop_start_;
    s.loop_end = loop_end_;
    s.song_generation = song_generation_;
    // The renderer counts a wrap (as a pass and a seek) when the rendered
    // position crosses the loop end.
    const std::uint64_t wraps = wraps_before_ + wraps_of(s.rendered_sec) - wraps_of(segment_.from_sec);
    s.wraps = wraps;
    s.passes = starts_ + wraps;
    s.seeks = jumps_ + wraps;
    return s;
  }

  // Transport, as the engine's commands do it; each notifies the clock.
  void play(double at_sec) {
    change([&] {
      begin_locked(at_sec);
      playing_ = true;
      ++starts_;
    });
  }
  // A start heard at `audible_at_ms`: the pre-roll renders silence until the
  // first frame of the song is handed over, one latency before.
  void play_at(double at_sec, double audible_at_ms) {
    change([&] {
      begin_locked(at_sec);
      segment_.t0_ms = audible_at_ms - kLatencyMs + kBufferMs - kFirstWriteMs;
      audible_at_ms_ = audible_at_ms;
      playing_ = true;
      ++starts_;
    });
  }
  void pause() {
    change([&] {
      const double at = rendered_locked();
      begin_locked(at);
      playing_ = false;
    });
  }
  void seek(double at_sec) {
    change([&] {
      begin_locked(at_sec);
      ++jumps_;
    });
  }
  void set_loop(double start, double end) {
    change([&] {
      loop_start_ = start;
      loop_end_ = end;
    });
  }
  void set_rate(double rate) {
    change([&] {
      begin_locked(rendered_locked());
      segment_.rate = rate;
    });
  }
  void swap_song() {
    change([&] { ++song_generation_; });
  }
  // How often the timeline read playback: a worker woken by a change or
  // by the clock reads it at least once.
  std::uint64_t reads() const { return reads_.load(); }
  // When the song time `sec` (not folded) of the current segment is heard.
  double heard_at(double sec) const {
    std::lock_guard lock(mutex_);
    return segment_.t0_ms + kFirstWriteMs + kLatencyMs - kBufferMs +
           (sec - segment_.from_sec) * 1000.0 / segment_.rate;
  }

 private:
  template <typename F>
  void change(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    clock_->notify_all();
  }
  void begin_locked(double at_sec) {
    wraps_before_ += wraps_of(rendered_locked()) - wraps_of(segment_.from_sec);
    segment_.t0_ms = clock_->now_ms();
    segment_.from_sec = at_sec;
    audible_at_ms_ = 0.0;
  }
  double rendered_locked() const {
    if (!playing_) return segment_.from_sec;
    const double since = clock_->now_ms() - segment_.t0_ms - kFirstWriteMs;
    if (since < 0.0) return segment_.from_sec;
    const double written_ms = kBufferMs * (std::floor(since / kBufferMs) + 1.0);
    return segment_.from_sec + written_ms * segment_.rate / 1000.0;
  }
  std::uint64_t wraps_of(double sec) const {
    if (!loop_start_ || !loop_end_ || sec < *loop_end_) return 0;
    return static_cast<std::uint64_t>(std::floor((sec - *loop_end_) / (*loop_end_ - *loop_start_))) + 1;
  }

  std::shared_ptr<core::VirtualClock> clock_;
  mutable std::atomic<std::uint64_t> generation_{0};
  mutable std::atomic<std::uint64_t> reads_{0};
  mutable std::mutex mutex_;
  Segment segment_{0.0, 0.0, 1.0};
  bool playing_ = false;
  double audible_at_ms_ = 0.0;
  std::uint64_t starts_ = 0;
  std::uint64_t jumps_ = 0;
  std::uint64_t wraps_before_ = 0;
  std::uint64_t song_generation_ = 0;
  std::optional<double> loop_start_;
  std::optional<double> loop_end_;
};

struct Sent {
  std::string name;
  double at_ms;
  double heard_ms;  // when the timeline says it is to be played
};

// A cue named by its port (each test cue has a port of its own name).
ScheduledMidiCue cue(std::string name, double at, bool on_play = false) {
  return ScheduledMidiCue{at, on_play, std::move(name), {}};
}

// The worker's loop without its thread: look, then let time run to the
// answer or to the next change of playback, whichever comes first.
class Simulation {
 public:
  // `handoff`: how long the MIDI layer keeps a message before it leaves.
  explicit Simulation(midi::CueHandoff handoff = {})
      : clock_(std::make_shared<core::VirtualClock>(1'000.0)), handoff_(std::move(handoff)) {
    engine_ = std::make_shared<ModelEngine>(clock_);
  }
  ModelEngine& engine() { return *engine_; }
  double now() const { return clock_->now_ms(); }

  void arm(std::vector<ScheduledMidiCue> cues) {
    auto ordered = midi::order_cues(std::move(cues));
    run_ = std::make_unique<midi::CueRun>(engine_, std::move(ordered.timed), std::move(ordered.on_play),
                                          engine_->advance_midi_timeline_generation(),
                                          [this](const ScheduledMidiCue& c, double heard_in_ms) -> core::Result<void> {
                                            sent_.push_back({c.port_name, clock_->now_ms(), clock_->now_ms() + heard_in_ms});
                                            if (c.port_name.starts_with("broken")) return core::fail("no such port");
                                            return {};
                                          },
                                          handoff_);
    next_look_ = run_->look();
  }
  // Runs until `until_ms` on the engine clock.
  void run_to(double until_ms) {
    for (int guard = 0; run_ && guard < 100'000; ++guard) {
      if (!next_look_ || *next_look_ > until_ms) break;
      ASSERT_GE(*next_look_, now()) << "the timeline asked to look back in time";
      clock_->advance(*next_look_ - now());
      ++looks_;
      next_look_ = run_->look();
      if (next_look_ && *next_look_ <= now()) {
        ASSERT_TRUE(++same_moment_ < 20) << "the timeline keeps looking at the same moment";
      } else {
        same_moment_ = 0;
      }
    }
    if (until_ms > now()) clock_->advance(until_ms - now());
  }
  // A change of playback at the current moment: the worker is woken.
  void changed() {
    ASSERT_TRUE(run_->changed());
    next_look_ = run_->look();
  }
  std::vector<Sent> take() { return std::exchange(sent_, {}); }
  int looks() const { return looks_; }
  midi::CueRun& run() { return *run_; }

 private:
  std::shared_ptr<core::VirtualClock> clock_;
  midi::CueHandoff handoff_;
  std::shared_ptr<ModelEngine> engine_;
  std::unique_ptr<midi::CueRun> run_;
  std::optional<double> next_look_;
  std::vector<Sent> sent_;
  int looks_ = 0;
  int same_moment_ = 0;
};

// A cue goes out at most 1 ms before its song time is heard (it counts as
// reached that early) and hardly after: the estimate of what is heard may
// lag the sound by a fraction of a buffer right after a start.
void expect_on_time(const std::vector<Sent>& sent, const std::vector<std::pair<std::string, double>>& expected,
                    const std::string& what, double rate = 1.0) {
  std::string got;
  for (const auto& s : sent) got += " " + s.name + "@" + std::to_string(s.at_ms);
  ASSERT_EQ(sent.size(), expected.size()) << what << ":" << got;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].name, expected[i].first) << what << ", cue " << i;
    EXPECT_GE(sent[i].at_ms, expected[i].second - 1.0 / rate - 1e-6) << what << ", " << sent[i].name << " early";
    EXPECT_LE(sent[i].at_ms, expected[i].second + 0.5 + 1e-6) << what << ", " << sent[i].name << " late";
  }
}

TEST(MidiTimeline, EachCueGoesOutWhenItsSongTimeIsHeard) {
  struct Row {
    std::string what;
    double rate;
    std::vector<ScheduledMidiCue> cues;
    // Moves playback; answers the cues expected until then, with the
    // moment each is heard.
    std::function<std::vector<std::pair<std::string, double>>(Simulation&)> play;
  };
  const Row rows[] = {
      {"from the start, equal times in the given order",
       1.0,
       {cue("five", 5.0), cue("two-a", 2.0), cue("two-b", 2.0), cue("start", 0.0, true), cue("zero", 0.0)},
       [](Simulation& s) {
         s.engine().play(0.0);
         s.changed();
         const double zero = s.engine().heard_at(0.0);
         s.run_to(s.now() + 6'000);
         return std::vector<std::pair<std::string, double>>{{"start", zero},
                                                            {"zero", zero},
                                                            {"two-a", zero + 2'000},
                                                            {"two-b", zero + 2'000},
                                                            {"five", zero + 5'000}};
       }},
      {"stopped: nothing goes out",
       1.0,
       {cue("one", 1.0), cue("start", 0.0, true)},
       [](Simulation& s) {
         s.run_to(s.now() + 3'000);
         return std::vector<std::pair<std::string, double>>{};
       }},
      {"a seek back while playing sends the cues after the target again, a seek forward passes over them",
       1.0,
       {cue("one", 1.0), cue("two", 2.0), cue("three", 3.0), cue("six", 6.0)},
       [](Simulation& s) {
         s.engine().play(0.5);
         s.changed();
         const double base = s.engine().heard_at(0.5);
         s.run_to(s.now() + 2'000);  // heard up to about 2.47 s
         s.engine().seek(1.5);
         s.changed();
         const double back = s.engine().heard_at(1.5);
         s.run_to(s.now() + 1'600);
         s.engine().seek(5.5);
         s.changed();
         const double forward = s.engine().heard_at(5.5);
         s.run_to(s.now() + 1'000);
         return std::vector<std::pair<std::string, double>>{{"one", base + 500},
                                                            {"two", base + 1'500},
                                                            {"two", back + 500},
                                                            {"three", back + 1'500},
                                                            {"six", forward + 500}};
       }},
      {"pause and resume: pass-start cues again, timed cues where they stopped",
       1.0,
       {cue("one", 1.0), cue("three", 3.0), cue("start", 0.0, true)},
       [](Simulation& s) {
         s.engine().play(0.0);
         s.changed();
         const double first = s.engine().heard_at(0.0);
         s.run_to(s.now() + 1'500);
         s.engine().pause();
         s.changed();
         s.run_to(s.now() + 5'000);
         s.engine().play(1.5);
         s.changed();
         const double again = s.engine().heard_at(1.5);
         s.run_to(s.now() + 2'000);
         return std::vector<std::pair<std::string, double>>{
             {"start", first}, {"one", first + 1'000}, {"start", again}, {"three", again + 1'500}};
       }},
      {"a scheduled start: nothing before its first frame is heard",
       1.0,
       {cue("zero", 0.0), cue("half", 0.5), cue("start", 0.0, true)},
       [](Simulation& s) {
         s.engine().play_at(0.0, s.now() + 500);
         s.changed();
         const double zero = s.engine().heard_at(0.0);
         s.run_to(s.now() + 1'200);
         return std::vector<std::pair<std::string, double>>{
             {"start", zero}, {"zero", zero}, {"half", zero + 500}};
       }},
      {"at half speed a cue is heard twice as late",
       0.5,
       {cue("one", 1.0), cue("two", 2.0)},
       [](Simulation& s) {
         s.engine().set_rate(0.5);
         s.engine().play(0.0);
         s.changed();
         const double zero = s.engine().heard_at(0.0);
         s.run_to(s.now() + 4'100);
         return std::vector<std::pair<std::string, double>>{{"one", zero + 2'000}, {"two", zero + 4'000}};
       }},
      {"a loop: the tail of each pass, then the cues from the loop start, each as it is heard",
       1.0,
       {cue("one", 1.0), cue("two", 2.0), cue("tail", 2.9995), cue("start", 0.0, true)},
       [](Simulation& s) {
         s.engine().set_loop(1.0, 3.0);  // the plan ends at 3 s and loops back to 1 s
         s.engine().play(0.0);
         s.changed();
         const double zero = s.engine().heard_at(0.0);
         s.run_to(s.now() + 5'500);  // two wraps, heard at 3 s and 5 s after the start
         return std::vector<std::pair<std::string, double>>{
             {"start", zero},           {"one", zero + 1'000},         {"two", zero + 2'000},
             {"tail", zero + 2'999.5},  {"start", zero + 3'000},       {"one", zero + 3'000},
             {"two", zero + 4'000},     {"tail", zero + 4'999.5},      {"start", zero + 5'000},
             {"one", zero + 5'000}};
       }},
      {"a failing cue is logged and the next one still goes out",
       1.0,
       {cue("broken", 1.0), cue("next", 1.0)},
       [](Simulation& s) {
         s.engine().play(0.0);
         s.changed();
         const double zero = s.engine().heard_at(0.0);
         s.run_to(s.now() + 1'500);
         return std::vector<std::pair<std::string, double>>{{"broken", zero + 1'000}, {"next", zero + 1'000}};
       }},
  };
  for (const auto& row : rows) {
    Simulation sim;
    sim.arm(row.cues);
    const auto expected = row.play(sim);
    expect_on_time(sim.take(), expected, row.what, row.rate);
  }
}

// A MIDI layer that keeps a message until its next cycle delays it by half
// a cycle on average: the cues leave that much earlier, at any rate, so that
// they arrive when they are heard; a scheduled start still sends nothing
// before its first frame is heard; and a hand-off that changes (the ports
// opened on another server) is followed from the next send on.
TEST(MidiTimeline, CuesLeaveEarlyByTheMidiLayersHandOff) {
  constexpr double kHandoffMs = 8.0;
  struct Row {
    std::string what;
    double rate;
    std::function<std::vector<std::pair<std::string, double>>(Simulation&)> play;
  };
  const Row rows[] = {
      {"from the start, a seek back and a loop wrap",
       1.0,
       [](Simulation& s) {
         s.engine().set_loop(1.0, 3.0);
         s.engine().play(0.0);
         s.changed();
         const double zero = s.engine().heard_at(0.0);
         s.run_to(s.now() + 2'500);
         s.engine().seek(1.5);
         s.changed();
         const double back = s.engine().heard_at(1.5);
         s.run_to(s.now() + 1'700);  // wraps at 3 s, heard 1.5 s after the seek
         return std::vector<std::pair<std::string, double>>{
             {"start", zero - kHandoffMs},        {"one", zero + 1'000 - kHandoffMs},
             {"two", zero + 2'000 - kHandoffMs},  {"two", back + 500 - kHandoffMs},
             {"start", back + 1'500 - kHandoffMs}, {"one", back + 1'500 - kHandoffMs}};
       }},
      {"at half speed, early by the same time",
       0.5,
       [](Simulation& s) {
         s.engine().set_rate(0.5);
         s.engine().play(0.0);
         s.changed();
         const double zero = s.engine().heard_at(0.0);
         s.run_to(s.now() + 4'100);
         return std::vector<std::pair<std::string, double>>{
             {"start", zero - kHandoffMs}, {"one", zero + 2'000 - kHandoffMs}, {"two", zero + 4'000 - kHandoffMs}};
       }},
      {"a scheduled start: not before its first frame is heard",
       1.0,
       [](Simulation& s) {
         s.engine().play_at(0.0, s.now() + 500);
         s.changed();
         const double zero = s.engine().heard_at(0.0);
         s.run_to(s.now() + 1'600);
         return std::vector<std::pair<std::string, double>>{{"start", zero}, {"one", zero + 1'000 - kHandoffMs}};
       }},
  };
  for (const auto& row : rows) {
    Simulation sim([] { return kHandoffMs; });
    sim.arm({cue("one", 1.0), cue("two", 2.0), cue("start", 0.0, true)});
    const auto expected = row.play(sim);
    expect_on_time(sim.take(), expected, row.what, row.rate);
  }

  // Nothing to hand off at first; after the first send the layer keeps
  // messages for a while.
  int asked = 0;
  Simulation changing([&asked] { return ++asked > 1 ? kHandoffMs : 0.0; });
  changing.arm({cue("one", 1.0), cue("two", 2.0)});
  changing.engine().play(0.0);
  changing.changed();
  const double zero = changing.engine().heard_at(0.0);
  changing.run_to(changing.now() + 2'500);
  expect_on_time(changing.take(), {{"one", zero + 1'000}, {"two", zero + 2'000 - kHandoffMs}}, "a changed hand-off");
}

// Every cue, handed over early for the MIDI layer, carries the moment its
// song time is heard, so that the layer can write it there: after a start,
// a seek, a loop wrap (the tail of the pass, the pass-start cues, the new
// pass), at another rate, and on a scheduled start.
TEST(MidiTimeline, EachCueCarriesTheMomentItIsHeard) {
  constexpr double kLeadMs = 8.0;
  struct Row {
    std::string what;
    std::function<std::vector<std::pair<std::string, double>>(Simulation&)> play;
  };
  const Row rows[] = {
      {"from the start, a seek back and two loop wraps",
       [](Simulation& s) {
         s.engine().set_loop(1.0, 2.5);
         s.engine().play(0.0);
         s.changed();
         const double zero = s.engine().heard_at(0.0);
         s.run_to(s.now() + 2'200);
         s.engine().seek(0.5);
         s.changed();
         const double back = s.engine().heard_at(0.5);
         s.run_to(s.now() + 3'700);
         return std::vector<std::pair<std::string, double>>{
             {"start", zero},        {"one", zero + 1'000},   {"two", zero + 2'000},  {"one", back + 500},
             {"two", back + 1'500},  {"start", back + 2'000}, {"one", back + 2'000},  {"two", back + 3'000},
             {"start", back + 3'500}, {"one", back + 3'500}};
       }},
      {"at three quarters speed",
       [](Simulation& s) {
         s.engine().set_rate(0.75);
         s.engine().play(0.0);
         s.changed();
         const double zero = s.engine().heard_at(0.0);
         s.run_to(s.now() + 2'800);
         return std::vector<std::pair<std::string, double>>{
             {"start", zero}, {"one", zero + 1'000 / 0.75}, {"two", zero + 2'000 / 0.75}};
       }},
      {"a scheduled start",
       [](Simulation& s) {
         s.engine().play_at(0.0, s.now() + 500);
         s.changed();
         const double zero = s.engine().heard_at(0.0);
         s.run_to(s.now() + 1'600);
         return std::vector<std::pair<std::string, double>>{{"start", zero}, {"one", zero + 1'000}};
       }},
  };
  for (const auto& row : rows) {
    Simulation sim([] { return kLeadMs; });
    sim.arm({cue("one", 1.0), cue("two", 2.0), cue("start", 0.0, true)});
    const auto expected = row.play(sim);
    const auto sent = sim.take();
    std::string got;
    for (const auto& s : sent) got += " " + s.name + "@" + std::to_string(s.heard_ms);
    ASSERT_EQ(sent.size(), expected.size()) << row.what << ":" << got;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].name, expected[i].first) << row.what << ", cue " << i;
      EXPECT_NEAR(sent[i].heard_ms, expected[i].second, 0.5 + 1e-6) << row.what << ", " << sent[i].name << got;
      // Handed over no later than its moment.
      EXPECT_LE(sent[i].at_ms, sent[i].heard_ms + 1e-6) << row.what << ", " << sent[i].name;
    }
  }
}

TEST(MidiTimeline, ArmedWhilePlayingKeepsCuesWithinOneMillisecondAndWaitsForTheNextStart) {
  Simulation sim;
  sim.engine().play(29.0);
  sim.run_to(sim.now() + 1'000);  // rendered 30.005 s, heard about 29.97 s
  const double base = sim.engine().heard_at(29.0);
  sim.arm({cue("behind", 29.9), cue("kept", 29.9995), cue("later", 31.0), cue("start", 0.0, true)});
  sim.run_to(sim.now() + 1'100);
  expect_on_time(sim.take(), {{"kept", base + 999.5}, {"later", base + 2'000}}, "armed while playing");
  sim.engine().pause();
  sim.changed();
  sim.engine().play(31.5);
  sim.changed();
  const double again = sim.engine().heard_at(31.5);
  sim.run_to(sim.now() + 100);
  expect_on_time(sim.take(), {{"start", again}}, "the next start");
}

TEST(MidiTimeline, WaitsForTheNextCueInsteadOfLooking) {
  Simulation sim;
  sim.arm({cue("one", 1.0), cue("ten", 10.0)});
  sim.engine().play(0.0);
  sim.changed();
  sim.run_to(sim.now() + 11'000);
  EXPECT_EQ(sim.take().size(), 2u);
  // A few looks while the start settles and around each cue; not one every
  // few milliseconds for eleven seconds.
  EXPECT_LT(sim.looks(), 60);
}

TEST(MidiTimeline, ASongSwapOrANewerArmingEndsTheTimeline) {
  Simulation sim;
  sim.arm({cue("one", 1.0)});
  EXPECT_TRUE(sim.run().current());
  sim.engine().swap_song();
  EXPECT_FALSE(sim.run().current());
  EXPECT_TRUE(sim.run().changed());

  Simulation again;
  again.arm({cue("one", 1.0)});
  (void)again.engine().advance_midi_timeline_generation();
  EXPECT_FALSE(again.run().current());
}

// More cues than an insertion sort handles alone: an unstable sort would
// mix up cues of equal time.
TEST(MidiTimeline, CuesOfEqualTimeKeepTheirGivenOrder) {
  std::vector<ScheduledMidiCue> cues;
  for (int i = 0; i < 60; ++i) cues.push_back(cue("c" + std::to_string(i), 0.1 * static_cast<double>((i * 7) % 3 + 1)));
  std::vector<std::string> expected;
  for (int step = 1; step <= 3; ++step) {
    for (const auto& c : cues) {
      if (std::fabs(c.at_sec - 0.1 * step) < 1e-9) expected.push_back(c.port_name);
    }
  }
  Simulation sim;
  sim.arm(cues);
  sim.engine().play(0.0);
  sim.changed();
  sim.run_to(sim.now() + 500);
  std::vector<std::string> sent;
  for (const auto& s : sim.take()) sent.push_back(s.name);
  EXPECT_EQ(sent, expected);
}

// The worker itself: it waits on the engine clock until the moment its own
// answer names or until playback changes, and a newer arming stops and joins
// it before its cues are due. Time moves straight from one moment it waits
// for to the next, as it would pass on stage; nothing wakes it in between.
TEST(MidiTimeline, TheWorkerWaitsOnTheClockAndANewerArmingRetiresIt) {
  auto clock = std::make_shared<core::VirtualClock>(1'000.0);
  auto engine = std::make_shared<ModelEngine>(clock);
  std::mutex mutex;
  std::vector<Sent> sent;
  auto record = [&](const ScheduledMidiCue& c, double) -> core::Result<void> {
    std::lock_guard lock(mutex);
    sent.push_back({c.port_name, clock->now_ms()});
    return {};
  };
  // Makes a change and returns once the worker read playback after it and
  // waits on the clock again (a woken waiter reads before it decides).
  auto settled = [&](const std::function<void()>& change) {
    const std::uint64_t mark = engine->reads();
    change();
    for (int i = 0; i < 5'000; ++i) {
      if (engine->reads() > mark && clock->waiters() == 1) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  };
  // Lets `ms` of engine time pass: to each moment the worker waits for in
  // turn, and it looks there; the rest at once.
  auto pass = [&](double ms) {
    const double until = clock->now_ms() + ms;
    for (int looks = 0; looks < 10'000; ++looks) {
      const std::optional<double> next = clock->next_deadline_ms();
      if (!next || *next > until) break;
      if (!settled([&] { clock->advance_to_next_deadline(); })) return false;
    }
    clock->advance(until - clock->now_ms());
    return true;
  };
  auto sent_names = [&] {
    std::lock_guard lock(mutex);
    std::vector<std::string> names;
    for (const auto& s : sent) names.push_back(s.name);
    return names;
  };
  {
    midi::CueTimeline timeline;
    ASSERT_TRUE(timeline.arm(engine, record, {cue("half", 0.5), cue("old", 2.0), cue("start", 0.0, true)}));
    ASSERT_TRUE(clock->wait_for_waiters(1));
    ASSERT_TRUE(settled([&] { engine->play(0.0); }));  // notifies: the worker looks at once
    ASSERT_TRUE(pass(600.0));
    EXPECT_EQ(sent_names(), (std::vector<std::string>{"start", "half"}));
    ASSERT_TRUE(timeline.arm(engine, record, {cue("new", 1.0)}));
    ASSERT_TRUE(clock->wait_for_waiters(1));
    ASSERT_TRUE(pass(2'000.0));
    EXPECT_EQ(sent_names(), (std::vector<std::string>{"start", "half", "new"}));
    // Armed again with nothing: no worker waits any more.
    ASSERT_TRUE(timeline.arm(engine, record, {}));
    EXPECT_EQ(clock->waiters(), 0u);
    ASSERT_TRUE(timeline.arm(engine, record, {cue("never", 100.0)}));
    ASSERT_TRUE(clock->wait_for_waiters(1));
  }
  // The owner went: its worker was stopped and joined.
  EXPECT_EQ(clock->waiters(), 0u);
  EXPECT_EQ(sent_names(), (std::vector<std::string>{"start", "half", "new"}));
}

// The worker on the engine clock as the render path moves the engine: it
// computes each wrap of the loop itself, since nothing tells it of one, and
// a cue at the loop's end is never heard while the loop holds: the song
// wraps to the loop start there.
TEST(MidiTimeline, EveryWrapOfTheLoopSendsTheLoopsCuesAsTheyAreHeard) {
  show_test::LoopedStage stage(40.0, 60.0);
  stage.seek(45.0);
  stage.arm_cues({cue("zero", 0.0), cue("thirty", 30.0), cue("fifty", 50.0), cue("sixty", 60.0),
                  cue("seventy", 70.0), cue("start", 0.0, true)});
  stage.play();
  stage.run_until(stage.heard_at(45.0 + 3 * 20.0) + 100.0);  // three wraps
  std::vector<std::pair<std::string, double>> expected = {{"start", stage.heard_at(45.0)}};
  for (int pass = 0; pass < 3; ++pass) {
    const double base = 20.0 * pass;
    expected.push_back({"fifty", stage.heard_at(50.0 + base)});
    expected.push_back({"start", stage.heard_at(60.0 + base)});  // every pass begins as a start does
  }
  // A seek while playing: the cues go on from the new place, as it is heard.
  stage.seek(49.0);
  stage.run_until(stage.heard_at(51.0));
  expected.push_back({"fifty", stage.heard_at(50.0)});

  const auto heard = stage.take();
  const std::string got = show_test::LoopedStage::describe(heard);
  ASSERT_EQ(heard.size(), expected.size()) << got;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].what, expected[i].first) << i << ":" << got;
    EXPECT_NEAR(heard[i].at_ms, expected[i].second, 2.0) << i << " " << heard[i].what << ":" << got;
  }
}

TEST(MidiTimeline, ArmingChecksTheLimits) {
  auto engine = std::make_shared<ModelEngine>(std::make_shared<core::VirtualClock>());
  auto messages = [](std::size_t count) {
    return std::vector<midi::MidiOutputMessage>(count, midi::MidiOutputMessage::Pc{0, 1});
  };
  std::vector<ScheduledMidiCue> max_cues;
  for (int i = 0; i < 2048; ++i) max_cues.push_back(cue("p", 100.0 + i));
  std::vector<ScheduledMidiCue> too_many = max_cues;
  too_many.push_back(cue("p", 1.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string what;
    std::vector<ScheduledMidiCue> cues;
    bool accepted;
  } cases[] = {
      {"2048 cues", max_cues, true},
      {"at 0 s and at 86400 s, without messages", {cue("p", 0.0), cue("p", 86'400.0)}, true},
      {"128 messages", {ScheduledMidiCue{1.0, false, "p", messages(128)}}, true},
      {"2049 cues", too_many, false},
      {"after 86400 s", {cue("p", 86'400.5)}, false},
      {"negative", {cue("p", -0.5)}, false},
      {"not a number", {cue("p", nan)}, false},
      {"infinite", {cue("p", inf)}, false},
      {"empty port name", {cue("", 1.0)}, false},
      {"129 messages", {ScheduledMidiCue{1.0, false, "p", messages(129)}}, false},
  };
  midi::CueTimeline timeline;
  for (const auto& c : cases) {
    const std::uint64_t before = engine->midi_timeline_generation();
    auto armed = timeline.arm(engine, [](const ScheduledMidiCue&, double) -> core::Result<void> { return {}; }, c.cues);
    EXPECT_EQ(armed.has_value(), c.accepted) << c.what;
    if (!c.accepted && !armed) {
      EXPECT_EQ(armed.error(), "invalid MIDI timeline") << c.what;
      EXPECT_EQ(engine->midi_timeline_generation(), before) << c.what << ": a refused list moved the generation";
    }
  }
}

}  // namespace
