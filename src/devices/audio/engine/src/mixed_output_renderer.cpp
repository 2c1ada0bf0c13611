#include "audio/mixed_output_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/engine_shared.hpp"
#include "audio/numeric.hpp"
#include "audio/playback_plan.hpp"

namespace audio {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kKnee = 0.92f;
// Evaluated in single precision on purpose: 0.07999998, not 0.08.
const float kSoftRange = 1.0f - kKnee;
constexpr double kFrameTolerance = 0.5001;
constexpr std::size_t kMaxExamined = 4;
// The first frame after playback begins may pass every queued frame: a
// queue holds at most its capacity, so the pops stay bounded.
constexpr std::size_t kMaxExaminedAtStart = kFrameQueueCapacity + 1;

float clamp_unit(float x) { return std::isnan(x) ? x : std::clamp(x, -1.0f, 1.0f); }

// Adds a route value with its click into a buffer sample, limiting both steps.
float combine(float sample, float value, float click) {
  if (click != 0.0f) {
    value += click;
    if (std::fabs(value) > kKnee) value = soft_limit(value);
  } else {
    value = clamp_unit(value);
  }
  if (value != 0.0f) {
    sample += value;
    if (std::fabs(sample) > kKnee) sample = soft_limit(sample);
  } else {
    sample = clamp_unit(sample);
  }
  return sample;
}

float click_sample(int sound, float g, float t, float a) {
  switch (sound) {
    case 0: {
      const float s = std::sin(2.0f * kPi * 1350.0f * t) + 0.34f * std::sin(2.0f * kPi * 4700.0f * t);
      return s * std::pow(1.0f - g, 5.0f);
    }
    case 1:
      return a * std::pow(1.0f - g, 1.8f) * std::sin(2.0f * kPi * 880.0f * t);
    case 2: {
      const float sine = std::sin(2.0f * kPi * 2250.0f * t);
      const float sign = std::signbit(sine) ? -1.0f : 1.0f;
      return sign * std::pow(1.0f - g, 7.0f) * 0.72f;
    }
    case 3:
      return a * std::pow(std::max(std::sin(kPi * g), 0.0f), 1.45f) *
             std::sin(2.0f * kPi * 430.0f * t) * 0.9f;
    default:
      return a * std::exp(-5.2f * g) *
             (std::sin(2.0f * kPi * 760.0f * t) + 0.48f * std::sin(2.0f * kPi * 1280.0f * t)) * 0.78f;
  }
}

}  // namespace

float soft_limit(float y) {
  if (std::isnan(y)) return y;
  const float magnitude = kKnee + kSoftRange * (1.0f - std::exp(-(std::fabs(y) - kKnee) / kSoftRange));
  return std::signbit(y) ? -magnitude : magnitude;
}

std::array<std::vector<float>, kClickTableCount> make_click_tables(std::uint32_t stream_rate) {
  static constexpr double kDurationsMs[5] = {24, 58, 13, 46, 34};
  const double r = std::max<std::uint32_t>(stream_rate, 1);
  const float rf = static_cast<float>(r);
  std::array<std::vector<float>, kClickTableCount> tables;
  for (std::size_t sound = 0; sound < 5; ++sound) {
    const auto n = std::max<std::size_t>(static_cast<std::size_t>(std::ceil(kDurationsMs[sound] / 1000.0 * r)), 2);
    auto& normal = tables[2 * sound];
    auto& accent = tables[2 * sound + 1];
    normal.resize(n);
    accent.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      const float g = static_cast<float>(k) / static_cast<float>(n - 1);
      const float t = static_cast<float>(k) / rf;
      const float a = std::min(28.0f * g, 1.0f);
      const float s = click_sample(static_cast<int>(sound), g, t, a);
      normal[k] = std::clamp(0.72f * s, -1.0f, 1.0f);
      accent[k] = std::clamp(s, -1.0f, 1.0f);
    }
  }
  return tables;
}

