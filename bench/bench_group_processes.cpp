// A coordinated group start across two program processes, each in its own
// network namespace, the two joined by a veth pair (nothing leaves the
// machine), each playing to a private null sink of the test sound server:
// the desktop master hosts the LAN room and is the room's master on the
// fake group server (which runs in the master's namespace), and the second
// device is either a LAN joiner (`channel:0`) or a peer that reaches the
// room through the group server only (`channel:1`, over a relay into its
// namespace). Each device is the program's whole native side in a process
// of its own (bench/device_process.cpp): its own session clock, engine
// clock and sound-server connection, so a fault in applying a device's own
// clock offset or latency shows here, as it cannot when every device shares
// one process. `shift_ms` moves the second device's wall clock.
//
// Each start prepares entry 0 on both devices through both channels and
// runs "native_group_start" on the master (prepare, commit one second
// ahead, release and confirm); each song opens with 100 ms of silence, and
// the moment its tone is heard at the sink's monitor, less those 100 ms,
// counts as the start. The monitors are recorded without asking the sinks
// for any latency, so each sink runs at what its device asks for. Needs
// root (network namespaces), the test sound server, and node with the
// interface's packages for the fake group server:
//   scripts/test-services start DIR && . DIR/env && build/bench/bench_group_processes
//
// Counters: skew_ms_min / _median / _max and skew_abs_ms_p90 (second device
// heard minus master heard, signed; p90 of its size), master_error_ms_* and
// second_error_ms_* (heard minus the agreed moment), clock_error_ms_* (where
// the second device put the agreed moment on its own clock, minus where the
// true offset between the two clocks puts it: its clock estimate's error),
// master_socket_offset_error_ms_* and second_socket_offset_error_ms_* (each
// live socket's estimate of the group server's clock minus the truth; the
// fake server reads the wall clock to the whole millisecond),
// true_offset_ms (second clock minus master clock), master_latency_ms_* and
// second_latency_ms_* (each device's reported output latency at its start),
// starts, unheard, refused_starts, first_skew_ms (the run's first start),
// starts_beyond_2ms, skew_by_one_report_ms_median and
// skew_by_one_report_abs_ms_p90 (the same starts placed by the first
// timing report after each sound alone), skew_median_over_goal (|median| over 0.3 ms) and
// skew_p90_over_goal (p90 of the size over 1 ms), load_average. Both
// monitors place what they heard as the whole-program test's recorder does
// (on a line through the timing reports of the second after it).
// One line per start on standard error shows each figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <tuple>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "fakes/group_server/group_server_process.hpp"
#include "support/audio/stem_fixtures.hpp"
#include "support/group/plan_builders.hpp"
#include "support/platform/pulse_test_support.hpp"

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr double kMedianGoalMs = 0.3;
constexpr double kP90GoalMs = 1.0;
constexpr double kMaxGoalMs = 2.0;  // no start, the first included, further apart
constexpr float kLoud = 0.02f;
constexpr double kMarkSeconds = 0.1;
constexpr const char* kCode = "525252";
const std::string kToken(48, 'd');

std::string source_root() {
#ifdef TESSARO_SOURCE_ROOT
  return TESSARO_SOURCE_ROOT;
#else
  return ".";
#endif
}

bool run(const std::string& command) { return pulse_test::run_command(command + " 2>&1").ok; }

// Two namespaces joined by a veth pair, removed whatever happens.
class TwoSpaces {
 public:
  TwoSpaces() {
    const std::string tag = std::to_string(::getpid() % 100000);
    a_ = "tessaro-bench-" + tag + "-a";
    b_ = "tessaro-bench-" + tag + "-b";
    const std::string veth_a = "tsbv" + tag + "a";
    const std::string veth_b = "tsbv" + tag + "b";
    // A /24 of 10/8 that this machine has nowhere yet.
    const std::string taken = pulse_test::run_command("ip -o -4 addr show").text;
    std::string subnet;
    for (int i = 0; i < 500 && subnet.empty(); ++i) {
      const int n = ::getpid() + i * 7919;
      const std::string candidate = "10." + std::to_string(150 + n % 50) + "." + std::to_string((n >> 6) % 250);
      if (taken.find(" " + candidate + ".") == std::string::npos) subnet = candidate;
    }
    ip_a_ = subnet + ".1";
    ip_b_ = subnet + ".2";
    ok_ = !subnet.empty() && run("ip netns add " + a_) && (made_a_ = true) && run("ip netns add " + b_) &&
          (made_b_ = true) && run("ip link add " + veth_a + " netns " + a_ + " type veth peer name " + veth_b +
                                  " netns " + b_) &&
          run("ip -n " + a_ + " addr add " + ip_a_ + "/24 dev " + veth_a) &&
          run("ip -n " + b_ + " addr add " + ip_b_ + "/24 dev " + veth_b) &&
          run("ip -n " + a_ + " link set " + veth_a + " up") && run("ip -n " + b_ + " link set " + veth_b + " up") &&
          run("ip -n " + a_ + " link set lo up") && run("ip -n " + b_ + " link set lo up");
  }
  ~TwoSpaces() {
    // Deleting a namespace takes its end of the pair, and with it the other.
    if (made_a_) run("ip netns del " + a_);
    if (made_b_) run("ip netns del " + b_);
  }
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& ip_a() const { return ip_a_; }

