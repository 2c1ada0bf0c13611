// The wire conversions, the clock estimator and the heartbeat of a LAN
// session, and the master's start gate: tables of the cases a room meets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <tuple>
#include <utility>
#include <limits>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "discovery.hpp"
#include "protocol.hpp"
#include "start_gate.hpp"
#include "text.hpp"
#include "support/failure.hpp"

using core::json::Json;
namespace protocol = local_session::protocol;
using local_session::group_start::StartGate;

namespace {
protocol::LanTime fixed_time(double session, double wall) {
  return protocol::LanTime{[session] { return session; }, [wall] { return wall; }};
}
Json parse(const std::string& text) { return *core::json::parse(text); }
}  // namespace

TEST(LanLines, WireMessageForPeersOnAnotherClock) {
  const auto time = fixed_time(1000, 1025);  // wall clock 25 ms ahead of the session clock
  const Json command = parse(R"({"action":{"executeAt":100,"playing":true},"command_id":"a:1","type":"command"})");
  EXPECT_EQ(protocol::wire_message(command, true, time), core::json::dump(command));
  EXPECT_EQ(parse(protocol::wire_message(command, false, time))["action"]["executeAt"], 125.0);

  const Json snapshot = parse(
      R"({"lan_protocol":2,"participants":[],"server_ms":1000,"transport":{"action":{"executeAt":100},"command_id":"a:1","type":"command"},"type":"participants"})");
  const Json shifted = parse(protocol::wire_message(snapshot, false, time));
  EXPECT_EQ(shifted["transport"]["action"]["executeAt"], 125.0);
  EXPECT_EQ(shifted["server_ms"], 1025.0);

  Json no_transport = snapshot;
  no_transport["transport"] = nullptr;
  no_transport["server_ms"] = nullptr;
  const Json only_time = parse(protocol::wire_message(no_transport, false, time));
  EXPECT_EQ(only_time["server_ms"], 1025.0);
  EXPECT_TRUE(only_time["transport"].is_null());

  const Json plain = parse(protocol::wire_message(parse(R"({"type":"queue_aborted"})"), false, time));
  EXPECT_FALSE(plain.contains("server_ms"));
  // Confirmations pass unchanged to such a peer.
  const Json confirmed = parse(R"({"type":"start_confirmed","validUntil":500})");
  EXPECT_EQ(parse(protocol::wire_message(confirmed, false, time))["validUntil"], 500);
}

TEST(LanLines, ClientCommandBringsMasterTimesHome) {
  const Json confirmed = protocol::client_command(
      parse(R"({"runId":"a:1","transition":{"entryIndex":1,"executeAt":900},"type":"start_confirmed","validUntil":500})"),
      120);
  EXPECT_EQ(confirmed["validUntil"], 380.0);
  EXPECT_EQ(confirmed["transition"]["executeAt"], 780.0);
  EXPECT_EQ(confirmed["native_clock"], true);

  const Json command = protocol::client_command(
      parse(R"({"action":{"executeAt":1000},"command_id":"a:1","confirmation":{"validUntil":2000},"type":"command"})"),
      -50);
  EXPECT_EQ(command["action"]["executeAt"], 1050.0);
  EXPECT_EQ(command["confirmation"]["validUntil"], 2050.0);

  EXPECT_TRUE(protocol::client_command(parse(R"({"type":"command"})"), 0)["action"].is_null());
  EXPECT_EQ(protocol::client_command(parse(R"({"action":"play","type":"command"})"), 10)["action"], "play");
}

TEST(LanLines, ShiftsLeaveWhatIsNotANumber) {
  struct Case {
    const char* target;
    double delta;
    const char* expected;
  };
  const double huge = std::numeric_limits<double>::max();
  const Case cases[] = {
      {R"({"executeAt":1})", 2, R"({"executeAt":3.0})"},
      {R"({"executeAt":"1"})", 2, R"({"executeAt":"1"})"},
      {R"({"executeAt":null})", 2, R"({"executeAt":null})"},
      {R"({"other":1})", 2, R"({"other":1})"},
      {R"([1])", 2, R"([1])"},
      {R"({"executeAt":1.7976931348623157e308})", huge, R"({"executeAt":null})"},
  };
  for (const auto& c : cases) {
    Json target = parse(c.target);
    protocol::shift_execute_at(target, c.delta);
    EXPECT_EQ(target, parse(c.expected)) << c.target;
  }
  Json confirmation = parse(R"({"transition":null,"validUntil":"x"})");
  protocol::shift_confirmation(confirmation, 5);
  EXPECT_EQ(confirmation, parse(R"({"transition":null,"validUntil":"x"})"));
}