MixedOutputRenderer::MixedOutputRenderer(std::shared_ptr<EngineShared> shared,
                                         std::uint64_t generation, std::uint32_t channels,
                                         std::span<const RouteSpec> routes,
                                         std::uint32_t stream_rate, bool clock_owner)
    : click_tables_(make_click_tables(stream_rate)),
      rate_(std::max<std::uint32_t>(stream_rate, 1)),
      shared_(std::move(shared)),
      generation_(generation),
      channels_(std::max<std::uint32_t>(channels, 1)),
      stream_rate_(stream_rate),
      clock_owner_(clock_owner) {
  routes_.reserve(routes.size());
  for (const RouteSpec& given : routes) {
    Route route;
    route.output_index = given.output_index;
    // A channel past the frame would write outside the buffer.
    route.left_channel = std::min(given.left_channel, channels_ - 1);
    route.right_channel = std::min(given.right_channel, channels_ - 1);
    route.mono = given.mono;
    routes_.push_back(route);
  }
}

void MixedOutputRenderer::clear_route_frames() {
  for (Route& route : routes_) {
    route.current.reset();
    route.previous.reset();
  }
}

std::optional<QueuedFrame> MixedOutputRenderer::select_frame_rt(Route& route, double u, std::size_t max_examined) {
  FrameQueue* queue = route.output_index < kMaxOutputs
                          ? shared_->frame_queues[route.output_index].get()
                          : nullptr;
  auto next = [&]() -> std::optional<QueuedFrame> {
    QueuedFrame frame;
    if (queue != nullptr && queue->try_pop(frame)) return frame;
    return std::nullopt;
  };
  std::optional<QueuedFrame> candidate = route.current ? route.current : next();
  route.current.reset();
  for (std::size_t examined = 1; candidate; ++examined) {
    const double tolerance = kFrameTolerance * candidate->frame_seconds;
    if (candidate->song_time < u - tolerance) {
      route.previous = candidate;
      if (examined >= max_examined) return std::nullopt;
      candidate = next();
      continue;
    }
    if (candidate->song_time > u + tolerance) {
      route.current = candidate;
      if (route.previous &&
          std::fabs(route.previous->song_time - u) <= kFrameTolerance * route.previous->frame_seconds) {
        return route.previous;
      }
      return std::nullopt;
    }
    route.previous = candidate;
    return candidate;
  }
  return std::nullopt;
}

