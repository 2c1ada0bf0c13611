#include "show/cue_selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace midi {
namespace {

// The shortest wait the timeline asks for: a cue computed to be due a hair
// from now is looked at again a moment later rather than in a tight loop.
constexpr double kShortestLookMs = 0.1;

struct Loop {
  double start;
  double end;
  double length;
};

std::optional<Loop> loop_of(const PlaybackView& view) {
  if (!view.loop_start || !view.loop_end) return std::nullopt;
  const double start = *view.loop_start;
  const double end = *view.loop_end;
  if (!std::isfinite(start) || !std::isfinite(end) || !(end > start)) return std::nullopt;
  return Loop{start, end, end - start};
}

// How many times a position `seconds` (not folded) has passed the loop end.
std::uint64_t pass_of(const std::optional<Loop>& loop, double seconds) {
  if (!loop || !(seconds >= loop->end)) return 0;
  const double passes = std::floor((seconds - loop->end) / loop->length) + 1.0;
  return passes < 1.8e19 ? static_cast<std::uint64_t>(passes) : std::numeric_limits<std::uint64_t>::max();
}

// The song time within pass `pass` of a position not folded.
double within_pass(const std::optional<Loop>& loop, double seconds, std::uint64_t pass) {
  return loop ? seconds - static_cast<double>(pass) * loop->length : seconds;
}

// The first timed cue at or after `seconds`.
std::size_t first_from(std::span<const double> timed_at, double seconds) {
  return static_cast<std::size_t>(std::partition_point(timed_at.begin(), timed_at.end(),
                                                       [&](double at) { return at < seconds; }) -
                                  timed_at.begin());
}

}  // namespace

CueCursor arm_cursor(std::span<const double> timed_at, const PlaybackView& view) {
  const auto loop = loop_of(view);
  CueCursor cursor;
  cursor.seeks = view.seeks;
  cursor.starts = view.starts;
  cursor.pass = pass_of(loop, view.rendered_sec);
  cursor.next = first_from(timed_at, within_pass(loop, view.rendered_sec, cursor.pass) - kCueToleranceSec);
  return cursor;
}

CueStep select_cues(std::span<const double> timed_at, const PlaybackView& view, CueCursor cursor) {
  const auto loop = loop_of(view);
  // A jump: the timed cues go on from where the output now plays.
  if (view.seeks != cursor.seeks) {
    cursor.seeks = view.seeks;
    cursor.pass = pass_of(loop, view.rendered_sec);
    cursor.next = first_from(timed_at, within_pass(loop, view.rendered_sec, cursor.pass) - kCueToleranceSec);
    if (cursor.pass_cues_at) cursor.pass_cues_at = view.rendered_sec;
  }
  // A start: the pass-start cues go out when its first sound is heard.
  if (view.starts != cursor.starts) {
    cursor.starts = view.starts;
    cursor.pass_cues_at = view.rendered_sec;
  }

  CueStep step{cursor, false, 0.0, cursor.next, std::nullopt};
  const bool active = view.playing && view.now_ms >= view.audible_at_ms;
  if (!active) {
    // A scheduled start: nothing goes out before its first frame is heard.
    if (view.playing) step.look_again_at_ms = view.audible_at_ms;
    return step;
  }

  const double heard = view.heard_sec;
  bool pass_due = cursor.pass_cues_at && heard + kCueToleranceSec >= *cursor.pass_cues_at;
  if (loop && pass_of(loop, heard) > cursor.pass) {
    // The loop end was heard: what was due before it goes first, then the
    // cursor moves to the loop start of the pass now heard.
    const std::size_t tail_end = first_from(timed_at, loop->end);
    if (pass_due || cursor.next < tail_end) {
      if (pass_due) {
        step.pass_cues_sec = *cursor.pass_cues_at;
        cursor.pass_cues_at.reset();
      }
      step.cursor = cursor;
      step.pass_cues = pass_due;
      step.timed_end = std::max(cursor.next, tail_end);
      step.look_again_at_ms = view.now_ms;
      return step;
    }
    cursor.pass = pass_of(loop, heard);
    cursor.next = first_from(timed_at, loop->start - kCueToleranceSec);
    pass_due = true;  // this pass began when the wrap was heard
    step.pass_cues_sec = loop->end + static_cast<double>(cursor.pass - 1) * loop->length;
  } else if (pass_due) {
    step.pass_cues_sec = *cursor.pass_cues_at;
  }
  if (pass_due) cursor.pass_cues_at.reset();

  const double in_pass = within_pass(loop, heard, cursor.pass);
  // While the loop holds the song never reaches its end: it wraps to the
  // loop start there, so a cue at the end or beyond it is never heard.
  const std::size_t reachable = loop ? first_from(timed_at, loop->end) : timed_at.size();
  std::size_t end = cursor.next;
  while (end < reachable && timed_at[end] <= in_pass + kCueToleranceSec) ++end;
  step.cursor = cursor;
  step.pass_cues = pass_due;
  step.timed_end = end;

  // When the heard position reaches the next thing to do.
  const double per_ms = view.heard_sec_per_ms > 0.0 ? view.heard_sec_per_ms : 0.001;
  double wait_ms = std::numeric_limits<double>::infinity();
  if (end < reachable) {
    wait_ms = std::min(wait_ms, (timed_at[end] - kCueToleranceSec - in_pass) / per_ms);
  }
  if (cursor.pass_cues_at) wait_ms = std::min(wait_ms, (*cursor.pass_cues_at - kCueToleranceSec - heard) / per_ms);
  if (loop) {
    const double wrap = loop->end + static_cast<double>(cursor.pass) * loop->length;
    wait_ms = std::min(wait_ms, (wrap - heard) / per_ms);
  }
  wait_ms = capped_wait_ms(view, wait_ms);
  if (std::isfinite(wait_ms)) step.look_again_at_ms = view.now_ms + std::max(wait_ms, kShortestLookMs);
  return step;
}

double capped_wait_ms(const PlaybackView& view, double wait_ms) {
  if (!view.heard_settled) return std::min(wait_ms, kUnsettledLookMs);
  if (view.latency_moving) return std::min(wait_ms, kMovingLatencyLookMs);
  return wait_ms;
}

double song_time_in_pass(const PlaybackView& view, double at_sec, std::uint64_t pass) {
  const auto loop = loop_of(view);
  return loop ? at_sec + static_cast<double>(pass) * loop->length : at_sec;
}

}  // namespace midi
