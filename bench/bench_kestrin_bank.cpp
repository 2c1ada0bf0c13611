// A block's companion-host requests as the preset automation sends them,
// through the client's request procedure, to the tests' fake host on
// 127.0.0.1:47621 (the real line protocol over loopback) that answers each
// request a set time after it came in. A block sends either "prepare",
// carrying its controls, ahead of its moment and "activate" at the moment,
// or one "control" with the route's controls at the moment; what the
// musician waits for is the time from the block's moment to the answer of
// what goes out then.
//
// Shapes: `preset` prepares, waits `gap_ms` after the preparation's answer
// and activates; `control` sends one control `gap_ms` after the answer to
// the request before it (a status, as the interface asks). A gap under half
// a second finds the connection's quiet time not over, so the request goes
// on a new connection; a longer one finds the connection it follows.
// In the same run each request of the block is also sent alone after the
// connection has been quiet for more than half a second: the host's own
// answer time as the client sees it.
//
// Hosts: answering in 2, 5, 20 or 50 ms, or (`answer_ms` -1) in a time
// that changes from request to request (2, 50, 5, 20 ms in turn), the same
// for a request and the one alone it is held against.
//
// Counters: `moment_ms_*`, from the block's moment to its answer;
// `own_ms_*`, that request alone; `ratio` (median of the ratio of the two,
// iteration by iteration); for `preset` also `prepare_ms_*` and
// `own_prepare_ms_*`; and `load_average`.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "fakes/kestrin_host/fake_host.hpp"
#include "host_socket.hpp"
#include "kestrin/kestrin_core.hpp"

namespace {

using kestrin_test::Answer;
using kestrin_test::FakeHost;
using kestrin_test::Json;
using tessaro_bench::Spread;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Longer than the connection's quiet time: the next request finds it.
void quiet_connection() { std::this_thread::sleep_for(kestrin::kQuietTime + milliseconds(50)); }

Json controls_of_route() {
  Json out = Json::array();
  for (int cc = 20; cc < 24; ++cc) out.push_back({{"cc", cc}, {"value", 100}});
  return out;
}

Json prepare(int program) {
  return {{"command", "prepare"}, {"targetId", "rack-1"}, {"program", program}, {"ccs", controls_of_route()}};
}
Json activate(int program) {
  return {{"command", "activate"}, {"targetId", "rack-1"}, {"generation", 1}, {"program", program}};
}
Json control() { return {{"command", "control"}, {"targetId", "rack-1"}, {"ccs", controls_of_route()}}; }

// A host that prepares asynchronously and carries out every request it is
// given, the time the benchmark set after it came in.
FakeHost::Script honest_host(const std::atomic<int>& answer_ms) {
  return [&answer_ms](const Json& request) {
    const std::string command = request.value("command", "");
    Json members = {{"protocolVersion", 3}};
    if (command == "status") members["capabilities"] = {"asyncPreparation"};
    if (command == "prepare") members.update({{"prepared", true}, {"generation", 1}});
    if (command == "activate") members.update({{"activated", true}, {"generation", 1}});
    Answer a = Answer::ok(members);
    a.delay = milliseconds(answer_ms.load());
    return a;
  };
}

constexpr std::array<int, 4> kMixed = {2, 50, 5, 20};

void BM_Block(benchmark::State& state, bool preset) {
  const int fixed = static_cast<int>(state.range(0));
  const milliseconds gap(state.range(1));
  std::atomic<int> answer_ms{fixed < 0 ? kMixed[0] : fixed};
  FakeHost host(honest_host(answer_ms));
  kestrin::ManagedCore core;
  auto send = [&](const Json& request) {
    auto reply = kestrin::request(core, request);
    if (!reply) state.SkipWithError(("a request failed: " + reply.error()).c_str());
    return reply.has_value();
  };
  if (!send(kestrin_test::status_request())) return;
  Spread moment_ms, own_ms, ratio, prepare_ms, own_prepare_ms;
  int block = 0;
  for (auto _ : state) {
    ++block;
    // The host's time for this block's requests.
    answer_ms = fixed < 0 ? kMixed[static_cast<std::size_t>(block) % kMixed.size()] : fixed;
    const int program = 1 + block % 127;
    const Json at_moment = preset ? activate(program) : control();
    quiet_connection();
    auto start = Clock::now();
    if (!send(preset ? prepare(program) : kestrin_test::status_request())) return;
    if (preset) prepare_ms.add(ms_since(start));
    std::this_thread::sleep_for(gap);
    start = Clock::now();
    if (!send(at_moment)) return;
    const double moment = ms_since(start);
    moment_ms.add(moment);

    quiet_connection();
    start = Clock::now();
    if (!send(at_moment)) return;
    const double own = ms_since(start);
    own_ms.add(own);
    ratio.add(moment / own);
    if (preset) {
      quiet_connection();
      start = Clock::now();
      if (!send(prepare(program))) return;
      own_prepare_ms.add(ms_since(start));
    }
  }
  moment_ms.report(state, "moment_ms");
  own_ms.report(state, "own_ms");
  state.counters["ratio"] = ratio.median();
  if (preset) {
    prepare_ms.report(state, "prepare_ms");
    own_prepare_ms.report(state, "own_prepare_ms");
  }
  state.counters["load_average"] = tessaro_bench::load_average();
}

}  // namespace

// Hosts of 5 ms with the gap a new connection takes; outside the smoke run
// every host, with gaps under and over the quiet time.
[[maybe_unused]] const bool registered = [] {
  for (const bool preset : {true, false}) {
    for (const int answer : {5, 2, 20, 50, -1}) {
      for (const int gap : {100, 600}) {
        if ((answer != 5 || gap != 100) && tessaro_bench::smoke()) continue;
        benchmark::RegisterBenchmark(preset ? "BM_PresetBlock" : "BM_ControlBlock",
                                     [preset](benchmark::State& state) { BM_Block(state, preset); })
            ->ArgNames({"answer_ms", "gap_ms"})
            ->Args({answer, gap})
            ->Iterations(tessaro_bench::iterations(12))
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  return true;
}();
