#pragma once
// Test helpers for anything that plays through the PulseAudio test server
// (scripts/test-services): a private null sink that exists for one test, a
// recording of a sink's monitor taken by `parec` in a child process, and one
// taken in process that knows when each frame was played.
#include <fcntl.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pulse_test {

// Output of a shell command built only from the test's own texts, and
// whether it succeeded.
struct CommandOutput {
  bool ok = false;
  std::string text;
};

inline CommandOutput run_command(const std::string& command) {
  CommandOutput out;
  FILE* pipe = ::popen(command.c_str(), "r");  // stderr stays the test's own
  if (pipe == nullptr) return out;
  char chunk[256];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.text.append(chunk, n);
  out.ok = ::pclose(pipe) == 0;
  while (!out.text.empty() && (out.text.back() == '\n' || out.text.back() == ' ')) out.text.pop_back();
  return out;
}

// `pactl ARGS`. The server takes new clients through a listen queue of a
// few places: while the tests running beside this one connect at once (each
// test is a process of its own, and each recording, sink and listing is a
// client), a busy server refuses the one that finds the queue full. That
// client is tried again, as a musician would press again; any other failure
// is the answer.
inline CommandOutput pactl(const std::string& args) {
  for (int attempt = 1;; ++attempt) {
    CommandOutput out = run_command("pactl " + args + " 2>&1");
    if (out.ok || attempt == 50 || out.text.find("Connection refused") == std::string::npos) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A null sink loaded for one test under its own name, so tests that play
// audible samples or remove their device never disturb each other or the
// shared stage sinks (ctest runs test cases in parallel).
class PrivateSink {
 public:
  // `extra`: further module arguments, e.g. "channel_map=aux0,aux1".
  PrivateSink(const std::string& tag, unsigned rate, unsigned channels, const std::string& extra = {})
      : name_("tessaro_test_" + std::to_string(::getpid()) + "_" + tag) {
    const CommandOutput out =
        pactl("load-module module-null-sink sink_name=" + name_ + " rate=" + std::to_string(rate) +
                    " channels=" + std::to_string(channels) + (extra.empty() ? "" : " " + extra));
    if (out.ok) module_ = out.text;
    error_ = out.text;
  }
  ~PrivateSink() { unload(); }
  PrivateSink(const PrivateSink&) = delete;
  PrivateSink& operator=(const PrivateSink&) = delete;

  bool loaded() const { return !module_.empty(); }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

  // Removes the sink, as when a device is unplugged.
  bool unload() {
    if (module_.empty()) return true;
    const bool ok = pactl("unload-module " + module_).ok;
    module_.clear();
    return ok;
  }

 private:
  std::string name_;
  std::string module_;
  std::string error_;
};

// The server's state of a sink: "RUNNING" while an unpaused stream plays
// on it, "IDLE" or "SUSPENDED" otherwise; empty when there is no such sink.
inline std::string sink_state(const std::string& sink) {
  const CommandOutput out = pactl("list short sinks");
  const std::string key = "\t" + sink + "\t";
  const std::size_t at = out.text.find(key);
  if (at == std::string::npos) return {};
  const std::size_t end = std::min(out.text.find('\n', at), out.text.size());
  const std::size_t tab = out.text.rfind('\t', end - 1);
  return out.text.substr(tab + 1, end - tab - 1);
}

// One recording by `parec`; `refused` when it ended before it heard
// anything, as a client the busy server turned away does (see `pactl`).
struct MonitorTake {
  std::vector<float> samples;
  bool refused = false;
};

inline MonitorTake take_monitor(const std::string& sink, unsigned channels, unsigned rate, std::size_t frames) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<std::string> args = {"parec",
                                   "-d",
                                   sink + ".monitor",
                                   "--format=float32le",
                                   "--channels=" + std::to_string(channels),
                                   "--rate=" + std::to_string(rate),
                                   "--raw",
                                   "--latency-msec=20",
                                   "--no-remap"};  // channel k of the recording is device channel k
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, "parec", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return {};
  }
  std::vector<float> samples(frames * channels);
  auto* bytes = reinterpret_cast<char*>(samples.data());
  const std::size_t wanted = samples.size() * sizeof(float);
  std::size_t got = 0;
  bool ended = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got < wanted && std::chrono::steady_clock::now() < give_up) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(fds[0], bytes + got, wanted - got);
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  int status = 0;
  if (!ended) ::kill(child, SIGTERM);  // an ended parec closed its output as it went
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  const bool failed = ended && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (got < wanted) return {{}, got == 0 && failed};
  return {std::move(samples), false};
}

