#include "show/heard_position.hpp"

#include <algorithm>
#include <cmath>

namespace midi {
namespace {

// A far moment is approached with looks in its last milliseconds.
constexpr double kApproachFromMs = 16.0;
constexpr double kApproachStepMs = 2.0;
// A latency figure moves by a few milliseconds from buffer to buffer; more
// than this is a move, and the figure counts as moving for a while after.
constexpr double kLatencyMoveMs = 8.0;
constexpr double kLatencySettleMs = 2'000.0;
// A buffer seen this soon after the look before it was handed over within
// that time: the position it gives is pinned that closely. After an estimate
// proved ahead, looks follow closely until one pins it, or for so long.
constexpr double kPinnedWithinMs = 2.5;
constexpr double kRepinForMs = 250.0;

}  // namespace

PlaybackView HeardPosition::view(const PlaybackSample& sample, double now_ms, double handoff_ms) {
  if (!primed_) {
    seen_ = sample;
    primed_ = true;
  }
  const double rate = sample.rate > 0.0 ? sample.rate : 0.001;
  PlaybackView view;
  view.playing = sample.playing;
  view.now_ms = now_ms;
  view.audible_at_ms = sample.audible_at_ms;
  // A wrap moves the pass and seek counters too; a timeline follows wraps by
  // the heard position and wants only starts and real jumps here.
  view.seeks = sample.seeks - sample.wraps;
  view.starts = sample.passes - sample.wraps;
  view.rendered_sec = sample.rendered_sec;
  view.heard_sec_per_ms = rate / 1000.0;
  view.loop_start = sample.loop_start;
  view.loop_end = sample.loop_end;

  const bool jumped = view.seeks != seen_.seeks - seen_.wraps || view.starts != seen_.passes - seen_.wraps;
  if (jumped || !sample.playing || sample.rate != seen_.rate) {
    anchor_sec_.reset();
    repin_since_ms_.reset();
    if (jumped) jump_sec_ = sample.rendered_sec;
  }
  seen_ = sample;
  if (!latency_ms_ || std::abs(sample.output_latency_ms - *latency_ms_) > kLatencyMoveMs) {
    if (latency_ms_) latency_moved_ms_ = now_ms;
    latency_ms_ = sample.output_latency_ms;
  }
  view.latency_moving = now_ms - latency_moved_ms_ < kLatencySettleMs;
  // What is heard now left the renderer one output latency ago.
  const double from_render = sample.rendered_sec - sample.output_latency_ms * rate / 1000.0;
  view.heard_settled = from_render >= jump_sec_ && !repin_since_ms_;
  double heard = from_render;
  // Carried forward only once something of the new place was handed over:
  // before that the output may not have started at all.
  if (sample.playing && now_ms >= sample.audible_at_ms && sample.rendered_sec > jump_sec_) {
    if (anchor_sec_) {
      // The sound went on since the last buffer was handed over; it never
      // runs past what was rendered.
      double carried = *anchor_sec_ + (now_ms - anchor_ms_) * rate / 1000.0;
      // A buffer handed over since the last look began to be heard at most
      // that long ago: an estimate carried further (from a latency figure
      // that was low for a moment) is ahead, and would stay ahead.
      if (sample.rendered_sec != anchor_rendered_sec_) {
        const double bound = from_render + (now_ms - anchor_ms_) * rate / 1000.0;
        // After a long sleep that bound is loose: an estimate it clips may
        // still be ahead by nearly the sleep. Looks close together pin it.
        if (carried > bound && !repin_since_ms_) repin_since_ms_ = now_ms;
        if (now_ms - anchor_ms_ <= kPinnedWithinMs) repin_since_ms_.reset();
        carried = std::min(carried, bound);
      }
      if (repin_since_ms_ && now_ms - *repin_since_ms_ > kRepinForMs) repin_since_ms_.reset();
      heard = std::clamp(carried, from_render, std::max(from_render, sample.rendered_sec));
    }
    anchor_sec_ = heard;
    anchor_ms_ = now_ms;
    anchor_rendered_sec_ = sample.rendered_sec;
  }
  // Judged by what will be heard when a message sent now leaves the layer.
  view.heard_sec = heard + handoff_ms * rate / 1000.0;
  return view;
}

double heard_in_ms(const PlaybackView& view, double sec, double handoff_ms, double now_ms) {
  const double per_ms = view.heard_sec_per_ms > 0.0 ? view.heard_sec_per_ms : 0.001;
  // The view's heard position is the one a message handed over now meets.
  const double heard = view.heard_sec - handoff_ms * per_ms;
  return view.now_ms + (sec - heard) / per_ms - now_ms;
}

std::optional<double> approach(const PlaybackView& view, std::optional<double> due) {
  if (!due || !view.playing || view.now_ms < view.audible_at_ms) return due;
  const double remaining = *due - view.now_ms;
  if (remaining > kApproachFromMs) return *due - kApproachFromMs / 2.0;
  if (remaining > kApproachStepMs) return view.now_ms + remaining / 2.0;
  return due;
}

}  // namespace midi
