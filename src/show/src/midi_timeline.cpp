/*
 * Plays a song's MIDI cues from a worker thread in step with what is heard. Arming checks and
 * sorts the cues, retires the previous worker and hands the new one a run that holds the cursor.
 * The worker then alternates between a look, which sends what is due and names the next moment,
 * and a wait that ends early when playback changes. A run lasts only while both the timeline
 * generation and the song generation it started with are current.
 */
#include "show/midi_timeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "platform/realtime.hpp"

namespace midi {
namespace {

constexpr std::size_t kMaxCues = 2048;
constexpr std::size_t kMaxMessagesPerCue = 128;
constexpr double kMaxCueSeconds = 86'400.0;
// A decision that is due again at once (a loop wrap heard: the tail of the
// old pass first, then the new pass) is taken again with the same view; a
// wrap needs two rounds, more would mean the view keeps moving.
constexpr int kRoundsPerLook = 8;

// The finite check turns away NaN and infinity. Both limits are inclusive, and a cue without
// messages is accepted.
bool valid(const ScheduledMidiCue& cue) {
  return std::isfinite(cue.at_sec) && cue.at_sec >= 0.0 && cue.at_sec <= kMaxCueSeconds &&
         !cue.port_name.empty() && cue.messages.size() <= kMaxMessagesPerCue;
}

// Leaves out the rendered position and the latency, which move during ordinary playback and would
// wake the worker all the time.
bool same_playback(const PlaybackSample& a, const PlaybackSample& b) {
  return a.playing == b.playing && a.seeks == b.seeks && a.passes == b.passes &&
         a.song_generation == b.song_generation && a.audible_at_ms == b.audible_at_ms && a.rate == b.rate &&
         a.loop_start == b.loop_start && a.loop_end == b.loop_end;
}

}  // namespace

bool valid_cues(const std::vector<ScheduledMidiCue>& cues) {
  return cues.size() <= kMaxCues && std::all_of(cues.begin(), cues.end(), valid);
}

OrderedCues order_cues(std::vector<ScheduledMidiCue> cues) {
  // Cue selection searches the times by bisection, so they must ascend. The stable sort keeps cues
  // of equal time in the order they were given.
  std::stable_sort(cues.begin(), cues.end(),
                   [](const ScheduledMidiCue& a, const ScheduledMidiCue& b) { return a.at_sec < b.at_sec; });
  OrderedCues ordered;
  for (auto& cue : cues) (cue.on_play ? ordered.on_play : ordered.timed).push_back(std::move(cue));
  return ordered;
}

CueSender midi_sender(std::shared_ptr<SharedMidi> midi) {
  return [midi = std::move(midi)](const ScheduledMidiCue& cue, double heard_in_ms) {
    // A cue already late has a negative wait, which is raised to 0 so it is due now. Pass-start
    // cues carry no song time.
    return MidiCore::send_messages_at(*midi, cue.port_name, cue.messages,
                                      core::monotonic_ms_rt() + std::max(heard_in_ms, 0.0),
                                      cue.on_play ? std::nullopt : std::optional<double>(cue.at_sec));
  };
}

CueHandoff midi_handoff(std::shared_ptr<SharedMidi> midi, const std::vector<ScheduledMidiCue>& cues) {
  std::vector<std::string> ports;
  for (const auto& cue : cues) {
    if (std::find(ports.begin(), ports.end(), cue.port_name) == ports.end()) ports.push_back(cue.port_name);
  }
  return [midi = std::move(midi), ports = std::move(ports)] {
    double longest = 0.0;
    // The slowest port sets the lead for the whole timeline: leads of 2 ms and 5 ms give 5.
    // Without ports it is 0.
    for (const auto& port : ports) longest = std::max(longest, MidiCore::lead_ms(*midi, port));
    return longest;
  };
}

CueRun::CueRun(std::shared_ptr<const TimelineEngine> engine, std::vector<ScheduledMidiCue> timed,
               std::vector<ScheduledMidiCue> on_play, std::uint64_t generation, CueSender send,
               CueHandoff handoff)
    : engine_(std::move(engine)),
      timed_(std::move(timed)),
      on_play_(std::move(on_play)),
      generation_(generation),
      send_(std::move(send)),
      handoff_(std::move(handoff)) {
  // Must come before the first view_of() below, which adds this lead to the heard position.
  if (handoff_) handoff_ms_ = std::max(handoff_(), 0.0);
  for (const auto& cue : timed_) times_.push_back(cue.at_sec);
  seen_ = engine_->playback();
  song_generation_ = seen_.song_generation;
  // Armed now: the first cue is the first not behind the rendered position,
  // and the pass-start cues wait for the next start.
  cursor_ = arm_cursor(times_, view_of(seen_));
}

bool CueRun::current() const {
  // Arming again moves the first generation, a new song the second; either one ends this run.
  return engine_->midi_timeline_generation() == generation_ &&
         engine_->playback().song_generation == song_generation_;
}

bool CueRun::changed() const {
  if (!current()) return true;
  return !same_playback(engine_->playback(), seen_);
}

PlaybackView CueRun::view_of(const PlaybackSample& sample) {
  // Not const: each view also advances the heard-position estimate, so a look takes one view and
  // keeps it for all its rounds.
  return heard_.view(sample, engine_->clock().now_ms(), handoff_ms_);
}

double CueRun::heard_in_ms(const PlaybackView& view, double sec) const {
  return midi::heard_in_ms(view, sec, handoff_ms_, engine_->clock().now_ms());
}

std::optional<double> CueRun::look() {
  const PlaybackSample sample = engine_->playback();
  const PlaybackView view = view_of(sample);
  seen_ = sample;
  // A send stops early when playback changed under it; the next look
  // decides again from the new state.
  const auto still_on = [&] {
    if (!current()) return false;
    const PlaybackSample now = engine_->playback();
    return now.playing && now.seeks == sample.seeks;
  };
  bool sent_any = false;
  const auto send = [&](const ScheduledMidiCue& cue, double heard_sec, std::string_view failure) {
    // Set before the attempt, so a failed send refreshes the lead too. A failure is logged and the
    // cursor still moves on, so the cue is not retried.
    sent_any = true;
    if (auto sent = send_(cue, heard_in_ms(view, heard_sec)); !sent) {
      core::log::error("audio", std::string(failure) + sent.error());
    }
  };
  // Asked after sends only: the MIDI state's lock is taken then anyway, and
  // a port synchronisation holding it never delays a mere look.
  struct RefreshHandoff {
    CueRun& run;
    const bool& sent;
    // Runs on every way out of the look, including the early returns; sent is a reference and
    // therefore holds the final value.
    ~RefreshHandoff() {
      if (sent && run.handoff_) run.handoff_ms_ = std::max(run.handoff_(), 0.0);
    }
  } refresh{*this, sent_any};
  for (int round = 0; round < kRoundsPerLook; ++round) {
    const CueStep step = select_cues(times_, view, cursor_);
    cursor_ = step.cursor;
    if (step.pass_cues) {
      for (const auto& cue : on_play_) {
        if (!still_on()) return view.now_ms;
        send(cue, step.pass_cues_sec, "play MIDI cue failed: ");
      }
    }
    // The cursor moves only after a cue was handled, so an interrupted loop leaves it on the first
    // unsent one.
    for (; cursor_.next < step.timed_end; ++cursor_.next) {
      if (!still_on()) return view.now_ms;
      const ScheduledMidiCue& cue = timed_[cursor_.next];
      // Turns the cue's time into the unfolded time of this pass: with a loop from 4 to 12 s, a
      // cue at 10 s in pass 2 is heard at 10 + 2 * 8 = 26 s.
      send(cue, song_time_in_pass(view, cue.at_sec, cursor_.pass), "scheduled MIDI cue failed: ");
    }
    // No moment at all, or a later one, ends the look; a moment that is already here takes another
    // round.
    if (!step.look_again_at_ms || *step.look_again_at_ms > view.now_ms) {
      return approach(view, step.look_again_at_ms);
    }
  }
  return view.now_ms;
}

CueTimeline::~CueTimeline() {
  std::lock_guard lock(mutex_);
  retire_locked();
}

void CueTimeline::retire_locked() {
  // The order matters: stop, join, then a fresh source, because a stop source that was triggered
  // stays triggered and would end the next worker at once.
  stop_.request_stop();
  if (worker_.joinable()) worker_.join();
  stop_ = std::stop_source();
}

core::Result<void> CueTimeline::arm(std::shared_ptr<const TimelineEngine> engine, CueSender send,
                                    std::vector<ScheduledMidiCue> cues, CueHandoff handoff) {
  // Checked before anything is touched, so a refused list leaves the running timeline as it was.
  if (!valid_cues(cues)) return core::fail("invalid MIDI timeline");
  const bool any = !cues.empty();
  OrderedCues ordered = order_cues(std::move(cues));
  std::lock_guard lock(mutex_);
  // Moved before the join, so the old run stops between two cues instead of finishing its batch.
  // The join then ensures that two workers do not send side by side.
  const std::uint64_t generation = engine->advance_midi_timeline_generation();
  retire_locked();
  // An empty list is the way to disarm: the old worker is gone and no new one starts.
  if (!any) return {};
  auto run = std::make_shared<CueRun>(engine, std::move(ordered.timed), std::move(ordered.on_play), generation,
                                      std::move(send), std::move(handoff));
  auto started = core::spawn_joinable(
      "tessaro-midi-timeline", 0, [run, engine, stop = stop_.get_token()] {
        // A cue is as late as this thread wakes: on a busy machine an
        // ordinary thread waits for a core for milliseconds.
        platform::request_realtime_scheduling(platform::RealtimeThread::CueTimeline);
        const core::Clock& clock = engine->clock();
        while (!stop.stop_requested() && run->current()) {
          const std::optional<double> at = run->look();
          // Without a next moment the wait is endless and ends only on a stop or a playback
          // change.
          clock.wait_until(at.value_or(std::numeric_limits<double>::infinity()), stop,
                           [&] { return run->changed(); });
        }
      });
  if (!started) return core::fail(std::move(started.error()));
  worker_ = std::move(*started);
  return {};
}

}  // namespace midi
