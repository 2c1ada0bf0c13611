#include "audio/timestretch_worker.hpp"

#include <SoundTouch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/engine_shared.hpp"
#include "audio/numeric.hpp"
#include "core/log.hpp"
#include "platform/realtime.hpp"

namespace audio {
namespace {

constexpr std::size_t kMixSamples = kStretchChunkFrames * 2;
constexpr auto kUnderrunReportInterval = std::chrono::seconds(1);


std::int64_t saturating_add_i64(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// Milliseconds to frames at `rate`, half away from zero, saturating, NaN as 0.
std::int64_t ms_to_frames(std::int64_t ms, double rate) {
  const double frames = std::round(static_cast<double>(ms) / 1000.0 * rate);
  if (std::isnan(frames)) return 0;
  if (frames >= 9.2233720368547758e18) return INT64_MAX;
  if (frames <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(frames);
}

std::uint64_t ceil_frames(double seconds, std::uint32_t rate_hz) {
  const double frames = std::ceil(seconds * rate_hz);
  if (!(frames > 0.0)) return 0;
  if (frames >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

StemSet set_of(const LoadedStems& loaded) { return {loaded.stems, loaded.sample_rate}; }

}  // namespace

void mix_stems_into(const StemSet& set, std::uint64_t first_frame, std::uint32_t engine_rate_hz,
                    std::int64_t backing_offset_ms, std::uint64_t output_mask, float* destination,
                    std::size_t sample_count) {
  const double stem_rate = std::max<std::uint32_t>(set.sample_rate, 1);
  const double step = stem_rate / std::max<std::uint32_t>(engine_rate_hz, 1);
  const std::int64_t backing = ms_to_frames(backing_offset_ms, stem_rate);
  const std::size_t frames = sample_count / 2;
  for (const LoadedStem& stem : set.stems) {
    if (!stem.enabled || !(stem.volume > 0.0f) || (stem.output_mask & output_mask) == 0 || !stem.prepared) continue;
    const std::span<const float> pcm = stem.prepared->samples();
    const std::uint64_t count = stem.prepared->frame_count;
    if (count == 0) continue;
    const double shift = static_cast<double>(saturating_add_i64(backing, ms_to_frames(stem.offset_ms, stem_rate)));
    const float volume = stem.volume;
    auto sample = [&](std::uint64_t index) { return index < pcm.size() ? pcm[index] : 0.0f; };
    for (std::size_t j = 0; j < frames; ++j) {
      const std::uint64_t r = saturating_add(first_frame, j);
      const double u = step * static_cast<double>(r) - shift;
      if (!(u >= 0.0) || u >= static_cast<double>(count)) continue;
      const auto a = static_cast<std::uint64_t>(u);
      const std::uint64_t b = std::min(a + 1, count - 1);
      const auto phi = static_cast<float>(u - static_cast<double>(a));
      const float la = sample(2 * a), lb = sample(2 * b);
      const float ra = sample(2 * a + 1), rb = sample(2 * b + 1);
      destination[2 * j] += (la + (lb - la) * phi) * volume;
      destination[2 * j + 1] += (ra + (rb - ra) * phi) * volume;
    }
  }
}

LoopMapping map_loop_frame(const PlaybackPlan& plan, std::uint32_t rate_hz, std::uint64_t frame) {
  if (!plan.duration_seconds || !plan.loop_start_seconds) return {frame, std::nullopt};
  const std::uint64_t end = ceil_frames(*plan.duration_seconds, rate_hz);
  const std::uint64_t start = ceil_frames(*plan.loop_start_seconds, rate_hz);
  // A loop that starts at or after its end plays one frame over and over
  // instead of dividing by zero or running backwards.
  const std::uint64_t length = end > start ? end - start : 1;
  if (frame < end) return {frame, end - frame};
  const std::uint64_t into = (frame - end) % length;
  return {start + into, length - into};
}

std::vector<ChunkPiece> cut_chunk(const PlaybackPlan& plan, std::uint32_t rate_hz, std::uint64_t cursor,
                                  std::uint32_t frames) {
  std::vector<ChunkPiece> pieces;
  const double rate = std::max<std::uint32_t>(rate_hz, 1);
  std::uint32_t offset = 0;
  while (offset < frames) {
    const LoopMapping mapped = map_loop_frame(plan, rate_hz, saturating_add(cursor, offset));
    std::uint64_t length = frames - offset;
    if (mapped.frames_left) length = std::min(length, *mapped.frames_left);
    const PlanBlock* block = block_at(plan.blocks, static_cast<double>(mapped.frame) / rate);
    if (block != nullptr) {
      const auto next = static_cast<std::size_t>(block - plan.blocks.data()) + 1;
      if (next < plan.blocks.size()) {
        const std::uint64_t next_start = ceil_frames(plan.blocks[next].start_seconds, rate_hz);
        if (next_start > mapped.frame) length = std::min(length, next_start - mapped.frame);
      }
    }
    length = std::max<std::uint64_t>(length, 1);
    pieces.push_back({offset, static_cast<std::uint32_t>(length), mapped.frame, block});
    offset += static_cast<std::uint32_t>(length);
  }
  return pieces;
}

struct TimestretchWorker::State {
  struct Output {
    std::unique_ptr<soundtouch::SoundTouch> stretcher;  // null: passed through
    std::vector<float> mix = std::vector<float>(kMixSamples);
    std::vector<float> pending;
    std::vector<float> aligned;  // alignment queue, interleaved
    std::uint64_t next_frame = 0;
  };
  struct Alignment {
    double start_rate = 1.0;
    std::uint64_t base = 0;
    double rate = 1.0;
  };
  std::uint64_t seen_revision = std::numeric_limits<std::uint64_t>::max();
  std::size_t count = 1;
  std::uint64_t cursor = 0;
  std::vector<Output> outputs;
  std::vector<float> received = std::vector<float>(16'384);
  std::optional<Alignment> alignment;
  std::uint64_t reported_underruns = 0;
  std::chrono::steady_clock::time_point reported_at = std::chrono::steady_clock::now();
};

TimestretchWorker::TimestretchWorker(EngineShared& shared) : shared_(shared), state_(std::make_unique<State>()) {}
TimestretchWorker::~TimestretchWorker() = default;

void TimestretchWorker::report_underruns() {
  const std::uint64_t underruns = shared_.underrun_count.load();
  const auto now = std::chrono::steady_clock::now();
  if (underruns == state_->reported_underruns || now - state_->reported_at < kUnderrunReportInterval) return;
  const std::uint64_t increase = underruns > state_->reported_underruns ? underruns - state_->reported_underruns : 0;
  core::log::error("audio::timestretch", "audio render underruns: +" + std::to_string(increase) + " (total " +
                                             std::to_string(underruns) + ")");
  state_->reported_underruns = underruns;
  state_->reported_at = now;
}

void TimestretchWorker::rebuild(std::uint64_t revision) {
  State& s = *state_;
  s.seen_revision = revision;
  s.count = shared_.bridge_active.load()
                ? 1
                : std::clamp<std::size_t>(shared_.output_count.load(), 1, kMaxOutputs);
  const double rate = milli_rate(shared_.playback_rate_milli.load());
  const std::uint32_t rate_hz = std::max<std::uint32_t>(shared_.sample_rate_hz.load(), 1);
  const std::uint64_t position = shared_.position_frames.load();
  s.cursor = round_u64(static_cast<double>(position) * rate);
  s.outputs.resize(s.count);
  for (auto& output : s.outputs) {
    output.stretcher.reset();
    // Only a rate of exactly 1.000 passes through; 0.999 is already stretched.
    if (std::abs(rate - 1.0) >= 0.0005) {
      output.stretcher = std::make_unique<soundtouch::SoundTouch>();
      output.stretcher->setChannels(2);
      output.stretcher->setSampleRate(rate_hz);
      output.stretcher->setTempo(rate);
      output.stretcher->setSetting(SETTING_USE_QUICKSEEK, 0);
    }
    output.pending.clear();
    output.pending.reserve(32'768);
    output.aligned.clear();
    output.next_frame = position;
  }
  s.alignment.reset();
  auto pending = shared_.pending_start.lock_ignoring_poison();
  if (*pending >= 0 && static_cast<std::uint64_t>(*pending) == revision) {
    const double start_rate = milli_rate(std::max<std::uint32_t>(shared_.pending_start_rate_milli.load(), 1));
    s.alignment = State::Alignment{start_rate, position, rate};
  }
}

std::size_t TimestretchWorker::fill_level() const {
  const State& s = *state_;
  std::size_t level = 0;
  if (s.alignment) {
    for (const auto& output : s.outputs) level = std::max(level, output.aligned.size() / 2);
    return level;
  }
  for (std::size_t i = 0; i < s.count; ++i) level = std::max(level, shared_.frame_queues[i]->size_approx());
  return level;
}

void TimestretchWorker::mix_chunk(const LoadedStems& loaded, const PlaybackPlan* plan) {
  State& s = *state_;
  const std::uint32_t rate_hz = std::max<std::uint32_t>(shared_.sample_rate_hz.load(), 1);
  const std::int64_t backing = shared_.backing_offset_ms.load();
  const bool bridge = shared_.bridge_active.load();
  const std::uint64_t first = s.cursor;
  s.cursor = saturating_add(s.cursor, kStretchChunkFrames);
  std::vector<ChunkPiece> pieces;
  if (plan != nullptr) pieces = cut_chunk(*plan, rate_hz, first, kStretchChunkFrames);
  for (std::size_t i = 0; i < s.count; ++i) {
    auto& mix = s.outputs[i].mix;
    std::fill(mix.begin(), mix.end(), 0.0f);
    const std::uint64_t mask = bridge ? ~std::uint64_t{0} : std::uint64_t{1} << i;
    if (plan == nullptr) {
      mix_stems_into(set_of(loaded), first, rate_hz, backing, mask, mix.data(), kMixSamples);
      continue;
    }
    for (const ChunkPiece& piece : pieces) {
      const StemSet set = piece.block != nullptr && piece.block->stem_states
                              ? StemSet{*piece.block->stem_states, piece.block->stem_sample_rate}
                              : set_of(loaded);
      mix_stems_into(set, piece.source_frame, rate_hz, backing, mask, mix.data() + 2 * piece.offset,
                     2 * static_cast<std::size_t>(piece.frames));
    }
  }
}

bool TimestretchWorker::stretch() {
  State& s = *state_;
  for (std::size_t i = 0; i < s.count; ++i) {
    auto& output = s.outputs[i];
    output.pending.clear();
    if (!output.stretcher) {
      output.pending.assign(output.mix.begin(), output.mix.end());
      continue;
    }
    if (output.mix.size() % 2 != 0) {
      core::log::error("audio::timestretch", "output " + std::to_string(i + 1) +
                                                 " timestretch error: stereo input must contain complete frames");
      return false;
    }
    output.stretcher->putSamples(output.mix.data(), static_cast<unsigned>(output.mix.size() / 2));
    while (output.stretcher->numSamples() > 0) {
      const unsigned wanted = output.stretcher->numSamples();
      if (s.received.size() < std::size_t{wanted} * 2) s.received.resize(std::size_t{wanted} * 2);
      const unsigned got = output.stretcher->receiveSamples(s.received.data(), wanted);
      if (got == 0) break;
      output.pending.insert(output.pending.end(), s.received.begin(), s.received.begin() + 2 * got);
    }
  }
  return true;
}

void TimestretchWorker::publish_frames() {
  State& s = *state_;
  auto pending = shared_.pending_start.lock_ignoring_poison();
  if (shared_.revision.load() != s.seen_revision) return;
  const double rate_hz = std::max<std::uint32_t>(shared_.sample_rate_hz.load(), 1);
  if (!s.alignment) {
    const double rate = milli_rate(shared_.playback_rate_milli.load());
    for (std::size_t i = 0; i < s.count; ++i) {
      auto& output = s.outputs[i];
      const std::uint64_t c = output.next_frame;
      const std::size_t frames = output.pending.size() / 2;
      output.next_frame = saturating_add(c, frames);
      FrameQueue& queue = *shared_.frame_queues[i];
      for (std::size_t k = 0; k < frames; ++k) {
        const QueuedFrame frame{static_cast<double>(c + k) / rate_hz * rate, rate / rate_hz, output.pending[2 * k],
                                output.pending[2 * k + 1]};
        if (!queue.try_push(frame)) break;
      }
    }
    return;
  }
  const State::Alignment alignment = *s.alignment;
  std::size_t smallest = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i < s.count; ++i) {
    auto& output = s.outputs[i];
    output.aligned.insert(output.aligned.end(), output.pending.begin(), output.pending.end());
    output.next_frame = saturating_add(output.next_frame, output.pending.size() / 2);
    smallest = std::min(smallest, output.aligned.size() / 2);
  }
  const std::uint64_t position = shared_.position_frames.load();
  const double elapsed = static_cast<double>(position > alignment.base ? position - alignment.base : 0);
  const std::uint64_t consumed = round_u64(elapsed * alignment.start_rate / std::max(alignment.rate, 0.001));
  if (consumed > std::numeric_limits<std::uint64_t>::max() - kAlignmentLead) {
    s.alignment.reset();
    for (auto& output : s.outputs) output.aligned.clear();
    return;
  }
  if (smallest < consumed + kAlignmentLead) return;
  for (std::size_t i = 0; i < s.count; ++i) {
    auto& output = s.outputs[i];
    FrameQueue& queue = *shared_.frame_queues[i];
    queue.clear();
    const std::size_t frames = output.aligned.size() / 2;
    for (std::size_t k = consumed; k < frames; ++k) {
      const double song_frame = static_cast<double>(alignment.base + k);
      const QueuedFrame frame{song_frame / rate_hz * alignment.rate, alignment.rate / rate_hz, output.aligned[2 * k],
                              output.aligned[2 * k + 1]};
      if (!queue.try_push(frame)) break;
    }
    output.aligned.clear();
  }
  s.alignment.reset();
}

TimestretchWorker::Pass TimestretchWorker::pass() {
  State& s = *state_;
  report_underruns();
  // Swapped-out stems and plans are freed here, never on a render thread.
  shared_.reclaim_records();
  if (const std::uint64_t revision = shared_.revision.load(); revision != s.seen_revision) rebuild(revision);
  const std::size_t level = fill_level();
  bool full = level >= kStretchFillTarget;
  if (full && s.alignment) {
    // While a swap waits, the new audio must get ahead of the time that
    // passes; a worker that fell behind keeps producing instead of waiting
    // for a swap that could then never happen.
    std::size_t smallest = std::numeric_limits<std::size_t>::max();
    for (const auto& output : s.outputs) smallest = std::min(smallest, output.aligned.size() / 2);
    const std::uint64_t position = shared_.position_frames.load();
    const double elapsed =
        static_cast<double>(position > s.alignment->base ? position - s.alignment->base : 0);
    const std::uint64_t consumed =
        round_u64(elapsed * s.alignment->start_rate / std::max(s.alignment->rate, 0.001));
    if (smallest < consumed + kAlignmentLead) full = false;
  }
  if (full) return Pass::Full;
  const auto loaded = shared_.loaded_stems.load();
  if (!loaded) return Pass::Idle;
  const auto plan = shared_.playback_plan.load();
  mix_chunk(*loaded, plan.get());
  if (!stretch()) return Pass::Idle;
  publish_frames();
  return Pass::Produced;
}

void timestretch_worker(std::weak_ptr<EngineShared> weak) {
  platform::request_realtime_scheduling(platform::RealtimeThread::TimeStretch);
  std::unique_ptr<TimestretchWorker> worker;
  for (;;) {
    // Holding the record only weakly lets an engine that is dropped (tests
    // make many) take its queues with it; the program's engine lives on.
    const std::shared_ptr<EngineShared> shared = weak.lock();
    if (!shared) return;
    if (!worker) worker = std::make_unique<TimestretchWorker>(*shared);
    const TimestretchWorker::Pass pass = worker->pass();
    if (pass == TimestretchWorker::Pass::Full) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (pass == TimestretchWorker::Pass::Idle) std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
}

}  // namespace audio
