#include "audio/device_streams.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/engine_shared.hpp"
#include "audio/mixed_output_renderer.hpp"
#include "audio/output_devices.hpp"
#include "audio/stem_loading.hpp"
#include "core/log.hpp"

namespace audio {
namespace {

struct DeviceGroup {
  std::string key;
  std::vector<RouteSpec> routes;
  std::uint16_t needed_channels = 0;  // 1 + the highest channel any route names
};

int format_bonus(platform::SampleFormat format) {
  switch (format) {
    case platform::SampleFormat::F32: return 3;
    case platform::SampleFormat::I16: return 2;
    case platform::SampleFormat::U16: return 1;
    default: return 0;
  }
}

BufferTiming buffer_timing(const platform::OutputTiming& timing) {
  return {timing.callback_ns, timing.playback_ns, timing.start_latency_ns, timing.place, timing.place_lead_ns};
}

// Which rendered frames begin playback, for the stream to write them at the
// head of its queue. The renderer knows whether it rendered a buffer while
// playing; the first such buffer after a silent one is a beginning. It is
// announced before it is rendered when the transport already plays (a
// start's wake-up), else reported right after (a start that came in while
// the stream was writing). A scheduled start is announced as one with a
// moment, for the stream to place where it knows when it is heard (the
// renderer waits for that rather than begin it behind the queue). The
// stream's thread only.
class StartTracker {
 public:
  explicit StartTracker(const EngineShared& shared) : shared_(shared) {}

  // The stream's question (platform::BeginsCallback).
  platform::Beginning begins_rt(bool rendered) {
    if (unannounced_) {
      unannounced_ = false;
      return platform::Beginning::AtOnce;
    }
    // A buffer just rendered silent is not a beginning even if the start
    // came in meanwhile: the next buffer renders it (and is reported
    // unannounced), or the start's wake-up announces it.
    if (rendered) return platform::Beginning::None;
    if (!audible_ && !announced_ && shared_.playing.load(std::memory_order_acquire)) {
      announced_ = true;
      return shared_.start_moment_us.load(std::memory_order_acquire) != 0 ? platform::Beginning::AtMoment
                                                                          : platform::Beginning::AtOnce;
    }
    return platform::Beginning::None;
  }

  // After each buffer the renderer filled.
  void rendered_rt(const MixedOutputRenderer& renderer) {
    const bool audible = renderer.primed();
    if (audible && !audible_ && !announced_) unannounced_ = true;
    // An announcement is for the next buffer only: a pause that came in
    // before it was rendered leaves nothing to announce.
    announced_ = false;
    audible_ = audible;
  }

