#pragma once
// Which MIDI cues go out now, and when the next one is due: the cue
// timeline's decisions as a function of what it sees of playback, so that
// they can be checked case by case without a clock or a thread.
//
// Song seconds here are not folded into the loop: they keep growing through
// every pass, as the engine's position does. A cue is due when the song time
// being heard (not the rendered one, which runs ahead of the speakers by the
// output latency) plus 1 ms has reached it. While a loop holds, a cue at its
// end or after it is never due: the song wraps to the loop start there.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace midi {

// What the timeline sees of playback at one moment.
struct PlaybackView {
  bool playing = false;
  double now_ms = 0.0;           // engine clock
  double audible_at_ms = 0.0;    // when the latest scheduled start is heard; 0: none pending
  std::uint64_t seeks = 0;       // jumps of the position other than loop wraps (seeks, plan changes, song swaps)
  std::uint64_t starts = 0;      // starts of playback (not counting loop passes)
  double rendered_sec = 0.0;     // the position the output has been given
  double heard_sec = 0.0;        // the position being heard now
  double heard_sec_per_ms = 0.001;  // how fast heard_sec moves while playing (the rate / 1000)
  // False while heard_sec is only an estimate: right after a jump or a
  // start, while the output has not yet played anything of the new place,
  // and after a buffer showed the estimate ahead, until a look soon after a
  // buffer pins it again.
  bool heard_settled = true;
  // The output latency moved lately (a sound server settles for a couple of
  // seconds after its streams open): a moment computed now may come sooner.
  bool latency_moving = false;
  std::optional<double> loop_start;  // the plan's loop, when it has both ends
  std::optional<double> loop_end;
};

// Where the timeline stands. The counters are those of the view last seen.
struct CueCursor {
  std::size_t next = 0;        // the next timed cue to send
  std::uint64_t seeks = 0;
  std::uint64_t starts = 0;
  std::uint64_t pass = 0;      // the loop pass the cursor is in (0: before the first wrap)
  // The song time at which the pass-start cues go out (a start of
  // playback, or a loop pass, once it is heard); none when none wait.
  std::optional<double> pass_cues_at;
};

// One decision: the cursor after following the view, what to send now, in
// this order (the pass-start cues, then the timed cues from `cursor.next`
// up to `timed_end`), and when to look again if nothing changes before.
struct CueStep {
  CueCursor cursor;
  bool pass_cues = false;
  double pass_cues_sec = 0.0;  // when the pass-start cues are heard (song seconds, not folded)
  std::size_t timed_end = 0;
  std::optional<double> look_again_at_ms;  // none: only when playback changes
};

// A cue counts as reached this early, as block starts do.
inline constexpr double kCueToleranceSec = 0.001;
// While the heard position is only estimated, the timeline looks again this
// often, until the output has caught up with the jump.
inline constexpr double kUnsettledLookMs = 2.0;
// While the output latency moves, it looks again at least this often: the
// render path tells no one when its figure falls.
inline constexpr double kMovingLatencyLookMs = 10.0;

// When to look again for a moment `wait_ms` from the view's now, no later
// than the view's state allows while the heard position is estimated.
double capped_wait_ms(const PlaybackView& view, double wait_ms);

// The cursor of a timeline armed now: its first timed cue is the first not
// earlier than the rendered position less 1 ms; pass-start cues wait for the
// next start or loop pass. `timed_at` are the timed cues' times, ascending.
// Thread-safe: yes (pure). Real-time safe: yes.
CueCursor arm_cursor(std::span<const double> timed_at, const PlaybackView& view);

// The next decision. Thread-safe: yes (pure). Real-time safe: yes.
CueStep select_cues(std::span<const double> timed_at, const PlaybackView& view, CueCursor cursor);

// The song time, not folded, at which a cue at `at_sec` of loop pass `pass`
// is heard (the pass is ignored without a loop). Thread-safe: yes (pure).
// Real-time safe: yes.
double song_time_in_pass(const PlaybackView& view, double at_sec, std::uint64_t pass);

}  // namespace midi