void MixedOutputRenderer::render_rt(std::span<float> buffer, const BufferPlacement& where) {
  EngineShared& s = *shared_;
  if (s.stream_generation.load(std::memory_order_acquire) != generation_) {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    return;
  }
  if (!s.playing.load(std::memory_order_acquire)) {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    primed_ = false;
    underrun_run_frames_ = 0;
    return;
  }

  // Everything the buffer needs, read once. The timing set is read whole, so
  // a rate change is seen either entirely or not at all: a new rate paired
  // with a position not yet rescaled would play one buffer at the wrong
  // song time (and could even take it for the end of the song).
  Timing timing;
  if (!s.read_timing_rt(timing)) {
    // A writer stalled in the middle of a change: one silent buffer rather
    // than a torn one; the clock does not move and nothing is counted.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    return;
  }
  const bool playing = s.playing.load(std::memory_order_acquire);
  const double rate_hz = std::max<std::uint32_t>(timing.sample_rate_hz, 1);
  const std::uint64_t timing_generation = timing.timing_generation;
  const std::uint64_t p0 = timing.position_frames;
  const std::uint64_t revision = s.revision.load(std::memory_order_acquire);
  const float volume = static_cast<float>(s.backing_volume_milli.load(std::memory_order_relaxed)) / 1000.0f;
  const float target = static_cast<float>(s.backing_gain_milli.load(std::memory_order_relaxed)) / 1000.0f;
  const bool metronome_enabled = s.metronome_enabled.load(std::memory_order_relaxed);
  const double beat_frames = std::max<std::uint32_t>(timing.beat_frames, 1);
  const std::uint32_t beats_per_bar = std::max<std::uint32_t>(s.beats_per_bar.load(std::memory_order_relaxed), 1);
  const double phase_frames = static_cast<double>(timing.metronome_phase_frames);
  const double anchor_frames = static_cast<double>(timing.metronome_anchor_frames);
  const float metronome_volume = static_cast<float>(s.metronome_volume_milli.load(std::memory_order_relaxed));
  const std::uint32_t sound = std::min<std::uint32_t>(s.metronome_sound.load(std::memory_order_relaxed), 4);
  const double m = milli_rate(timing.playback_rate_milli);
  const std::uint64_t click_mask = s.metronome_output_mask.load(std::memory_order_relaxed);
  const bool bridge_active = s.bridge_active.load(std::memory_order_relaxed);
  const auto plan_ref = s.playback_plan.load();  // held for the whole buffer
  const PlaybackPlan* plan = plan_ref.get();
  const bool stems_loaded = s.loaded_stems.present();

  if (revision != seen_revision_) {
    seen_revision_ = revision;
    primed_ = false;
    underrun_run_frames_ = 0;
    clear_route_frames();
  }

  if (clock_owner_) {
    output_seconds_ = static_cast<double>(p0) / rate_hz;
  } else if (timing_generation != seen_timing_generation_ || !primed_) {
    output_seconds_ = static_cast<double>(p0) / rate_hz;
    seen_timing_generation_ = timing_generation;
    clear_route_frames();
  }

  // A start lands wherever its moment has put the position: a scheduled
  // start runs a little after its deadline and skips the time it is late,
  // past the head of the frames queued for the start point. Its first frame
  // passes all of them at once, so the start is heard whole from its first
  // buffer; in steady play a few per frame keep the callback short.
  const bool starting = !primed_;
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  const std::size_t frames = buffer.size() / channels_;

  // A scheduled start is put at its moment within the buffer that begins it.
  std::uint64_t lead = 0;  // frames of the buffer heard before the moment
  std::uint64_t skip = 0;  // song frames a late start passes over
  const bool anchored = starting && timing.start_moment_us != 0 &&
                        timing.start_anchor_generation == timing_generation &&
                        timing.start_moment_us != placed_moment_us_ &&
                        where.place != platform::BufferPlace::Unknown;
  if (anchored) {
    // Behind the stream's queue it would be heard a queue late: the stream
    // writes it ahead of the queue instead, next.
    if (where.place == platform::BufferPlace::Queued) return;
    const double anchor = static_cast<double>(timing.start_anchor_frames);
    // Another device's renderer starts the song where the clock owner did,
    // whatever the owner has rendered since.
    const double base = clock_owner_ ? static_cast<double>(p0) : anchor;
    const double moment_ms =
        static_cast<double>(timing.start_moment_us) / 1000.0 + (base - anchor) / rate_hz * 1000.0;
    const double early_frames = (moment_ms - where.heard_ms) * rate_ / 1000.0;
    // A placing that far off is no placing: the start begins as it is.
    if (std::fabs(early_frames) <= rate_) {
      if (!clock_owner_) output_seconds_ = anchor / rate_hz;
      if (early_frames > 0.0) {
        lead = std::min<std::uint64_t>(round_u64(early_frames), frames);
      } else if (timing.start_may_skip) {
        skip = round_u64(-early_frames * rate_hz / rate_);
      }
    }
    // The whole buffer comes before the moment: the rest of the beginning
    // follows it and places the start.
    if (lead == frames && frames != 0) return;
    placed_moment_us_ = timing.start_moment_us;
    output_seconds_ += static_cast<double>(skip) / rate_hz;
  }

  if (!primed_) smoothed_gain_ = target;
  const float step = (target - smoothed_gain_) / std::max(static_cast<float>(stream_rate_) * 0.02f, 1.0f);

  if (frames == 0) {
    underrun_run_frames_ = 0;
    primed_ = true;
    if (clock_owner_) advance_position_rt(timing, 0, 0, 0, revision, plan);
    return;
  }

  const std::optional<double> end = plan ? plan->duration_seconds : std::nullopt;
  const std::optional<double> loop_start = plan ? plan->loop_start_seconds : std::nullopt;
  bool underrun = false;

  for (std::size_t i = lead; i < frames; ++i) {
    smoothed_gain_ += step;
    if (step > 0.0f) smoothed_gain_ = std::min(smoothed_gain_, target);
    if (step < 0.0f) smoothed_gain_ = std::max(smoothed_gain_, target);

    const double t = output_seconds_ + static_cast<double>(i - lead) / rate_;
    const double u = m * t;

    // The click grid in force at this output time.
    double beat = beat_frames / rate_hz;
    std::uint32_t bar = beats_per_bar;
    double phase = phase_frames / rate_hz;
    double anchor = anchor_frames / rate_hz;
    bool muted = false;
    bool click_allowed = metronome_enabled && playing;
    if (plan != nullptr) {
      const double folded = (loop_start && end && u >= *end) ? fold_into_loop(u, *loop_start, *end) : u;
      const double removed = (u - folded) / m;
      if (const PlanBlock* block = block_at(plan->blocks, folded)) {
        beat = 60.0 / block->bpm / m;
        bar = std::max<std::uint32_t>(block->beats, 1);
        phase = block->phase_seconds / m + removed;
        anchor = block->start_seconds / m + removed;
      } else {
        phase = phase_frames / rate_hz + removed;
        if (removed > 0.0 && loop_start) anchor = *loop_start / m + removed;
      }
      if (!loop_start) {
        muted = end && u >= *end;
        click_allowed = metronome_enabled && playing && !muted;
      }
    }
    const bool click_active = click_allowed && t >= phase;
    std::uint64_t beat_index = 0;
    double within = 0.0;
    double onset = 0.0;
    if (click_active) {
      beat_index = trunc_u64(std::floor((t - phase) / beat));
      within = std::fmod(t - phase, beat);
      onset = beat * static_cast<double>(beat_index) + phase;
    }

    float* frame = buffer.data() + i * channels_;
    for (Route& route : routes_) {
      float g = 0.0f;
      float h = 0.0f;
      const std::size_t examine = starting && i == lead ? kMaxExaminedAtStart : kMaxExamined;
      if (const auto selected = select_frame_rt(route, u, examine)) {
        const float gain = muted ? 0.0f
                                 : (1.0f - static_cast<float>(route.ramp) / static_cast<float>(kFadeInSteps)) *
                                       volume * smoothed_gain_;
        if (route.ramp > 0) --route.ramp;
        g = selected->left * gain;
        h = selected->right * gain;
      } else if (stems_loaded) {
        route.ramp = kFadeInSteps;
        underrun = true;
      }

      float c = 0.0f;
      const bool on_output = route.output_index < 64 && ((click_mask >> route.output_index) & 1u) != 0;
      if (click_active && on_output && onset + 0.5 / rate_ >= anchor) {
        const std::size_t table = 2 * sound + (beat_index % bar == 0 ? 1 : 0);
        const std::uint64_t k = trunc_u64(std::floor(rate_ * within));
        const auto& samples = click_tables_[table];
        if (k < samples.size()) c = samples[k] * metronome_volume / 1000.0f;
      }

      if (route.mono || route.left_channel == route.right_channel) {
        frame[route.left_channel] = combine(frame[route.left_channel], (g + h) * 0.5f, c);
      } else {
        frame[route.left_channel] = combine(frame[route.left_channel], g, c);
        frame[route.right_channel] = combine(frame[route.right_channel], h, c);
      }
    }
  }

  if (underrun && (clock_owner_ || bridge_active)) {
    s.underrun_count.fetch_add(1, std::memory_order_relaxed);
    underrun_run_frames_ = saturating_add(underrun_run_frames_, frames);
    if (static_cast<double>(underrun_run_frames_) >= 2.0 * static_cast<double>(stream_rate_)) {
      s.output_state.store(kOutputUnderrunStopped);
      s.playing.store(false);
    }
  } else {
    underrun_run_frames_ = 0;
  }
  output_seconds_ += static_cast<double>(frames - lead) / rate_;
  primed_ = true;
  if (clock_owner_) advance_position_rt(timing, frames, lead, skip, revision, plan);
}