// Interleaved float samples heard on a sink's monitor; empty on failure.
inline std::vector<float> record_monitor(const std::string& sink, unsigned channels, unsigned rate,
                                         std::size_t frames) {
  for (int attempt = 1;; ++attempt) {
    MonitorTake take = take_monitor(sink, channels, rate, frames);
    if (!take.refused || attempt == 50) return std::move(take.samples);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Level of one channel, measured per block and summarised by the median
// block, so a few gaps (a loaded machine may underrun a stream or the
// recorder now and then) do not hide what the channel carries.
struct ChannelLevel {
  double peak = 0;          // over the whole recording
  double rms = 0;           // median of the blocks' RMS
  double amplitude_at = 0;  // median of the blocks' amplitude at `hz` (single-bin DFT)
};

inline ChannelLevel channel_level(const std::vector<float>& samples, unsigned channels, unsigned channel,
                                  double hz, unsigned rate, std::size_t block_frames) {
  ChannelLevel level;
  const std::size_t frames = samples.size() / channels;
  std::vector<double> rms, amplitude;
  for (std::size_t start = 0; start + block_frames <= frames; start += block_frames) {
    double sum = 0, re = 0, im = 0;
    for (std::size_t i = 0; i < block_frames; ++i) {
      const double x = samples[(start + i) * channels + channel];
      sum += x * x;
      const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
      re += x * std::cos(phase);
      im += x * std::sin(phase);
    }
    rms.push_back(std::sqrt(sum / static_cast<double>(block_frames)));
    amplitude.push_back(2 * std::hypot(re, im) / static_cast<double>(block_frames));
  }
  for (std::size_t i = channel; i < samples.size(); i += channels)
    level.peak = std::max(level.peak, static_cast<double>(std::abs(samples[i])));
  auto median = [](std::vector<double>& values) {
    if (values.empty()) return 0.0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
  };
  level.rms = median(rms);
  level.amplitude_at = median(amplitude);
  return level;
}

// A sound server of the test's own, with one null sink, reachable at
// `address()`; used to take a server away and bring it back.
class PrivateServer {
 public:
  explicit PrivateServer(const std::string& tag)
      : dir_("/tmp/tessaro-pulse-" + std::to_string(::getpid()) + "-" + tag) {}
  ~PrivateServer() {
    stop();
    run_command("rm -rf '" + dir_ + "'");
  }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  std::string address() const { return "unix:" + dir_ + "/native"; }

  bool start(const std::string& sink) {
    if (!run_command("mkdir -p '" + dir_ + "/runtime' '" + dir_ + "/home' && chmod 700 '" + dir_ + "/runtime'").ok)
      return false;
    std::vector<std::string> args = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr",
        // anonymous: the test's client has no cookie of this server's
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native",
        "--load=module-null-sink sink_name=" + sink};
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_ + "/runtime", "HOME=" + dir_ + "/home",
                                    std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin")};
    std::vector<char*> argv, envp;
    for (std::string& arg : args) argv.push_back(arg.data());
    for (std::string& var : env) envp.push_back(var.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    const int spawned = ::posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = 0;
    return spawned == 0;
  }

  void stop() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

// Records a sink's monitor in this process and places every captured frame
// in time: the instant the sink played it, on CLOCK_MONOTONIC. Ten times a
// second the recording stream asks the server for its timing, the same
// measurement the output takes its latency from: how many frames the
// monitor had delivered at that instant (write index) and how far the sink
// was then ahead of playing (its latency; a null sink renders ahead, so
// its monitor hears a frame before the sink plays it). A frame f is then
// played at  instant + (f - write index) / rate + sink latency - source
// latency, using the measurement nearest to f. The raw measurements are
// used, not libpulse's interpolation, which a sink that stalls for a while
// (a null sink catching up) leaves off by hundreds of milliseconds.
//
// `fragment_ms` is the fragment the recording asks for, and with it a
// latency the sink must keep to; 0 asks for none, so the sink runs at what
// its players ask (a recorder that asks for 1 ms holds every player on the
// sink to about that).
class TimedMonitor {
 public:
  TimedMonitor(const std::string& sink, unsigned channels, unsigned rate, double fragment_ms = 1.0)
      : sink_(sink), channels_(channels), rate_(rate) {
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    // A busy server may turn a new client away (see `pactl`): asked again.
    for (int attempt = 1;; ++attempt) {
      context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tessaro-test-monitor");
      pa_context_set_state_callback(context_, &TimedMonitor::signal_context, this);
      if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) &&
               pa_context_get_state(context_) != PA_CONTEXT_READY)
          pa_threaded_mainloop_wait(loop_);
      }
      if (pa_context_get_state(context_) == PA_CONTEXT_READY || attempt == 50 ||
          pa_context_errno(context_) != PA_ERR_CONNECTIONREFUSED)
        break;
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      pa_threaded_mainloop_unlock(loop_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pa_threaded_mainloop_lock(loop_);
    }
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
      const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, rate, static_cast<std::uint8_t>(channels)};
      stream_ = pa_stream_new(context_, "timed monitor", &format, nullptr);
      pa_stream_set_state_callback(stream_, &TimedMonitor::signal_stream, this);
      pa_stream_set_read_callback(stream_, &TimedMonitor::on_read, this);
      pa_stream_set_overflow_callback(stream_, &TimedMonitor::on_overflow, this);
      pa_buffer_attr attr{};
      attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
      const bool pin = fragment_ms > 0.0;
      attr.fragsize = pin ? static_cast<std::uint32_t>(fragment_ms * rate / 1000.0) * channels * 4
                          : static_cast<std::uint32_t>(-1);
      const std::string monitor = sink + ".monitor";
      const auto flags = static_cast<pa_stream_flags_t>((pin ? PA_STREAM_ADJUST_LATENCY : PA_STREAM_NOFLAGS) |
                                                        PA_STREAM_NO_REMAP_CHANNELS);
      pa_stream_connect_record(stream_, monitor.c_str(), &attr, flags);
      while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && pa_stream_get_state(stream_) != PA_STREAM_READY)
        pa_threaded_mainloop_wait(loop_);
      ok_ = pa_stream_get_state(stream_) == PA_STREAM_READY;
    }
    if (ok_) {
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
      timeval when{};
      pa_gettimeofday(&when);
      timer_ = api->time_new(api, &when, &TimedMonitor::on_tick, this);
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  ~TimedMonitor() {
    pa_threaded_mainloop_lock(loop_);
    if (timer_ != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  TimedMonitor(const TimedMonitor&) = delete;
  TimedMonitor& operator=(const TimedMonitor&) = delete;

  bool ok() const { return ok_; }

  // How a frame is placed in time: by the measurement nearest to it (the
  // default), by the first one at or after it, or on a line through those
  // of the second after it (see the setters).
  enum class Placement { nearest, next_measurement, line };

  // Places each frame by the first timing measurement at or after it
  // (else the nearest): right across a sink's rewinds, which a monitor does
  // not take back. Once a measurement has come after the frame.
  void place_by_later_measurements() { set_placement(Placement::next_measurement); }
  // Places each frame on a line at the frame rate through the measurements
  // of the second after it, at the earliest instant any of them puts it at.
  // A measurement's instant runs late by however long the monitor's count
  // lagged the sink when it was taken (up to a couple of ms, never early),
  // so one measurement spreads its frames by that much and the earliest of
  // a few is true to a few hundredths of a ms. Measurements after the frame
  // have counted every jump of the count before it, as above (one within
  // the second after it would pull it early by as much).
  void place_on_a_line() { set_placement(Placement::line); }
  void set_placement(Placement placement) {
    pa_threaded_mainloop_lock(loop_);
    placement_ = placement;
    pa_threaded_mainloop_unlock(loop_);
  }

  static std::int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  }

  // When the sink played the first frame at or after `from_ns` whose sample
  // on `channel` exceeds `level`; none if no such frame was captured yet.
  // Placed as set, or as `placement` says.
  std::optional<std::int64_t> first_loud_after(std::int64_t from_ns, unsigned channel, float level,
                                               std::optional<Placement> placement = std::nullopt) {
    pa_threaded_mainloop_lock(loop_);
    std::optional<std::int64_t> found;
    const std::size_t frames = samples_.size() / channels_;
    for (std::size_t frame = first_frame_near(from_ns); frame < frames && !found; ++frame) {
      if (std::abs(samples_[frame * channels_ + channel]) <= level) continue;
      const auto at = played_at(frame, placement.value_or(placement_));
      if (at && *at >= from_ns) found = at;
    }
    pa_threaded_mainloop_unlock(loop_);
    return found;
  }

  // When the sink played the last frame before `before_ns` whose sample on
  // `channel` exceeds `level`; none if there is none.
  std::optional<std::int64_t> last_loud_before(std::int64_t before_ns, unsigned channel, float level) {
    pa_threaded_mainloop_lock(loop_);
    std::optional<std::int64_t> found;
    const std::size_t frames = samples_.size() / channels_;
    for (std::size_t frame = 0; frame < frames; ++frame) {
      if (std::abs(samples_[frame * channels_ + channel]) <= level) continue;
      const auto at = played_at(frame);
      if (!at || *at >= before_ns) break;
      found = at;
    }
    pa_threaded_mainloop_unlock(loop_);
    return found;
  }

  // When the sink played the first frame captured at or after frame `from`
  // whose sample on `channel` exceeds `level`; none if there is none yet.
  std::optional<std::int64_t> first_loud_from_frame(std::size_t from, unsigned channel, float level) {
    pa_threaded_mainloop_lock(loop_);
    std::optional<std::int64_t> found;
    const std::size_t frames = samples_.size() / channels_;
    for (std::size_t frame = from; frame < frames && !found; ++frame) {
      if (std::abs(samples_[frame * channels_ + channel]) > level) found = played_at(frame);
    }
    pa_threaded_mainloop_unlock(loop_);
    return found;
  }

  // Whether the capture lost or blanked anything from `frame` on: the
  // server dropped what this monitor did not read in time (an overflow) or
  // handed it a hole. Either may have swallowed what was played there.
  bool gap_from_frame(std::size_t frame) {
    pa_threaded_mainloop_lock(loop_);
    const bool out = std::any_of(gaps_.begin(), gaps_.end(), [&](std::size_t at) { return at >= frame; });
    pa_threaded_mainloop_unlock(loop_);
    return out;
  }

  // Frames captured so far, and how many timing measurements were taken.
  std::size_t frames() {
    pa_threaded_mainloop_lock(loop_);
    const std::size_t out = samples_.size() / channels_;
    pa_threaded_mainloop_unlock(loop_);
    return out;
  }
  // One channel of everything captured so far.
  std::vector<float> channel(unsigned which) {
    pa_threaded_mainloop_lock(loop_);
    std::vector<float> out;
    out.reserve(samples_.size() / channels_);
    for (std::size_t i = which; i < samples_.size(); i += channels_) out.push_back(samples_[i]);
    pa_threaded_mainloop_unlock(loop_);
    return out;
  }
  std::size_t measurements() {
    pa_threaded_mainloop_lock(loop_);
    const std::size_t out = marks_.size();
    pa_threaded_mainloop_unlock(loop_);
    return out;
  }
  // The latency the sink ran at (as the server configured it for the
  // latencies its streams ask for, read with every measurement) since
  // `from_ns`: min, median and max in ms. Not the measurements' own sink
  // latency: that is how far the sink stands ahead at that instant, and a
  // null sink renders a block ahead and lets it run down to nothing before
  // the next, so it reads anything from 0 to the block.
  struct LatencySpread {
    double min_ms = 0, median_ms = 0, max_ms = 0;
  };
  LatencySpread sink_latency_since(std::int64_t from_ns) {
    pa_threaded_mainloop_lock(loop_);
    std::vector<double> values;
    for (const auto& [at, ms] : configured_)
      if (at >= from_ns) values.push_back(ms);
    pa_threaded_mainloop_unlock(loop_);
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
  }

 private:
  // One timing measurement: frame `frame` of the recording was played at `played_ns`.
  struct Mark {
    std::int64_t frame = 0;
    std::int64_t played_ns = 0;
    std::int64_t measured_ns = 0;
  };

  // A frame three seconds before the one played at `at_ns`, by the measurement
  // nearest to that moment: where a search for sounds after it may begin
  // (a recording of minutes is not searched from its start each time).
  std::size_t first_frame_near(std::int64_t at_ns) const {
    if (marks_.empty()) return 0;
    const Mark* nearest = &marks_.front();
    for (const Mark& mark : marks_)
      if (std::llabs(mark.played_ns - at_ns) < std::llabs(nearest->played_ns - at_ns)) nearest = &mark;
    const std::int64_t frame =
        nearest->frame + (at_ns - nearest->played_ns) * static_cast<std::int64_t>(rate_) / 1'000'000'000 -
        3 * static_cast<std::int64_t>(rate_);
    return frame > 0 ? static_cast<std::size_t>(frame) : 0;
  }

  std::optional<std::int64_t> played_at(std::size_t frame) const { return played_at(frame, placement_); }
  std::optional<std::int64_t> played_at(std::size_t frame, Placement placement) const {
    if (marks_.empty()) return std::nullopt;
    const auto f = static_cast<std::int64_t>(frame);
    const auto rate = static_cast<std::int64_t>(rate_);
    const Mark* nearest = &marks_.front();
    const Mark* after = nullptr;
    // Where the line through the measurements of the second after the
    // frame meets frame 0: the earliest of theirs.
    std::optional<std::int64_t> line_at_zero;
    for (const Mark& mark : marks_) {
      if (std::llabs(mark.frame - f) < std::llabs(nearest->frame - f)) nearest = &mark;
      if (mark.frame >= f && (after == nullptr || mark.frame < after->frame)) after = &mark;
      if (mark.frame >= f && mark.frame <= f + rate) {
        const std::int64_t at_zero = mark.played_ns - mark.frame * 1'000'000'000 / rate;
        if (!line_at_zero || at_zero < *line_at_zero) line_at_zero = at_zero;
      }
    }
    if (placement == Placement::line && line_at_zero) return *line_at_zero + f * 1'000'000'000 / rate;
    // A sink that takes back what it had rendered ahead (a stream wrote at
    // the head of its queue) has already shown the monitor those frames:
    // the monitor's count runs ahead of the sink's time from there on. The
    // first measurement after a frame has counted every such jump before it.
    if (placement != Placement::nearest && after != nullptr) nearest = after;
    return nearest->played_ns + (f - nearest->frame) * 1'000'000'000 / rate;
  }

  static void signal_context(pa_context*, void* data) {
    pa_threaded_mainloop_signal(static_cast<TimedMonitor*>(data)->loop_, 0);
  }
  static void signal_stream(pa_stream*, void* data) {
    pa_threaded_mainloop_signal(static_cast<TimedMonitor*>(data)->loop_, 0);
  }
  static void on_tick(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
    auto* self = static_cast<TimedMonitor*>(data);
    if (pa_operation* operation = pa_stream_update_timing_info(self->stream_, &TimedMonitor::on_timing, self))
      pa_operation_unref(operation);
    if (pa_operation* operation =
            pa_context_get_sink_info_by_name(self->context_, self->sink_.c_str(), &TimedMonitor::on_sink_info, self))
      pa_operation_unref(operation);
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, 100'000);
    api->time_restart(event, &when);
  }
  static void on_timing(pa_stream* stream, int success, void* data) {
    auto* self = static_cast<TimedMonitor*>(data);
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    if (!success || timing == nullptr || timing->write_index_corrupt || !timing->synchronized_clocks) return;
    // The server's instant of the measurement, from the wall clock onto
    // the monotonic one.
    timeval wall{};
    pa_gettimeofday(&wall);
    const std::int64_t age_ns = static_cast<std::int64_t>(pa_timeval_diff(&wall, &timing->timestamp)) * 1000 *
                                (pa_timeval_cmp(&wall, &timing->timestamp) >= 0 ? 1 : -1);
    const std::int64_t measured_ns = now_ns() - age_ns;
    const std::int64_t ahead_ns =
        (static_cast<std::int64_t>(timing->sink_usec) - static_cast<std::int64_t>(timing->source_usec)) * 1000;
    const std::int64_t frame = timing->write_index / static_cast<std::int64_t>(sizeof(float) * self->channels_);
    self->marks_.push_back({frame, measured_ns + ahead_ns, measured_ns});
  }
  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    auto* self = static_cast<TimedMonitor*>(data);
    self->configured_.emplace_back(now_ns(), static_cast<double>(info->configured_latency) / 1000.0);
  }
  static void on_overflow(pa_stream*, void* data) {
    auto* self = static_cast<TimedMonitor*>(data);
    self->gaps_.push_back(self->samples_.size() / self->channels_);
  }
  static void on_read(pa_stream* stream, size_t, void* data) {
    auto* self = static_cast<TimedMonitor*>(data);
    while (pa_stream_readable_size(stream) > 0) {
      const void* bytes = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
      const std::size_t frames = size / (sizeof(float) * self->channels_);
      if (bytes != nullptr) {
        const auto* samples = static_cast<const float*>(bytes);
        self->samples_.insert(self->samples_.end(), samples, samples + frames * self->channels_);
      } else {
        self->gaps_.push_back(self->samples_.size() / self->channels_);
        self->samples_.insert(self->samples_.end(), frames * self->channels_, 0.0f);  // a hole: silence
      }
      pa_stream_drop(stream);
    }
  }

  std::string sink_;
  unsigned channels_;
  unsigned rate_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_time_event* timer_ = nullptr;
  bool ok_ = false;
  std::vector<float> samples_;  // loop lock
  std::vector<Mark> marks_;     // loop lock
  std::vector<std::size_t> gaps_;  // capture frames where something was lost or blanked; loop lock
  std::vector<std::pair<std::int64_t, double>> configured_;  // (now_ns, ms) of the sink's latency; loop lock
  Placement placement_ = Placement::nearest;  // loop lock
};

// Polls until `done` holds or the bound passes; the bound only keeps a
// broken case from hanging.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace pulse_test
