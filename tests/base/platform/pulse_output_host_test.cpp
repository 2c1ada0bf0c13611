// The PulseAudio output layer against real servers: what it lists, what a
// stream puts on which device channel, pausing and dropping, a device or the
// whole server going away while playing, and the texts of refused opens.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/output_host.hpp"
#include "platform/realtime.hpp"
#include "support/platform/pulse_test_support.hpp"

namespace {

using platform::OutputHost;
using platform::SampleFormat;
using platform::StreamError;
using platform::StreamRequest;
using pulse_test::eventually;

constexpr const char* kNoServer =
    "the PulseAudio test server is not reachable (`make test` starts it; by hand: "
    "scripts/test-services start DIR && . DIR/env): ";

class PulseHost : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = platform::make_pulse_output_host();
    auto devices = host_->devices();
    ASSERT_TRUE(devices.has_value()) << kNoServer << devices.error();
    devices_ = std::move(*devices);
  }

  const platform::OutputDevice* find(const std::string& name) const {
    for (const auto& device : devices_)
      if (device.name == name) return &device;
    return nullptr;
  }

  std::unique_ptr<OutputHost> host_;
  std::vector<platform::OutputDevice> devices_;
};

// Counts what a stream's callbacks did; shared with the stream's thread.
struct Activity {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> largest_buffer{0};
  std::atomic<int> errors{0};
  std::mutex mutex;
  StreamError last_error;  // guarded by mutex

  void buffer(std::size_t frames_in_buffer) {
    calls.fetch_add(1);
    frames.fetch_add(frames_in_buffer);
    std::uint64_t seen = largest_buffer.load();
    while (frames_in_buffer > seen && !largest_buffer.compare_exchange_weak(seen, frames_in_buffer)) {
    }
  }
  platform::ErrorCallback error_callback() {
    return [this](const StreamError& error) {
      std::lock_guard lock(mutex);
      last_error = error;
      errors.fetch_add(1);
    };
  }
};

StreamRequest silent_request(const std::string& device, std::uint16_t channels, std::uint32_t rate,
                             Activity& activity) {
  StreamRequest request;
  request.device = device;
  request.channels = channels;
  request.rate_hz = rate;
  request.data = platform::SampleCallback<float>([&activity, channels](std::span<float> buffer,
                                                                        const platform::OutputTiming&) {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    activity.buffer(buffer.size() / channels);
  });
  request.error = activity.error_callback();
  return request;
}

