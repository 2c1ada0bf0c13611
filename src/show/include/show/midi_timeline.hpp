#pragma once
// The MIDI cue timeline: arming a song's cues and the worker thread
// "tessaro-midi-timeline" that sends each cue when its song time is heard.
// The worker waits on the engine clock for the moment the next cue is due
// and wakes early only when playback changes; it never polls.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/thread.hpp"
#include "midi/midi_core.hpp"
#include "records/scheduled_midi_cue.hpp"
#include "show/cue_selection.hpp"
#include "show/heard_position.hpp"

namespace midi {

// What the timeline reads of the audio engine. The engine implements it over
// its shared record; the show layer never sees the engine's fields.
// Thread-safe: yes (momentary reads without the transport lock).
class TimelineEngine {
 public:
  virtual ~TimelineEngine() = default;
  virtual std::uint64_t midi_timeline_generation() const = 0;
  // Adds 1 to midi_timeline_generation and answers the new value.
  virtual std::uint64_t advance_midi_timeline_generation() const = 0;
  // The engine clock: cue moments are on it, the worker waits on it, and
  // whoever changes playback (start, pause, seek, plan, rate) notifies it.
  virtual const core::Clock& clock() const = 0;
  virtual PlaybackSample playback() const = 0;
};

// Sends one cue's messages, to be played `heard_in_ms` from now (when its
// song time is heard; 0 or less: at once); the error is logged and the
// timeline goes on.
using CueSender = std::function<core::Result<void>(const ScheduledMidiCue&, double heard_in_ms)>;

// A sender to the open MIDI outputs, each message timed for its moment.
// Thread-safe: yes.
CueSender midi_sender(std::shared_ptr<SharedMidi> midi);

// How long ahead of its moment, in ms, the MIDI layer wants a cue handed
// over (a JACK period and a little more, so that it is written at the frame
// of its moment; 0 where messages leave at once). The timeline sends that
// much early, with the moment the cue is heard.
using CueHandoff = std::function<double()>;

// The longest lead among the outputs the cues are for. Thread-safe: yes.
CueHandoff midi_handoff(std::shared_ptr<SharedMidi> midi, const std::vector<ScheduledMidiCue>& cues);

// The timeline's decisions for one armed list, one look at a time, without
// a thread: the worker runs `look` and waits until the moment it answers.
// Thread-safe: no (one worker owns it).
class CueRun {
 public:
  // Checks nothing: `timed` is sorted by time, `on_play` in the given order.
  // `handoff` is asked at the start and after every send (the outputs may
  // open or change meanwhile); none: messages leave at once.
  CueRun(std::shared_ptr<const TimelineEngine> engine, std::vector<ScheduledMidiCue> timed,
         std::vector<ScheduledMidiCue> on_play, std::uint64_t generation, CueSender send,
         CueHandoff handoff = {});

  // Whether this list is still the engine's timeline for this song.
  bool current() const;
  // Sends what is due now and answers when to look again (none: only when
  // playback changes).
  std::optional<double> look();
  // True when playback moved since the last look in a way that changes the
  // next moment (a start, pause, seek, wrap, rate, song or generation).
  bool changed() const;

 private:
  PlaybackView view_of(const PlaybackSample& sample);
  // How long from now the song time `sec` (not folded) is heard, by the
  // view taken at the start of the look.
  double heard_in_ms(const PlaybackView& view, double sec) const;

  std::shared_ptr<const TimelineEngine> engine_;
  std::vector<ScheduledMidiCue> timed_;
  std::vector<ScheduledMidiCue> on_play_;
  std::vector<double> times_;
  std::uint64_t generation_;
  std::uint64_t song_generation_;
  CueSender send_;
  CueHandoff handoff_;
  double handoff_ms_ = 0.0;
  CueCursor cursor_;
  PlaybackSample seen_;
  HeardPosition heard_;
};

// Owns the running timeline: one worker at a time, stopped and joined when
// the next list is armed and when the owner goes.
// Thread-safe: yes.
class CueTimeline {
 public:
  CueTimeline() = default;
  ~CueTimeline();
  CueTimeline(const CueTimeline&) = delete;
  CueTimeline& operator=(const CueTimeline&) = delete;

  // Checks and orders the cues, retires the running timeline and starts a
  // new worker when there are cues: "invalid MIDI timeline" (nothing
  // changes) or the system's text when the thread cannot start. Sends
  // nothing itself. Thread-safe: yes. Real-time safe: no.
  core::Result<void> arm(std::shared_ptr<const TimelineEngine> engine, CueSender send,
                         std::vector<ScheduledMidiCue> cues, CueHandoff handoff = {});

 private:
  void retire_locked();

  std::mutex mutex_;
  std::stop_source stop_;         // guarded by mutex_
  core::JoinableThread worker_;   // guarded by mutex_
};

// The checks of `arm` alone. Thread-safe: yes.
bool valid_cues(const std::vector<ScheduledMidiCue>& cues);

// The cues of one arming in the order they go out: the timed ones by time
// (equal times in the given order), the pass-start ones as given.
struct OrderedCues {
  std::vector<ScheduledMidiCue> timed;
  std::vector<ScheduledMidiCue> on_play;
};
OrderedCues order_cues(std::vector<ScheduledMidiCue> cues);

}  // namespace midi
