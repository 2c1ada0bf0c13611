// The audio output layer over libpulse's asynchronous API. The host keeps one
// control connection for enumeration; every stream has a connection and main
// loop thread of its own, so each device is fed by its own thread and
// dropping a stream (stopping its loop) guarantees none of its callbacks runs
// afterwards.
//
// Latency. The server keeps a queue of about the requested buffer ahead of
// the device, and ordinary writes go to its tail. A start must not wait
// behind that queue: the frames that begin playback (StreamRequest::begins)
// are written at the head of the queue (PA_SEEK_RELATIVE_ON_READ) in place
// of what was queued, followed by a whole buffer. A wake-up (StreamWake)
// has the stream's thread do that at once rather than at the server's next
// request. So the queue only buys time for a late thread, and the latency
// a start meets is the device's own, which the server measures (timing
// updates: the sink's latency plus the transport to the server). That
// figure is the output latency the data callback is told.
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "lead_end.hpp"
#include "platform/output_host.hpp"
#include "platform/realtime.hpp"

namespace platform {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  return "unknown";
}

SampleFormat sample_format_of(const DataCallback& callback) {
  switch (callback.index()) {
    case 1: return SampleFormat::I16;
    case 2: return SampleFormat::U16;
    default: return SampleFormat::F32;
  }
}

bool is_device_busy_text(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // pa_strerror of PA_ERR_ACCESS and PA_ERR_BUSY, lower-cased.
  return lower.find("access denied") != std::string::npos ||
         lower.find("device or resource busy") != std::string::npos;
}

namespace {

// Far longer than any answer a healthy server needs: a stuck server ends
// the call with this layer's text instead of holding the caller for good.
constexpr pa_usec_t kAnswerTimeoutUs = 5 * PA_USEC_PER_SEC;
constexpr const char* kNoAnswerText = "the sound server did not answer within 5 seconds";

std::string server_text(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A threaded main loop with one context connected to the server.
class Connection {
 public:
  // `realtime`: the loop thread feeds a device and asks for real-time
  // scheduling as soon as it runs.
  static core::Result<std::unique_ptr<Connection>> open(const std::string& server, const char* thread_name,
                                                        bool realtime = false);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Caller holds the loop lock.
  bool context_ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

  // Waits with the loop lock held until `done` holds or the answer time is
  // up; the callbacks that change what `done` looks at signal the loop.
  template <class Done>
  bool wait_for(Done done) {
    if (done()) return true;
    Timer timer{loop_, false};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, kAnswerTimeoutUs);
    pa_time_event* event = api->time_new(api, &when, &Connection::on_timer, &timer);
    while (!done() && !timer.expired) pa_threaded_mainloop_wait(loop_);
    api->time_free(event);
    return done();
  }

  // Runs an operation whose callbacks set `done`; cancels it on time-out
  // or when the connection is lost, so no callback touches a dead frame.
  template <class Done>
  core::Result<void> finish(pa_operation* operation, const std::string& what, Done done) {
    if (operation == nullptr) return core::fail(what + " failed: " + server_text(context_));
    const bool finished = wait_for([&] { return done() || !context_ready(); });
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    if (!done()) {
      pa_operation_unref(operation);
      if (finished) return core::fail(what + " failed: " + server_text(context_));
      return core::fail(what + " failed: " + kNoAnswerText);
    }
    pa_operation_unref(operation);
    return {};
  }

 private:
  struct Timer {
    pa_threaded_mainloop* loop;
    bool expired;
  };
  static void on_timer(pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
    auto* timer = static_cast<Timer*>(data);
    timer->expired = true;
    pa_threaded_mainloop_signal(timer->loop, 0);
  }
  static void on_context_state(pa_context*, void* data) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
  }

