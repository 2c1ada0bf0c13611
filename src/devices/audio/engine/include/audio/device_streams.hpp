#pragma once
// Turning a list of routes into one running output stream per device.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "records/audio_route.hpp"
#include "audio/output_command.hpp"
#include "core/result.hpp"
#include "platform/output_host.hpp"

namespace audio {

struct EngineShared;
struct OutputCallback;

inline constexpr std::string_view kDriverTimeoutText =
    "Аудиодрайвер не открылся вовремя. Проверьте устройство и повторите подключение. Если драйвер "
    "продолжает зависать, перезапустите Tessaro.";

// One started device stream with the render state its callbacks use. The
// stream is dropped first, so no callback outlives the renderer.
struct DeviceStream {
  std::string device;
  std::shared_ptr<OutputCallback> callback;
  std::unique_ptr<platform::OutputStream> stream;
  std::shared_ptr<platform::StreamWake> wake;  // the stream's wake-up
  std::uint16_t channels = 0;
  std::uint32_t rate_hz = 0;
};

struct OpenedStreams {
  std::vector<DeviceStream> streams;  // in device order; the first owns the clock
  std::uint32_t sample_rate_hz = 0;   // the first device's rate, now the engine's
};

// Whether `token` still allows work: not abandoned and before its deadline.
// Takes the token's lock. Thread-safe: yes. Real-time safe: no.
bool token_alive(DriverOpenToken& token);

// The configuration a stream on a device gets: the default one when it has
// enough channels at the target rate, else the best scored supported one.
// Thread-safe: yes. Real-time safe: no.
struct ChosenConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate_hz = 0;
  platform::SampleFormat format = platform::SampleFormat::F32;
};
core::Result<ChosenConfig> choose_stream_config(const platform::OutputDevice& device, std::uint16_t needed_channels,
                                                std::uint32_t target_rate_hz);

// Opens and starts the streams for `routes` (at most the first 16) under
// stream generation `generation`, checking `token` between device calls.
// The first device's rate becomes the engine rate. Runs on the output thread.
// Thread-safe: one caller (the output thread). Real-time safe: no.
core::Result<OpenedStreams> open_direct_streams(platform::OutputHost& host, const std::shared_ptr<EngineShared>& shared,
                                                std::uint64_t generation, std::span<const AudioRouteInput> routes,
                                                DriverOpenToken& token);

// Makes `streams` the ones a start wakes; empty when the output closes.
// Thread-safe: one caller (the output thread). Real-time safe: no.
void publish_output_wakes(EngineShared& shared, const std::vector<DeviceStream>& streams);

// Wakes every open device stream, so that playback just started is written
// at the head of what the server holds queued at once, not at the server's
// next request. Called when `playing` goes from false to true.
// Thread-safe: yes. Real-time safe: yes (signals the streams' threads).
void wake_output_for_start(const EngineShared& shared);

// What a stream error does: logs it and, when the stream still belongs to
// the current stream generation, marks the output failed and stops playback.
// Thread-safe: yes. Real-time safe: no.
void stream_error_callback(EngineShared& shared, std::uint64_t generation, const platform::StreamError& error);

}  // namespace audio
