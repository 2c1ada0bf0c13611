#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace platform {

// Sample forms a device configuration can name. Streams are built only for
// F32, I16 and U16; the others exist so a host can describe a device it
// cannot feed.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "f32", "i16", "u16", ...
std::string_view sample_format_name(SampleFormat format);

// One entry of a device's supported output configurations.
struct OutputConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate_hz = 0;
  std::uint32_t max_rate_hz = 0;
  SampleFormat format = SampleFormat::F32;
};

// The configuration a device runs at when nothing else is asked for.
struct OutputConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate_hz = 0;
  SampleFormat format = SampleFormat::F32;
};

struct OutputDevice {
  std::string name;         // unique and stable: the key routes name the device by
  std::string description;  // for display only
  OutputConfig default_config;
  // The forms a stream on it may take; never empty for a listed device.
  // Over PulseAudio: the sink's own channel count and rate, as f32 and i16.
  std::vector<OutputConfigRange> supported;
};

// How well a stream knows when a buffer will be played.
enum class BufferPlace : std::uint8_t {
  Unknown,  // no timing at all (an output layer that keeps none)
  Queued,   // behind what the server holds queued: playback_ns is an estimate
  Head,     // a beginning at the head of the queue, or its continuation:
            // playback_ns is an estimate from the device's measured latency
  Exact,    // a beginning written where the stream knows when the device
            // plays it, or its continuation: playback_ns is that instant
};

// Timing of one device buffer on CLOCK_MONOTONIC, in nanoseconds.
struct OutputTiming {
  std::int64_t callback_ns = 0;  // when the buffer was handed out
  // When the buffer's first frame will be played: after what the server
  // holds queued ahead of it and the device's own latency. While playback
  // runs the buffers go to the tail of the queue, so this runs ahead of the
  // callback by about the stream's buffer; a start goes to the head.
  std::int64_t playback_ns = 0;
  // The output latency: how long a frame written at the head of the queue
  // (as a start is, see StreamRequest::begins) takes to be played, which is
  // the device's own latency as the sound server measures it. Negative
  // until the server's measurements have settled.
  std::int64_t start_latency_ns = 0;
  BufferPlace place = BufferPlace::Unknown;
  // How long before its moment a beginning must be asked for (see
  // Beginning::AtMoment) for the stream to write it exactly in place: what
  // the device may already have taken ahead of now, and a margin. Negative
  // while the stream cannot place a beginning exactly (its timing reports
  // have not settled), when beginnings go to the head of the queue.
  std::int64_t place_lead_ns = -1;
};

// Fills every sample of an interleaved buffer (frames x channels).
// Runs on the stream's real-time thread; must not block, lock or allocate.
template <class Sample>
using SampleCallback = std::function<void(std::span<Sample> interleaved, const OutputTiming& timing)>;

// The alternative held decides the stream's sample format.
using DataCallback =
    std::variant<SampleCallback<float>, SampleCallback<std::int16_t>, SampleCallback<std::uint16_t>>;

SampleFormat sample_format_of(const DataCallback& callback);

struct StreamError {
  enum class Kind : std::uint8_t {
    DeviceLost,  // the device went away or the stream was taken off it
    Failed,      // any other failure of the stream or the server connection
  };
  Kind kind = Kind::Failed;
  std::string text;
};

// Text of a DeviceLost error.
inline constexpr std::string_view kDeviceLostText =
    "The requested device is no longer available. For example, it has been unplugged.";

// Called at most once per stream, on a thread of the output layer, after the
// stream has stopped calling its data callback. It must not call back into
// the stream or the host.
using ErrorCallback = std::function<void(const StreamError& error)>;

// Called on the stream's thread each time the server found the stream's
// queue empty while playing: the device played a gap.
using UnderrunCallback = std::function<void()>;

// Whether frames begin playback, and how they want to be written.
enum class Beginning : std::uint8_t {
  None,      // not a beginning: written behind what is queued
  AtOnce,    // heard as soon as the device allows: written at the head of
             // the server's queue, in place of what it holds
  AtMoment,  // heard at a moment the data callback aims at itself: written
             // where the stream knows exactly when the device plays them (at
             // the earliest such place), told as BufferPlace::Exact; at the
             // head, told as BufferPlace::Head, while it cannot place them
};

// Asked on the stream's thread before each write (`rendered` false: do the
// frames rendered next begin playback?) and after each piece the data
// callback rendered (`rendered` true: did the frames just rendered begin
// it?). A beginning is not written behind the server's queue but at its
// head (or placed, see Beginning), in place of what it holds (silence,
// while stopped), so a start is heard after the device's own latency and
// not behind the queue. A piece rendered silent just before a start is not
// a beginning: moved to the head it would delay the start by its own
// length. Answers a beginning once per beginning. Must not block, lock or
// allocate.
using BeginsCallback = std::function<Beginning(bool rendered)>;

struct StreamRequest {
  std::string device;              // an OutputDevice::name
  std::uint16_t channels = 2;      // at most the device's channel count
  std::uint32_t rate_hz = 48'000;  // converted by the server when the device runs at another rate
  // How much the server keeps queued ahead of the device; 0 = the layer's
  // default (kDefaultBufferMs). It buys time for a late thread, ours or the
  // server's, and costs no latency at a start (`begins`); what changes
  // while playing (a pause, a volume) is heard after up to this much.
  std::uint32_t buffer_frames = 0;
  DataCallback data;
  ErrorCallback error;
  UnderrunCallback underrun;  // optional
  BeginsCallback begins;      // optional: without it every write goes to the tail
};

// The queue the server keeps ahead of the device when a request names none.
// Long enough that a loaded machine does not starve the device: the sound
// server's own protocol thread is not real-time and can be late by tens of
// milliseconds.
inline constexpr std::uint32_t kDefaultBufferMs = 100;

// Wakes a stream's thread to ask `begins` at once, instead of at the
// server's next request for data, so that playback that has just been
// started is written at the head of the queue right away.
class StreamWake {
 public:
  virtual ~StreamWake() = default;
  // Only signals the stream's thread. Does nothing once the stream is gone.
  // Thread-safe: yes. Real-time safe: yes (no lock, no allocation, no wait).
  virtual void wake() noexcept = 0;
};

// A built output stream. It starts paused; dropping it stops it, and no
// callback of it runs once the destructor has returned. Thread-safe: yes,
// except from inside its own callbacks. Real-time safe: no.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual core::Result<void> start() = 0;
  virtual core::Result<void> pause() = 0;
  // The stream's wake-up; it may be kept beyond the stream's life.
  virtual std::shared_ptr<StreamWake> waker() = 0;
};

// The audio output layer. Thread-safe: yes. Real-time safe: no.
class OutputHost {
 public:
  virtual ~OutputHost() = default;
  // Every device that can play, in the server's order.
  virtual core::Result<std::vector<OutputDevice>> devices() = 0;
  // The name of the system's default output device.
  virtual core::Result<std::string> default_device() = 0;
  // Builds a stream on a device; errors: "output not found: {name}", a
  // request the device cannot take, or the server's text.
  virtual core::Result<std::unique_ptr<OutputStream>> open_stream(StreamRequest request) = 0;
};

// The layer over the PulseAudio server (also PipeWire's PulseAudio service).
// It connects on first use and again after the server went away; `server`
// overrides the server address (tests), empty = the usual lookup.
std::unique_ptr<OutputHost> make_pulse_output_host(std::string server = {});

// Whether a text of this layer means the device is held by someone else
// (the server's "Access denied" and "Device or resource busy").
bool is_device_busy_text(std::string_view text);

}  // namespace platform
