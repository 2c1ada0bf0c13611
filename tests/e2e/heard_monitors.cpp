// Records the monitors of the sinks named on its command line and tells, on
// request, when each sink played its first loud frame after a moment: a
// whole-program test compiles it (c++ … -lpulse) to hear several programs
// at once on one clock. parec hands over the samples but not when the sink
// played them; this places every frame by the server's timing reports, on
// CLOCK_MONOTONIC (node's process.hrtime): on a line at the frame rate
// through the reports of the second after it, at the earliest instant any
// of them gives. One report alone runs late by however long the monitor's
// count lagged the sink (up to a couple of ms), which would spread the
// placement wider than the 1 ms a start's skew is judged against.
//
// Prints "ready" once every monitor is followed. Then, one request a line:
//   heard FROM_NS LEVEL   one JSON line {"now": ns, "heard": [ns or null, …],
//                         "heard_by_reports": [ns or null, …]}: for each
//                         sink, when it played the first frame at or after
//                         FROM_NS whose left sample exceeds LEVEL, placed on
//                         the line, and placed by the first report after it
//                         alone (as this recorder once did, for comparison).
//                         Final once a few reports have come after the frame.
// The end of its input ends it.
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/platform/pulse_test_support.hpp"

int main(int argc, char** argv) {
  std::vector<std::unique_ptr<pulse_test::TimedMonitor>> monitors;
  for (int i = 1; i < argc; ++i) {
    // No fragment size asked for: a recorder's own request would hold the
    // sink, and with it the programs that play on it, to its latency.
    monitors.push_back(std::make_unique<pulse_test::TimedMonitor>(argv[i], 2, 48'000, 0.0));
    if (!monitors.back()->ok()) {
      std::cerr << "cannot record " << argv[i] << ".monitor\n";
      return 1;
    }
    monitors.back()->place_on_a_line();
  }
  const bool followed = pulse_test::eventually(
      [&] {
        for (auto& monitor : monitors)
          if (monitor->measurements() < 2 || monitor->frames() < 4'800) return false;
        return true;
      },
      std::chrono::seconds(10));
  if (!followed) {
    std::cerr << "the monitors sent no timing\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op;
    long long from = 0;
    float level = 0;
    in >> op >> from >> level;
    if (op != "heard" || !in) {
      std::cout << "{\"error\":\"unknown request\"}" << std::endl;
      continue;
    }
    std::ostringstream out;
    out << "{\"now\":" << pulse_test::TimedMonitor::now_ns();
    using Placement = pulse_test::TimedMonitor::Placement;
    for (const auto& [key, placement] : {std::pair{"heard", Placement::line},
                                         std::pair{"heard_by_reports", Placement::next_measurement}}) {
      out << ",\"" << key << "\":[";
      for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto at = monitors[i]->first_loud_after(from, 0, level, placement);
        out << (i ? "," : "") << (at ? std::to_string(*at) : "null");
      }
      out << "]";
    }
    out << "}";
    std::cout << out.str() << std::endl;
  }
  return 0;
}
