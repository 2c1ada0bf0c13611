// A coordinated start of the group on three devices, each with the
// program's engine playing to a private null sink of the test sound server:
// the desktop master, which hosts the LAN room and is the master of the same
// room on the group server over its live socket; a LAN joiner; and a peer
// that reaches the room through the group server only, over a live socket of
// its own, carrying out the commands the server relays as the native group
// intake does. The group server is the tests' fake (Node and `ws`) on
// loopback. Each iteration prepares entry 0 on every device, runs
// "native_group_start" on the master (prepare, commit one second ahead,
// release and confirm on both channels) and compares the moments the three
// sinks' monitors heard the entry begin: each song opens with 100 ms of
// silence, and the moment its tone is heard, less those 100 ms, is where the
// song's own time stands on that device (the engine may cut the first
// buffers of a start short without moving the song). It runs twice: with the server's
// clock ("server_ms") in whole milliseconds, then in fractions of one:
//   scripts/test-services start DIR && . DIR/env && build/bench/bench_group_three
//
// Counters: joiner_skew_ms_* and peer_skew_ms_* (that device heard minus the
// master heard, signed; min, median, max), master_error_ms_* (master heard
// minus the agreed moment), peer_clock_gap_ms_* (the master's estimate of
// the server's clock minus the peer's, taken at each start: what the peer's
// skew owes to the two sockets' clock estimates), joiner_clock_gap_ms_* (the
// agreed moment on the joiner's clock, as its LAN clock estimate carried it,
// minus the master's: the same for the joiner), starts, unheard,
// refused_starts (starts the group did not agree on, tried again), and
// skew_median_over_goal / skew_max_abs_over_goal, the larger median and the
// largest size of both skews against the 1 ms goal (at most 1 meets it).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/clock.hpp"
#include "fakes/group_server/group_server_process.hpp"
#include "group_output.hpp"
#include "support/group/live_socket_room.hpp"
#include "support/group/native_group_room.hpp"
#include "support/platform/pulse_test_support.hpp"

