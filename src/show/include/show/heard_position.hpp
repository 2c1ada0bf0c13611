#pragma once
// Where playback is heard, as the timelines follow it: the renderer hands the
// output one buffer at a time and what it hands over is heard one output
// latency later, so a timeline that acts when the rendered position reaches a
// moment acts early by that latency, and by more while a sound server that
// has just opened its streams still reports a long one. The MIDI cue and the
// preset timelines both judge their moments by the heard position and hand
// their messages over timed for the moment they are heard.
#include <cstdint>
#include <optional>

#include "show/cue_selection.hpp"

namespace midi {

// What a timeline reads of playback at one moment.
struct PlaybackSample {
  bool playing = false;
  double audible_at_ms = 0.0;  // when the latest scheduled start is heard; 0: none pending
  std::uint64_t seeks = 0;     // the engine's seek counter (it counts loop wraps too)
  std::uint64_t passes = 0;    // the engine's pass counter (starts and loop wraps)
  std::uint64_t wraps = 0;     // loop wraps
  std::uint64_t song_generation = 0;  // moves when the setlist swaps songs
  double rendered_sec = 0.0;   // song seconds given to the output, not folded into the loop
  double rate = 1.0;           // song seconds per second
  double output_latency_ms = 0.0;  // from handing a frame to the output to hearing it
  std::optional<double> loop_start;
  std::optional<double> loop_end;
};

// Follows the heard position from one sample to the next: between output
// buffers the rendered position stands still while the sound goes on, and
// after a start or a jump nothing of the new place is heard until the output
// has played what it held. Thread-safe: no (one timeline owns it).
class HeardPosition {
 public:
  // The view of `sample` at `now_ms` on the engine clock. Its heard_sec is
  // the position a message handed over now meets when it leaves the MIDI
  // layer `handoff_ms` later.
  PlaybackView view(const PlaybackSample& sample, double now_ms, double handoff_ms);
  // The rendered position of the last start or jump (not folded); minus
  // infinity before any.
  double jump_sec() const { return jump_sec_; }

 private:
  bool primed_ = false;
  PlaybackSample seen_;
  std::optional<double> anchor_sec_;  // the heard position as last estimated
  double anchor_ms_ = 0.0;
  double anchor_rendered_sec_ = 0.0;  // the rendered position when it was set
  double jump_sec_ = -1.0e300;
  // Since when the estimate, proved ahead by a buffer seen long after the
  // look before, waits for a look close after a buffer; none: pinned.
  std::optional<double> repin_since_ms_;
  std::optional<double> latency_ms_;  // the output latency as it last moved
  double latency_moved_ms_ = -1.0e300;
};

// How long from `now_ms` the song time `sec` (not folded) is heard by `view`,
// a view taken with `handoff_ms`. Thread-safe: yes (pure).
double heard_in_ms(const PlaybackView& view, double sec, double handoff_ms, double now_ms);

// A moment computed from the heard position is an estimate made between
// output buffers; a far one is approached with a few looks in its last
// milliseconds, each from a fresher buffer. Answers when to look next for a
// moment `due`. Thread-safe: yes (pure).
std::optional<double> approach(const PlaybackView& view, std::optional<double> due);

}  // namespace midi
