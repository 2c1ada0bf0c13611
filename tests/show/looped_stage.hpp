#pragma once
// A timeline worker on its own thread, on the engine clock, with the engine
// record moved as the render path moves it: one buffer at a time, a loop
// wrap counted without a word to anyone, and what is handed over heard one
// output latency later. Time passes from one moment anything waits for to
// the next, as it would on stage; nothing wakes a worker in between.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/playback_plan.hpp"
#include "core/executor.hpp"
#include "show/engine_playback.hpp"
#include "show/midi_timeline.hpp"
#include "show/preset_timeline.hpp"

namespace show_test {

class LoopedStage {
 public:
  static constexpr double kBufferMs = 10.0;
  static constexpr double kHeardDelayMs = 25.0;
  static constexpr double kRateHz = 48'000.0;

  // A message, by the moment it is to be heard on the engine clock.
  struct Heard {
    std::string what;
    double at_ms;
  };

  LoopedStage(double loop_start, double loop_end) {
    shared_->sample_rate_hz.store(static_cast<std::uint32_t>(kRateHz));
    shared_->heard_delay_us.store(static_cast<std::uint32_t>(kHeardDelayMs * 1000.0));
    auto plan = std::make_shared<audio::PlaybackPlan>();
    plan->loop_start_seconds = loop_start;
    plan->duration_seconds = loop_end;
    shared_->playback_plan.store(plan);
    buffer();
  }
  ~LoopedStage() { shared_->playing.store(false); }

  audio::EngineShared& shared() { return *shared_; }
  double now() const { return clock_->now_ms(); }

  // A preset timeline whose MIDI sends are noted as "port:program" of their
  // first program change; its MIDI outputs want messages `lead_ms` ahead.
  void arm(std::vector<audio::ScheduledPresetBlock> blocks, double lead_ms = 0.0) {
    audio::PresetDevices devices;
    devices.lead_ms = [lead_ms](const std::string&) { return lead_ms; };
    devices.send_midi = [this](const std::string& port, std::span<const midi::MidiOutputMessage> messages,
                               double heard_in_ms) {
      const auto& first = std::get<midi::MidiOutputMessage::Pc>(messages.front().value);
      note(port + ":" + std::to_string(first.program), heard_in_ms);
      return core::Result<void>();
    };
    ASSERT_TRUE(presets_.arm(shared_, preset_generation_, std::move(blocks), true, devices, clock_));
    ASSERT_TRUE(clock_->wait_for_waiters(1));
  }
  // A MIDI cue timeline whose sends are noted by the cue's port name.
  void arm_cues(std::vector<midi::ScheduledMidiCue> cues) {
    ASSERT_TRUE(cues_.arm(
        std::make_shared<Engine>(shared_, cue_generation_),
        [this](const midi::ScheduledMidiCue& cue, double heard_in_ms) {
          note(cue.port_name, heard_in_ms);
          return core::Result<void>();
        },
        std::move(cues)));
    ASSERT_TRUE(clock_->wait_for_waiters(1));
  }

  // A seek and a start, as the transport makes them: each tells the clock.
  void seek(double seconds) {
    shared_->position_frames.store(static_cast<std::uint64_t>(std::llround(seconds * kRateHz)));
    shared_->count_jump();
    jumped();
    shared_->wake_worker();
  }
  void play() {
    shared_->playing.store(true);
    shared_->count_start();
    jumped();
    shared_->wake_worker();
  }
  // When song time `unfolded` (not folded into the loop) of the stretch
  // begun by the last start or seek is heard: the next buffer hands its
  // first frame over, heard the delay less that buffer after.
  double heard_at(double unfolded) const {
    return jumped_ms_ - kBufferMs + (unfolded - jumped_sec_) * 1000.0 + heard_delay_ms_;
  }
  // The output takes nothing for `ms` from now, as a sink made just now
  // holds back its reads while what it rendered far ahead plays out.
  void hold_output_for(double ms) {
    // Its first take is the buffer after that moment, as after a start.
    held_until_ms_ = now() + ms + kBufferMs / 2;
    jumped_ms_ += ms;
  }
  // From now on what is handed over is heard `ms` later (a sound server
  // settles after its streams open); nobody is told.
  void set_heard_delay(double ms) {
    heard_delay_ms_ = ms;
    shared_->heard_delay_us.store(static_cast<std::uint32_t>(ms * 1000.0));
  }