namespace {

using group_room::GroupDevice;
using group_room::Json;

constexpr double kGoalMs = 1.0;
constexpr float kLoud = 0.02f;
// Each song is silent for this long, then a tone: the moment its tone is
// heard shows where the song's own time is, whatever the engine did with the
// first buffers of the start.
constexpr double kMarkSeconds = 0.1;

// A stereo 16-bit 48 kHz WAV: `kMarkSeconds` of silence, then a sine of `hz`
// to `seconds`.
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
constexpr const char* kCode = "515151";
const std::string kToken(48, 'b');

struct ThreeDevices {
  GroupDevice& master;
  GroupDevice& joiner;
  GroupDevice& peer;
  native_live_socket::NativeSocketState& master_sockets;
  native_live_socket::NativeSocketState& peer_sockets;
};

// Every device has carried out `id` and every participant but the masters
// is ready for what it prepared, on the LAN and on the server alike.
bool prepared_everywhere(ThreeDevices& room, const std::string& id) {
  if (!group_room::applied(room.master, id) || !group_room::applied(room.joiner, id) ||
      !group_room::applied_from_socket(room.peer, id))
    return false;
  auto lan = local_session::native_snapshot(room.master.lan(), room.master.operation());
  if (!lan || !lan->participants.is_array() || lan->participants.size() < 2 ||
      !group_room::others_ready(lan->participants))
    return false;
  auto socket = native_live_socket::connection(room.master_sockets, "s1");
  if (!socket) return false;
  auto snapshot = socket->snapshot();
  return snapshot && snapshot->roster.size() >= 2 && group_room::others_ready(snapshot->roster);
}

// Entry 0 prepared on every device through both channels, then started by
// "native_group_start" on the master; the agreed moment on the master's
// native clock, or why the group did not agree.
core::Result<double> start_entry0(ThreeDevices& room, const Json& plan, const std::string& prepare_id,
                                  const std::string& id) {
  const Json prepare = group_test::make_transport(plan, 0, false, local_session::clock_ms());
  if (auto published = local_session::publish_command(room.master.lan(), *group::read_transport_action(prepare),
                                                      prepare_id);
      !published)
    return core::fail("the LAN room refused the preparation: " + published.error());
  if (auto sent = group_room::send_socket_command(room.master, room.master_sockets, "s1", prepare, prepare_id); !sent)
    return core::fail("the server was not sent the preparation: " + sent.error());
  if (!group_room::eventually([&] { return prepared_everywhere(room, prepare_id); }))
    return core::fail("entry 0 was not prepared on every device");

  auto reply = std::async(std::launch::async, [&] {
    return room.master.call("native_group_start",
                            {{"socketId", "s1"},
                             {"lanOperation", room.master.operation()},
                             {"commandId", id},
                             {"action", group_test::make_transport(plan, 0, true, local_session::clock_ms())}});
  });
  if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return core::fail("native_group_start did not answer");
  if (auto done = reply.get(); !done) return core::fail(done.error());
  // The master's room published the released start with the agreed moment.
  for (const auto& command : room.master.events().of_type("command")) {
    if (command.value("command_id", "") != id) continue;
    const Json& at = command["action"]["executeAt"];
    if (at.is_number()) return at.get<double>();
  }
  return core::fail("the master's room never published the start");
}

void BM_GroupStartThreeDevices(benchmark::State& state) {
#ifdef TESSARO_SOURCE_ROOT
  // The fake group server's script, when not run by the tests.
  ::setenv("TESSARO_SOURCE_DIR", TESSARO_SOURCE_ROOT, 0);
#endif
  pulse_test::PrivateSink sink_master("bench_three_master", 48'000, 2);
  pulse_test::PrivateSink sink_joiner("bench_three_joiner", 48'000, 2);
  pulse_test::PrivateSink sink_peer("bench_three_peer", 48'000, 2);
  if (!sink_master.loaded() || !sink_joiner.loaded() || !sink_peer.loaded()) {
    state.SkipWithError("the sound server is needed (scripts/test-services start DIR && . DIR/env)");
    return;
  }
  std::unique_ptr<group_server_test::GroupServerProcess> server;
  try {
    group_server_test::ServerOptions options;
    options.fine_clock = state.range(0) != 0;
    server = std::make_unique<group_server_test::GroupServerProcess>(options);
    server->create_room(kCode, kToken);
  } catch (const std::exception& error) {
    state.SkipWithError((std::string("the fake group server did not start (node and web/node_modules): ") +
                         error.what()).c_str());
    return;
  }
  GroupDevice master(std::make_shared<core::MonotonicClock>());
  GroupDevice joiner(std::make_shared<core::MonotonicClock>());
  GroupDevice peer(std::make_shared<core::MonotonicClock>());
  auto& master_sockets = group_room::wire_live_socket(master);
  auto& peer_sockets = group_room::wire_live_socket(peer);
  ThreeDevices room{master, joiner, peer, master_sockets, peer_sockets};
  pulse_test::TimedMonitor monitor_master(sink_master.name(), 2, 48'000);
  pulse_test::TimedMonitor monitor_joiner(sink_joiner.name(), 2, 48'000);
  pulse_test::TimedMonitor monitor_peer(sink_peer.name(), 2, 48'000);
  std::string problem;
  if (!group_bench::open_output(master, sink_master, monitor_master, problem) ||
      !group_bench::open_output(joiner, sink_joiner, monitor_joiner, problem) ||
      !group_bench::open_output(peer, sink_peer, monitor_peer, problem)) {
    state.SkipWithError(problem.c_str());
    return;
  }
  if (auto opened = group_room::open_room(master, joiner, kCode); !opened) {
    state.SkipWithError(("the room did not open: " + opened.error()).c_str());
    return;
  }
  // The peer's socket is in the room before its set is bound to that room.
  if (auto opened = peer.call("native_live_socket_open",
                              {{"id", "peer"}, {"url", server->socket_url(kCode, "&name=Peer")}});
      !opened) {
    state.SkipWithError(("the peer's live socket did not open: " + opened.error()).c_str());
    return;
  }
  if (!group_room::eventually([&] { return group_room::socket_view(peer_sockets, "peer").has_value(); })) {
    state.SkipWithError("the peer's live socket never learned the room and the server's clock");
    return;
  }

  stem_test::TempDir dir;
  const Json plan = group_test::make_plan(group_test::uniform(2, {.duration = 0.5, .brk = 0.3}), true);
  const std::vector<Json> songs = {
      group_room::group_song(0, write_marked_tone(dir, "a.wav", 0.5, 330.0), 0.5, 0.3, "o"),
      group_room::group_song(1, write_marked_tone(dir, "b.wav", 0.5, 440.0), 0.5, 0.3, "o")};
  for (GroupDevice* device : {&master, &joiner, &peer}) {
    if (auto prepared = group_room::prepare(*device, kCode, plan, songs); !prepared) {
      state.SkipWithError(("the set could not be prepared: " + prepared.error()).c_str());
      return;
    }
  }
  if (auto opened = master.call("native_live_socket_open",
                                {{"id", "s1"}, {"url", server->socket_url(kCode, "&master_token=" + kToken)}});
      !opened) {
    state.SkipWithError(("the master's live socket did not open: " + opened.error()).c_str());
    return;
  }
  if (!group_room::eventually([&] {
        auto socket = native_live_socket::connection(master_sockets, "s1");
        return socket && socket->snapshot().has_value();
      })) {
    state.SkipWithError("the master's live socket never became ready to coordinate");
    return;
  }

  tessaro_bench::Spread joiner_skews;
  tessaro_bench::Spread peer_skews;
  tessaro_bench::Spread master_errors;
  tessaro_bench::Spread clock_gaps;
  tessaro_bench::Spread joiner_gaps;
  std::size_t unheard = 0;
  std::size_t refused = 0;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    std::optional<double> at;
    std::string refusal;
    // A loaded machine may miss one of the start's deadlines; the group
    // then withdraws the start everywhere and it is tried again.
    for (int attempt = 0; attempt < 3 && !at; ++attempt) {
      const std::string prepare_id = "bench:" + std::to_string(++counter);
      const std::string id = "bench:" + std::to_string(++counter);
      auto agreed = start_entry0(room, plan, prepare_id, id);
      if (agreed) {
        at = *agreed;
      } else {
        ++refused;
        refusal = agreed.error();
      }
    }
    if (!at) {
      state.SkipWithError(("no start was agreed in three tries: " + refusal).c_str());
      break;
    }
    // Where the LAN joiner's clock estimate put the agreed moment, and how
    // far apart the two sockets' estimates of the server's clock were.
    double joiner_gap = std::nan("");
    double peer_gap = std::nan("");
    for (const auto& command : joiner.events().of_type("command")) {
      if (command.value("command_id", "") != "bench:" + std::to_string(counter)) continue;
      if (const Json& joiner_at = command["action"]["executeAt"]; joiner_at.is_number())
        joiner_gap = joiner_at.get<double>() - *at;
    }
    const auto master_view = group_room::socket_view(master_sockets, "s1");
    const auto peer_view = group_room::socket_view(peer_sockets, "peer");
    if (master_view && peer_view) peer_gap = master_view->clock_offset - peer_view->clock_offset;
    if (std::isfinite(joiner_gap)) joiner_gaps.add(joiner_gap);
    if (std::isfinite(peer_gap)) clock_gaps.add(peer_gap);
    // The agreed moment on the monotonic clock the monitors stamp with.
    const double offset_ms = local_session::clock_ms() - core::monotonic_ms_rt();
    const auto agreed_ns = static_cast<std::int64_t>((*at - offset_ms) * 1e6);
    const auto mark_ns = static_cast<std::int64_t>(kMarkSeconds * 1e9);
    // The preparation paused the previous start well before this.
    const std::int64_t from_ns = agreed_ns - 200'000'000;
    std::optional<std::int64_t> heard_master;
    std::optional<std::int64_t> heard_joiner;
    std::optional<std::int64_t> heard_peer;
    group_room::eventually(
        [&] {
          heard_master = monitor_master.first_loud_after(from_ns, 0, kLoud);
          heard_joiner = monitor_joiner.first_loud_after(from_ns, 0, kLoud);
          heard_peer = monitor_peer.first_loud_after(from_ns, 0, kLoud);
          if (heard_master) *heard_master -= mark_ns;
          if (heard_joiner) *heard_joiner -= mark_ns;
          if (heard_peer) *heard_peer -= mark_ns;
          return heard_master && heard_joiner && heard_peer;
        },
        std::chrono::seconds(5));
    if (!heard_master || !heard_joiner || !heard_peer) {
      ++unheard;
      continue;
    }
    // Each start on its own line: an outlier shows which device it was.
    std::fprintf(stderr,
                 "start %zu: heard against the agreed moment: master %+.2f ms, joiner %+.2f ms, peer %+.2f ms; "
                 "clock gaps: joiner %+.2f ms, peer %+.2f ms\n",
                 peer_skews.size() + 1, static_cast<double>(*heard_master - agreed_ns) / 1e6,
                 static_cast<double>(*heard_joiner - agreed_ns) / 1e6, static_cast<double>(*heard_peer - agreed_ns) / 1e6,
                 joiner_gap, peer_gap);
    joiner_skews.add(static_cast<double>(*heard_joiner - *heard_master) / 1e6);
    peer_skews.add(static_cast<double>(*heard_peer - *heard_master) / 1e6);
    master_errors.add(static_cast<double>(*heard_master - agreed_ns) / 1e6);
  }
  (void)master.call("native_live_socket_close", {{"id", "s1"}});
  (void)peer.call("native_live_socket_close", {{"id", "peer"}});

  joiner_skews.report(state, "joiner_skew_ms");
  peer_skews.report(state, "peer_skew_ms");
  master_errors.report(state, "master_error_ms");
  clock_gaps.report(state, "peer_clock_gap_ms");
  joiner_gaps.report(state, "joiner_clock_gap_ms");
  state.counters["starts"] = static_cast<double>(peer_skews.size());
  state.counters["unheard"] = static_cast<double>(unheard);
  state.counters["refused_starts"] = static_cast<double>(refused);
  state.counters["skew_median_over_goal"] =
      std::max(std::abs(joiner_skews.median()), std::abs(peer_skews.median())) / kGoalMs;
  state.counters["skew_max_abs_over_goal"] =
      std::max({std::abs(joiner_skews.min()), std::abs(joiner_skews.max()), std::abs(peer_skews.min()),
                std::abs(peer_skews.max())}) /
      kGoalMs;
  if (unheard != 0) state.SkipWithError("a start was not heard on all three sinks");
}

}  // namespace

// The group server's clock in whole milliseconds, as a server's wall clock
// commonly gives it; then, outside the smoke run, in fractions of one, which
// shows what the sockets' clock estimates owe to that rounding.
[[maybe_unused]] const bool registered = [] {
  for (const bool fine : {false, true}) {
    if (fine && tessaro_bench::smoke()) break;
    benchmark::RegisterBenchmark("BM_GroupStartThreeDevices", BM_GroupStartThreeDevices)
        ->ArgName("fine_server_clock")
        ->Arg(fine ? 1 : 0)
        ->Iterations(tessaro_bench::iterations(8))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();