void MixedOutputRenderer::advance_position_rt(const Timing& timing, std::uint64_t frames, std::uint64_t lead,
                                              std::uint64_t skip, std::uint64_t revision, const PlaybackPlan* plan) {
  EngineShared& s = *shared_;
  const std::uint64_t p0 = timing.position_frames;
  const double rate_hz = std::max<std::uint32_t>(timing.sample_rate_hz, 1);
  const double rate = milli_rate(timing.playback_rate_milli);
  if (s.stream_generation.load(std::memory_order_acquire) != generation_) return;
  const std::uint64_t first = saturating_add(p0, skip);  // the song's first frame in this buffer
  std::uint64_t next = saturating_add(first, frames - std::min(lead, frames));
  std::optional<std::uint64_t> cap;
  if (plan != nullptr && plan->duration_seconds && !plan->loop_start_seconds) {
    cap = saturating_add(timing.preroll_frames, ceil_u64(*plan->duration_seconds * rate_hz / rate));
    next = std::max(std::min(next, *cap), p0);
  }
  std::uint64_t expected = p0;
  // A seek or a rate change that moved the position meanwhile wins.
  if (!s.position_frames.compare_exchange_strong(expected, next)) return;
  advance_loop_counters(s, plan, timing, p0, next);
  if (cap && next >= *cap && s.revision.load() == revision) {
    // The end is heard once what the device still holds ahead of this buffer
    // has played out: the heard delay measured for this buffer, less the
    // buffer itself. A break counted from the rendered end would come short
    // by the whole device queue.
    const double remaining = static_cast<double>(saturating_sub(*cap, first)) / rate_hz * 1000.0;
    const double stream_rate = std::max<std::uint32_t>(stream_rate_, 1);
    const double buffer_ms = static_cast<double>(frames) * 1000.0 / stream_rate;
    const double ahead_ms = std::max(s.heard_delay_us.load() / 1000.0 - buffer_ms, 0.0) +
                            static_cast<double>(lead) * 1000.0 / stream_rate;
    s.end_at_ms.store(std::max<std::uint64_t>(ceil_u64(s.now_ms_rt() + ahead_ms + remaining), 1));
    s.playing.store(false);
  }
}

