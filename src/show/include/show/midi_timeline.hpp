#pragma once
// The MIDI cue timeline: arming a song's cues and the worker thread
// "tessaro-midi-timeline" that sends them as playback passes their times.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "midi/midi_core.hpp"
#include "records/scheduled_midi_cue.hpp"

namespace midi {

// What the timeline reads of the audio engine. The engine implements it
// over its shared record; the MIDI module never sees the engine itself.
// Every call is a momentary read without the transport lock.
// Thread-safe: yes. Real-time safe: yes (sleep_ms aside).
class TimelineEngine {
 public:
  virtual ~TimelineEngine() = default;
  virtual std::uint64_t midi_timeline_generation() const = 0;
  // Adds 1 to midi_timeline_generation and answers the new value.
  virtual std::uint64_t advance_midi_timeline_generation() const = 0;
  // The engine's timeline_generation: moves when the setlist swaps songs.
  virtual std::uint64_t timeline_generation() const = 0;
  virtual bool playing() const = 0;
  // Whole milliseconds of the engine clock, and the moment the latest
  // start begins to sound (0 when none is pending).
  virtual std::uint64_t clock_ms() const = 0;
  virtual std::uint64_t audible_at_ms() const = 0;
  virtual std::uint64_t seek_count() const = 0;
  virtual std::uint64_t loop_wrap_count() const = 0;
  virtual std::uint64_t pass_count() const = 0;
  // The song position in seconds, already folded into the loop.
  virtual double position_seconds() const = 0;
  // The current plan's loop start, when it has one.
  virtual std::optional<double> loop_start_seconds() const = 0;
  virtual void sleep_ms(double ms) const = 0;
};

// What one worker owns, handed over at arming.
struct TimelineCues {
  std::vector<ScheduledMidiCue> timed;    // by at_sec, equal times as given
  std::vector<ScheduledMidiCue> on_play;  // same order; at_sec unused
  std::uint64_t generation = 0;           // midi_timeline_generation after arming
  std::uint64_t song_generation = 0;      // timeline_generation at arming
  std::uint64_t last_pass_count = 0;      // pass_count at arming
  std::shared_ptr<const TimelineEngine> engine;
  std::shared_ptr<SharedMidi> midi;       // shared: the worker may outlive the application handle
};

// Checks and orders the cues, retires the running timeline and starts a new
// worker when there are cues: "invalid MIDI timeline" (nothing changes) or
// the system's text when the thread cannot start. Sends nothing itself.
// Thread-safe: yes. Real-time safe: no.
core::Result<void> schedule_midi_timeline(std::shared_ptr<const TimelineEngine> engine, std::shared_ptr<SharedMidi> midi,
                                          std::vector<ScheduledMidiCue> cues);

// Body of the worker thread; returns once its generation is over.
void midi_timeline_worker(TimelineCues cues);

}  // namespace midi
