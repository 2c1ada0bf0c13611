#include "audio/timestretch_worker.hpp"

#include <SoundTouch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "audio/engine_shared.hpp"
#include "audio/numeric.hpp"
#include "core/log.hpp"
#include "platform/realtime.hpp"

namespace audio {
namespace {

constexpr std::size_t kMixSamples = kStretchChunkFrames * 2;
constexpr auto kUnderrunReportInterval = std::chrono::seconds(1);
// Below 2^52 frames (thousands of years of audio) doubles hold frame numbers
// exactly, so whole-frame arithmetic gives what the general path would.
constexpr std::uint64_t kExactFrames = std::uint64_t{1} << 52;
constexpr std::int64_t kExactShift = std::int64_t{1} << 52;
// The longest wait of a worker with nothing to do.
constexpr double kLongWaitMs = 1000.0;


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

namespace {

// One stem's contribution to a stretch of the destination: `samples` floats
// of `in` times `volume`, added at `out`.
struct StemRun {
  float* out = nullptr;
  const float* in = nullptr;
  std::size_t samples = 0;
  float volume = 0.0f;
};

// Adds the runs a block of the destination at a time, every stem into the
// block before the next block: the block stays in the first-level cache and
// the stems are read as parallel streams. Runs that cover the same samples
// go four at a time, the sum held in a register between them; each sample
// still gets its stems added one after another in list order, so the mix
// is the same to the bit as one stem at a time. Built for AVX2 as well,
// picked where the processor has it (no fused multiply-add, which would
// round differently). Not under ThreadSanitizer: the picking runs while
// the program is loaded, before the sanitizer's runtime is ready, and ends
// it there.
#if defined(__SANITIZE_THREAD__)
#define TESSARO_MIX_CLONES
#else
#define TESSARO_MIX_CLONES __attribute__((target_clones("avx2", "default")))
#endif
TESSARO_MIX_CLONES void add_runs(const StemRun* runs, std::size_t count,
                                                                float* destination, std::size_t sample_count) {
  constexpr std::size_t kBlock = 512;  // samples: 2 KiB of the destination
  for (std::size_t start = 0; start < sample_count; start += kBlock) {
    const std::size_t stop = std::min(start + kBlock, sample_count);
    auto span_of = [&](const StemRun& run) {
      const auto run_start = static_cast<std::size_t>(run.out - destination);
      return std::pair{std::max(start, run_start), std::min(stop, run_start + run.samples)};
    };
    auto input = [&](const StemRun& run, std::size_t from) {
      return run.in + (from - static_cast<std::size_t>(run.out - destination));
    };
    std::size_t r = 0;
    while (r < count) {
      const auto [from, to] = span_of(runs[r]);
      if (from >= to) {
        ++r;
        continue;
      }
      float* out = destination + from;
      const std::size_t n = to - from;
      if (r + 4 <= count && span_of(runs[r + 1]) == std::pair{from, to} &&
          span_of(runs[r + 2]) == std::pair{from, to} && span_of(runs[r + 3]) == std::pair{from, to}) {
        const float* a = input(runs[r], from);
        const float* b = input(runs[r + 1], from);
        const float* c = input(runs[r + 2], from);
        const float* d = input(runs[r + 3], from);
        const float va = runs[r].volume, vb = runs[r + 1].volume, vc = runs[r + 2].volume, vd = runs[r + 3].volume;
        for (std::size_t i = 0; i < n; ++i) {
          float sum = out[i] + a[i] * va;
          sum = sum + b[i] * vb;
          sum = sum + c[i] * vc;
          out[i] = sum + d[i] * vd;
        }
        r += 4;
        continue;
      }
      const float* in = input(runs[r], from);
      const float volume = runs[r].volume;
      for (std::size_t i = 0; i < n; ++i) out[i] += in[i] * volume;
      ++r;
    }
  }
}

// Asks the memory system for the PCM that mixing `frames` song frames from
// `first_frame` will read, so that it arrives while the stretcher works on
// the chunk before. Only a hint: it never faults and never waits.
void prefetch_stems(const StemSet& set, std::uint64_t first_frame, std::uint32_t engine_rate_hz,
                    std::int64_t backing_offset_ms, std::size_t frames) {
  constexpr std::size_t kLineFloats = 64 / sizeof(float);
  const double stem_rate = std::max<std::uint32_t>(set.sample_rate, 1);
  const double step = stem_rate / std::max<std::uint32_t>(engine_rate_hz, 1);
  const std::int64_t backing = ms_to_frames(backing_offset_ms, stem_rate);
  for (const LoadedStem& stem : set.stems) {
    if (!stem.enabled || !(stem.volume > 0.0f) || !stem.prepared) continue;
    const std::span<const float> pcm = stem.prepared->samples();
    const double shift = static_cast<double>(saturating_add_i64(backing, ms_to_frames(stem.offset_ms, stem_rate)));
    const double from = std::floor(step * static_cast<double>(first_frame) - shift);
    const double to = from + std::ceil(step * static_cast<double>(frames)) + 2.0;
    const double limit = static_cast<double>(pcm.size() / 2);
    if (!(to > 0.0) || !(from < limit)) continue;
    const auto begin = static_cast<std::size_t>(std::max(from, 0.0)) * 2;
    const auto end = static_cast<std::size_t>(std::min(to, limit)) * 2;
    for (std::size_t i = begin; i < end; i += kLineFloats) __builtin_prefetch(pcm.data() + i, 0, 2);
  }
}

}  // namespace

void mix_stems_into(const StemSet& set, std::uint64_t first_frame, std::uint32_t engine_rate_hz,
                    std::int64_t backing_offset_ms, std::uint64_t output_mask, float* destination,
                    std::size_t sample_count) {
  const double stem_rate = std::max<std::uint32_t>(set.sample_rate, 1);
  const double step = stem_rate / std::max<std::uint32_t>(engine_rate_hz, 1);
  const std::int64_t backing = ms_to_frames(backing_offset_ms, stem_rate);
  const std::size_t frames = sample_count / 2;
  constexpr std::size_t kMaxRuns = 16;
  StemRun runs[kMaxRuns];
  std::size_t run_count = 0;
  for (const LoadedStem& stem : set.stems) {
    if (!stem.enabled || !(stem.volume > 0.0f) || (stem.output_mask & output_mask) == 0 || !stem.prepared) continue;
    const std::span<const float> pcm = stem.prepared->samples();
    const std::uint64_t count = stem.prepared->frame_count;
    if (count == 0) continue;
    const std::int64_t shift_frames = saturating_add_i64(backing, ms_to_frames(stem.offset_ms, stem_rate));
    const float volume = stem.volume;
    if (step == 1.0 && first_frame < kExactFrames && shift_frames > -kExactShift && shift_frames < kExactShift &&
        count < kExactFrames) {
      // Stem prepared at the engine rate: every position is a whole frame,
      // the interpolation weight is 0, and the stem adds one contiguous run
      // scaled by its volume, which the compiler turns into vector code.
      const std::int64_t first = static_cast<std::int64_t>(first_frame) - shift_frames;
      const std::int64_t available = static_cast<std::int64_t>(std::min<std::uint64_t>(count, pcm.size() / 2));
      const std::int64_t begin = std::clamp<std::int64_t>(-first, 0, static_cast<std::int64_t>(frames));
      const std::int64_t end = std::clamp<std::int64_t>(available - first, begin, static_cast<std::int64_t>(frames));
      if (end > begin) {
        runs[run_count++] = {destination + 2 * begin, pcm.data() + 2 * (first + begin),
                             static_cast<std::size_t>(2 * (end - begin)), volume};
        if (run_count == kMaxRuns) {
          add_runs(runs, run_count, destination, 2 * frames);
          run_count = 0;
        }
      }
      continue;
    }
    const double shift = static_cast<double>(shift_frames);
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
  add_runs(runs, run_count, destination, 2 * frames);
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

// Interleaved samples that grow without being zeroed first: the worker
// writes every sample it appends.
class SampleRun {
 public:
  std::size_t size() const { return size_; }
  const float* data() const { return data_.get(); }
  void clear() { size_ = 0; }
  // Room for `count` more samples at the end; they count as held.
  float* append(std::size_t count) {
    if (size_ + count > capacity_) {
      const std::size_t capacity = std::max(size_ + count, 2 * capacity_);
      auto grown = std::make_unique_for_overwrite<float[]>(capacity);
      if (size_ > 0) std::copy_n(data_.get(), size_, grown.get());
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    float* at = data_.get() + size_;
    size_ += count;
    return at;
  }
  void append(const float* samples, std::size_t count) { std::copy_n(samples, count, append(count)); }
  void drop_back(std::size_t count) { size_ -= std::min(count, size_); }
  // Drops the first `count` samples.
  void drop_front(std::size_t count) {
    count = std::min(count, size_);
    std::copy(data_.get() + count, data_.get() + size_, data_.get());
    size_ -= count;
  }

 private:
  std::unique_ptr<float[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct TimestretchWorker::State {
  struct Output {
    std::unique_ptr<soundtouch::SoundTouch> stretcher;  // null: passed through
    std::vector<float> mix = std::vector<float>(kMixSamples);
    SampleRun stretched;  // what the stretcher gave for the current chunk
    SampleRun aligned;    // alignment queue
    std::uint64_t next_frame = 0;
    // The samples of this step: the mix itself when passed through.
    const float* pending() const { return stretcher ? stretched.data() : mix.data(); }
    std::size_t pending_samples() const { return stretcher ? stretched.size() : mix.size(); }
  };
  struct Alignment {
    double start_rate = 1.0;
    std::uint64_t base = 0;
  };
  std::uint64_t seen_revision = std::numeric_limits<std::uint64_t>::max();
  std::size_t count = 1;
  std::uint64_t cursor = 0;
  // The playback rate and engine rate the revision was built for: the
  // stretchers run at this rate, so their frames carry song times at it.
  double rate = 1.0;
  std::uint32_t rate_hz = 48'000;
  std::vector<Output> outputs;
  std::optional<Alignment> alignment;
  std::uint64_t reported_underruns = 0;
  std::chrono::steady_clock::time_point reported_at = std::chrono::steady_clock::now();
  // How many output frames may play before the worker must produce again;
  // set by a pass that found the queues full.
  std::uint64_t full_for_frames = 0;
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
  // Position and rate from one consistent reading: a rate change in flight
  // would otherwise start the song cursor from a position at the old rate.
  const Timing timing = shared_.read_timing();
  s.rate = milli_rate(timing.playback_rate_milli);
  s.rate_hz = std::max<std::uint32_t>(timing.sample_rate_hz, 1);
  const std::uint64_t position = timing.position_frames;
  // Output frames at the playback rate to song frames at the engine rate.
  s.cursor = round_u64(static_cast<double>(position) * s.rate);
  s.outputs.resize(s.count);
  for (auto& output : s.outputs) {
    output.stretcher.reset();
    // Only a rate of exactly 1.000 passes through; 0.999 is already stretched.
    if (std::abs(s.rate - 1.0) >= 0.0005) {
      output.stretcher = std::make_unique<soundtouch::SoundTouch>();
      output.stretcher->setChannels(2);
      output.stretcher->setSampleRate(s.rate_hz);
      output.stretcher->setTempo(s.rate);
      output.stretcher->setSetting(SETTING_USE_QUICKSEEK, 0);
    }
    output.stretched.clear();
    output.aligned.clear();
    output.next_frame = position;
  }
  s.alignment.reset();
  auto pending = shared_.pending_start.lock_ignoring_poison();
  if (*pending >= 0 && static_cast<std::uint64_t>(*pending) == revision) {
    const double start_rate = milli_rate(std::max<std::uint32_t>(shared_.pending_start_rate_milli.load(), 1));
    s.alignment = State::Alignment{start_rate, position};
  }
}

std::uint64_t TimestretchWorker::alignment_consumed() const {
  const State& s = *state_;
  const std::uint64_t position = shared_.position_frames.load();
  const double elapsed = static_cast<double>(position > s.alignment->base ? position - s.alignment->base : 0);
  return round_u64(elapsed * s.alignment->start_rate / std::max(s.rate, 0.001));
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
  const std::uint32_t rate_hz = s.rate_hz;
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
  // The next chunk's stems start their way from memory now and are there
  // when it is mixed: reading 8 or more stems is what mixing waits on.
  std::uint64_t next = s.cursor;
  const PlanBlock* block = nullptr;
  if (plan != nullptr) {
    next = map_loop_frame(*plan, rate_hz, next).frame;
    block = block_at(plan->blocks, static_cast<double>(next) / rate_hz);
  }
  const StemSet next_set = block != nullptr && block->stem_states
                               ? StemSet{*block->stem_states, block->stem_sample_rate}
                               : set_of(loaded);
  prefetch_stems(next_set, next, rate_hz, backing, kStretchChunkFrames);
}

bool TimestretchWorker::stretch() {
  State& s = *state_;
  for (std::size_t i = 0; i < s.count; ++i) {
    auto& output = s.outputs[i];
    output.stretched.clear();
    if (!output.stretcher) continue;  // the mix itself is what gets queued
    if (output.mix.size() % 2 != 0) {
      core::log::error("audio::timestretch", "output " + std::to_string(i + 1) +
                                                 " timestretch error: stereo input must contain complete frames");
      return false;
    }
    output.stretcher->putSamples(output.mix.data(), static_cast<unsigned>(output.mix.size() / 2));
    // Received straight into the step's samples: no second copy.
    while (const unsigned wanted = output.stretcher->numSamples()) {
      float* at = output.stretched.append(std::size_t{wanted} * 2);
      const unsigned got = output.stretcher->receiveSamples(at, wanted);
      output.stretched.drop_back(std::size_t{wanted - got} * 2);
      if (got == 0) break;
    }
  }
  return true;
}

void TimestretchWorker::publish_frames() {
  State& s = *state_;
  auto pending = shared_.pending_start.lock_ignoring_poison();
  if (shared_.revision.load() != s.seen_revision) return;
  // Song seconds of output frame n: n × (rate ÷ engine rate), a product
  // rather than a division per frame (it differs from n ÷ engine rate × rate
  // by at most an ulp, far inside the renderer's half-frame tolerance).
  const double frame_seconds = s.rate / static_cast<double>(s.rate_hz);
  if (!s.alignment) {
    for (std::size_t i = 0; i < s.count; ++i) {
      auto& output = s.outputs[i];
      const std::uint64_t c = output.next_frame;
      const std::size_t frames = output.pending_samples() / 2;
      output.next_frame = saturating_add(c, frames);
      const float* samples = output.pending();
      // As many as fit; the rest of this step is dropped for this output.
      shared_.frame_queues[i]->try_push_n(frames, [&](std::size_t k) {
        return QueuedFrame{static_cast<double>(c + k) * frame_seconds, frame_seconds, samples[2 * k],
                           samples[2 * k + 1]};
      });
    }
    return;
  }
  const State::Alignment alignment = *s.alignment;
  std::size_t smallest = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i < s.count; ++i) {
    auto& output = s.outputs[i];
    output.aligned.append(output.pending(), output.pending_samples());
    output.next_frame = saturating_add(output.next_frame, output.pending_samples() / 2);
    smallest = std::min(smallest, output.aligned.size() / 2);
  }
  // The frames played since the start publish are not played again: the
  // new audio takes over where playback has got to.
  const std::uint64_t consumed = alignment_consumed();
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
    const float* samples = output.aligned.data();
    const auto skip = static_cast<std::size_t>(consumed);
    queue.try_push_n(frames - skip, [&](std::size_t k) {
      const double song_frame = static_cast<double>(alignment.base + consumed + k);
      return QueuedFrame{song_frame * frame_seconds, frame_seconds, samples[2 * (skip + k)],
                         samples[2 * (skip + k) + 1]};
    });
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
  if (!s.alignment && level >= kStretchFillTarget + kStretchRefillFrames) {
    // A device takes its frames in bursts (a sound server refills its
    // stream some 2,000 frames at a time), not one by one. A worker that
    // made one chunk whenever the queue fell below its target, and waited
    // until it would, woke again and again before the next burst to find
    // it still full: most of all at rate 1, where a chunk adds about what a
    // burst takes and the queue sits just above the target. So it makes a
    // refill's worth beyond the target back to back and wakes when that
    // would have played: however the bursts fell, the queue is then below
    // where the worker stops, and never more than a burst below the target.
    s.full_for_frames = level - kStretchFillTarget + 1;
    return Pass::Full;
  }
  if (s.alignment && level >= kStretchFillTarget) {
    // While a swap waits, the new audio must get ahead of the time that
    // passes; a worker that fell behind keeps producing instead of waiting
    // for a swap that could then never happen.
    std::size_t smallest = std::numeric_limits<std::size_t>::max();
    for (const auto& output : s.outputs) smallest = std::min(smallest, output.aligned.size() / 2);
    const std::uint64_t needed = saturating_add(alignment_consumed(), kAlignmentLead);
    if (smallest >= needed) {
      // Song frames of the new audio still ahead, in output frames at the
      // rate the old audio plays.
      const double ahead = static_cast<double>(smallest - needed + 1) * std::max(s.rate, 0.001) /
                           std::max(s.alignment->start_rate, 0.001);
      s.full_for_frames = std::max<std::uint64_t>(ceil_u64(ahead), 1);
      return Pass::Full;
    }
  }
  const auto loaded = shared_.loaded_stems.load();
  if (!loaded) return Pass::Idle;
  const auto plan = shared_.playback_plan.load();
  mix_chunk(*loaded, plan.get());
  if (!stretch()) return Pass::Idle;
  publish_frames();
  return Pass::Produced;
}

double TimestretchWorker::wait_ms(Pass pass) const {
  if (pass == Pass::Produced) return 0.0;
  // Nothing drains the queues while stopped; a publish or a start wakes
  // the worker. The long wait still lets it report and reclaim now and then.
  if (pass == Pass::Idle || !shared_.playing.load()) return kLongWaitMs;
  const double frames = static_cast<double>(state_->full_for_frames);
  return std::clamp(frames * 1000.0 / static_cast<double>(state_->rate_hz), 1.0, kLongWaitMs);
}

void timestretch_worker(std::shared_ptr<EngineShared> shared, std::stop_token stop) {
  const core::Clock& time = shared->worker_time();
  timestretch_worker(std::move(shared), std::move(stop), time);
}

void timestretch_worker(std::shared_ptr<EngineShared> shared, std::stop_token stop, const core::Clock& time) {
  platform::request_realtime_scheduling(platform::RealtimeThread::TimeStretch);
  TimestretchWorker worker(*shared);
  while (!stop.stop_requested()) {
    // Read before the pass: a publish or a start during the pass ends the
    // wait at once instead of being missed.
    const std::uint64_t revision = shared->revision.load();
    const bool playing = shared->playing.load();
    const TimestretchWorker::Pass pass = worker.pass();
    if (pass == TimestretchWorker::Pass::Produced) continue;
    time.wait_until(time.now_ms() + worker.wait_ms(pass), stop, [&] {
      return shared->revision.load() != revision || shared->playing.load() != playing;
    });
  }
}

}  // namespace audio