 private:
  std::string a_, b_, ip_a_, ip_b_;
  bool made_a_ = false, made_b_ = false, ok_ = false;
};

// A child process started inside a namespace, with pipes to its standard
// input and output; ended when dropped.
class Child {
 public:
  Child(const std::string& ns, std::vector<std::string> command, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> args = {"ip", "netns", "exec", ns};
    if (!extra_env.empty()) {
      args.push_back("env");
      args.insert(args.end(), extra_env.begin(), extra_env.end());
    }
    args.insert(args.end(), command.begin(), command.end());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Child() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      // The end of its input ends it; a child that does not end is killed.
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (::kill(pid_, 0) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (output_ >= 0) ::close(output_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  bool write_line(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::write(input_, text.data() + sent, text.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

// An answer of a device: its value, or why not.
struct Answer {
  bool ok = false;
  Json value;
  std::string error;
  explicit operator bool() const { return ok; }
};

// One device: the program's native side in its own process.
class Device {
 public:
  Device(const std::string& ns, double shift_ms)
      : child_(ns, {TESSARO_DEVICE_PROCESS}, {"TESSARO_SESSION_CLOCK_SHIFT_MS=" + std::to_string(shift_ms)}) {}
  bool started() const { return child_.started(); }
  Answer request(const Json& request, std::chrono::milliseconds limit = 30s) {
    if (!child_.write_line(request.dump())) return {false, {}, "the device process has gone"};
    const auto line = child_.read_line(limit);
    if (!line) return {false, {}, "the device did not answer " + request.value("op", "")};
    const Json answer = Json::parse(*line, nullptr, false);
    if (answer.is_object() && answer.contains("ok")) return {true, answer["ok"], {}};
    return {false, {}, answer.is_object() ? answer.value("err", *line) : *line};
  }
  Answer call(const std::string& name, Json args = Json::object()) {
    return request({{"op", "call"}, {"name", name}, {"args", std::move(args)}});
  }
  // This device's session clock minus CLOCK_MONOTONIC, in ms.
  std::optional<double> session_minus_monotonic() {
    const auto clock = request({{"op", "clock"}});
    if (!clock) return std::nullopt;
    return clock.value["session_ms"].get<double>() - clock.value["mono_ms"].get<double>();
  }
  // The wall clock minus this device's session clock, in ms: the offset a
  // live socket should find against a server on this machine's wall clock.
  std::optional<double> real_minus_session() {
    const auto clock = request({{"op", "clock"}});
    if (!clock) return std::nullopt;
    return clock.value["real_ms"].get<double>() - clock.value["session_ms"].get<double>();
  }
  // What live socket `id` estimates the server's clock minus this device's.
  double socket_offset(const std::string& id) {
    const auto view = request({{"op", "socket"}, {"id", id}});
    return view && view.value.is_object() ? view.value["clock_offset"].get<double>() : std::nan("");
  }

 private:
  Child child_;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The output "o" of `device` opened on `sink`, and its latency settled (a
// null sink renders far ahead at first).
std::string open_output(Device& device, const pulse_test::PrivateSink& sink, pulse_test::TimedMonitor& monitor) {
  const auto opened = device.call(
      "audio_init", {{"outputs", {{{"id", "o"}, {"device", sink.name()}, {"channels", {0, 1}}}}}, {"metroOutputId", "o"}});
  if (!opened) return "audio_init failed: " + opened.error;
  if (!monitor.ok() || !eventually([&] { return monitor.frames() >= 48'000 / 5 && monitor.measurements() >= 2; }))
    return "the sink's monitor could not be followed";
  std::vector<double> latencies;
  const bool settled = eventually(
      [&] {
        const auto clock = device.call("audio_clock");
        if (!clock || !clock.value["outputLatencyMs"].is_number()) return false;
        latencies.push_back(clock.value["outputLatencyMs"].get<double>());
        const auto last = latencies.end() - std::min<std::ptrdiff_t>(std::ssize(latencies), 50);
        const auto [low, high] = std::minmax_element(last, latencies.end());
        return latencies.size() >= 50 && *high - *low < 0.5;
      },
      // A sink settles in a few seconds, on a busy machine in over ten;
      // the bound only keeps a broken case from hanging.
      30s);
  return settled ? std::string() : "the output latency did not settle";
}

// A stereo 16-bit 48 kHz WAV: `kMarkSeconds` of silence, then a sine.
std::string write_marked_tone(const stem_test::TempDir& dir, const std::string& name, double seconds, double hz) {
  const auto frames = static_cast<std::size_t>(std::llround(seconds * 48'000.0));
  const auto silent = static_cast<std::size_t>(std::llround(kMarkSeconds * 48'000.0));
  std::vector<std::int32_t> samples;
  samples.reserve(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i - std::min(i, silent)) / 48'000.0;
    const auto value =
        i < silent ? 0 : static_cast<std::int32_t>(std::lround(0.5 * 32767.0 * std::sin(2.0 * M_PI * hz * t)));
    samples.push_back(value);
    samples.push_back(value);
  }
  const std::string path = dir / name;
  stem_test::write_wav(path, 2, 48'000, 16, samples);
  return path;
}

// Song `entry` of the automatic plan, one stem on output "o".
Json group_song(std::size_t entry, const std::string& path, double seconds, double break_sec) {
  const std::string track = "song-" + std::to_string(entry);
  return Json{{"entryIndex", entry},
              {"trackId", track},
              {"stemSets",
               {{{{"id", "a"}, {"path", path}, {"enabled", true}, {"volume", 1.0}, {"offsetMs", 0}, {"outputId", "o"}}}}},
              {"plan",
               {{"trackId", track},
                {"durationSeconds", seconds},
                {"blocks", {{{"seconds", 0.0},
                             {"grid", {{"bpm", 120}, {"beats", 4}, {"phaseSeconds", 0}}},
                             {"stems", Json::array()}}}}}},
              {"playbackRate", 1.0},
              {"offsetMs", 0},
              {"backingVolume", 1.0},
              {"breakAfterSec", break_sec},
              {"midi", Json::array()},
              {"loadMidi", Json::array()},
              {"presets", Json::array()},
              {"groupPlanId", "plan-1"}};
}

const char* const kRelay = R"(
const net = require('node:net');
const [host, port, toHost, toPort] = process.argv.slice(1);
const server = net.createServer((inbound) => {
  const outbound = net.connect(Number(toPort), toHost);
  inbound.pipe(outbound).pipe(inbound);
  inbound.on('error', () => outbound.destroy());
  outbound.on('error', () => inbound.destroy());
});
server.listen(Number(port), host, () => process.stdout.write('listening\n'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)";

void BM_GroupStartTwoProcesses(benchmark::State& state) {
  const bool over_server = state.range(0) != 0;
  const double shift_ms = static_cast<double>(state.range(1));
  if (::geteuid() != 0) {
    // Not a failure: the figure needs network namespaces.
    state.SetLabel("skipped: needs root for network namespaces");
    for (auto _ : state) {
    }
    return;
  }
  ::setenv("TESSARO_SOURCE_DIR", source_root().c_str(), 0);
  pulse_test::PrivateSink sink_master("bench_proc_master", 48'000, 2);
  pulse_test::PrivateSink sink_second("bench_proc_second", 48'000, 2);
  if (!sink_master.loaded() || !sink_second.loaded()) {
    state.SkipWithError("the sound server is needed (scripts/test-services start DIR && . DIR/env)");
    return;
  }
  TwoSpaces spaces;
  if (!spaces.ok()) {
    // Not a failure either: a machine may refuse namespaces even to root.
    state.SetLabel("skipped: network namespaces not allowed here");
    for (auto _ : state) {
    }
    return;
  }
  std::unique_ptr<group_server_test::GroupServerProcess> server;
  try {
    group_server_test::ServerOptions options;
    options.host = "0.0.0.0";
    options.netns = spaces.a();
    server = std::make_unique<group_server_test::GroupServerProcess>(options);
    server->create_room(kCode, kToken);
  } catch (const std::exception& error) {
    state.SkipWithError((std::string("the fake group server did not start (node and web/node_modules): ") +
                         error.what()).c_str());
    return;
  }
  const std::string port = std::to_string(server->port());
  // The server as 127.0.0.1 inside the second device's namespace: the
  // program speaks plain ws to a loopback host only.
  Child relay(spaces.b(), {"node", "-e", kRelay, "127.0.0.1", port, spaces.ip_a(), port});
  if (!relay.started() || relay.read_line(20s).value_or("") != "listening") {
    state.SkipWithError("the relay to the group server did not start");
    return;
  }

  pulse_test::TimedMonitor monitor_master(sink_master.name(), 2, 48'000, 0.0);
  pulse_test::TimedMonitor monitor_second(sink_second.name(), 2, 48'000, 0.0);
  // As the whole-program test's recorder places them: one timing report
  // runs late by however long the monitor lagged the sink, up to several ms
  // on a busy machine, and would have the figures tell the monitors apart
  // rather than the devices.
  monitor_master.place_on_a_line();
  monitor_second.place_on_a_line();
  Device master(spaces.a(), 0.0);
  Device second(spaces.b(), shift_ms);
  if (!master.started() || !second.started()) {
    state.SkipWithError("the device processes did not start");
    return;
  }
  for (auto [device, sink, monitor] : {std::tuple{&master, &sink_master, &monitor_master},
                                       std::tuple{&second, &sink_second, &monitor_second}}) {
    if (const std::string problem = open_output(*device, *sink, *monitor); !problem.empty()) {
      state.SkipWithError(problem.c_str());
      return;
    }
  }
  const auto hosted = master.call("local_session_host", {{"code", kCode}, {"name", "Master"}});
  if (!hosted) {
    state.SkipWithError(("the LAN room did not open: " + hosted.error).c_str());
    return;
  }
  std::string address;
  for (const auto& one : hosted.value["addresses"])
    if (one.get<std::string>().starts_with(spaces.ip_a() + ":")) address = one.get<std::string>();
  if (over_server) {
    const auto opened = second.call(
        "native_live_socket_open", {{"id", "peer"}, {"url", server->socket_url(kCode, "&name=Peer")}});
    if (!opened || !eventually([&] { return !second.request({{"op", "socket"}, {"id", "peer"}}).value.is_null(); })) {
      state.SkipWithError(("the peer's live socket did not open: " + opened.error).c_str());
      return;
    }
  } else {
    const auto joined = second.call("local_session_join", {{"code", kCode}, {"name", "Joiner"}, {"address", address}});
    if (!joined || joined.value["connected"] != true) {
      state.SkipWithError(("the joiner did not join: " + (joined ? joined.value.dump() : joined.error)).c_str());
      return;
    }
  }

  stem_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const Json plan = group_test::make_plan(group_test::uniform(2, {.duration = 0.5, .brk = 0.3}), true);
  const Json songs = Json::array({group_song(0, write_marked_tone(dir, "a.wav", 0.5, 330.0), 0.5, 0.3),
                                  group_song(1, write_marked_tone(dir, "b.wav", 0.5, 440.0), 0.5, 0.3)});
  for (Device* device : {&master, &second}) {
    if (auto prepared = device->request({{"op", "prepare"}, {"code", kCode}, {"plan", plan}, {"songs", songs}});
        !prepared) {
      state.SkipWithError(("the set could not be prepared: " + prepared.error).c_str());
      return;
    }
  }
  const auto opened = master.call(
      "native_live_socket_open", {{"id", "s1"}, {"url", server->socket_url(kCode, "&master_token=" + kToken)}});
  if (!opened || !eventually([&] { return !master.request({{"op", "socket"}, {"id", "s1"}}).value.is_null(); })) {
    state.SkipWithError(("the master's live socket did not open: " + opened.error).c_str());
    return;
  }

  // How the two session clocks truly stand, read against the one monotonic
  // clock both processes share.
  const auto master_offset = master.session_minus_monotonic();
  const auto second_offset = second.session_minus_monotonic();
  if (!master_offset || !second_offset) {
    state.SkipWithError("the devices' clocks could not be read");
    return;
  }
  const double true_offset = *second_offset - *master_offset;
  // The fake group server's clock is this machine's wall clock.
  const auto master_to_server = master.real_minus_session();
  const auto second_to_server = second.real_minus_session();
  if (!master_to_server || !second_to_server) {
    state.SkipWithError("the devices' clocks could not be read");
    return;
  }

  tessaro_bench::Spread skews, skew_sizes, skews_by_report, skew_sizes_by_report, master_errors, second_errors, clock_errors, master_latency, second_latency,
      master_socket_errors, second_socket_errors;
  std::size_t unheard = 0;
  std::size_t refused = 0;
  double first_skew = std::nan("");
  std::size_t beyond_2ms = 0;
  std::uint64_t counter = 0;
  const std::string second_socket = over_server ? "peer" : "";
  for (auto _ : state) {
    std::optional<double> at;
    std::string id;
    std::string refusal;
    // A loaded machine may miss one of the start's deadlines; the group
    // then withdraws the start everywhere and it is tried again.
    for (int attempt = 0; attempt < 3 && !at; ++attempt) {
      const std::string prepare_id = "bench:" + std::to_string(++counter);
      id = "bench:" + std::to_string(++counter);
      const auto now = master.request({{"op", "clock"}});
      const Json prepare = group_test::make_transport(plan, 0, false, now.value["session_ms"].get<double>());
      auto published = master.request({{"op", "publish"}, {"action", prepare}, {"id", prepare_id}});
      auto sent = master.request({{"op", "socket_send"}, {"socket", "s1"}, {"action", prepare}, {"id", prepare_id}});
      const bool ready =
          published && sent && eventually([&] {
            return master.request({{"op", "applied"}, {"id", prepare_id}}).value == true &&
                   second.request({{"op", "applied"}, {"id", prepare_id}}).value == true &&
                   master.request({{"op", "ready"}, {"lan", over_server ? 1 : 2}, {"socket", over_server ? 2 : 1}})
                           .value == true;
          });
      if (!ready) {
        ++refused;
        refusal = "entry 0 was not prepared on both devices" + (published ? "" : ": " + published.error) +
                  (sent ? "" : ": " + sent.error);
        continue;
      }
      auto started = master.request({{"op", "start"}, {"socket", "s1"}, {"plan", plan}, {"id", id}});
      const auto agreed = master.request({{"op", "command_at"}, {"id", id}});
      if (started && agreed && agreed.value.is_number()) {
        at = agreed.value.get<double>();
      } else {
        ++refused;
        refusal = started ? "the master's room never published the start" : started.error;
      }
    }
    if (!at) {
      state.SkipWithError(("no start was agreed in three tries: " + refusal).c_str());
      break;
    }
    // The agreed moment on the monotonic clock the monitors stamp with.
    const auto agreed_ns = static_cast<std::int64_t>((*at - *master_offset) * 1e6);
    const auto mark_ns = static_cast<std::int64_t>(kMarkSeconds * 1e9);
    const std::int64_t from_ns = agreed_ns - 200'000'000;
    std::optional<std::int64_t> heard_master, heard_second;
    std::this_thread::sleep_for(std::chrono::nanoseconds(
        std::max<std::int64_t>(agreed_ns + 500'000'000 - pulse_test::TimedMonitor::now_ns(), 0)));
    eventually(
        [&] {
          heard_master = monitor_master.first_loud_after(from_ns, 0, kLoud);
          heard_second = monitor_second.first_loud_after(from_ns, 0, kLoud);
          // Placed once a timing measurement has come after the sound.
          return heard_master && heard_second && *heard_master < pulse_test::TimedMonitor::now_ns() - 300'000'000 &&
                 *heard_second < pulse_test::TimedMonitor::now_ns() - 300'000'000;
        },
        5s);
    // Where the second device put the agreed moment on its own clock.
    double clock_error = std::nan("");
    if (const auto second_at = second.request({{"op", "command_at"}, {"id", id}}); second_at && second_at.value.is_number())
      clock_error = (second_at.value.get<double>() - *at) - true_offset;
    const auto latency = [](Device& device) {
      const auto clock = device.call("audio_clock");
      return clock && clock.value["outputLatencyMs"].is_number() ? clock.value["outputLatencyMs"].get<double>()
                                                                  : std::nan("");
    };
    // Each live socket's estimate of the server's clock against the truth.
    const double master_socket_error = master.socket_offset("s1") - *master_to_server;
    const double second_socket_error = over_server ? second.socket_offset("peer") - *second_to_server : std::nan("");
    const double latency_master = latency(master);
    const double latency_second = latency(second);
    if (!heard_master || !heard_second) {
      ++unheard;
      continue;
    }
    // The same sounds placed by the first timing report after them alone.
    using Placement = pulse_test::TimedMonitor::Placement;
    const auto by_report_master = monitor_master.first_loud_after(from_ns, 0, kLoud, Placement::next_measurement);
    const auto by_report_second = monitor_second.first_loud_after(from_ns, 0, kLoud, Placement::next_measurement);
    const double skew_by_report = by_report_master && by_report_second
                                      ? static_cast<double>(*by_report_second - *by_report_master) / 1e6
                                      : std::nan("");
    *heard_master -= mark_ns;
    *heard_second -= mark_ns;
    const double skew = static_cast<double>(*heard_second - *heard_master) / 1e6;
    const double master_error = static_cast<double>(*heard_master - agreed_ns) / 1e6;
    const double second_error = static_cast<double>(*heard_second - agreed_ns) / 1e6;
    std::fprintf(stderr,
                 "start %zu: skew %+.2f ms (placed by one report: %+.2f ms); heard against the agreed moment: master %+.2f ms, second %+.2f ms; "
                 "second's clock estimate %+.3f ms off; live socket estimates against the server's clock: master "
                 "%+.3f ms, second %+.3f ms; latencies: master %.2f ms, second %.2f ms; heard at %lld and %lld ns\n",
                 skews.size() + 1, skew, skew_by_report, master_error, second_error, clock_error, master_socket_error,
                 second_socket_error, latency_master, latency_second,
                 static_cast<long long>(*heard_master), static_cast<long long>(*heard_second));
    if (skews.empty()) first_skew = skew;
    if (std::fabs(skew) > kMaxGoalMs) ++beyond_2ms;
    skews.add(skew);
    skew_sizes.add(std::fabs(skew));
    if (std::isfinite(skew_by_report)) {
      skews_by_report.add(skew_by_report);
      skew_sizes_by_report.add(std::fabs(skew_by_report));
    }
    master_errors.add(master_error);
    second_errors.add(second_error);
    if (std::isfinite(clock_error)) clock_errors.add(clock_error);
    if (std::isfinite(master_socket_error)) master_socket_errors.add(master_socket_error);
    if (std::isfinite(second_socket_error)) second_socket_errors.add(second_socket_error);
    if (std::isfinite(latency_master)) master_latency.add(latency_master);
    if (std::isfinite(latency_second)) second_latency.add(latency_second);
  }
  (void)master.call("native_live_socket_close", {{"id", "s1"}});
  if (over_server) (void)second.call("native_live_socket_close", {{"id", "peer"}});

  skews.report(state, "skew_ms");
  state.counters["skew_abs_ms_p90"] = skew_sizes.quantile(0.9);
  state.counters["skew_by_one_report_ms_median"] = skews_by_report.median();
  state.counters["skew_by_one_report_abs_ms_p90"] = skew_sizes_by_report.quantile(0.9);
  state.counters["first_skew_ms"] = first_skew;
  state.counters["starts_beyond_2ms"] = static_cast<double>(beyond_2ms);
  master_errors.report(state, "master_error_ms");
  second_errors.report(state, "second_error_ms");
  clock_errors.report(state, "clock_error_ms");
  master_socket_errors.report(state, "master_socket_offset_error_ms");
  if (over_server) second_socket_errors.report(state, "second_socket_offset_error_ms");
  master_latency.report(state, "master_latency_ms");
  second_latency.report(state, "second_latency_ms");
  state.counters["true_offset_ms"] = true_offset;
  state.counters["starts"] = static_cast<double>(skews.size());
  state.counters["unheard"] = static_cast<double>(unheard);
  state.counters["refused_starts"] = static_cast<double>(refused);
  state.counters["skew_median_over_goal"] = std::fabs(skews.median()) / kMedianGoalMs;
  state.counters["skew_p90_over_goal"] = skew_sizes.quantile(0.9) / kP90GoalMs;
  state.counters["load_average"] = tessaro_bench::load_average();
  if (unheard != 0) state.SkipWithError("a start was not heard on both sinks");
}

}  // namespace

// Over the LAN room and over the group server; outside the smoke run, each
// also with the second device's wall clock 2.5 s ahead.
[[maybe_unused]] const bool registered = [] {
  for (const int shift : {0, 2500}) {
    if (shift != 0 && tessaro_bench::smoke()) break;
    for (const int channel : {0, 1}) {
      benchmark::RegisterBenchmark("BM_GroupStartTwoProcesses", BM_GroupStartTwoProcesses)
          ->ArgNames({"channel", "shift_ms"})
          ->Args({channel, shift})
          ->Iterations(tessaro_bench::iterations(20))
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return true;
}();
