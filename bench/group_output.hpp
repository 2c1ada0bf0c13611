#pragma once
// What the group start benchmarks share: a device's output opened on a
// private null sink, heard by that sink's monitor, with the engine's measure
// of the output latency settled before anything is timed.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/group/native_group_room.hpp"
#include "support/platform/pulse_test_support.hpp"

namespace group_bench {

// The output "o" opened on `sink`; false with `problem` set when it could
// not be heard or its latency did not settle (a null sink renders far ahead
// at first).
inline bool open_output(group_room::GroupDevice& device, const pulse_test::PrivateSink& sink,
                        pulse_test::TimedMonitor& monitor, std::string& problem) {
  const auto opened = device.call(
      "audio_init", {{"outputs", {{{"id", "o"}, {"device", sink.name()}, {"channels", {0, 1}}}}}, {"metroOutputId", "o"}});
  if (!opened) {
    problem = "audio_init failed: " + opened.error();
    return false;
  }
  if (!monitor.ok() ||
      !pulse_test::eventually([&] { return monitor.frames() >= 48'000 / 5 && monitor.measurements() >= 2; })) {
    problem = "the sink's monitor could not be followed";
    return false;
  }
  std::vector<double> latencies;
  const bool settled = pulse_test::eventually(
      [&] {
        latencies.push_back(device.engine().clock().output_latency_ms);
        const auto last = latencies.end() - std::min<std::ptrdiff_t>(std::ssize(latencies), 200);
        const auto [low, high] = std::minmax_element(last, latencies.end());
        return latencies.size() >= 200 && *high - *low < 0.5;
      },
      std::chrono::seconds(10));
  if (!settled) problem = "the output latency did not settle";
  return settled;
}

}  // namespace group_bench