 private:
  const EngineShared& shared_;
  bool audible_ = false;      // the last buffer was rendered while playing
  bool announced_ = false;    // the next buffer was said to begin playback
  bool unannounced_ = false;  // a buffer began playback without being announced
};

core::Result<platform::DataCallback> data_callback_for(platform::SampleFormat format,
                                                       const std::shared_ptr<OutputCallback>& state,
                                                       const std::shared_ptr<StartTracker>& starts) {
  OutputCallback* callback = state.get();
  StartTracker* tracker = starts.get();
  switch (format) {
    case platform::SampleFormat::F32:
      return platform::DataCallback(platform::SampleCallback<float>(
          [callback, tracker](std::span<float> buffer, const platform::OutputTiming& timing) {
            output_callback_f32(*callback, buffer, buffer_timing(timing));
            tracker->rendered_rt(*callback->renderer);
          }));
    case platform::SampleFormat::I16:
      return platform::DataCallback(platform::SampleCallback<std::int16_t>(
          [callback, tracker](std::span<std::int16_t> buffer, const platform::OutputTiming& timing) {
            output_callback_i16(*callback, buffer, buffer_timing(timing));
            tracker->rendered_rt(*callback->renderer);
          }));
    case platform::SampleFormat::U16:
      return platform::DataCallback(platform::SampleCallback<std::uint16_t>(
          [callback, tracker](std::span<std::uint16_t> buffer, const platform::OutputTiming& timing) {
            output_callback_u16(*callback, buffer, buffer_timing(timing));
            tracker->rendered_rt(*callback->renderer);
          }));
    default:
      return core::fail("unsupported sample format " + std::string(platform::sample_format_name(format)));
  }
}

core::Result<void> check_token(DriverOpenToken& token) {
  if (!token_alive(token)) return core::fail(std::string(kDriverTimeoutText));
  return {};
}

}  // namespace

bool token_alive(DriverOpenToken& token) {
  std::lock_guard<std::mutex> lock(token.mutex);
  return !token.abandoned && std::chrono::steady_clock::now() < token.deadline;
}

core::Result<ChosenConfig> choose_stream_config(const platform::OutputDevice& device, std::uint16_t needed_channels,
                                                std::uint32_t target_rate_hz) {
  const auto& fallback = device.default_config;
  if (fallback.channels >= needed_channels && fallback.rate_hz == target_rate_hz) {
    return ChosenConfig{fallback.channels, target_rate_hz, fallback.format};
  }
  std::optional<ChosenConfig> best;
  double best_score = -std::numeric_limits<double>::infinity();
  for (const auto& range : device.supported) {
    if (range.channels < needed_channels) continue;
    const std::uint32_t low = std::min(range.min_rate_hz, range.max_rate_hz);
    const std::uint32_t rate = std::clamp(target_rate_hz, low, range.max_rate_hz);
    const double score = -100.0 * std::abs(static_cast<double>(target_rate_hz) - rate) -
                         10.0 * std::abs(static_cast<double>(range.channels) - needed_channels) +
                         format_bonus(range.format);
    // Strictly greater: on equal scores the entry listed first stays.
    if (!best || score > best_score) {
      best = ChosenConfig{range.channels, rate, range.format};
      best_score = score;
    }
  }
  if (!best) return core::fail("output does not expose " + std::to_string(needed_channels) + " channels");
  return *best;
}

core::Result<OpenedStreams> open_direct_streams(platform::OutputHost& host, const std::shared_ptr<EngineShared>& shared,
                                                std::uint64_t generation, std::span<const AudioRouteInput> routes,
                                                DriverOpenToken& token) {
  if (routes.empty()) return core::fail("no audio outputs configured");
  std::vector<DeviceGroup> groups;
  const std::size_t count = std::min(routes.size(), kMaxOutputs);
  for (std::size_t index = 0; index < count; ++index) {
    const AudioRouteInput& route = routes[index];
    if (auto alive = check_token(token); !alive) return core::fail(alive.error());
    TS_TRY(device, find_output_device(host, route.device));
    const std::string key = route.device ? *route.device : device.name;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const DeviceGroup& g) { return g.key == key; });
    if (group == groups.end()) group = groups.insert(groups.end(), DeviceGroup{key, {}, 0});
    group->routes.push_back(RouteSpec{static_cast<std::uint32_t>(index), route.channels[0], route.channels[1],
                                      route.mode == AudioRouteMode::Mono});
    // Counted in 16 bits like the indices, but held at 65,535: channel
    // 65,535 must not wrap round to "no channels needed".
    const int highest = std::max(route.channels[0], route.channels[1]);
    const auto needed = static_cast<std::uint16_t>(std::min(highest + 1, 65'535));
    group->needed_channels = std::max(group->needed_channels, needed);
  }

  OpenedStreams opened;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    DeviceGroup& group = groups[k];
    const std::uint32_t target =
        k == 0 ? std::max<std::uint32_t>(shared->sample_rate_hz.load(), 1) : opened.sample_rate_hz;
    // The group key is a route's device text, so a "pulse::" key resolves again.
    TS_TRY(device, find_output_device(host, group.key));
    TS_TRY(config, choose_stream_config(device, group.needed_channels, target));
    if (k == 0) {
      std::lock_guard<std::mutex> token_lock(token.mutex);
      if (token.abandoned || std::chrono::steady_clock::now() >= token.deadline) {
        return core::fail(std::string(kDriverTimeoutText));
      }
      auto transport = shared->transport_lock.lock_ignoring_poison();
      rescale_for_sample_rate(*shared, config.rate_hz);
      shared->publish(false);
      opened.sample_rate_hz = config.rate_hz;
    } else if (config.rate_hz != opened.sample_rate_hz) {
      return core::fail("аудиовыход " + group.key + " не поддерживает частоту " + std::to_string(opened.sample_rate_hz) +
                        " Гц; используйте один многоканальный интерфейс или выходы с одинаковой частотой");
    }
    for (RouteSpec& route : group.routes) {
      route.left_channel = std::min<std::uint32_t>(route.left_channel, config.channels - 1u);
      route.right_channel = std::min<std::uint32_t>(route.right_channel, config.channels - 1u);
    }
    auto callback = std::make_shared<OutputCallback>(std::make_unique<MixedOutputRenderer>(
        shared, generation, config.channels, group.routes, config.rate_hz, k == 0));
    // The stream's callbacks hold the tracker for as long as they can run.
    auto starts = std::make_shared<StartTracker>(*shared);
    TS_TRY(data, data_callback_for(config.format, callback, starts));
    platform::StreamRequest request;
    request.device = device.name;
    request.channels = config.channels;
    request.rate_hz = config.rate_hz;
    request.data = std::move(data);
    request.begins = [starts](bool rendered) { return starts->begins_rt(rendered); };
    request.error = [shared, generation](const platform::StreamError& error) {
      stream_error_callback(*shared, generation, error);
    };
    // A gap the device played is an underrun like a missing frame: counted
    // with them, and logged with them once a second.
    request.underrun = [shared, generation] {
      if (shared->stream_generation.load() == generation) shared->underrun_count.fetch_add(1);
    };
    auto stream = host.open_stream(std::move(request));
    if (!stream) return core::fail(map_device_error(stream.error()));
    auto wake = (*stream)->waker();
    DeviceStream built{device.name, callback, std::move(*stream), std::move(wake), config.channels, config.rate_hz};
    if (auto alive = check_token(token); !alive) return core::fail(alive.error());
    if (auto started = built.stream->start(); !started) return core::fail(map_device_error(started.error()));
    if (auto alive = check_token(token); !alive) return core::fail(alive.error());
    opened.streams.push_back(std::move(built));
  }
  return opened;
}

void publish_output_wakes(EngineShared& shared, const std::vector<DeviceStream>& streams) {
  if (streams.empty()) {
    shared.output_wakes.store(nullptr);
    return;
  }
  auto wakes = std::make_shared<std::vector<std::shared_ptr<platform::StreamWake>>>();
  for (const DeviceStream& open : streams) {
    if (open.wake) wakes->push_back(open.wake);
  }
  shared.output_wakes.store(std::move(wakes));
}

void wake_output_for_start(const EngineShared& shared) {
  const auto wakes = shared.output_wakes.load();
  if (!wakes) return;
  for (const auto& wake : *wakes) wake->wake();
}

void stream_error_callback(EngineShared& shared, std::uint64_t generation, const platform::StreamError& error) {
  core::log::error("audio::output", "audio stream error: " + error.text);
  if (shared.stream_generation.load() != generation) return;
  shared.output_state.store(kOutputFailed);
  shared.playing.store(false);
}

}  // namespace audio
