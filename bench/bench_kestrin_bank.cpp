// A block's bank of companion-host requests (the prepare and the activation
// of its preset and four controls), sent back to back as the preset
// automation sends them, through the client's request procedure, to the
// tests' fake host on 127.0.0.1:47621 (the real line protocol over
// loopback) that answers each request a set time after it came in.
//
// Each iteration waits until the connection has long been quiet, as it is
// when a block starts, and takes the bank from its first request to the
// last answer. In the same run it takes each of the six requests alone,
// after the same wait: the host's own answer time as the client sees it.
//
// Counters: `bank_ms_*`, the bank; `answer_ms_*`, one request alone;
// `floor_ms_*`, the six alone, which is what the bank would take if each
// request followed the answer before it at once; `ratio_to_floor`, the
// bank's median over the floor's. Between two requests the connection stays
// quiet for as long as a late answer can take (a line the host sends unasked
// may have been taken for the last answer), twice the host's quickest answer
// and 20 ms from the send: `promise_floor_ms_*` is the bank as that rule
// lets it go at its quickest (five such spans and the last answer), and
// `ratio_to_promise_floor` the bank's median over its median; and
// `load_average`.
#include <benchmark/benchmark.h>

#include <algorithm>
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

// Longer than the quiet time of a new connection, and than three times the
// slowest answer seen: the quiet time a request may still have to wait out
// is at most twice an answer time and 20 ms.
std::chrono::milliseconds quiet_before_a_block(double slowest_answer_ms) {
  return std::max(std::chrono::milliseconds(150), std::chrono::milliseconds(static_cast<int>(3 * slowest_answer_ms) + 20));
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Json controls(int cc, int value) { return Json::array({Json{{"cc", cc}, {"value", value}}}); }

// The block's requests, as the preset automation builds them.
std::vector<Json> bank_of_block(int block) {
  const int program = block % 128;
  std::vector<Json> bank;
  bank.push_back({{"command", "prepare"}, {"targetId", "rack-1"}, {"program", program}, {"ccs", controls(7, 100)}});
  bank.push_back({{"command", "activate"}, {"targetId", "rack-1"}, {"generation", 1}, {"program", program}});
  for (int effect = 0; effect < 4; ++effect)
    bank.push_back({{"command", "control"}, {"targetId", "rack-1"}, {"ccs", controls(20 + effect, 127 * (block % 2))}});
  return bank;
}

// A host that prepares asynchronously and carries out every request it is
// given, `answer` after it came in.
FakeHost::Script honest_host(std::chrono::milliseconds answer) {
  return [answer](const Json& request) {
    const std::string command = request.value("command", "");
    Json members = {{"protocolVersion", 3}};
    if (command == "status") members["capabilities"] = {"asyncPreparation"};
    if (command == "prepare") members.update({{"prepared", true}, {"generation", 1}});
    if (command == "activate") members.update({{"activated", true}, {"generation", 1}});
    Answer a = Answer::ok(members);
    a.delay = answer;
    return a;
  };
}

void BM_BlockBank(benchmark::State& state) {
  const std::chrono::milliseconds answer(state.range(0));
  FakeHost host(honest_host(answer));
  kestrin::ManagedCore core;
  if (auto status = kestrin::request(core, kestrin_test::status_request()); !status) {
    state.SkipWithError(("the fake host did not answer: " + status.error()).c_str());
    return;
  }
  Spread bank_ms, answer_ms, floor_ms, promise_floor_ms;
  int block = 0;
  for (auto _ : state) {
    const std::vector<Json> bank = bank_of_block(++block);
    std::this_thread::sleep_for(quiet_before_a_block(answer_ms.max()));
    const auto start = Clock::now();
    for (const Json& request : bank) {
      if (auto reply = kestrin::request(core, request); !reply) {
        state.SkipWithError(("a request of the bank failed: " + reply.error()).c_str());
        return;
      }
    }
    bank_ms.add(ms_since(start));

    std::vector<double> alone;
    for (const Json& request : bank) {
      std::this_thread::sleep_for(quiet_before_a_block(answer_ms.max()));
      const auto sent = Clock::now();
      if (auto reply = kestrin::request(core, request); !reply) {
        state.SkipWithError(("a request alone failed: " + reply.error()).c_str());
        return;
      }
      alone.push_back(ms_since(sent));
      answer_ms.add(alone.back());
    }
    double floor = 0.0;
    for (const double each : alone) floor += each;
    floor_ms.add(floor);
    const double quickest = *std::min_element(alone.begin(), alone.end());
    const double span = 2.0 * quickest + std::chrono::duration<double, std::milli>(kestrin::kQuietMargin).count();
    double promised = alone.back();
    for (std::size_t i = 0; i + 1 < alone.size(); ++i) promised += std::max(alone[i], span);
    promise_floor_ms.add(promised);
  }
  bank_ms.report(state, "bank_ms");
  answer_ms.report(state, "answer_ms");
  floor_ms.report(state, "floor_ms");
  promise_floor_ms.report(state, "promise_floor_ms");
  state.counters["ratio_to_floor"] = bank_ms.median() / floor_ms.median();
  state.counters["ratio_to_promise_floor"] = bank_ms.median() / promise_floor_ms.median();
  state.counters["load_average"] = tessaro_bench::load_average();
}

}  // namespace

// A host that answers in 5 ms; outside the smoke run also one that answers
// at once and one that takes 20 ms.
[[maybe_unused]] const bool registered = [] {
  for (const int answer_ms : {5, 0, 20}) {
    if (answer_ms != 5 && tessaro_bench::smoke()) break;
    benchmark::RegisterBenchmark("BM_BlockBank", BM_BlockBank)
        ->ArgName("answer_ms")
        ->Arg(answer_ms)
        ->Iterations(tessaro_bench::iterations(12))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();
