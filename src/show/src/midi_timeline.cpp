#include "show/midi_timeline.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace midi {
namespace {

constexpr std::size_t kMaxCues = 2048;
constexpr std::size_t kMaxMessagesPerCue = 128;
constexpr double kMaxCueSeconds = 86'400.0;
// A cue counts as reached 1 ms early, as block starts do.
constexpr double kTolerance = 0.001;
constexpr double kPollMs = 2.0;

bool valid(const ScheduledMidiCue& cue) {
  return std::isfinite(cue.at_sec) && cue.at_sec >= 0.0 && cue.at_sec <= kMaxCueSeconds &&
         !cue.port_name.empty() && cue.messages.size() <= kMaxMessagesPerCue;
}

// The first timed cue at or after `seconds`.
std::size_t first_from(const std::vector<ScheduledMidiCue>& timed, double seconds) {
  const auto it = std::partition_point(timed.begin(), timed.end(),
                                       [&](const ScheduledMidiCue& cue) { return cue.at_sec < seconds; });
  return static_cast<std::size_t>(it - timed.begin());
}

}  // namespace

core::Result<void> schedule_midi_timeline(std::shared_ptr<const TimelineEngine> engine, std::shared_ptr<SharedMidi> midi,
                                          std::vector<ScheduledMidiCue> cues) {
  if (cues.size() > kMaxCues || !std::all_of(cues.begin(), cues.end(), valid)) {
    return core::fail("invalid MIDI timeline");
  }
  std::stable_sort(cues.begin(), cues.end(),
                   [](const ScheduledMidiCue& a, const ScheduledMidiCue& b) { return a.at_sec < b.at_sec; });
  TimelineCues armed;
  armed.generation = engine->advance_midi_timeline_generation();
  if (cues.empty()) return {};
  for (auto& cue : cues) (cue.on_play ? armed.on_play : armed.timed).push_back(std::move(cue));
  armed.song_generation = engine->timeline_generation();
  armed.last_pass_count = engine->pass_count();
  armed.engine = std::move(engine);
  armed.midi = std::move(midi);
  return core::spawn_detached("tessaro-midi-tl", 0,
                              [armed = std::move(armed)]() mutable { midi_timeline_worker(std::move(armed)); });
}

void midi_timeline_worker(TimelineCues cues) {
  const TimelineEngine& engine = *cues.engine;
  const auto current = [&] {
    return engine.midi_timeline_generation() == cues.generation &&
           engine.timeline_generation() == cues.song_generation;
  };
  const auto send = [&](const ScheduledMidiCue& cue, std::string_view failure) {
    if (auto sent = MidiCore::send_messages(*cues.midi, cue.port_name, cue.messages); !sent) {
      core::log::error("audio", std::string(failure) + sent.error());
    }
  };

  std::size_t next = first_from(cues.timed, engine.position_seconds() - kTolerance);
  std::uint64_t seen_seeks = engine.seek_count();
  std::uint64_t seen_wraps = engine.loop_wrap_count();
  while (current()) {
    const bool active = engine.playing() && engine.clock_ms() >= engine.audible_at_ms();
    const std::uint64_t seeks = engine.seek_count();
    const double position = engine.position_seconds();
    if (seeks != seen_seeks) {
      double from = position;
      const std::uint64_t wraps = engine.loop_wrap_count();
      if (wraps != seen_wraps) {
        // After a wrap the cues from the loop start on come round again,
        // also those the position already passed in the new pass.
        if (auto loop_start = engine.loop_start_seconds()) from = *loop_start;
      }
      seen_wraps = wraps;
      next = first_from(cues.timed, from - kTolerance);
      seen_seeks = seeks;
    }
    const auto still_on = [&] { return current() && engine.playing() && engine.seek_count() == seeks; };
    if (active) {
      const std::uint64_t passes = engine.pass_count();
      if (passes != cues.last_pass_count) {
        cues.last_pass_count = passes;
        for (const auto& cue : cues.on_play) {
          if (!still_on()) break;
          send(cue, "play MIDI cue failed: ");
        }
      }
      const double reached = position + kTolerance;
      while (next < cues.timed.size() && reached >= cues.timed[next].at_sec) {
        if (!still_on()) break;
        send(cues.timed[next], "scheduled MIDI cue failed: ");
        ++next;
      }
    }
    engine.sleep_ms(kPollMs);
  }
}

}  // namespace midi
