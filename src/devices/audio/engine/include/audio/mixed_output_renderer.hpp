#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/queued_frame.hpp"
#include "platform/output_host.hpp"

namespace audio {

struct EngineShared;
struct PlaybackPlan;
struct Timing;

// One route of a stream as the stream builder hands it over.
struct RouteSpec {
  std::uint32_t output_index = 0;   // queue to read and metronome mask bit
  std::uint32_t left_channel = 0;   // sample positions within an interleaved frame
  std::uint32_t right_channel = 1;
  bool mono = false;
};

inline constexpr std::size_t kClickTableCount = 10;
inline constexpr std::uint32_t kFadeInSteps = 64;

// The ten click tables at a stream rate: table 2·sound is the normal beat,
// table 2·sound + 1 the accent of the bar's first beat.
// Thread-safe: yes. Real-time safe: no (allocates).
std::array<std::vector<float>, kClickTableCount> make_click_tables(std::uint32_t stream_rate);

// The soft limiter applied above 0.92. Thread-safe: yes. Real-time safe: yes.
float soft_limit(float value);

// Where a buffer is heard, as its stream tells it: how the stream placed it
// and when its first frame is heard on the engine clock. Without a place
// (a caller that keeps no timing) a start begins where the position stands.
struct BufferPlacement {
  platform::BufferPlace place = platform::BufferPlace::Unknown;
  double heard_ms = 0.0;
};

// Fills the buffers of one output stream: picks the queued frames that match
// its clock, applies the backing gain, adds the click and limits the level.
// Exactly one renderer of a set of streams owns the engine clock.
//
// A scheduled start names the moment it is heard (Timing::start_moment_us).
// The buffer that begins it is placed by its stream, which says when that
// buffer is heard: the start's first frame goes where its moment falls
// within the buffer, after silence, or, past the moment, the start skips
// what it is late by. A buffer that waits behind the stream's queue begins
// nothing: the stream writes the start ahead of its queue next.
class MixedOutputRenderer {
 public:
  MixedOutputRenderer(std::shared_ptr<EngineShared> shared, std::uint64_t generation,
                      std::uint32_t channels, std::span<const RouteSpec> routes,
                      std::uint32_t stream_rate, bool clock_owner);

  // Writes every sample of an interleaved buffer. Never fails.
  // Thread-safe: one caller at a time (the stream's callback). Real-time safe: yes.
  void render_rt(std::span<float> buffer, const BufferPlacement& where = {});

  // Restarts the renderer's own output time (the companion host's channel
  // does, after the host missed or overran frames).
  // Thread-safe: the renderer's one caller. Real-time safe: yes.
  void set_output_seconds(double seconds) { output_seconds_ = seconds; }

  // What the renderer was built with. Thread-safe: yes. Real-time safe: yes.
  bool clock_owner() const { return clock_owner_; }
  std::uint32_t channels() const { return channels_; }
  std::uint32_t stream_rate() const { return stream_rate_; }
  // Whether the last buffer was rendered while playing. Thread-safe: the
  // stream's callback thread. Real-time safe: yes.
  bool primed() const { return primed_; }
  std::uint64_t generation() const { return generation_; }
  EngineShared& shared() const { return *shared_; }

 private:
  struct Route {
    std::optional<QueuedFrame> current;   // taken from the queue, not yet due
    std::optional<QueuedFrame> previous;  // last used, or last skipped as stale
    std::uint32_t output_index = 0;
    std::uint32_t left_channel = 0;
    std::uint32_t right_channel = 0;
    std::uint32_t ramp = 0;  // fade-in steps still to go after an underrun
    bool mono = false;
  };
  void clear_route_frames();
  // The frame for `song_time`, passing at most `max_examined` queued frames.
  std::optional<QueuedFrame> select_frame_rt(Route& route, double song_time, std::size_t max_examined);
  // Moves the position on by the song frames of a buffer of `frames`
  // frames: `lead` of them silent before a start's moment, and `skip` song
  // frames passed over by a late start.
  void advance_position_rt(const Timing& timing, std::uint64_t frames, std::uint64_t lead, std::uint64_t skip,
                           std::uint64_t revision, const PlaybackPlan* plan);

  std::vector<Route> routes_;
  std::array<std::vector<float>, kClickTableCount> click_tables_;
  double rate_;  // stream rate as a float, at least 1
  std::shared_ptr<EngineShared> shared_;
  std::uint64_t generation_;  // stream_generation the stream was opened under
  std::uint32_t channels_;
  double output_seconds_ = 0.0;
  std::uint64_t seen_timing_generation_ = UINT64_MAX;
  std::uint64_t seen_revision_ = UINT64_MAX;
  std::uint64_t placed_moment_us_ = 0;  // the start moment this renderer put in place last
  std::uint64_t underrun_run_frames_ = 0;
  std::uint32_t stream_rate_;
  float smoothed_gain_ = 1.0f;
  bool clock_owner_;
  bool primed_ = false;
};

// Timing of one device buffer on the output layer's clock.
struct BufferTiming {
  std::int64_t callback_ns = 0;  // instant of the callback
  // Instant the buffer's first frame will be heard: behind all the device
  // holds queued, so later than a start would be.
  std::int64_t playback_ns = 0;
  // The output latency: how long a start takes to be heard (it goes ahead
  // of what is queued), which scheduled starts compensate for. Negative
  // while the device has not measured it yet.
  std::int64_t output_latency_ns = 0;
  // How the stream placed the buffer (see platform::BufferPlace), and how
  // long before its moment a start must reach the stream to be placed
  // exactly (negative: it cannot be).
  platform::BufferPlace place = platform::BufferPlace::Unknown;
  std::int64_t place_lead_ns = -1;
};

// The data callback state of one stream: its renderer and, for integer
// devices, a float scratch buffer grown once to the device buffer's size.
struct OutputCallback {
  explicit OutputCallback(std::unique_ptr<MixedOutputRenderer> renderer);
  std::unique_ptr<MixedOutputRenderer> renderer;
  std::vector<float> scratch;  // touched only by the stream's callback
};

// The three data callbacks, chosen by the device's sample format. Each first
// lets the clock owner record the output latency of the buffer.
// Thread-safe: one caller per stream. Real-time safe: yes, except the
// one-time growth of the scratch buffer.
void output_callback_f32(OutputCallback& callback, std::span<float> buffer,
                         const BufferTiming& timing);
void output_callback_i16(OutputCallback& callback, std::span<std::int16_t> buffer,
                         const BufferTiming& timing);
void output_callback_u16(OutputCallback& callback, std::span<std::uint16_t> buffer,
                         const BufferTiming& timing);

// The sample forms of integer devices. Thread-safe: yes. Real-time safe: yes.
std::int16_t to_i16_sample(float value);
std::uint16_t to_u16_sample(float value);

}  // namespace audio