  // Moves time to each moment anything waits for up to `until_ms`, once
  // `workers` threads wait on the clock again after each.
  void run_until(double until_ms, std::size_t workers = 1) {
    ASSERT_TRUE(clock_->run_until(until_ms, workers)) << "a worker no longer waits";
  }
  std::vector<Heard> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(heard_, {});
  }
  static std::string describe(const std::vector<Heard>& heard) {
    std::string got;
    for (const auto& h : heard) got += " " + h.what + "@" + std::to_string(h.at_ms);
    return got;
  }

 private:
  // What the cue timeline reads of the engine record.
  class Engine final : public midi::TimelineEngine {
   public:
    Engine(std::shared_ptr<audio::EngineShared> shared, std::shared_ptr<std::atomic<std::uint64_t>> generation)
        : shared_(std::move(shared)), generation_(std::move(generation)) {}
    std::uint64_t midi_timeline_generation() const override { return generation_->load(); }
    std::uint64_t advance_midi_timeline_generation() const override { return generation_->fetch_add(1) + 1; }
    const core::Clock& clock() const override { return *shared_->clock; }
    midi::PlaybackSample playback() const override { return audio::playback_sample(*shared_); }

   private:
    std::shared_ptr<audio::EngineShared> shared_;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  };

  // A start or a seek now: the stretch it begins is handed over from the
  // next buffer on.
  void jumped() {
    jumped_ms_ = next_buffer_ms_.load();
    jumped_sec_ = static_cast<double>(shared_->position_frames.load()) / kRateHz;
  }
  void note(std::string what, double heard_in_ms) {
    std::lock_guard lock(mutex_);
    heard_.push_back({std::move(what), clock_->now_ms() + std::max(heard_in_ms, 0.0)});
  }
  // One render buffer: the position moves and loop wraps are counted as
  // the render path counts them.
  void buffer() {
    if (shared_->playing.load() && now() >= held_until_ms_) {
      const audio::Timing timing = shared_->read_timing();
      const std::uint64_t next = timing.position_frames + static_cast<std::uint64_t>(kRateHz / 1000.0 * kBufferMs);
      shared_->position_frames.store(next);
      audio::advance_loop_counters(*shared_, shared_->playback_plan.load().get(), timing, timing.position_frames,
                                   next);
    }
    next_buffer_ms_.store(now() + kBufferMs);
    render_.after(kBufferMs, [this] { buffer(); });
  }

  std::shared_ptr<core::VirtualClock> clock_ = std::make_shared<core::VirtualClock>(1'000.0);
  std::shared_ptr<audio::EngineShared> shared_ = std::make_shared<audio::EngineShared>(clock_);
  std::shared_ptr<std::atomic<std::uint64_t>> preset_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> cue_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex mutex_;
  std::vector<Heard> heard_;  // guarded by mutex_
  core::Executor render_{"test-render", clock_};
  // Last: their workers stop before anything they note into goes.
  audio::PresetTimeline presets_;
  midi::CueTimeline cues_;
  std::atomic<double> next_buffer_ms_{0.0};  // when the render's next buffer is handed over
  double jumped_ms_ = 0.0;  // the buffer that hands over the first frame of the last start or seek
  double jumped_sec_ = 0.0;
  double heard_delay_ms_ = kHeardDelayMs;
  double held_until_ms_ = 0.0;
};

}  // namespace show_test