  Connection() = default;
  // `refused`: set when the server's socket turned the connection away.
  static core::Result<std::unique_ptr<Connection>> open_once(const std::string& server, const char* thread_name,
                                                             bool realtime, bool& refused);
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

core::Result<std::unique_ptr<Connection>> Connection::open(const std::string& server, const char* thread_name,
                                                           bool realtime) {
  // A server that is busy accepting many clients at once (a session start,
  // a parallel test run) refuses connections for a moment once its listen
  // queue is full; a short second and third try ride that out. A server
  // that is not there at all costs the caller 100 ms more.
  for (int attempt = 0;; ++attempt) {
    bool refused = false;
    auto connection = open_once(server, thread_name, realtime, refused);
    if (connection || !refused || attempt == 2) return connection;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

core::Result<std::unique_ptr<Connection>> Connection::open_once(const std::string& server, const char* thread_name,
                                                                bool realtime, bool& refused) {
  std::unique_ptr<Connection> self(new Connection());
  self->loop_ = pa_threaded_mainloop_new();
  if (self->loop_ == nullptr) return core::fail("cannot reach the sound server: out of memory");
  pa_threaded_mainloop_set_name(self->loop_, thread_name);

  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tessaro");
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
  self->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(self->loop_), "Tessaro", props);
  pa_proplist_free(props);
  if (self->context_ == nullptr) return core::fail("cannot reach the sound server: out of memory");
  pa_context_set_state_callback(self->context_, &Connection::on_context_state, self->loop_);

  if (pa_threaded_mainloop_start(self->loop_) < 0)
    return core::fail("cannot reach the sound server: the connection thread did not start");
  self->started_ = true;

  LoopLock lock(self->loop_);
  // Never start a server of our own: a missing server is an error to show.
  if (pa_context_connect(self->context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0) {
    refused = pa_context_errno(self->context_) == PA_ERR_CONNECTIONREFUSED;
    return core::fail("cannot reach the sound server: " + server_text(self->context_));
  }
  if (realtime) {
    // Asked on the loop thread itself, without its lock, before the stream
    // exists: an answer that takes a while (rtkit) holds nothing up. Queued
    // only once the connection is under way, so the loop runs it (as its
    // first deferred event, when the wait below lets it go): the library
    // frees what it queued only by running it.
    pa_threaded_mainloop_once_unlocked(
        self->loop_, [](pa_threaded_mainloop*, void*) { request_realtime_scheduling(RealtimeThread::Output); },
        nullptr);
  }
  pa_context* context = self->context_;
  const bool settled = self->wait_for([context] {
    const pa_context_state_t state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled) return core::fail(std::string("cannot reach the sound server: ") + kNoAnswerText);
  if (!self->context_ready()) {
    refused = pa_context_errno(context) == PA_ERR_CONNECTIONREFUSED;
    return core::fail("cannot reach the sound server: " + server_text(context));
  }
  return self;
}

Connection::~Connection() {
  if (context_ != nullptr) {
    if (started_) pa_threaded_mainloop_lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    if (started_) pa_threaded_mainloop_unlock(loop_);
  }
  if (loop_ != nullptr) {
    if (started_) pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

std::int64_t monotonic_ns_rt() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

OutputDevice device_from_sink(const pa_sink_info& sink) {
  OutputDevice device;
  device.name = sink.name != nullptr ? sink.name : "";
  device.description = sink.description != nullptr ? sink.description : device.name;
  const auto channels = static_cast<std::uint16_t>(sink.sample_spec.channels);
  const std::uint32_t rate = sink.sample_spec.rate;
  // The server converts any client format to the sink's own, so the layer
  // offers the forms it feeds best. It would resample any rate too, but
  // the sink's own rate is the only one listed: the engine must see the
  // device's real rate to keep all devices on one clock rate.
  device.default_config = {channels, rate, SampleFormat::F32};
  device.supported = {{channels, rate, rate, SampleFormat::F32}, {channels, rate, rate, SampleFormat::I16}};
  return device;
}

struct SinkList {
  std::vector<OutputDevice> devices;
  bool done = false;
  bool failed = false;
  pa_threaded_mainloop* loop = nullptr;
};

void on_sink_listed(pa_context*, const pa_sink_info* sink, int eol, void* data) {
  auto* list = static_cast<SinkList*>(data);
  if (eol != 0) {
    list->failed = eol < 0;
    list->done = true;
    pa_threaded_mainloop_signal(list->loop, 0);
    return;
  }
  if (sink != nullptr && sink->name != nullptr) list->devices.push_back(device_from_sink(*sink));
}

struct SinkLookup {
  pa_channel_map map{};
  bool found = false;
  bool done = false;
  int error = 0;
  pa_threaded_mainloop* loop = nullptr;
};

void on_sink_found(pa_context* context, const pa_sink_info* sink, int eol, void* data) {
  auto* lookup = static_cast<SinkLookup*>(data);
  if (eol == 0 && sink != nullptr) {
    lookup->map = sink->channel_map;
    lookup->found = true;
    return;
  }
  if (eol < 0) lookup->error = pa_context_errno(context);
  lookup->done = true;
  pa_threaded_mainloop_signal(lookup->loop, 0);
}

struct DefaultSink {
  std::string name;
  bool done = false;
  pa_threaded_mainloop* loop = nullptr;
};

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
  auto* answer = static_cast<DefaultSink*>(data);
  if (info != nullptr && info->default_sink_name != nullptr) answer->name = info->default_sink_name;
  answer->done = true;
  pa_threaded_mainloop_signal(answer->loop, 0);
}

struct Completion {
  bool done = false;
  bool success = false;
  pa_threaded_mainloop* loop = nullptr;
};

void on_stream_success(pa_stream*, int success, void* data) {
  auto* completion = static_cast<Completion*>(data);
  completion->success = success != 0;
  completion->done = true;
  pa_threaded_mainloop_signal(completion->loop, 0);
}

// The wake-up of one stream: an eventfd that the stream's loop watches.
// Writing to an eventfd neither blocks nor allocates, so any thread may
// wake it, a render path included; the descriptor lives as long as anyone
// holds the wake-up.
class PulseStreamWake final : public StreamWake {
 public:
  PulseStreamWake() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~PulseStreamWake() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PulseStreamWake(const PulseStreamWake&) = delete;
  PulseStreamWake& operator=(const PulseStreamWake&) = delete;

  void wake() noexcept override {
    const std::uint64_t one = 1;
    // Can only fail when the counter is full, and then the loop is woken anyway.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }
  // Empties the wake-up counter. Loop thread.
  void drain() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(fd_, &count, sizeof count);
  }

 private:
  const int fd_;
};

// The server is asked for its timing this often, and the output latency is
// the median of the last answers: each catches the device's buffer at some
// point of its cycle, and one odd answer (a device that just started) does
// not move a median.
constexpr pa_usec_t kTimingIntervalUs = 100 * PA_USEC_PER_MSEC;
constexpr std::size_t kLatencyWindow = 9;
// The device's part of a stream's buffer; a start is heard after about this.
constexpr std::uint32_t kDeviceLatencyMs = 5;

// The median of the last kLatencyWindow values pushed; negative before the first.
class MedianWindow {
 public:
  void push(std::int64_t value) {
    values_[count_ % kLatencyWindow] = value;
    ++count_;
    std::array<std::int64_t, kLatencyWindow> sorted = values_;
    const std::size_t count = std::min(count_, kLatencyWindow);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count / 2),
                     sorted.begin() + static_cast<std::ptrdiff_t>(count));
    median_ = sorted[count / 2];
  }
  std::int64_t median() const { return median_; }
  // The median once the window is full, negative before: a stream's first
  // reports come while the sink settles and run far above what follows.
  std::int64_t settled_median() const { return count_ >= kLatencyWindow ? median_ : -1; }

 private:
  std::array<std::int64_t, kLatencyWindow> values_{};
  std::size_t count_ = 0;
  std::int64_t median_ = -1;
};

// Where the device plays each frame of a stream: frame k of the stream (the
// server's index of its queue) at origin + k / rate, for as long as the
// stream runs. The server plays a stream's frames one after the other in
// that order (with prebuf 0 a queue that runs dry plays silence in place of
// its frames and moves on, and a sink that takes frames back takes them
// from the queue and from its own time alike), so the origin holds still;
// corking the stream moves it. Each timing report pins it down: at some
// instant between the request and the answer, the frame at the read index
// was to be played the sink's latency later. The earliest answer bounds it
// from above, every request from below; a report outside what the others
// allow (the origin moved) starts the estimate afresh. Loop thread.
class PlayClock {
 public:
  // A report: between `from_ns` and `to_ns` (CLOCK_MONOTONIC) the frame at
  // `read_frame` was to be played `ahead_ns` later.
  void report(std::int64_t from_ns, std::int64_t to_ns, std::int64_t ahead_ns, std::int64_t read_frame,
              std::uint32_t rate_hz) {
    rate_hz_ = std::max<std::uint32_t>(rate_hz, 1);
    const std::int64_t base = ahead_ns - frames_ns(read_frame);
    Bound bound{from_ns + base, to_ns + base, ahead_ns};
    std::int64_t low = bound.low_ns;
    std::int64_t high = bound.high_ns;
    for (std::size_t i = 0; i < std::min(count_, kWindow); ++i) {
      low = std::max(low, bounds_[i].low_ns);
      high = std::min(high, bounds_[i].high_ns);
    }
    if (low > high + kSlackNs) count_ = 0;
    bounds_[count_ % kWindow] = bound;
    ++count_;
  }
  void reset() { count_ = 0; }

  // Whether the origin is known well enough to place frames by it, and the
  // device takes little enough ahead to make placing worth it (a null sink
  // renders far ahead for a while after its first stream).
  bool settled() const { return known() && ahead_ns() <= kMaxPlaceAheadNs; }
  // Whether the origin is known: the reports agree on it. It may be known
  // while the device still takes far ahead, which moves when a frame is
  // played, not which instant a frame is played at.
  bool known() const { return count_ >= kSettledReports; }
  // When frame `frame` plays. Only when known.
  std::int64_t played_ns(std::int64_t frame) const { return origin_ns() + frames_ns(frame); }
  // The first frame played at or after `at_ns`. Only when settled.
  std::int64_t frame_at(std::int64_t at_ns) const {
    // In whole seconds and the rest, so that no product overflows.
    const std::int64_t since = at_ns - origin_ns();
    const std::int64_t seconds = since / kSecondNs;
    const std::int64_t rest = since % kSecondNs;
    const std::int64_t rest_frames = rest * rate_hz_;
    return seconds * rate_hz_ + rest_frames / kSecondNs + (rest_frames % kSecondNs > 0 ? 1 : 0);
  }
  // The most the device held taken ahead of playing in the recent reports.
  std::int64_t ahead_ns() const {
    std::int64_t most = 0;
    for (std::size_t i = 0; i < std::min(count_, kWindow); ++i) most = std::max(most, bounds_[i].ahead_ns);
    return most;
  }

 private:
  struct Bound {
    std::int64_t low_ns = 0;   // the origin is at least this
    std::int64_t high_ns = 0;  // and at most this
    std::int64_t ahead_ns = 0;
  };
  static constexpr std::size_t kWindow = 16;
  static constexpr std::size_t kSettledReports = 3;
  // Rounding of the reports' microseconds and of their clocks.
  static constexpr std::int64_t kSlackNs = 5'000;
  static constexpr std::int64_t kMaxPlaceAheadNs = 50'000'000;
  static constexpr std::int64_t kSecondNs = 1'000'000'000;

  // The earliest answer of the window: the server answers after it
  // measured, never before.
  std::int64_t origin_ns() const {
    std::int64_t high = bounds_[0].high_ns;
    for (std::size_t i = 1; i < std::min(count_, kWindow); ++i) high = std::min(high, bounds_[i].high_ns);
    return high;
  }
  std::int64_t frames_ns(std::int64_t frames) const {
    return frames / rate_hz_ * kSecondNs + frames % rate_hz_ * kSecondNs / rate_hz_;
  }

  std::array<Bound, kWindow> bounds_{};
  std::size_t count_ = 0;
  std::int64_t rate_hz_ = 1;
};

// A beginning placed by the play clock goes this far behind what the
// device may already have taken: the way of the write to the server.
constexpr std::int64_t kPlaceMarginNs = 1'500'000;

class PulseOutputStream final : public OutputStream {
 public:
  PulseOutputStream(std::unique_ptr<Connection> connection, StreamRequest request)
      : connection_(std::move(connection)), request_(std::move(request)) {}
  ~PulseOutputStream() override;

  core::Result<void> connect();
  core::Result<void> start() override { return set_corked(false, "starting"); }
  core::Result<void> pause() override { return set_corked(true, "pausing"); }
  std::shared_ptr<StreamWake> waker() override { return wake_; }

 private:
  static void on_write(pa_stream* stream, size_t bytes, void* data);
  static void on_state(pa_stream* stream, void* data);
  static void on_moved(pa_stream* stream, void* data);
  static void on_underflow(pa_stream* stream, void* data);
  static void on_timing(pa_stream* stream, void* data);
  static void on_timing_tick(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data);
  static void on_wake(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* data);

  // Where a write goes: behind what is queued, at the head of the queue, or
  // placed by the play clock.
  enum class Write : std::uint8_t { Tail, Head, Placed };

  // Loop thread, loop lock held.
  Beginning begins_rt(bool rendered) { return request_.begins ? request_.begins(rendered) : Beginning::None; }
  // Writes a beginning the way it asks for.
  void begin_rt(Beginning beginning);
  std::size_t head_bytes() const;
  void write_rt(std::size_t bytes, Write how);
  void fill_rt(void* data, std::size_t frames, BufferPlace place, std::int64_t playback_ns, std::int64_t now_ns);
  std::int64_t place_lead_ns() const;
  std::int64_t queued_ns_rt(std::int64_t now_ns) const;
  std::int64_t tail_playback_ns(std::int64_t now_ns) const;
  std::int64_t frames_ns(std::size_t frames) const;
  void report(StreamError::Kind kind, std::string text);
  core::Result<void> set_corked(bool corked, const char* what);

  std::unique_ptr<Connection> connection_;
  StreamRequest request_;
  pa_stream* stream_ = nullptr;
  std::size_t frame_bytes_ = 0;
  const std::shared_ptr<PulseStreamWake> wake_ = std::make_shared<PulseStreamWake>();
  pa_io_event* wake_event_ = nullptr;      // loop lock
  pa_time_event* timing_event_ = nullptr;  // loop lock
  // The server's latest measurements, in ns: what a start meets (the
  // device's latency and the way to the server) and the device's latency
  // alone (what a frame already queued meets after the queue). Loop thread.
  MedianWindow start_latency_;
  MedianWindow device_latency_;
  PlayClock play_clock_;  // loop thread
  std::int64_t device_ask_ns_ = 0;  // the device latency the stream asked for; 0: the server's choice. Set once connected
  // While the device reads nothing of the stream (right after it opens, a
  // sink that was idle plays out the lead it rendered before), when the
  // device will have played out what it holds; none once it reads. Loop thread.
  LeadEnd held_until_;
  // How much the server held queued ahead of the device at `queued_at_ns_`,
  // in ns of playing time: what a frame written then waits for before the
  // device. It drains as the device plays, grows with each write, and is set
  // anew by each timing report. Loop thread.
  std::int64_t queued_ns_ = 0;
  std::int64_t queued_at_ns_ = 0;
  // Set once the stream is ready: failures before that are the open's
  // result, failures after it go to the error callback. Loop lock.
  bool armed_ = false;
  bool reported_ = false;   // the error callback has run; loop thread
  std::string failure_;     // text of the failure that ended the stream; loop lock
};

core::Result<void> PulseOutputStream::connect() {
  const std::string& name = request_.device;
  const std::string what = "opening output " + name;
  pa_context* context = connection_->context();
  LoopLock lock(connection_->loop());

  SinkLookup lookup;
  lookup.loop = connection_->loop();
  if (auto done = connection_->finish(pa_context_get_sink_info_by_name(context, name.c_str(), &on_sink_found, &lookup),
                                      what, [&] { return lookup.done; });
      !done)
    return done;
  if (!lookup.found) {
    if (lookup.error == PA_ERR_NOENTITY) return core::fail("output not found: " + name);
    return core::fail(what + " failed: " + pa_strerror(lookup.error));
  }
  if (request_.channels > lookup.map.channels)
    return core::fail("output " + name + " has " + std::to_string(lookup.map.channels) + " channels; " +
                      std::to_string(request_.channels) + " asked for");

  const SampleFormat format = sample_format_of(request_.data);
  const pa_sample_spec sample_format{format == SampleFormat::F32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE, request_.rate_hz,
                            static_cast<std::uint8_t>(request_.channels)};
  // Stream channel k must land on device channel k. The server otherwise
  // matches channels by position name and remixes what does not match, and
  // a default map for a channel count need not be the sink's (interfaces
  // often name theirs aux0, aux1, ...). So the stream takes the sink's own
  // positions and asks for mapping by index.
  pa_channel_map map{};
  map.channels = sample_format.channels;
  std::copy_n(lookup.map.map, sample_format.channels, map.map);
  frame_bytes_ = pa_frame_size(&sample_format);

  stream_ = pa_stream_new(context, "Tessaro output", &sample_format, &map);
  if (stream_ == nullptr) return core::fail(what + " failed: " + server_text(context));
  pa_stream_set_state_callback(stream_, &PulseOutputStream::on_state, this);
  pa_stream_set_write_callback(stream_, &PulseOutputStream::on_write, this);
  pa_stream_set_moved_callback(stream_, &PulseOutputStream::on_moved, this);
  pa_stream_set_underflow_callback(stream_, &PulseOutputStream::on_underflow, this);
  pa_stream_set_latency_update_callback(stream_, &PulseOutputStream::on_timing, this);

  // The server keeps the requested length queued in all (tlength). With
  // ADJUST_LATENCY it splits it: (tlength - 2 minreq) / 2 becomes the
  // device's own latency, which is what a start waits for, and the rest
  // stays queued. So minreq is chosen to leave the device kDeviceLatencyMs
  // and the queue everything else: the queue then refills when half of it
  // is left, which is the time a late thread (ours or the server's) has.
  const std::uint32_t ms = std::max(request_.rate_hz / 1000, 1u);
  const std::uint32_t frames = request_.buffer_frames != 0 ? request_.buffer_frames : ms * kDefaultBufferMs;
  const std::uint32_t device_frames = ms * kDeviceLatencyMs;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(frames * frame_bytes_);
  // No pre-buffering: a queue that ran dry (the server's protocol thread
  // late under load) plays on from the next frames at once and in time,
  // skipping what came too late, instead of waiting for a whole buffer and
  // then playing everything after it late by the gap.
  attr.prebuf = 0;
  const bool split = frames / 2 > device_frames + ms;
  attr.minreq = split ? static_cast<std::uint32_t>((frames / 2 - device_frames) * frame_bytes_)
                      : static_cast<std::uint32_t>(-1);
  device_ask_ns_ = split ? std::int64_t{kDeviceLatencyMs} * 1'000'000 : 0;
  attr.fragsize = static_cast<std::uint32_t>(-1);
  // DONT_MOVE: when the device goes away the stream must fail rather than
  // be carried to another device that the routes never named.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_DONT_MOVE | PA_STREAM_NO_REMAP_CHANNELS);
  if (pa_stream_connect_playback(stream_, name.c_str(), &attr, flags, nullptr, nullptr) < 0)
    return core::fail(what + " failed: " + server_text(context));
  pa_stream* stream = stream_;
  const bool settled = connection_->wait_for([stream] {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (!settled) return core::fail(what + " failed: " + kNoAnswerText);
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    if (pa_context_errno(context) == PA_ERR_NOENTITY) return core::fail("output not found: " + name);
    return core::fail(what + " failed: " + server_text(context));
  }
  if (wake_->fd() < 0) return core::fail(what + " failed: no event descriptor for the stream's wake-ups");
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_->loop());
  wake_event_ = api->io_new(api, wake_->fd(), PA_IO_EVENT_INPUT, &PulseOutputStream::on_wake, this);
  if (wake_event_ == nullptr) return core::fail(what + " failed: the stream's wake-ups cannot be watched");
  // The latency is measured from the start: a timing update now, then one
  // per interval (on_timing_tick), each answered in on_timing.
  if (pa_operation* operation = pa_stream_update_timing_info(stream_, nullptr, nullptr)) pa_operation_unref(operation);
  timeval when{};
  pa_timeval_add(pa_gettimeofday(&when), kTimingIntervalUs);
  timing_event_ = api->time_new(api, &when, &PulseOutputStream::on_timing_tick, this);
  armed_ = true;
  return {};
}

PulseOutputStream::~PulseOutputStream() {
  if (wake_event_ != nullptr || timing_event_ != nullptr) {
    LoopLock lock(connection_->loop());
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_->loop());
    if (wake_event_ != nullptr) api->io_free(wake_event_);
    if (timing_event_ != nullptr) api->time_free(timing_event_);
  }
  if (stream_ != nullptr) {
    LoopLock lock(connection_->loop());
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  connection_.reset();  // stops the loop thread
}

core::Result<void> PulseOutputStream::set_corked(bool corked, const char* what) {
  const std::string text = std::string(what) + " output " + request_.device;
  LoopLock lock(connection_->loop());
  if (pa_stream_get_state(stream_) != PA_STREAM_READY)
    return core::fail(text + " failed: " + (failure_.empty() ? "the stream has ended" : failure_));
  Completion completion;
  completion.loop = connection_->loop();
  pa_stream* stream = stream_;
  if (auto done = connection_->finish(pa_stream_cork(stream_, corked ? 1 : 0, &on_stream_success, &completion), text,
                                      [&] { return completion.done || pa_stream_get_state(stream) != PA_STREAM_READY; });
      !done)
    return done;
  if (!completion.done || !completion.success)
    return core::fail(text + " failed: " +
                      (failure_.empty() ? server_text(connection_->context()) : failure_));
  // Time passed while the stream stood still: its frames play later now.
  play_clock_.reset();
  return {};
}

void PulseOutputStream::on_write(pa_stream*, size_t bytes, void* data) {
  auto* self = static_cast<PulseOutputStream*>(data);
  // Playback about to begin goes to the head even if its wake-up is still
  // on its way.
  if (const Beginning beginning = self->begins_rt(false); beginning != Beginning::None) {
    self->begin_rt(beginning);
    return;
  }
  self->write_rt(bytes, Write::Tail);
}

void PulseOutputStream::begin_rt(Beginning beginning) {
  const bool placed = beginning == Beginning::AtMoment && play_clock_.settled();
  write_rt(head_bytes(), placed ? Write::Placed : Write::Head);
}

std::size_t PulseOutputStream::head_bytes() const {
  // The server never holds more than its target length for us, so a whole
  // target length written from the read index replaces all of it, and no
  // stale frame is left queued behind the new ones.
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
  const std::size_t target = attr != nullptr ? attr->tlength : frame_bytes_;
  return std::max<std::size_t>(target - target % frame_bytes_, frame_bytes_);
}

std::int64_t PulseOutputStream::place_lead_ns() const {
  // What the device took ahead in the recent reports may have missed the
  // top of its cycle; it never takes more than the latency it was asked for
  // (a sink runs at the least its streams ask), unless it cannot run that
  // short, which the reports then show.
  return play_clock_.settled() ? std::max(play_clock_.ahead_ns(), device_ask_ns_) + kPlaceMarginNs : -1;
}

void PulseOutputStream::write_rt(std::size_t bytes, Write how) {
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  // Writes go straight into the server's shared memory block that
  // begin_write hands out: no copy, no allocation of ours.
  // The data callback renders at most the requested buffer at a time, also
  // when the server asks for more (a whole queue at a start, or a refill
  // after it ran dry): the caller sized its work and its timing for that.
  const std::uint32_t ms = std::max(request_.rate_hz / 1000, 1u);
  const std::size_t piece =
      std::size_t{request_.buffer_frames != 0 ? request_.buffer_frames : ms * kDefaultBufferMs} * frame_bytes_;
  pa_seek_mode_t seek = how == Write::Tail ? PA_SEEK_RELATIVE
                        : how == Write::Head ? PA_SEEK_RELATIVE_ON_READ
                                             : PA_SEEK_ABSOLUTE;
  // A placed beginning goes to the first frame the device cannot have
  // taken yet, its instant known from the play clock.
  std::int64_t frame = 0;
  if (how == Write::Placed) frame = play_clock_.frame_at(monotonic_ns_rt() + place_lead_ns());
  std::int64_t head_playback_ns = 0;  // where the next piece of a beginning at the head plays
  bool beginning = how != Write::Tail;
  while (bytes >= frame_bytes_) {
    void* buffer = nullptr;
    size_t size = std::min(bytes, piece);
    if (pa_stream_begin_write(stream_, &buffer, &size) < 0 || buffer == nullptr) return;
    size -= size % frame_bytes_;
    if (size == 0) {
      pa_stream_cancel_write(stream_);
      return;
    }
    const std::size_t frames = size / frame_bytes_;
    const std::int64_t now = monotonic_ns_rt();
    BufferPlace place = BufferPlace::Queued;
    std::int64_t playback = 0;
    if (how == Write::Placed) {
      place = BufferPlace::Exact;
      playback = play_clock_.played_ns(frame);
    } else if (beginning) {
      // At the head the frames meet what a start meets (the buffer's own
      // duration stands in until it is measured); what follows them in the
      // same write plays right after.
      place = BufferPlace::Head;
      if (seek == PA_SEEK_RELATIVE_ON_READ)
        head_playback_ns = held_until_.end_ns() > now ? held_until_.end_ns()
                           : now + (start_latency_.median() >= 0 ? start_latency_.median() : frames_ns(frames));
      playback = head_playback_ns;
    } else {
      playback = tail_playback_ns(now);
    }
    fill_rt(buffer, frames, place, playback, now);
    // Frames that turned out to begin playback (started while this write
    // was under way) move to the head, with a whole buffer after them.
    if (!beginning && begins_rt(true) != Beginning::None) {
      beginning = true;
      seek = PA_SEEK_RELATIVE_ON_READ;
      head_playback_ns = now + std::max<std::int64_t>(start_latency_.median(), 0);
      bytes = std::max(bytes, head_bytes());
    }
    const std::int64_t offset = seek == PA_SEEK_ABSOLUTE ? frame * static_cast<std::int64_t>(frame_bytes_) : 0;
    if (pa_stream_write(stream_, buffer, size, nullptr, offset, seek) < 0) return;
    if (how == Write::Placed) {
      frame += static_cast<std::int64_t>(frames);
      // The next frame written plays when the play clock says; the queue's
      // figure is kept so that the tail's timing says so too.
      queued_ns_ = std::max<std::int64_t>(
          play_clock_.played_ns(frame) - now - std::max<std::int64_t>(device_latency_.median(), 0), 0);
    } else {
      queued_ns_ = (seek == PA_SEEK_RELATIVE_ON_READ ? 0 : queued_ns_rt(now)) + frames_ns(frames);
    }
    queued_at_ns_ = now;
    head_playback_ns += frames_ns(frames);
    seek = how == Write::Placed ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE;
    bytes -= size;
  }
}

std::int64_t PulseOutputStream::tail_playback_ns(std::int64_t now_ns) const {
  // Frames at the tail are played where the play clock puts the frame at
  // the write index. While a sink settles after a stream opens, it holds
  // back its reads until its far lead has played out and its latency
  // readings fall over a couple of seconds: the queue does not drain then,
  // and the median of those readings trails them by half its window; the
  // play clock follows the device's own frame count through all of that.
  if (play_clock_.known()) {
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    if (timing != nullptr && !timing->write_index_corrupt) {
      const std::int64_t played =
          play_clock_.played_ns(timing->write_index / static_cast<std::int64_t>(frame_bytes_));
      if (played >= now_ns) return played;
    }
  }
  // Else they wait for the queue, and then only for the device (they
  // reached the server long before they are played).
  return now_ns + queued_ns_rt(now_ns) + std::max<std::int64_t>(device_latency_.median(), 0);
}

std::int64_t PulseOutputStream::queued_ns_rt(std::int64_t now_ns) const {
  return std::max<std::int64_t>(queued_ns_ - (now_ns - queued_at_ns_), 0);
}

std::int64_t PulseOutputStream::frames_ns(std::size_t frames) const {
  return static_cast<std::int64_t>(frames * 1'000'000'000ull / std::max(request_.rate_hz, 1u));
}

void PulseOutputStream::on_wake(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* data) {
  auto* self = static_cast<PulseOutputStream*>(data);
  self->wake_->drain();
  if (const Beginning beginning = self->begins_rt(false); beginning != Beginning::None) self->begin_rt(beginning);
}

void PulseOutputStream::on_underflow(pa_stream*, void* data) {
  auto* self = static_cast<PulseOutputStream*>(data);
  if (self->armed_ && self->request_.underrun) self->request_.underrun();
}

void PulseOutputStream::on_timing_tick(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
  auto* self = static_cast<PulseOutputStream*>(data);
  if (pa_stream_get_state(self->stream_) == PA_STREAM_READY) {
    if (pa_operation* operation = pa_stream_update_timing_info(self->stream_, nullptr, nullptr))
      pa_operation_unref(operation);
  }
  timeval when{};
  pa_timeval_add(pa_gettimeofday(&when), kTimingIntervalUs);
  api->time_restart(event, &when);
}

void PulseOutputStream::on_timing(pa_stream* stream, void* data) {
  auto* self = static_cast<PulseOutputStream*>(data);
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  if (timing == nullptr) return;
  const auto usec_to_ns = [](pa_usec_t usec) {
    return static_cast<std::int64_t>(std::min<pa_usec_t>(usec, 10 * PA_USEC_PER_SEC)) * 1000;
  };
  // The report's instant, moved from the wall clock it is stamped with onto
  // the monotonic one.
  timeval wall{};
  pa_gettimeofday(&wall);
  const auto age_us = static_cast<std::int64_t>(pa_timeval_diff(&wall, &timing->timestamp));
  const std::int64_t at = monotonic_ns_rt() - (pa_timeval_cmp(&wall, &timing->timestamp) >= 0 ? age_us : -age_us) * 1000;
  if (timing->playing == 0 && !timing->read_index_corrupt && timing->read_index == 0) {
    // The device has read nothing of the stream yet: its latency is the
    // lead it rendered before the stream came, counting down, which no
    // frame of ours meets. It reads the first as that lead comes down to
    // the render block the stream asked for, and plays it a block before
    // the lead's end (measured: 5.0 ms early against the lead alone, at
    // its 5 ms block). The windows start on what it reads.
    self->held_until_.report(at + usec_to_ns(timing->sink_usec) - self->device_ask_ns_);
    self->device_latency_ = MedianWindow();
    self->start_latency_ = MedianWindow();
    return;
  }
  self->held_until_.clear();
  self->device_latency_.push(usec_to_ns(timing->sink_usec));
  self->start_latency_.push(usec_to_ns(timing->sink_usec + timing->transport_usec));
  // What the server holds queued, as it was then.
  if (!timing->write_index_corrupt && !timing->read_index_corrupt && timing->write_index >= timing->read_index) {
    const auto queued_frames = static_cast<std::size_t>(timing->write_index - timing->read_index) / self->frame_bytes_;
    self->queued_ns_ = self->frames_ns(queued_frames);
    self->queued_at_ns_ = at;
  }
  // Where the device plays the stream's frames. The server measured between
  // the request and its answer (on one machine the report is stamped with
  // the server's own instant of the answer, else with half the way). A sink that
  // reports no latency at all is late with its own work, and a stream that
  // is not playing does not move on with the device.
  if (!timing->read_index_corrupt && timing->playing != 0 && timing->sink_usec > 0) {
    const std::int64_t transport_ns = usec_to_ns(timing->transport_usec);
    const bool server_instant = timing->synchronized_clocks != 0;
    self->play_clock_.report(at - transport_ns, server_instant ? at : at + transport_ns, usec_to_ns(timing->sink_usec),
                             timing->read_index / static_cast<std::int64_t>(self->frame_bytes_),
                             self->request_.rate_hz);
  }
}

void PulseOutputStream::fill_rt(void* data, std::size_t frames, BufferPlace place, std::int64_t playback_ns,
                                std::int64_t now_ns) {
  const std::size_t samples = frames * request_.channels;
  OutputTiming timing;
  timing.callback_ns = now_ns;
  // Negative until the server's measurements have settled (about a
  // second): the stream's first buffers are its whole prefill and its first
  // reports come while the sink settles, both far above what a start meets
  // afterwards, and a start compensated by them sounds early by the
  // difference for as long as the figure is kept.
  timing.start_latency_ns = start_latency_.settled_median();
  timing.playback_ns = playback_ns;
  timing.place = place;
  timing.place_lead_ns = place_lead_ns();
  switch (request_.data.index()) {
    case 0:
      std::get<0>(request_.data)(std::span<float>(static_cast<float*>(data), samples), timing);
      break;
    case 1:
      std::get<1>(request_.data)(std::span<std::int16_t>(static_cast<std::int16_t*>(data), samples), timing);
      break;
    case 2: {
      // The server has no unsigned 16-bit form; flipping the top bit turns
      // the offset value into the same level as a signed sample.
      auto* out = static_cast<std::uint16_t*>(data);
      std::get<2>(request_.data)(std::span<std::uint16_t>(out, samples), timing);
      for (std::size_t i = 0; i < samples; ++i) out[i] ^= 0x8000u;
      break;
    }
  }
}

void PulseOutputStream::report(StreamError::Kind kind, std::string text) {
  failure_ = text;
  if (reported_) return;
  reported_ = true;
  if (request_.error) request_.error(StreamError{kind, std::move(text)});
}

void PulseOutputStream::on_state(pa_stream* stream, void* data) {
  auto* self = static_cast<PulseOutputStream*>(data);
  pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  if (!self->armed_ || pa_stream_get_state(stream) != PA_STREAM_FAILED) return;
  const int error = pa_context_errno(self->connection_->context());
  // A killed stream is one the server removed with its device.
  if (error == PA_ERR_KILLED || error == PA_ERR_NOENTITY)
    self->report(StreamError::Kind::DeviceLost, std::string(kDeviceLostText));
  else
    self->report(StreamError::Kind::Failed, std::string("output ") + self->request_.device +
                                                " failed: " + pa_strerror(error));
}

void PulseOutputStream::on_moved(pa_stream* stream, void* data) {
  auto* self = static_cast<PulseOutputStream*>(data);
  const char* device = pa_stream_get_device_name(stream);
  if (device != nullptr && self->request_.device == device) return;
  // A server that moves streams despite DONT_MOVE (PipeWire may) has taken
  // ours off its device: silence it there and report the device as lost.
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  if (pa_operation* operation = pa_stream_cork(stream, 1, nullptr, nullptr)) pa_operation_unref(operation);
  self->report(StreamError::Kind::DeviceLost, std::string(kDeviceLostText));
}

class PulseOutputHost final : public OutputHost {
 public:
  explicit PulseOutputHost(std::string server) : server_(std::move(server)) {}

  core::Result<std::vector<OutputDevice>> devices() override {
    return with_control([](Connection& connection) -> core::Result<std::vector<OutputDevice>> {
      SinkList list;
      list.loop = connection.loop();
      if (auto done = connection.finish(pa_context_get_sink_info_list(connection.context(), &on_sink_listed, &list),
                                        "listing the outputs", [&] { return list.done; });
          !done)
        return core::fail(done.error());
      if (list.failed) return core::fail("listing the outputs failed: " + server_text(connection.context()));
      return std::move(list.devices);
    });
  }

  core::Result<std::string> default_device() override {
    return with_control([](Connection& connection) -> core::Result<std::string> {
      DefaultSink answer;
      answer.loop = connection.loop();
      if (auto done = connection.finish(pa_context_get_server_info(connection.context(), &on_server_info, &answer),
                                        "asking for the default output", [&] { return answer.done; });
          !done)
        return core::fail(done.error());
      if (answer.name.empty()) return core::fail("the sound server names no default output");
      return std::move(answer.name);
    });
  }

  core::Result<std::unique_ptr<OutputStream>> open_stream(StreamRequest request) override {
    if (request.device.empty()) return core::fail("output not found: ");
    if (std::visit([](const auto& callback) { return !callback; }, request.data))
      return core::fail("opening output " + request.device + " failed: no data callback");
    const pa_sample_spec probe{PA_SAMPLE_FLOAT32NE, request.rate_hz,
                               static_cast<std::uint8_t>(std::min<unsigned>(request.channels, 255))};
    if (request.channels == 0 || request.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&probe))
      return core::fail("opening output " + request.device + " failed: " + std::to_string(request.channels) +
                        " channels at " + std::to_string(request.rate_hz) + " Hz cannot be played");
    TS_TRY(connection, Connection::open(server_, "tessaro-output", true));
    auto stream = std::make_unique<PulseOutputStream>(std::move(connection), std::move(request));
    if (auto connected = stream->connect(); !connected) return core::fail(connected.error());
    return std::unique_ptr<OutputStream>(std::move(stream));
  }

 private:
  // Runs one query on the control connection, with the loop locked. A
  // server that went away (restarted, say) is often noticed only by the
  // query itself; then the query is tried once more on a new connection.
  template <class Query>
  auto with_control(Query query) -> decltype(query(std::declval<Connection&>())) {
    std::lock_guard guard(mutex_);
    for (int attempt = 0;; ++attempt) {
      if (control_ && !ready(*control_)) control_.reset();
      if (!control_) {
        auto opened = Connection::open(server_, "tessaro-pulse");
        if (!opened) return core::fail(opened.error());
        control_ = std::move(*opened);
      }
      auto answer = [&] {
        LoopLock lock(control_->loop());
        return query(*control_);
      }();
      if (answer || attempt == 1 || ready(*control_)) return answer;
    }
  }

  static bool ready(Connection& connection) {
    LoopLock lock(connection.loop());
    return connection.context_ready();
  }

  const std::string server_;
  std::mutex mutex_;                     // one enumeration at a time on the control connection
  std::unique_ptr<Connection> control_;  // guarded by mutex_
};

}  // namespace

std::unique_ptr<OutputHost> make_pulse_output_host(std::string server) {
  return std::make_unique<PulseOutputHost>(std::move(server));
}

}  // namespace platform