OutputCallback::OutputCallback(std::unique_ptr<MixedOutputRenderer> owned)
    : renderer(std::move(owned)) {}

namespace {

// How far a stream's latency readings may step about the figure it holds
// while it places its starts (see measure_latency_rt).
constexpr std::int64_t kHeldLatencyStepUs = 5'000;

void measure_latency_rt(MixedOutputRenderer& renderer, const BufferTiming& timing, std::size_t samples) {
  if (!renderer.clock_owner()) return;
  EngineShared& shared = renderer.shared();
  if (shared.stream_generation.load() != renderer.generation()) return;
  const auto store_us = [](std::atomic<std::uint32_t>& field, std::int64_t nanos) {
    field.store(static_cast<std::uint32_t>(std::clamp<std::int64_t>(nanos / 1000, 0, 2'000'000)));
  };
  // Not measured yet: the last measured figure stands (none after a reset).
  //
  // A caller of a scheduled start reads this figure, adds its own
  // correction and hands the sum back; the start then takes the figure of
  // its own moment off the sum again to find the correction. A figure that
  // moved in between moves the start by as much: a sound server's latency
  // readings step by up to its render block with where in the block each
  // was taken (1.8, 2.8 and 3.7 ms on a loaded machine's null sink, read
  // apart by a binding's moment), and a whole group's starts over one
  // binding were heard a millisecond early. While the stream places starts
  // itself, where it knows they are heard, the figure decides nothing of
  // when a start is heard but the correction: it holds there until a
  // reading leaves it by more than such a step (a sink settling after a
  // stream opens, a sink that changed), and follows every reading else.
  if (timing.output_latency_ns >= 0) {
    const std::int64_t held_us = shared.output_latency_us.load();
    const bool placing = timing.place_lead_ns >= 0;
    const std::int64_t moved_us = timing.output_latency_ns / 1000 - held_us;
    if (!placing || held_us == 0 || std::abs(moved_us) > kHeldLatencyStepUs)
      store_us(shared.output_latency_us, timing.output_latency_ns);
  }
  // At least 1 µs while the stream can place a start: 0 says it cannot.
  shared.start_place_lead_us.store(
      timing.place_lead_ns >= 0
          ? static_cast<std::uint32_t>(std::clamp<std::int64_t>(timing.place_lead_ns / 1000, 1, 2'000'000))
          : 0);
  // The buffer's first frame is heard at playback_ns; the rendered position
  // after it is its last frame's, one buffer later still.
  const std::int64_t behind = timing.playback_ns > timing.callback_ns
                                  ? timing.playback_ns - timing.callback_ns
                                  : std::max<std::int64_t>(timing.output_latency_ns, 0);
  const std::uint64_t frames = samples / std::max(renderer.channels(), 1u);
  const auto buffer_ns =
      static_cast<std::int64_t>(frames * 1'000'000'000ull / std::max(renderer.stream_rate(), 1u));
  store_us(shared.heard_delay_us, behind + buffer_ns);
}

// Where the buffer is heard on the engine clock: the stream's instants are
// on the monotonic clock, the callback's own one being now.
BufferPlacement placement_of(const MixedOutputRenderer& renderer, const BufferTiming& timing) {
  BufferPlacement where;
  where.place = timing.place;
  if (where.place != platform::BufferPlace::Unknown) {
    where.heard_ms =
        renderer.shared().now_ms_rt() + static_cast<double>(timing.playback_ns - timing.callback_ns) / 1e6;
  }
  return where;
}

std::span<float> scratch_for(OutputCallback& callback, std::size_t samples) {
  if (callback.scratch.size() < samples) callback.scratch.resize(samples, 0.0f);
  return {callback.scratch.data(), samples};
}

}  // namespace

std::int16_t to_i16_sample(float value) {
  if (std::isnan(value)) return 0;
  return static_cast<std::int16_t>(std::trunc(std::clamp(value * 32768.0f, -32768.0f, 32767.0f)));
}

std::uint16_t to_u16_sample(float value) {
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_i16_sample(value)) ^ 0x8000u);
}

void output_callback_f32(OutputCallback& callback, std::span<float> buffer, const BufferTiming& timing) {
  measure_latency_rt(*callback.renderer, timing, buffer.size());
  callback.renderer->render_rt(buffer, placement_of(*callback.renderer, timing));
}

void output_callback_i16(OutputCallback& callback, std::span<std::int16_t> buffer,
                         const BufferTiming& timing) {
  measure_latency_rt(*callback.renderer, timing, buffer.size());
  const auto scratch = scratch_for(callback, buffer.size());
  callback.renderer->render_rt(scratch, placement_of(*callback.renderer, timing));
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = to_i16_sample(scratch[i]);
}

void output_callback_u16(OutputCallback& callback, std::span<std::uint16_t> buffer,
                         const BufferTiming& timing) {
  measure_latency_rt(*callback.renderer, timing, buffer.size());
  const auto scratch = scratch_for(callback, buffer.size());
  callback.renderer->render_rt(scratch, placement_of(*callback.renderer, timing));
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = to_u16_sample(scratch[i]);
}

}  // namespace audio