TEST_F(PulseHost, ListsEverySinkWithItsChannelsRateAndTheDefault) {
  struct Expected {
    const char* name;
    std::uint16_t channels;
    std::uint32_t rate;
  };
  for (const Expected& want : {Expected{"stage_a", 2, 48'000}, Expected{"stage_b", 4, 48'000},
                               Expected{"stage_c", 2, 44'100}}) {
    SCOPED_TRACE(want.name);
    const platform::OutputDevice* device = find(want.name);
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->description.empty());
    EXPECT_EQ(device->default_config.channels, want.channels);
    EXPECT_EQ(device->default_config.rate_hz, want.rate);
    EXPECT_EQ(device->default_config.format, SampleFormat::F32);
    ASSERT_FALSE(device->supported.empty());
    bool has_f32 = false, has_i16 = false;
    for (const auto& range : device->supported) {
      // Only the sink's own rate is offered, so a device at another rate
      // is seen as one.
      EXPECT_EQ(range.channels, want.channels);
      EXPECT_EQ(range.min_rate_hz, want.rate);
      EXPECT_EQ(range.max_rate_hz, want.rate);
      has_f32 |= range.format == SampleFormat::F32;
      has_i16 |= range.format == SampleFormat::I16;
    }
    EXPECT_TRUE(has_f32 && has_i16);
  }

  const auto server_default = pulse_test::pactl("get-default-sink");
  ASSERT_TRUE(server_default.ok) << server_default.text;
  const auto name = host_->default_device();
  ASSERT_TRUE(name.has_value()) << name.error();
  EXPECT_EQ(*name, server_default.text);
  EXPECT_NE(find(*name), nullptr);
}

// One case per sample form: the tone must reach device channels 2 and 3 at
// its level and channels 0 and 1 must stay silent; a wrong channel map, a
// remix or a wrong integer form shows up on one of them.
class ToneOnUpperPair : public PulseHost, public ::testing::WithParamInterface<SampleFormat> {};

TEST_P(ToneOnUpperPair, IsHeardOnlyOnChannelsTwoAndThree) {
  constexpr unsigned kRate = 48'000, kChannels = 4;
  constexpr double kHz = 1'000, kLevel = 0.5;
  constexpr std::size_t kBlock = kRate / 200;  // 5 ms: five whole periods of the tone
  const SampleFormat format = GetParam();
  // The shape of stage_b, but private (its monitor hears only this test) and
  // with the positions of a multichannel interface, which no default
  // channel map of the server matches.
  pulse_test::PrivateSink sink(std::string(platform::sample_format_name(format)), kRate, kChannels,
                               "channel_map=aux0,aux1,aux2,aux3");
  ASSERT_TRUE(sink.loaded()) << sink.error();

  struct Tone {
    std::uint64_t frame = 0;  // touched only by the stream's thread
    double next() {
      return kLevel * std::sin(2 * std::numbers::pi * kHz * static_cast<double>(frame++) / kRate);
    }
  };
  auto tone = std::make_shared<Tone>();
  Activity activity;
  StreamRequest request;
  request.device = sink.name();
  request.channels = kChannels;
  request.rate_hz = kRate;
  request.error = activity.error_callback();
  auto write = [tone, &activity]<class Sample>(std::span<Sample> buffer, auto convert, Sample silence) {
    for (std::size_t i = 0; i + kChannels <= buffer.size(); i += kChannels) {
      const double x = tone->next();
      buffer[i] = silence;
      buffer[i + 1] = silence;
      buffer[i + 2] = convert(x);
      buffer[i + 3] = convert(x);
    }
    activity.buffer(buffer.size() / kChannels);
  };
  switch (format) {
    case SampleFormat::F32:
      request.data = platform::SampleCallback<float>([write](std::span<float> b, const platform::OutputTiming&) {
        write(b, [](double x) { return static_cast<float>(x); }, 0.0f);
      });
      break;
    case SampleFormat::I16:
      request.data = platform::SampleCallback<std::int16_t>(
          [write](std::span<std::int16_t> b, const platform::OutputTiming&) {
            write(b, [](double x) { return static_cast<std::int16_t>(std::lround(x * 32767)); }, std::int16_t{0});
          });
      break;
    default:
      request.data = platform::SampleCallback<std::uint16_t>(
          [write](std::span<std::uint16_t> b, const platform::OutputTiming&) {
            write(b, [](double x) { return static_cast<std::uint16_t>(32768 + std::lround(x * 32767)); },
                  std::uint16_t{32768});
          });
      break;
  }
  ASSERT_EQ(platform::sample_format_of(request.data), format);

  auto stream = host_->open_stream(std::move(request));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->start().has_value());
  ASSERT_TRUE(eventually([&] { return activity.frames.load() >= kRate / 10; }));

  const std::vector<float> heard = pulse_test::record_monitor(sink.name(), kChannels, kRate, kRate / 2);
  ASSERT_EQ(heard.size(), kRate / 2 * kChannels) << "parec gave no recording";
  for (unsigned channel : {0u, 1u}) {
    SCOPED_TRACE(channel);
    EXPECT_LT(pulse_test::channel_level(heard, kChannels, channel, kHz, kRate, kBlock).peak, 1e-3);
  }
  for (unsigned channel : {2u, 3u}) {
    SCOPED_TRACE(channel);
    const auto level = pulse_test::channel_level(heard, kChannels, channel, kHz, kRate, kBlock);
    EXPECT_NEAR(level.amplitude_at, kLevel, 0.02);
    // All of the energy is the tone: RMS of a pure sine is amplitude / sqrt 2.
    EXPECT_NEAR(level.rms, kLevel / std::numbers::sqrt2, 0.02);
  }
  EXPECT_EQ(activity.errors.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(SampleForms, ToneOnUpperPair,
                         ::testing::Values(SampleFormat::F32, SampleFormat::I16, SampleFormat::U16),
                         [](const auto& param_info) { return std::string(platform::sample_format_name(param_info.param)); });

TEST_F(PulseHost, BuffersStayWithinTheLatencyTarget) {
  struct Case {
    std::uint32_t buffer_frames;
    std::uint64_t largest_allowed;
  };
  // 0 asks for the layer's default.
  for (const Case& c : {Case{480, 480}, Case{0, 48'000 / 1000 * platform::kDefaultBufferMs}}) {
    SCOPED_TRACE(c.buffer_frames);
    Activity activity;
    StreamRequest request = silent_request("stage_a", 2, 48'000, activity);
    request.buffer_frames = c.buffer_frames;
    auto stream = host_->open_stream(std::move(request));
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_TRUE((*stream)->start().has_value());
    ASSERT_TRUE(eventually([&] { return activity.frames.load() >= 48'000 / 5; }));
    EXPECT_LE(activity.largest_buffer.load(), c.largest_allowed);
    EXPECT_GT(activity.largest_buffer.load(), 0u);
  }
}

TEST_F(PulseHost, StartsPausedPauseHaltsCallbacksStartResumesAndDropEndsThem) {
  pulse_test::PrivateSink sink("pause", 44'100, 2);
  ASSERT_TRUE(sink.loaded()) << sink.error();
  Activity activity;
  auto stream = host_->open_stream(silent_request(sink.name(), 2, 44'100, activity));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  // The server plays a sink only for streams that are not paused.
  EXPECT_NE(pulse_test::sink_state(sink.name()), "RUNNING");
  ASSERT_TRUE((*stream)->start().has_value());
  EXPECT_EQ(pulse_test::sink_state(sink.name()), "RUNNING");
  ASSERT_TRUE(eventually([&] { return activity.calls.load() >= 5; }));

  ASSERT_TRUE((*stream)->pause().has_value());
  EXPECT_NE(pulse_test::sink_state(sink.name()), "RUNNING");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a request already under way may land
  const std::uint64_t paused_at = activity.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(activity.calls.load(), paused_at);

  ASSERT_TRUE((*stream)->start().has_value());
  ASSERT_TRUE(eventually([&] { return activity.calls.load() >= paused_at + 5; }));

  stream->reset();
  const std::uint64_t dropped_at = activity.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(activity.calls.load(), dropped_at);
  EXPECT_EQ(activity.errors.load(), 0);  // a drop is not a failure
}

TEST_F(PulseHost, RemovingTheDeviceWhilePlayingReachesTheErrorCallbackOnce) {
  pulse_test::PrivateSink sink("lost", 48'000, 2);
  ASSERT_TRUE(sink.loaded()) << sink.error();
  Activity activity;
  auto stream = host_->open_stream(silent_request(sink.name(), 2, 48'000, activity));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->start().has_value());
  ASSERT_TRUE(eventually([&] { return activity.calls.load() >= 3; }));

  ASSERT_TRUE(sink.unload());
  ASSERT_TRUE(eventually([&] { return activity.errors.load() > 0; })) << "no error after the sink was removed";
  {
    std::lock_guard lock(activity.mutex);
    EXPECT_EQ(activity.last_error.kind, StreamError::Kind::DeviceLost);
    EXPECT_EQ(activity.last_error.text, platform::kDeviceLostText);
  }
  const std::uint64_t calls = activity.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(activity.calls.load(), calls);
  EXPECT_EQ(activity.errors.load(), 1);

  const auto restarted = (*stream)->start();
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error(), "starting output " + sink.name() + " failed: " + std::string(platform::kDeviceLostText));
  // The device is gone for new streams too.
  const auto reopened = host_->open_stream(silent_request(sink.name(), 2, 48'000, activity));
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error(), "output not found: " + sink.name());
}

// A start replaces what the server holds queued: the frames that begin
// playback go to the head of the queue, and the queued frames before them
// are never played. The stream counts up in its samples (the count modulo
// 4096, as a level) until the start and plays a steady level after it, so
// the monitor shows exactly which counted frames were dropped, that none of
// them is played after the start, and that no gap lies between.
TEST_F(PulseHost, AStartReplacesWhatTheServerHoldsQueued) {
  constexpr std::uint32_t kRate = 48'000;
  constexpr std::uint32_t kBuffer = kRate / 20;  // 50 ms: fewer frames queued than the count's period
  constexpr float kStarted = -0.5f;
  pulse_test::PrivateSink sink("head", kRate, 2);
  ASSERT_TRUE(sink.loaded()) << sink.error();
  pulse_test::TimedMonitor monitor(sink.name(), 2, kRate);
  ASSERT_TRUE(monitor.ok());

  struct Signal {
    std::atomic<bool> start{false};
    std::atomic<std::int64_t> counted_before_start{-1};
    std::atomic<std::uint64_t> counted{0};
    bool announced = false;  // the stream's thread
  };
  auto signal = std::make_shared<Signal>();
  const auto level = [](std::uint64_t count) { return 0.1f + static_cast<float>(count % 4096) / 8192.0f; };
  Activity activity;
  StreamRequest request;
  request.device = sink.name();
  request.rate_hz = kRate;
  request.buffer_frames = kBuffer;
  request.error = activity.error_callback();
  request.data = platform::SampleCallback<float>([signal, level](std::span<float> buffer, const platform::OutputTiming&) {
    for (std::size_t i = 0; i + 1 < buffer.size(); i += 2) {
      float value = kStarted;
      if (!signal->start.load()) {
        value = level(signal->counted.fetch_add(1));
      } else if (signal->counted_before_start.load() < 0) {
        signal->counted_before_start = static_cast<std::int64_t>(signal->counted.load());
      }
      buffer[i] = buffer[i + 1] = value;
    }
  });
  request.begins = [signal](bool) {
    if (!signal->start.load() || signal->announced) return platform::Beginning::None;
    signal->announced = true;
    return platform::Beginning::AtOnce;
  };
  auto stream = host_->open_stream(std::move(request));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->start().has_value());
  // A fresh null sink renders far ahead at first; the count must be heard
  // for a while before the start.
  ASSERT_TRUE(eventually([&] { return monitor.frames() > kRate / 2; }, std::chrono::seconds(10)));
  signal->start = true;
  (*stream)->waker()->wake();
  const std::size_t at_start = monitor.frames();
  ASSERT_TRUE(eventually([&] { return monitor.frames() > at_start + kRate / 4; }));

  const std::vector<float> heard = monitor.channel(0);
  const auto first_started = std::find_if(heard.begin(), heard.end(), [](float x) { return std::abs(x - kStarted) < 1e-3f; });
  ASSERT_NE(first_started, heard.end()) << "the start was not heard";
  const auto position = static_cast<std::size_t>(first_started - heard.begin());
  ASSERT_GT(position, 0u);
  // Seamless: the frame before the start is a counted one, and after the
  // first started frame no counted frame is played. An underrun of a loaded
  // machine may put silence among the started frames; that is the server
  // running dry, not a queued frame replayed, so only counted levels count.
  const float before = heard[position - 1];
  ASSERT_GT(before, 0.05f) << "silence between the queued frames and the start";
  const auto counted_after = std::find_if(first_started, heard.end(), [](float x) { return x > 0.05f; });
  EXPECT_EQ(counted_after, heard.end())
      << "frames queued before the start were played after it: level " << *counted_after << " "
      << (counted_after - first_started) << " frames after the start; "
      << std::count_if(first_started, heard.end(), [](float x) { return std::abs(x) < 1e-3f; })
      << " frames of silence after the start";
  // The last counted frame played, against the last one written.
  const auto last_heard = static_cast<std::int64_t>(std::lround((before - 0.1f) * 8192.0f));
  const std::int64_t written = signal->counted_before_start.load();
  ASSERT_GE(written, 0);
  const std::int64_t dropped = ((written - 1 - last_heard) % 4096 + 4096) % 4096;
  EXPECT_GE(dropped, static_cast<std::int64_t>(kRate / 1000)) << "the queued frames were played, not replaced";
  EXPECT_LE(dropped, static_cast<std::int64_t>(kBuffer)) << "more was dropped than the server can hold";
  EXPECT_EQ(activity.errors.load(), 0);
}

// The server's reports that it ran out of the stream's frames reach the
// underrun callback: a data callback that stalls for longer than the
// stream's whole buffer makes the device play a gap.
TEST_F(PulseHost, AGapTheDevicePlaysReachesTheUnderrunCallback) {
  pulse_test::PrivateSink sink("gap", 48'000, 2);
  ASSERT_TRUE(sink.loaded()) << sink.error();
  Activity activity;
  std::atomic<int> underruns{0};
  std::atomic<bool> stall{false};
  StreamRequest request = silent_request(sink.name(), 2, 48'000, activity);
  request.buffer_frames = 480;  // 10 ms
  request.data = platform::SampleCallback<float>([&](std::span<float> buffer, const platform::OutputTiming&) {
    std::fill(buffer.begin(), buffer.end(), 0.1f);
    activity.buffer(buffer.size() / 2);
    if (stall.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(60));
  });
  request.underrun = [&] { underruns.fetch_add(1); };
  auto stream = host_->open_stream(std::move(request));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->start().has_value());
  ASSERT_TRUE(eventually([&] { return activity.frames.load() >= 48'000 / 5; }, std::chrono::seconds(10)));
  const int before = underruns.load();
  stall = true;
  EXPECT_TRUE(eventually([&] { return underruns.load() > before; }, std::chrono::seconds(5)));
  EXPECT_EQ(activity.errors.load(), 0);
}

// Each buffer is told when it will be played: behind what the server holds
// queued, about the stream's buffer while playing. The output latency it is
// told besides is the device's own, as the server measures it: what a start
// written at the head of the queue meets.
TEST_F(PulseHost, ABufferIsToldWhenItPlaysAndTheDevicesOwnLatency) {
  pulse_test::PrivateSink sink("latency", 48'000, 2);
  ASSERT_TRUE(sink.loaded()) << sink.error();
  Activity activity;
  std::atomic<std::int64_t> lead_ns{-1};
  std::atomic<std::int64_t> latency_ns{-1};
  std::atomic<std::int64_t> first_latency_ns{0};
  std::atomic<bool> first{true};
  StreamRequest request = silent_request(sink.name(), 2, 48'000, activity);
  request.data = platform::SampleCallback<float>([&](std::span<float> buffer, const platform::OutputTiming& timing) {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    activity.buffer(buffer.size() / 2);
    lead_ns = timing.playback_ns - timing.callback_ns;
    latency_ns = timing.start_latency_ns;
    if (first.exchange(false)) first_latency_ns = timing.start_latency_ns;
  });
  auto stream = host_->open_stream(std::move(request));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->start().has_value());
  // The null sink settles (it renders far ahead at first) and the server
  // reports its timing ten times a second.
  ASSERT_TRUE(eventually([&] { return activity.frames.load() >= 48'000; }, std::chrono::seconds(10)));
  const std::int64_t buffer_ns = std::int64_t{platform::kDefaultBufferMs} * 1'000'000;
  EXPECT_TRUE(eventually([&] {
    const std::int64_t latency = latency_ns.load();
    const std::int64_t lead = lead_ns.load();
    return latency > 0 && latency < buffer_ns / 4 && lead > buffer_ns / 4 && lead < buffer_ns * 3 / 2;
  })) << "device latency " << latency_ns.load() / 1000 << " us, lead " << lead_ns.load() / 1000 << " us";
  // The first buffer comes before any measurement and is the whole prefill:
  // it tells no latency rather than its own length (nor the sink's first
  // reports, made while it settles).
  EXPECT_TRUE(first_latency_ns.load() < 0 || first_latency_ns.load() < buffer_ns / 4)
      << "first buffer's latency " << first_latency_ns.load() / 1000 << " us";
}

// The instant a buffer is told it will be played is when the sink plays
// it: a mark written now and then into a running stream is heard at the
// told instant, on the monitor's own measured clock (TimedMonitor).
TEST_F(PulseHost, ABufferIsPlayedWhenItWasToldItWouldBe) {
  constexpr std::uint32_t kRate = 48'000;
  pulse_test::PrivateSink sink("told", kRate, 2);
  ASSERT_TRUE(sink.loaded()) << sink.error();
  pulse_test::TimedMonitor monitor(sink.name(), 2, kRate);
  ASSERT_TRUE(monitor.ok());
  struct Marks {
    std::atomic<bool> wanted{false};
    std::atomic<std::int64_t> told_ns{0};
  };
  auto marks = std::make_shared<Marks>();
  Activity activity;
  StreamRequest request = silent_request(sink.name(), 2, kRate, activity);
  request.data = platform::SampleCallback<float>(
      [marks, &activity](std::span<float> buffer, const platform::OutputTiming& timing) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        activity.buffer(buffer.size() / 2);
        if (buffer.size() >= 2 && marks->wanted.exchange(false)) {
          buffer[0] = buffer[1] = 0.5f;
          marks->told_ns = timing.playback_ns;
        }
      });
  auto stream = host_->open_stream(std::move(request));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->start().has_value());
  ASSERT_TRUE(eventually([&] { return monitor.frames() > kRate / 2 && monitor.measurements() >= 2; },
                         std::chrono::seconds(10)));
  std::vector<double> errors_ms;
  std::string log;
  for (int mark = 0; mark < 5; ++mark) {
    // A mark written now reaches the monitor after what it captured so far.
    const std::size_t since = monitor.frames();
    marks->told_ns = 0;
    marks->wanted = true;
    ASSERT_TRUE(eventually([&] { return marks->told_ns.load() != 0; }));
    const std::int64_t told = marks->told_ns.load();
    std::optional<std::int64_t> heard;
    ASSERT_TRUE(eventually([&] { return (heard = monitor.first_loud_from_frame(since, 0, 0.25f)).has_value(); }))
        << "mark " << mark << " was not heard";
    errors_ms.push_back(static_cast<double>(*heard - told) / 1e6);
    log += " " + std::to_string(errors_ms.back());
  }
  std::sort(errors_ms.begin(), errors_ms.end());
  EXPECT_LE(std::abs(errors_ms[errors_ms.size() / 2]), 3.0) << "heard minus told, ms:" << log;
}

// Right after a stream opens on a sink that nothing played on, the sink
// first holds back its reads while what it rendered far ahead plays out,
// and then its latency readings fall over a few hundred milliseconds; the
// instant each buffer is told still is when it is heard. The monitor asks
// for no latency of its own, so the sink settles as it does on stage.
TEST_F(PulseHost, ABufferIsPlayedWhenToldWhileTheSinkSettles) {
  constexpr std::uint32_t kRate = 48'000;
  pulse_test::PrivateSink sink("settling", kRate, 2);
  ASSERT_TRUE(sink.loaded()) << sink.error();
  pulse_test::TimedMonitor monitor(sink.name(), 2, kRate, 0.0);
  ASSERT_TRUE(monitor.ok());
  // A mark in the first frame of every buffer, each at a level of its own
  // (up to 60 of them), so that each is found by what it was told.
  struct Marks {
    std::mutex mutex;
    std::vector<std::int64_t> told_ns;
    std::vector<bool> settled;  // told once the stream's timing reports had settled
  };
  auto marks = std::make_shared<Marks>();
  constexpr std::size_t kMarks = 60;
  Activity activity;
  StreamRequest request = silent_request(sink.name(), 2, kRate, activity);
  request.data = platform::SampleCallback<float>(
      [marks, &activity](std::span<float> buffer, const platform::OutputTiming& timing) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        activity.buffer(buffer.size() / 2);
        std::lock_guard lock(marks->mutex);
        if (buffer.size() < 2 || marks->told_ns.size() >= kMarks) return;
        marks->told_ns.push_back(timing.playback_ns);
        marks->settled.push_back(timing.place_lead_ns >= 0);
        buffer[0] = buffer[1] = 0.2f + 0.01f * static_cast<float>(marks->told_ns.size() - 1);
      });
  auto stream = host_->open_stream(std::move(request));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->start().has_value());
  // Sixty buffers of 45 ms: some 2.7 s of playing after the sink's first
  // reads, the last heard a second later still; the last measurements of
  // the monitor place them.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(marks->mutex);
    return marks->told_ns.size() == kMarks;
  }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  ASSERT_TRUE(eventually([&] { return monitor.frames() > 0 && monitor.measurements() >= 40; },
                         std::chrono::seconds(10)));
  const std::vector<float> heard = monitor.channel(0);
  std::vector<double> errors_ms;
  std::vector<bool> settled_heard;
  std::string log;
  {
    std::lock_guard lock(marks->mutex);
    for (std::size_t frame = 0; frame < heard.size(); ++frame) {
      if (heard[frame] < 0.15f) continue;
      const auto mark = static_cast<std::size_t>(std::lround((heard[frame] - 0.2f) / 0.01f));
      const auto at = monitor.first_loud_from_frame(frame, 0, 0.15f);
      if (mark >= marks->told_ns.size() || !at) continue;
      errors_ms.push_back(static_cast<double>(*at - marks->told_ns[mark]) / 1e6);
      settled_heard.push_back(marks->settled[mark]);
      log += " " + std::to_string(mark) + ":" + std::to_string(std::lround(errors_ms.back())) +
             (marks->settled[mark] ? "" : "(unsettled)");
    }
  }
  // The prefill and the buffers written before the server's first few
  // reports are told by the idle sink's reading, which a stream asking for a
  // short latency overturns; every later mark is heard when told. Told by
  // the median of the falling readings, the marks of the first few hundred
  // milliseconds after those were heard 60 to 300 ms before they were told.
  // Which buffers came before the reports settled is the stream's to say
  // (it can place a beginning from then on): five or six on an idle
  // machine, more on a busy one whose server answers late.
  ASSERT_GE(errors_ms.size(), kMarks - 3) << "marks heard, mark:error ms:" << log;
  const auto settled = static_cast<std::size_t>(std::count(settled_heard.begin(), settled_heard.end(), true));
  EXPECT_GE(settled, kMarks - 15) << "the stream's timing took long to settle, mark:error ms:" << log;
  std::size_t off = 0;
  for (std::size_t i = 0; i < errors_ms.size(); ++i) {
    if (settled_heard[i] && std::abs(errors_ms[i]) > 30.0) ++off;
  }
  EXPECT_LE(off, 1u) << "heard minus told, mark:error ms:" << log;
}

// Right after a stream opens on a sink that played nothing (only its
// monitor was read), the sink first plays out the second or two of silence
// it rendered ahead and reads nothing of the stream meanwhile; its latency
// readings count that lead down. A beginning asked for then cannot be
// placed: it goes to the head of the stream's queue, and it is told the
// instant the sink will have played out its lead, when it is heard. Told
// by the median of the falling readings instead, a start at that point was
// heard hundreds of milliseconds before it was told, and the engine,
// putting its moment within that buffer, skipped as much of the song.
TEST_F(PulseHost, ABeginningWhileTheSinkPlaysOutItsFirstLeadIsToldWhenItIsHeard) {
  constexpr std::uint32_t kRate = 48'000;
  pulse_test::PrivateSink sink("first-lead", kRate, 2);
  ASSERT_TRUE(sink.loaded()) << sink.error();
  pulse_test::TimedMonitor monitor(sink.name(), 2, kRate, 0.0);
  ASSERT_TRUE(monitor.ok());
  monitor.place_on_a_line();
  // The sink renders its monitor far ahead while nothing plays on it.
  ASSERT_TRUE(eventually([&] { return monitor.frames() > kRate / 2; }, std::chrono::seconds(10)));
  struct Marks {
    std::atomic<bool> wanted{false};
    std::atomic<bool> asked{false};
    std::atomic<bool> written{false};
    std::atomic<std::int64_t> told_ns{0};
    std::atomic<int> place{-1};
  };
  auto marks = std::make_shared<Marks>();
  Activity activity;
  StreamRequest request = silent_request(sink.name(), 2, kRate, activity);
  request.data = platform::SampleCallback<float>(
      [marks, &activity](std::span<float> buffer, const platform::OutputTiming& timing) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        activity.buffer(buffer.size() / 2);
        if (!marks->asked.load() || marks->written.load() || timing.place == platform::BufferPlace::Queued ||
            buffer.size() < 2)
          return;
        buffer[0] = buffer[1] = 0.5f;
        marks->told_ns = timing.playback_ns;
        marks->place = static_cast<int>(timing.place);
        marks->written = true;
      });
  request.begins = [marks](bool rendered) {
    if (rendered || !marks->wanted.load() || marks->asked.exchange(true)) return platform::Beginning::None;
    return platform::Beginning::AtMoment;
  };
  const std::size_t since = monitor.frames();
  auto stream = host_->open_stream(std::move(request));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->start().has_value());
  // Well inside the lead, once a few of the stream's timing reports are in.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  marks->wanted = true;
  (*stream)->waker()->wake();
  ASSERT_TRUE(eventually([&] { return marks->written.load(); })) << "the beginning was not written";
  EXPECT_EQ(marks->place.load(), static_cast<int>(platform::BufferPlace::Head))
      << "a sink that reads nothing of the stream yet gives it no place to put a beginning exactly";
  std::optional<std::int64_t> heard;
  ASSERT_TRUE(eventually(
      [&] {
        heard = monitor.first_loud_from_frame(since, 0, 0.25f);
        return heard.has_value() && pulse_test::TimedMonitor::now_ns() > *heard + 1'200'000'000;
      },
      std::chrono::seconds(10)))
      << "the beginning was not heard";
  heard = monitor.first_loud_from_frame(since, 0, 0.25f);
  // Within the monitor's own measuring.
  EXPECT_LE(std::abs(static_cast<double>(*heard - marks->told_ns.load()) / 1e6), 1.0)
      << "heard minus told, ms";
}

// A beginning with a moment of its own is written where the stream knows
// when the device plays it, and the buffer is told that instant exactly: a
// mark put where a chosen moment falls within it is heard at that moment,
// whatever point of its render cycle the sink is at. The monitor asks the
// sink for no latency of its own, so the sink renders in blocks of the
// stream's 5 ms, and each frame is placed on the line through the
// measurements after it, at the earliest instant they give: one measurement
// alone runs late by however long the monitor's count lagged the sink when
// it was taken, tenths of a millisecond on a sound server busy with other
// tests' streams.
TEST_F(PulseHost, ABeginningAtAMomentIsHeardAtThatMoment) {
  constexpr std::uint32_t kRate = 48'000;
  pulse_test::PrivateSink sink("moment", kRate, 2);
  ASSERT_TRUE(sink.loaded()) << sink.error();
  pulse_test::TimedMonitor monitor(sink.name(), 2, kRate, 0.0);
  ASSERT_TRUE(monitor.ok());
  monitor.place_on_a_line();
  struct Marks {
    std::atomic<std::int64_t> moment_ns{0};  // the mark's moment; 0: none wanted
    std::atomic<bool> placed{false};
    std::atomic<bool> exact{false};
    std::atomic<std::int64_t> lead_ns{-1};
    std::atomic<std::int64_t> written_ns{0};  // when the mark's buffer was written out
    std::atomic<bool> begun{false};
    std::atomic<int> underruns{0};
  };
  auto marks = std::make_shared<Marks>();
  Activity activity;
  StreamRequest request = silent_request(sink.name(), 2, kRate, activity);
  request.underrun = [marks] { marks->underruns.fetch_add(1); };
  request.data = platform::SampleCallback<float>(
      [marks, &activity](std::span<float> buffer, const platform::OutputTiming& timing) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        activity.buffer(buffer.size() / 2);
        marks->lead_ns = timing.place_lead_ns;
        const std::int64_t moment = marks->moment_ns.load();
        if (moment == 0 || marks->placed.load() || timing.place == platform::BufferPlace::Queued) return;
        const auto frame = (moment - timing.playback_ns) * kRate / 1'000'000'000;
        if (frame < 0 || static_cast<std::size_t>(2 * frame + 1) >= buffer.size()) return;
        buffer[2 * static_cast<std::size_t>(frame)] = buffer[2 * static_cast<std::size_t>(frame) + 1] = 0.5f;
        marks->exact = timing.place == platform::BufferPlace::Exact;
        // The stream writes the buffer out as this returns.
        marks->written_ns = pulse_test::TimedMonitor::now_ns();
        marks->placed = true;
      });
  request.begins = [marks](bool rendered) {
    if (rendered || marks->moment_ns.load() == 0 || marks->begun.exchange(true)) return platform::Beginning::None;
    return platform::Beginning::AtMoment;
  };
  auto stream = host_->open_stream(std::move(request));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->start().has_value());
  // The null sink settles (it renders far ahead at first) and the stream's
  // play clock with it.
  ASSERT_TRUE(eventually([&] { return monitor.frames() > kRate / 2 && marks->lead_ns.load() >= 0; },
                         std::chrono::seconds(10)))
      << "the stream never became able to place a beginning";
  std::vector<double> errors_ms;
  std::string log;
  int too_late = 0;
  for (int mark = 0; mark < 12; ++mark) {
    const std::size_t since = monitor.frames();
    const int underruns_before = marks->underruns.load();
    // Spread over the sink's render cycle: 30 ms ahead and some.
    const std::int64_t moment = pulse_test::TimedMonitor::now_ns() + 30'000'000 + mark * 617'000;
    marks->placed = false;
    marks->moment_ns = moment;
    (*stream)->waker()->wake();
    ASSERT_TRUE(eventually([&] { return marks->placed.load(); })) << "mark " << mark << " was not written";
    EXPECT_TRUE(marks->exact.load()) << "mark " << mark << " was not placed exactly";
    std::optional<std::int64_t> heard;
    const bool came = eventually([&] {
      heard = monitor.first_loud_from_frame(since, 0, 0.25f);
      return heard.has_value() && monitor.measurements() > 0 &&
             pulse_test::TimedMonitor::now_ns() > *heard + 300'000'000;
    });
    // A buffer written out when the device may already have taken its
    // frames (the thread held up past the moment less the lead) cannot be
    // heard then, and the server drops a late frame rather than play it
    // late. That is a machine too busy, not a mark lost: a few may pass.
    // So is a mark the server could not play or the monitor could not
    // capture: the stream ran dry around it (an underrun moves the server
    // past what was queued), or the monitor's capture lost or blanked
    // frames from where the mark was asked for on.
    const double spare_ms = static_cast<double>(moment - marks->written_ns.load() - marks->lead_ns.load()) / 1e6;
    const bool underran = marks->underruns.load() != underruns_before;
    const bool capture_gap = monitor.gap_from_frame(since);
    if (!came && (spare_ms < 0 || underran || capture_gap) && ++too_late <= 2) {
      log += spare_ms < 0 ? " (late by " + std::to_string(-spare_ms) + " ms)"
                          : std::string(underran ? " (the stream underran)" : " (the capture has a gap)");
      marks->moment_ns = 0;
      marks->begun = false;
      continue;
    }
    ASSERT_TRUE(came) << "mark " << mark << " was not heard; written out " << spare_ms
                      << " ms before the device had to take it; "
                      << (underran ? "the stream underran; " : "") << (capture_gap ? "the capture has a gap; " : "")
                      << (heard ? "heard " + std::to_string(static_cast<double>(*heard - moment) / 1e6) + " ms from its moment"
                                : std::string("nothing loud captured after it"));
    heard = monitor.first_loud_from_frame(since, 0, 0.25f);
    // The next mark is a new beginning: the stream's question is answered
    // once per beginning.
    marks->moment_ns = 0;
    marks->begun = false;
    errors_ms.push_back(static_cast<double>(*heard - moment) / 1e6);
    log += " " + std::to_string(errors_ms.back());
  }
  std::sort(errors_ms.begin(), errors_ms.end());
  // Where the sink's render block falls would scatter the marks over its
  // 5 ms, so that hardly one in five lands within half a millisecond. Placed,
  // they stay within the monitor's own measuring, but for the marks a loaded
  // machine disturbed (a third of them on two busy cores).
  const auto within = std::count_if(errors_ms.begin(), errors_ms.end(), [](double e) { return std::abs(e) <= 0.5; });
  EXPECT_GE(within, 6) << "heard minus moment, ms:" << log;
  EXPECT_LE(std::abs(errors_ms[errors_ms.size() / 2]), 0.3) << "heard minus moment, ms:" << log;
}

// The thread that feeds a device runs real-time where the system allows
// it; where it does not, it keeps its ordinary scheduling.
TEST_F(PulseHost, TheStreamsThreadRunsRealTimeWhereAllowed) {
  const bool allowed = [] {
    bool ok = false;
    std::thread probe([&] {
      sched_param param{};
      param.sched_priority = 1;
      ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    });
    probe.join();
    return ok;
  }();
  Activity activity;
  std::atomic<int> policy{-1};
  std::atomic<int> priority{-1};
  StreamRequest request = silent_request("stage_a", 2, 48'000, activity);
  request.data = platform::SampleCallback<float>([&](std::span<float> buffer, const platform::OutputTiming&) {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    sched_param param{};
    int current = 0;
    pthread_getschedparam(pthread_self(), &current, &param);
    policy = current & ~SCHED_RESET_ON_FORK;
    priority = param.sched_priority;
    activity.buffer(buffer.size() / 2);
  });
  auto stream = host_->open_stream(std::move(request));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->start().has_value());
  ASSERT_TRUE(eventually([&] { return activity.calls.load() >= 2; }, std::chrono::seconds(10)));
  if (allowed) {
    EXPECT_EQ(policy.load(), SCHED_FIFO);
    EXPECT_EQ(priority.load(), platform::kOutputPriority);
  } else {
    EXPECT_EQ(policy.load(), SCHED_OTHER);
  }
}

TEST_F(PulseHost, RefusedOpensSayWhy) {
  Activity activity;
  struct Case {
    const char* label;
    StreamRequest request;
    std::string text;
  };
  StreamRequest no_callback = silent_request("stage_a", 2, 48'000, activity);
  no_callback.data = platform::SampleCallback<std::int16_t>();
  StreamRequest zero_rate = silent_request("stage_a", 2, 0, activity);
  Case cases[] = {
      {"unknown", silent_request("no_such_sink", 2, 48'000, activity), "output not found: no_such_sink"},
      {"empty name", silent_request("", 2, 48'000, activity), "output not found: "},
      {"a monitor is no sink", silent_request("stage_a.monitor", 2, 48'000, activity),
       "output not found: stage_a.monitor"},
      {"too many channels", silent_request("stage_a", 3, 48'000, activity),
       "output stage_a has 2 channels; 3 asked for"},
      {"no channels", silent_request("stage_a", 0, 48'000, activity),
       "opening output stage_a failed: 0 channels at 48000 Hz cannot be played"},
      {"no rate", std::move(zero_rate), "opening output stage_a failed: 2 channels at 0 Hz cannot be played"},
      {"no data callback", std::move(no_callback), "opening output stage_a failed: no data callback"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto stream = host_->open_stream(std::move(c.request));
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), c.text);
  }
  EXPECT_EQ(activity.calls.load(), 0u);
}

TEST(PulseHostWithoutServer, EveryCallFailsWithTheConnectionText) {
  const auto host = platform::make_pulse_output_host("unix:/nonexistent/tessaro-test/native");
  const std::string text = "cannot reach the sound server: Connection refused";
  const auto devices = host->devices();
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error(), text);
  const auto name = host->default_device();
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error(), text);
  Activity activity;
  const auto stream = host->open_stream(silent_request("stage_a", 2, 48'000, activity));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), text);
}

TEST(PulseHostServerRestart, StreamsFailWhenTheServerGoesAndTheHostReconnectsWhenItReturns) {
  pulse_test::PrivateServer server("restart");
  ASSERT_TRUE(server.start("solo"));
  const auto host = platform::make_pulse_output_host(server.address());
  ASSERT_TRUE(eventually([&] { return host->devices().has_value(); })) << "the private server did not start";

  Activity activity;
  auto stream = host->open_stream(silent_request("solo", 2, 44'100, activity));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->start().has_value());
  ASSERT_TRUE(eventually([&] { return activity.calls.load() >= 1; }));

  server.stop();
  ASSERT_TRUE(eventually([&] { return activity.errors.load() > 0; }));
  {
    std::lock_guard lock(activity.mutex);
    EXPECT_EQ(activity.last_error.kind, StreamError::Kind::Failed);
    EXPECT_EQ(activity.last_error.text, "output solo failed: Connection terminated");
  }
  const auto gone = host->devices();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().rfind("cannot reach the sound server: ", 0), 0u) << gone.error();

  ASSERT_TRUE(server.start("solo"));
  ASSERT_TRUE(eventually([&] { return host->devices().has_value(); })) << "no new connection after the restart";
  const auto devices = host->devices();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().name, "solo");
  stream->reset();  // a stream of the old server is dropped cleanly
  EXPECT_EQ(activity.errors.load(), 1);
}

TEST_F(PulseHost, ServesSeveralThreadsAtOnce) {
  std::mutex mutex;
  std::vector<std::string> failures;
  auto note = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    failures.push_back(text);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (auto devices = host_->devices(); !devices) note(devices.error());
        if (auto name = host_->default_device(); !name) note(name.error());
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        Activity activity;
        auto stream = host_->open_stream(silent_request("stage_a", 2, 48'000, activity));
        if (!stream) {
          note(stream.error());
          continue;
        }
        if (auto started = (*stream)->start(); !started) note(started.error());
        if (auto paused = (*stream)->pause(); !paused) note(paused.error());
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST(DeviceBusyText, RecognisesTheServersBusyAndAccessErrors) {
  struct Case {
    const char* text;
    bool busy;
  };
  for (const Case& c : {Case{"opening output stage_a failed: Access denied", true},
                        Case{"starting output x failed: Device or resource busy", true},
                        Case{"cannot reach the sound server: Connection refused", false},
                        Case{"output not found: busy", false}}) {
    EXPECT_EQ(platform::is_device_busy_text(c.text), c.busy) << c.text;
  }
}

}  // namespace