TEST(LanClockSync, SamplesAsTheEstimatorTakesThem) {
  protocol::ClockSync sync;
  EXPECT_EQ(sync.sample(1000, 1040, 5000), 3980);
  protocol::ClockSync edge;
  EXPECT_TRUE(edge.sample(0, 10'000, 0));
  EXPECT_FALSE(edge.sample(0, 10'000.5, 0));
  EXPECT_FALSE(edge.sample(10, 9, 0));
  EXPECT_FALSE(edge.sample(NAN, 9, 0));
  EXPECT_FALSE(edge.sample(0, 1, INFINITY));
  protocol::ClockSync zero;
  EXPECT_EQ(zero.sample(100, 100, 700), 600);

  protocol::ClockSync ties;
  ties.sample(0, 30, 25);   // rtt 30, offset 10
  EXPECT_EQ(ties.sample(100, 130, 127), 12);  // rtt 30, offset 12: the newer wins
  EXPECT_EQ(ties.sample(200, 235, 300), 12);  // rtt 35 does not displace it

  protocol::ClockSync window;
  window.sample(0, 1, 100);  // rtt 1, the best, then pushed out by eight more
  for (int i = 0; i < 7; ++i) EXPECT_EQ(window.sample(0, 5, 52.5), 99.5);
  EXPECT_EQ(window.sample(0, 5, 52.5), 50);
}

// A server that reads its clock to the whole millisecond truncates it: a
// sample is short of the truth by where in its millisecond the server read
// it. Requests on a steady rhythm read at one phase, so every sample of a
// connection carries the same error; the requests go out at their phases
// (request_phase_ms) instead, and the samples' bounds, each as wide as its
// round trip and the millisecond, leave the truth between them. A slow
// sample only widens its own.
TEST(LanClockSync, SpreadRequestsAverageAWholeMillisecondClockOut) {
  // The server's clock minus ours, at every place in the millisecond a
  // steady rhythm might keep reading it.
  double worst_on_rhythm = 0;
  for (const double truth : {40.0, 40.1, 40.37, 40.5, 40.8, 40.99}) {
    SCOPED_TRACE(truth);
    protocol::ClockSync steady(protocol::ClockSync::Reading::MaybeWhole);
    protocol::ClockSync spread(protocol::ClockSync::Reading::MaybeWhole);
    std::optional<double> on_rhythm, spread_estimate;
    for (std::uint64_t id = 1; id <= 8; ++id) {
      const double rtt = 0.4 + 0.05 * static_cast<double>(id % 3);
      const double tick = 2'000.0 * static_cast<double>(id);
      const auto sample = [&](protocol::ClockSync& sync, double sent) {
        return sync.sample(sent, sent + rtt, std::floor(sent + rtt / 2 + truth));
      };
      on_rhythm = sample(steady, tick);
      spread_estimate = sample(spread, tick + protocol::ClockSync::request_phase_ms(id));
      // The welcome's quick round of four already halves the worst case.
      if (id == 4) {
        ASSERT_TRUE(spread_estimate);
        EXPECT_LT(std::fabs(*spread_estimate - truth), 0.13);
      }
    }
    ASSERT_TRUE(on_rhythm && spread_estimate);
    worst_on_rhythm = std::max(worst_on_rhythm, std::fabs(*on_rhythm - truth));
    EXPECT_LT(std::fabs(*spread_estimate - truth), 0.07);
    // A slow sample, 15 ms off (and it pushes the first phase out of the
    // window).
    const auto with_slow = spread.sample(20'000, 20'040, std::floor(20'000 + truth + 35));
    ASSERT_TRUE(with_slow);
    EXPECT_LT(std::fabs(*with_slow - truth), 0.1);
  }
  EXPECT_GT(worst_on_rhythm, 0.4) << "a steady rhythm reads one phase of the millisecond";
  // Eight phases, each once in every eight requests, the halves first.
  std::vector<double> phases;
  for (std::uint64_t id = 1; id <= 16; ++id) phases.push_back(protocol::ClockSync::request_phase_ms(id));
  EXPECT_EQ(phases, (std::vector<double>{0, 0.5, 0.25, 0.75, 0.125, 0.625, 0.375, 0.875, 0, 0.5, 0.25, 0.75, 0.125,
                                         0.625, 0.375, 0.875}));
  // A clock with fractions is taken as it reads.
  protocol::ClockSync fine(protocol::ClockSync::Reading::MaybeWhole);
  EXPECT_EQ(fine.sample(1'000, 1'001, 1'040.25), 39.75);
}

// A request that waits on its way in (a busy server reads its clock late,
// a relay holds it) makes its sample read the server's clock late by the
// wait, and half of it stays in the offset a round trip gives; the answers'
// waits on the way out make it early. Neither moves the estimate of a
// whole-millisecond server beyond what the unhurried samples leave, on a
// connection whose every third request waited most of a millisecond one
// way: within the blend of near-best round trips a spread_estimate of offsets took
// half of the waits (0.15 ms of a 0.9 ms wait in every third sample).
TEST(LanClockSync, WaitsOnOneWayLeaveTheEstimateOfAWholeMillisecondClock) {
  for (const bool inbound : {true, false}) {
    for (const double truth : {40.0, 40.3, 40.62, 40.9}) {
      SCOPED_TRACE(testing::Message() << (inbound ? "waits on the way in " : "waits on the way out ") << truth);
      protocol::ClockSync sync(protocol::ClockSync::Reading::MaybeWhole);
      std::optional<double> estimate;
      for (std::uint64_t id = 1; id <= 24; ++id) {
        const double wait = id % 3 == 0 ? 0.9 : 0.05 * static_cast<double>(id % 2);
        const double sent = 2'000.0 * static_cast<double>(id) + protocol::ClockSync::request_phase_ms(id);
        const double read_at = sent + 0.2 + (inbound ? wait : 0);
        const double received = read_at + 0.2 + (inbound ? 0 : wait);
        estimate = sync.sample(sent, received, std::floor(read_at + truth));
        ASSERT_TRUE(estimate);
        if (id >= 8) {
          EXPECT_LT(std::fabs(*estimate - truth), 0.13) << "after sample " << id;
        }
      }
    }
  }
  // The bounds of a server whose clock stepped no longer meet the older
  // samples': the first reading of the new clock yields no estimate, and
  // once the next agrees with it the estimate follows the new clock.
  protocol::ClockSync stepped(protocol::ClockSync::Reading::MaybeWhole);
  for (int i = 0; i < 8; ++i) stepped.sample(1'000.0 * i, 1'000.0 * i + 0.4, 1'000.0 * i + 0.2 + 40.25);
  EXPECT_FALSE(stepped.sample(9'000, 9'000.4, 9'000.2 + 47.5));
  const auto followed = stepped.sample(10'000, 10'000.4, 10'000.2 + 47.5);
  ASSERT_TRUE(followed);
  EXPECT_NEAR(*followed, 47.5, 0.2);
}

// A server clock as a hostile time daemon or a coarse machine gives it, and
// the estimate a live socket holds of it, sample by sample on the socket's
// own rhythm: four requests 100 ms apart from the welcome, then one every
// 2 s, each at its phase of the millisecond; the way in waits 0.5 ms, the
// way back 0.3 ms, and a request or its answer up to 1 ms more. The socket keeps the last
// estimate a reply gave, takes none until its quick round is in, and checks
// a disputed reading past that round at once with a recheck.
namespace clock_cases {

enum class Reads { Truncates, Rounds, Ticks };

struct Case {
  const char* name;
  // The server's clock minus ours at our time t (ms after the welcome).
  std::function<double(double)> offset;
  Reads reads = Reads::Truncates;
  // Readings off by this much at these samples (1-based), a stale or
  // garbled answer.
  std::vector<std::pair<int, double>> wrong = {};
  // When the server's clock changed (a step, or the end of a slew); none
  // for a clock that stays as it is.
  double change_at = NAN;
  double change_ms = 0;  // by how much, at most
  // Answers that waited this much longer on the way back at these samples
  // (1-based), as on a machine that stalled.
  std::vector<std::pair<int, double>> waits = {};
  // The least each way takes, ms.
  double way_in = 0.5;
  double way_back = 0.3;
};

struct Figures {
  double worst = 0;        // the largest error of an estimate the socket held, ms
  double disputed = 0;     // the same for the round trip a recheck takes
  double worst_phased = 0;  // the same once the first eight phases are in
  double worst_late = 0;    // the same after a minute
  double worst_after = 0;  // from the second sample after the change to the eighth
  double worst_first = 0;  // at the first sample after the change
  int samples_taken = 0;   // after the change, until every later estimate is within 0.3 ms (worst seed)
};

constexpr int kSamples = 60;
// Within 0.3 ms as the steady clock is (its worst, over the seeds, is 0.31).
constexpr double kWithin = 0.32;

// When the socket sends request n: its rhythm, then the phase the clock
// asks for.
inline double request_time(int n, const protocol::ClockSync& sync) {
  const double tick = n <= 4 ? 100.0 * (n - 1) : 2'000.0 * (n - 4);
  return tick + sync.next_request_phase_ms();
}

inline Figures run(const Case& c, int seeds) {
  Figures figures;
  for (int seed = 0; seed < seeds; ++seed) {
    std::mt19937_64 random(static_cast<std::uint64_t>(seed) * 7919 + 17);
    const auto uniform = [&](double high) { return high * static_cast<double>(random() >> 11) / 9007199254740992.0; };
    const double welcome = 1'000 + uniform(1'000);
    const double base = 40 + uniform(1);
    const double tick_phase = uniform(15.625);
    protocol::ClockSync sync(protocol::ClockSync::Reading::MaybeWhole);
    std::optional<double> held;
    bool settled = false;
    int last_bad = 0;  // the last sample after the change whose held estimate was more than 0.3 ms off
    int first_after = 0;
    // One exchange: when its answer came, and the estimate it gave. Only
    // the requests on the rhythm meet the row's waits and wrong readings.
    const auto exchange = [&](int n, double sent, bool recheck) {
      const std::uint64_t id = recheck ? sync.recheck(sent) : sync.request(sent);
      // Every way waits up to 0.1 ms more; about one sample in eight waits
      // up to a millisecond more on one way.
      const double slow = uniform(1) < 1.0 / 8 ? uniform(1) : 0;
      const bool slow_in = uniform(1) < 0.5;
      const double read_at = sent + c.way_in + uniform(0.1) + (slow_in ? slow : 0);
      double received = read_at + c.way_back + uniform(0.1) + (slow_in ? 0 : slow);
      for (const auto& [at, by] : c.waits) {
        if (at == n && !recheck) received += by;
      }
      const double truth_at_read = read_at + base + c.offset(read_at - welcome);
      double server = 0;
      switch (c.reads) {
        case Reads::Truncates: server = std::floor(truth_at_read); break;
        case Reads::Rounds: server = std::round(truth_at_read); break;
        case Reads::Ticks:
          server = std::floor(std::floor((truth_at_read - tick_phase) / 15.625) * 15.625 + tick_phase);
          break;
      }
      for (const auto& [at, by] : c.wrong) {
        if (at == n && !recheck) server += by;
      }
      return std::pair{received, sync.response(id, received, server)};
    };
    const auto error_at = [&](double received) { return std::fabs(*held - base - c.offset(received - welcome)); };
    for (int n = 1; n <= kSamples; ++n) {
      const double sent = welcome + request_time(n, sync);
      auto [received, estimate] = exchange(n, sent, false);
      // Past the quick round, a disputed reading is checked at once, as
      // the socket does; the estimate held meanwhile serves a round trip.
      if (n > 4 && sync.disputed()) {
        if (held) figures.disputed = std::max(figures.disputed, error_at(received));
        std::tie(received, estimate) = exchange(n, received + 0.05 + sync.next_request_phase_ms(), true);
      }
      if (estimate && !settled) settled = sync.samples() >= 4 || n > 4;
      if (estimate && settled) held = *estimate;
      if (!held) continue;
      const double error = error_at(received);
      figures.worst = std::max(figures.worst, error);
      if (n >= 8) figures.worst_phased = std::max(figures.worst_phased, error);
      if (n >= 34) figures.worst_late = std::max(figures.worst_late, error);
      if (!std::isnan(c.change_at) && sent - welcome > c.change_at) {
        if (first_after == 0) first_after = n;
        const int after = n - first_after + 1;
        if (after == 1) figures.worst_first = std::max(figures.worst_first, error);
        if (after >= 2 && after < 8) figures.worst_after = std::max(figures.worst_after, error);
        if (error > kWithin) last_bad = after;
      } else if (error > kWithin) {
        last_bad = 0;
      }
    }
    figures.samples_taken = std::max(figures.samples_taken, last_bad);
  }
  return figures;
}

}  // namespace clock_cases

// Each server clock of the table against the estimate, over 300 connections
// (each its own welcome, offset, waits and tick): the worst error of an
// estimate the socket held, once the first eight phases are in and after a
// minute; at the first sample after a change, which may keep the old
// offset but is never further off than the change; from the second to the
// eighth; and how many samples after the change the estimate took to come
// within 0.3 ms for good; and while a recheck is on its way (a round trip),
// what the estimate held is off. A wrong reading moves no estimate. A drift is
// followed once a minute of readings tells it; before that the estimate
// lags it, as a steady clock's would until the readings' slope is steeper
// than its spread allows, and less from then. A rounding server reads as a
// truncating one half a millisecond ahead, and is estimated so.
TEST(LanClockSync, AWholeMillisecondEstimateFollowsTheServersClockAndNoWrongReading) {
  using clock_cases::Case;
  using clock_cases::Reads;
  const auto steady = [](double) { return 0.0; };
  const auto drift = [](double ppm) { return [ppm](double t) { return ppm * 1e-6 * t; }; };
  const auto step = [](double at, double by) { return [at, by](double t) { return t >= at ? by : 0.0; }; };
  // A time daemon slews at `ppm` from `at` until it has moved the clock by `by`.
  const auto slew = [](double at, double ppm, double by) {
    return [at, ppm, by](double t) { return t <= at ? 0.0 : std::copysign(std::min(std::fabs(by), ppm * 1e-6 * (t - at)), by); };
  };
  constexpr double kStepAt = 23'000;  // between the fifteenth and the sixteenth sample
  struct Row {
    Case c;
    double worst;         // the most a held estimate is off, from the eighth sample on
    double late;          // the same after a minute
    double after_change;  // from the second to the eighth sample after the change
    int samples_taken;
    double disputed;      // the most the estimate held while a recheck is on its way is off
  };
  const Row rows[] = {
      {{"steady", steady}, 0.32, 0.32, 0, 0, 0},
      {{"steps +5 ms", step(kStepAt, 5), Reads::Truncates, {}, kStepAt, 5}, 0.65, 0.32, 0.6, 8, 5.3},
      {{"steps -0.6 ms", step(kStepAt, -0.6), Reads::Truncates, {}, kStepAt, 0.6}, 0.9, 0.32, 0.8, 8, 0.9},
      {{"steps -0.9 ms", step(kStepAt, -0.9), Reads::Truncates, {}, kStepAt, 0.9}, 1.2, 0.32, 1.0, 17, 1.2},
      {{"steps +1.2 ms", step(kStepAt, 1.2), Reads::Truncates, {}, kStepAt, 1.2}, 1.15, 0.32, 1.15, 9, 1.3},
      {{"drifts +50 ppm", drift(50)}, 0.57, 0.36, 0, 0, 0},
      {{"drifts -50 ppm", drift(-50)}, 0.76, 0.34, 0, 0, 0},
      // Slower drifts take longer to tell from none: -25 ppm a minute and
      // ten seconds, -15 ppm a minute and forty.
      {{"drifts -25 ppm", drift(-25)}, 0.6, 0.36, 0, 0, 0},
      {{"drifts -15 ppm", drift(-15)}, 0.48, 0.41, 0, 0, 0},
      {{"drifts +100 ppm", drift(100)}, 1.05, 0.36, 0, 0, 1.3},
      {{"drifts +200 ppm", drift(200)}, 1.7, 0.4, 0, 0, 2.1},
      // Round trips of a fifth of a millisecond, as to a server close by:
      // the bounds are narrower, and a steady estimate lags a drift sooner.
      {{"steady, round trips of 0.2 ms", steady, Reads::Truncates, {}, NAN, 0, {}, 0.08, 0.08}, 0.6, 0.27, 0, 0, 0},
      {{"drifts +50 ppm, round trips of 0.2 ms", drift(50), Reads::Truncates, {}, NAN, 0, {}, 0.08, 0.08}, 0.72, 0.21, 0, 0, 0.75},
      {{"drifts -50 ppm, round trips of 0.2 ms", drift(-50), Reads::Truncates, {}, NAN, 0, {}, 0.08, 0.08}, 0.69, 0.25, 0, 0, 0.75},
      {{"slews +500 ppm by 4 ms", slew(kStepAt, 500, 4), Reads::Truncates, {}, kStepAt + 8'000, 4}, 2.0, 0.32, 1.3, 8, 2.45},
      {{"slews -500 ppm by 2 ms", slew(kStepAt, 500, -2), Reads::Truncates, {}, kStepAt + 4'000, 2}, 1.8, 0.32, 1.5, 8, 2.15},
      {{"one reading 20 ms ahead", steady, Reads::Truncates, {{12, 20}}}, 0.32, 0.32, 0, 0, 0.32},
      {{"one reading 3 ms behind", steady, Reads::Truncates, {{12, -3}}}, 0.32, 0.32, 0, 0, 0.32},
      // Less wrong than the bounds are wide, a reading cannot be told from
      // a right one: it narrows them wrongly until newer ones take over.
      {{"one reading 1.5 ms behind", steady, Reads::Truncates, {{12, -1.5}}}, 0.55, 0.32, 0, 0, 0.55},
      // The two rechecks' readings take the two wrong ones' places among
      // the eight, at phases of their own.
      {{"two readings in a row, 20 ms ahead and 3 ms behind", steady, Reads::Truncates, {{12, 20}, {13, -3}}}, 0.33, 0.32, 0, 0, 0.32},
      {{"two readings apart, 20 ms ahead and 3 ms behind", steady, Reads::Truncates, {{12, 20}, {15, -3}}}, 0.32, 0.32, 0, 0, 0.32},
      {{"the first reading 20 ms ahead", steady, Reads::Truncates, {{1, 20}}}, 0.32, 0.32, 0, 0, 0},
      // Two slow answers leave the quick round fewer good samples to rest on.
      {{"two answers of the quick round wait 10 ms", steady, Reads::Truncates, {}, NAN, 0, {{2, 10}, {3, 10}}}, 0.4, 0.32, 0, 0, 0},
      {{"rounds instead of truncating", steady, Reads::Rounds}, 0.95, 0.8, 0, 0, 0},
      // Within half a tick from the first, and a quarter once the requests
      // have spread over the tick.
      {{"ticks every 15.625 ms", steady, Reads::Ticks}, 7.8, 4.2, 0, 0, 0},
  };
  for (const Row& row : rows) {
    const clock_cases::Figures f = clock_cases::run(row.c, 300);
    std::printf("| %s | worst %.2f | from the eighth %.2f | after a minute %.2f | first after the change %.2f | 2nd-8th %.2f | samples taken %d | while rechecking %.2f |\n",
                row.c.name, f.worst, f.worst_phased, f.worst_late, f.worst_first, f.worst_after, f.samples_taken, f.disputed);
    SCOPED_TRACE(row.c.name);
    EXPECT_LE(f.worst_phased, row.worst);
    EXPECT_LE(f.worst, std::max(row.worst, 0.37)) << "the quick round's four phases";
    EXPECT_LE(f.worst_late, row.late);
    EXPECT_LE(f.disputed, row.disputed);
    if (!std::isnan(row.c.change_at)) {
      EXPECT_LE(f.worst_first, row.c.change_ms + 0.3) << "never further off than the change";
      EXPECT_LE(f.worst_after, row.after_change);
      EXPECT_LE(f.samples_taken, row.samples_taken);
    }
  }
}

// Two clocks more than a day apart are not a sample to learn from: the
// estimate stays what the sound samples gave.
TEST(LanClockSync, OffsetsOfMoreThanADayAreRefused) {
  constexpr double kDay = 86'400'000;
  protocol::ClockSync sync;
  EXPECT_EQ(sync.sample(0, 20, 10 + kDay), kDay);
  EXPECT_EQ(sync.sample(0, 20, 10 - kDay), -kDay);
  for (double server : {kDay + 0.5, -kDay - 0.5, 1e300, -1e300, 1e308}) {
    EXPECT_FALSE(sync.sample(0, 0, server)) << server;  // rtt 0 would win if taken
  }
  EXPECT_EQ(sync.sample(0, 20, 10), 0);  // the newest of rtt 20: none of rtt 0 was kept
}

TEST(LanClockSync, PendingRequests) {
  protocol::ClockSync sync;
  EXPECT_EQ(sync.request(0), 1u);
  EXPECT_EQ(sync.request(0), 2u);
  for (int i = 0; i < 6; ++i) sync.request(0);
  const auto ninth = sync.request(100);
  EXPECT_EQ(ninth, 9u);
  EXPECT_FALSE(sync.response(1, 110, 50));  // forgotten with the eight others
  EXPECT_EQ(sync.response(ninth, 110, 155), 50);
  EXPECT_FALSE(sync.response(ninth, 110, 155));  // answered before
}

TEST(LanHeartbeat, PongsAndExpiry) {
  protocol::Heartbeat heartbeat(0);
  EXPECT_EQ(heartbeat.ping(), 1u);
  for (int i = 0; i < 8; ++i) heartbeat.ping();
  EXPECT_FALSE(heartbeat.pong(1, 1000));  // dropped from the eight kept
  EXPECT_EQ(heartbeat.deadline(), 6000);
  EXPECT_TRUE(heartbeat.pong(2, 1000));
  EXPECT_FALSE(heartbeat.pong(2, 1500));
  EXPECT_EQ(heartbeat.deadline(), 7000);
  EXPECT_FALSE(heartbeat.expired(6900));
  EXPECT_TRUE(heartbeat.expired(7000));

  protocol::Ticker ticker(0);
  EXPECT_TRUE(ticker.due(0));
  EXPECT_FALSE(ticker.due(1999));
  EXPECT_TRUE(ticker.due(6500));  // missed ticks are skipped, not made up
  EXPECT_EQ(ticker.next(), 8000);
  EXPECT_FALSE(ticker.due(7999));
}

namespace {
Json start_state() {
  return parse(
      R"({"entryIndex":0,"executeAt":0.0,"playing":true,"position":0.0,"queue":{"autoAdvance":true,"entries":[],"id":"p","version":1},"rate":1.0,"trackId":"t","type":"transport"})");
}
}  // namespace

TEST(StartGate, CommitWindow) {
  struct Case {
    double ahead;
    bool ok;
  };
  const Case cases[] = {{200, true}, {1000, true}, {199.9, false}, {1000.1, false}, {NAN, false}, {-5, false}};
  for (const auto& c : cases) {
    StartGate gate;
    ASSERT_TRUE(gate.prepare("ui:1", start_state(), 10'000));
    auto committed = gate.commit("ui:1", 10'500 + c.ahead, 10'500);
    EXPECT_EQ(committed.has_value(), c.ok) << c.ahead;
    if (c.ok) {
      EXPECT_EQ((*committed)["executeAt"], 10'500 + c.ahead);
      EXPECT_TRUE(gate.armed()->published);
      EXPECT_FALSE(gate.prepared());
      EXPECT_TRUE(gate.blocks_join(10'499));
    } else {
      EXPECT_EQ(failure_of(committed), "срок согласованного запуска устарел");
      EXPECT_TRUE(gate.prepared());  // left as the expiry made it
    }
  }
}

TEST(StartGate, PreparedStartsAndTheirExpiry) {
  StartGate gate;
  ASSERT_TRUE(gate.prepare("ui:1", start_state(), 0));
  EXPECT_TRUE(gate.prepare("ui:1", start_state(), 2000));  // the same again: no change
  EXPECT_EQ(gate.prepared()->deadline, 3000);
  EXPECT_EQ(failure_of(gate.prepare("ui:2", start_state(), 2000)), "другой запуск уже согласуется");
  Json other = start_state();
  other["position"] = 1.0;
  EXPECT_EQ(failure_of(gate.prepare("ui:1", other, 2000)), "другой запуск уже согласуется");
  EXPECT_TRUE(gate.blocks_join(2999));
  EXPECT_EQ(failure_of(gate.commit("ui:1", 3500, 3000)), "согласование запуска отменено или устарело");
  EXPECT_FALSE(gate.blocks_join(3000));
  gate.expire(3000);
  EXPECT_TRUE(gate.prepare("ui:2", start_state(), 3000));
  EXPECT_EQ(failure_of(gate.commit("ui:9", 3500, 3000)), "согласование запуска отменено или устарело");
}

TEST(StartGate, AbortCancelAndJoinBlock) {
  StartGate gate;
  EXPECT_FALSE(gate.blocks_join(0));
  EXPECT_FALSE(gate.abort_armed(std::nullopt, 0));
  ASSERT_TRUE(gate.prepare("ui:1", start_state(), 0));
  ASSERT_TRUE(gate.commit("ui:1", 800, 100));
  auto aborted = gate.abort_armed(std::nullopt, 300);
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->first, "ui:1");
  EXPECT_EQ(aborted->second["playing"], false);
  EXPECT_EQ(aborted->second["executeAt"], 300.0);
  EXPECT_EQ(aborted->second["cancelledStart"], "ui:1");
  EXPECT_FALSE(gate.armed());
  EXPECT_TRUE(gate.blocks_join(799));  // still blocked until the start instant
  EXPECT_FALSE(gate.blocks_join(800));

  ASSERT_TRUE(gate.prepare("ui:2", start_state(), 1000));
  ASSERT_TRUE(gate.commit("ui:2", 1500, 1000));
  EXPECT_FALSE(gate.abort_armed(std::string("lan-3"), 1200));  // another owner's
  EXPECT_FALSE(gate.abort_armed(std::nullopt, 1500));         // the moment passed: dropped
  EXPECT_FALSE(gate.armed());

  // A published armed start stays; an unpublished one is withdrawn.
  ASSERT_TRUE(gate.prepare("ui:3", start_state(), 2000));
  ASSERT_TRUE(gate.commit("ui:3", 2500, 2000));
  gate.cancel("ui:3");
  EXPECT_TRUE(gate.armed());
  gate.armed()->published = false;
  gate.cancel("ui:4");
  EXPECT_TRUE(gate.armed());
  gate.cancel("ui:3");
  EXPECT_FALSE(gate.armed());
}

TEST(LanDiscovery, DatagramsAndAddresses) {
  EXPECT_TRUE(local_session::asks_for_room("  TS_DISCOVER 123456 \n", "123456"));
  EXPECT_FALSE(local_session::asks_for_room("TS_DISCOVER  123456", "123456"));
  EXPECT_FALSE(local_session::asks_for_room("TS_DISCOVER 654321", "123456"));

  struct Reply {
    const char* datagram;
    std::optional<std::uint16_t> port;
  };
  const Reply replies[] = {
      {"TS_SESSION 123456 40000", 40000},  {"TS_SESSION 123456 +40000", 40000},
      {"TS_SESSION 123456 65536", {}},     {"TS_SESSION 123456 -1", {}},
      {"TS_SESSION 123456 4x", {}},        {"TS_SESSION 654321 40000", {}},
      {"TS_SESSION 123456 40000 x", {}},   {"  TS_SESSION\t123456  40000\n", 40000},
      {"TS_SESSION 123456 \xff", {}},
  };
  for (const auto& r : replies) EXPECT_EQ(local_session::session_reply_port(r.datagram, "123456"), r.port) << r.datagram;
  // A code with white space is never found.
  EXPECT_FALSE(local_session::session_reply_port("TS_SESSION 12 34 40000", "12 34"));

  auto ip = [](unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; };
  const std::vector<platform::InterfaceAddress> interfaces = {
      {"lo", ip(127, 0, 0, 1), std::nullopt},
      {"eth0", ip(192, 168, 1, 9), ip(192, 168, 1, 255)},
      {"eth1", ip(192, 168, 1, 10), ip(192, 168, 1, 255)},
      {"ll", ip(169, 254, 3, 4), ip(169, 254, 255, 255)},
      {"bench", ip(198, 19, 0, 1), ip(198, 19, 255, 255)},
      {"mc", ip(224, 0, 0, 5), std::nullopt},
      {"eth1", ip(192, 168, 1, 10), ip(192, 168, 1, 255)},
      {"p2p", ip(10, 0, 0, 2), std::nullopt},
  };
  EXPECT_EQ(local_session::addresses_of(interfaces, 5000),
            (std::vector<std::string>{"10.0.0.2:5000", "192.168.1.10:5000", "192.168.1.9:5000"}));
  const auto broadcasts = local_session::broadcasts_of(interfaces);
  EXPECT_EQ(broadcasts.size(), 3u);
  const auto targets = local_session::discovery_targets(broadcasts, 47821);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].address().to_string(), "192.168.1.255");
  EXPECT_EQ(targets[1].address().to_string(), "255.255.255.255");
  EXPECT_EQ(targets[2].address().to_string(), "127.0.0.1");
  EXPECT_EQ(local_session::discovery_targets({}, 47821).size(), 2u);
}

TEST(LanTexts, NamesAndWhiteSpace) {
  namespace text = local_session::text;
  EXPECT_EQ(text::trim("  Анна \u00a0"), "Анна");
  EXPECT_EQ(text::first_chars("ЁжикЁжик", 3), "Ёжи");
  EXPECT_EQ(text::lowercase("ЁЖ Bob"), "ёж bob");
  EXPECT_EQ(text::utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_FALSE(text::valid_utf8("\xc0\xaf"));
  // What a reader cannot see, or what reorders or breaks the text, goes.
  EXPECT_EQ(text::without_invisible("\u202eA\u200bn\x01n\u2066a\u2069\ufeff\u00ad\u2028\u3164\ufe0f"), "Anna");
  EXPECT_EQ(text::without_invisible("Ёж \u05d0 \U0001F3B8"), "Ёж \u05d0 \U0001F3B8");
  EXPECT_EQ(text::without_invisible("A\u17b4\u2065\ufff0\U000E0001\U000E0FFFb"), "Ab");
}

// A name as a room shows and compares it: what cannot be seen goes, blank
// ends go, also those that a cut to 32 characters leaves behind.
TEST(LanTexts, DisplayNames) {
  namespace text = local_session::text;
  const std::string spaces27(27, ' ');
  const std::string long_name(5000, 'x');
  const struct {
    const char* what;
    std::string raw;
    std::string shown;
  } cases[] = {
      {"plain", "Stage", "Stage"},
      {"white space around", " \u00a0Stage\u3000\t", "Stage"},
      {"a blank the cut leaves at the end", "Stage" + spaces27 + "xyz", "Stage"},
      {"braille blanks around", "\u2800Stage\u2800", "Stage"},
      {"a null notehead at the end", "Stage\U0001D159", "Stage"},
      {"only blanks", "\u2800\u2800", ""},
      {"blanks behind invisible marks", "\u200b\u2800 \u17b5", ""},
      {"blanks inside stay", "St\u2800age", "St\u2800age"},
      {"an override and a bell", "\u202eEvil\x07", "Evil"},
      {"long", long_name, std::string(32, 'x')},
      {"Cyrillic cut amid blanks", std::string(40, ' ') + "Ёжик" + std::string(30, ' ') + "Ёж", "Ёжик"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::display_name(c.raw), c.shown) << c.what;
  // Discovery's white space is Unicode's alone.
  EXPECT_EQ(text::trim("\u2800x\u2800"), "\u2800x\u2800");
  EXPECT_EQ(text::trim_blank("\u2800x\u2800"), "x");
}

// The answerer's budgets of discovery requests, in virtual milliseconds.
TEST(LanDiscovery, RequestBudgetsPerSenderAndForGuessers) {
  using local_session::RequestLimit;
  constexpr std::uint32_t kA = 0x0A000001, kB = 0x0A000002, kC = 0x0A000003, kD = 0x0A000004;
  RequestLimit limit(0);
  // One sender: a burst of 16, then one a second.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(limit.admit(kA, true, 0)) << i;
  EXPECT_FALSE(limit.admit(kA, true, 0));
  EXPECT_TRUE(limit.admit(kB, true, 0));  // another sender has its own
  EXPECT_FALSE(limit.admit(kA, true, 999));
  EXPECT_TRUE(limit.admit(kA, true, 1000));
  EXPECT_FALSE(limit.admit(kA, true, 1000));

  // Senders asking for other rooms share a burst of 256, then 10 a second.
  std::uint32_t guesser = 0x0B000000;
  int through = 0;
  for (int i = 0; i < 300; ++i) through += limit.admit(++guesser, false, 1000) ? 1 : 0;
  EXPECT_EQ(through, 256);
  EXPECT_FALSE(limit.admit(++guesser, false, 1099));
  EXPECT_TRUE(limit.admit(++guesser, false, 1100));
  EXPECT_FALSE(limit.admit(++guesser, false, 1100));
  // A device that only asks for this room does not wait for them; one that
  // asked for another room first does, until it has been quiet ten minutes.
  EXPECT_TRUE(limit.admit(kC, true, 1100));
  EXPECT_FALSE(limit.admit(kD, false, 1100));
  EXPECT_FALSE(limit.admit(kD, true, 1100));
  // Guessers keep their budget spent all the while.
  std::uint32_t k = 0;
  auto guess_until = [&](double from, double to) {
    for (double at = from; at <= to; at += 100) (void)limit.admit(0x0B000001 + k++ % 300, false, at);
  };
  guess_until(1200, 601'000);
  EXPECT_FALSE(limit.admit(kD, true, 601'099));
  guess_until(601'100, 1'201'000);
  EXPECT_TRUE(limit.admit(kD, true, 1'201'099));
}

// The answerer remembers 4096 senders. A flood of forged senders beyond that
// costs the guessers, not a device the master has answered: one that joined
// a minute earlier, its budget whole long since, is answered at once and
// again. A new address meanwhile may be a guesser forgotten to make room, so
// it waits for the guessers' shared budget until their memory is over.
TEST(LanDiscovery, AFullTableCostsTheGuessersNotTheAnswered) {
  using local_session::kMaxRequestSenders;
  constexpr std::uint32_t kJoined = 0x0A000001, kForged = 0x0B000000, kForgedCount = 6000;
  local_session::RequestLimit limit(0);
  // Guesses from the forged addresses in turn, the last one at `to`.
  std::uint32_t forged = 0;
  const auto flood = [&](double from, double to, double per_second) {
    for (double at = from; at <= to; at += 1000 / per_second) {
      (void)limit.admit(kForged + forged++ % kForgedCount, false, at);
    }
  };
  for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(limit.admit(kJoined, true, pass * 300.0)) << pass;
  // A minute later each forged address guesses once, all within a second,
  // and they go on guessing twice as fast as the shared budget refills.
  flood(60'000, 61'000, kForgedCount);
  EXPECT_EQ(limit.senders(), kMaxRequestSenders);
  flood(61'000, 62'000, 20);
  for (int pass = 0; pass < 3; ++pass) {
    const double at = 62'000 + pass * 300.0;
    EXPECT_TRUE(limit.admit(kJoined, true, at)) << pass;
    // A new address is not answered even when it names the room.
    EXPECT_FALSE(limit.admit(0x0C000001 + static_cast<std::uint32_t>(pass), true, at)) << pass;
    flood(at, at + 300, 20);
  }
  // When the flood pauses and the shared budget holds one again, a new
  // address gets through it; once answered it no longer waits.
  EXPECT_TRUE(limit.admit(0x0C000001, true, 63'100));
  flood(63'100, 64'000, 20);
  EXPECT_TRUE(limit.admit(0x0C000001, true, 64'000));
  EXPECT_FALSE(limit.admit(0x0C000002, true, 64'000));
  // Once the forgotten guessers would have been forgotten anyway, a new
  // address that names the room is answered at once again, while guessers
  // the answerer still remembers keep the shared budget spent.
  for (std::uint32_t back = 1; back <= 300; ++back) {
    (void)limit.admit(kForged + (forged - back) % kForgedCount, false, 700'000);
  }
  EXPECT_FALSE(limit.admit(kForged + (forged - 1) % kForgedCount, true, 700'000));
  EXPECT_TRUE(limit.admit(0x0C000004, true, 700'000));
  EXPECT_TRUE(limit.admit(kJoined, true, 700'000));
  EXPECT_EQ(limit.senders(), kMaxRequestSenders);

  // When every sender remembered has been answered, the one heard longest
  // ago makes room: a new device still joins.
  local_session::RequestLimit answered(0);
  for (std::uint32_t i = 0; i < kMaxRequestSenders; ++i) EXPECT_TRUE(answered.admit(kForged + i, true, 0));
  EXPECT_TRUE(answered.admit(0x0C000001, true, 0));
  EXPECT_EQ(answered.senders(), kMaxRequestSenders);
}

// What a scan gets through in a set of three hours, sending as fast as the
// answerer reads: from one address a tiny part of the six-digit codes, from
// a thousand addresses about a tenth of them, and no more from more
// addresses than the answerer remembers. A device the master answered
// before the scan is answered at once at its end; a new one too, unless the
// scan used more addresses than the answerer remembers.
TEST(LanDiscovery, AScanTriesTooFewCodesInASet) {
  constexpr double kSetMs = 3 * 3600 * 1000.0;
  constexpr double kStepMs = 10;
  constexpr std::uint32_t kJoined = 0x0E000001;
  const struct {
    const char* what;
    std::uint32_t addresses;
    double at_most;
    bool newcomer_at_once;
  } scans[] = {
      {"one address", 1, 16 + 3 * 3600, true},
      {"a thousand addresses", 1000, 256 + 10 * 3 * 3600, true},
      {"ten thousand addresses", 10'000, 256 + 10 * 3 * 3600, false},
  };
  for (const auto& scan : scans) {
    local_session::RequestLimit limit(0);
    EXPECT_TRUE(limit.admit(kJoined, true, 0));
    double through = 0;
    std::uint32_t next = 0;
    for (double now = 0; now < kSetMs; now += kStepMs) {
      for (int i = 0; i < 2; ++i) through += limit.admit(0x0C000000 + next++ % scan.addresses, false, now) ? 1 : 0;
    }
    EXPECT_LE(through, scan.at_most) << scan.what;
    EXPECT_LT(through, 1e6 / 8) << scan.what;
    for (int i = 0; i < 8; ++i) (void)limit.admit(0x0C000000 + next++ % scan.addresses, false, kSetMs);
    EXPECT_TRUE(limit.admit(kJoined, true, kSetMs)) << scan.what;
    EXPECT_EQ(limit.admit(0x0D000001, true, kSetMs), scan.newcomer_at_once) << scan.what;
  }
}
