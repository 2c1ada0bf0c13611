// The lines LAN peers send one another, through what each side does with a
// line before its session logic: the master's reading of a joiner's line,
// the joiner's bringing of a master's line onto its own clock, and the lines
// a master writes for joiners on another clock. Every line written parses
// back; only the times move.
#include <cmath>

#include "fuzz_check.hpp"
#include "group/messages.hpp"
#include "local_session/protocol.hpp"

namespace {

using core::json::Json;
namespace protocol = local_session::protocol;

// The value with every time a conversion may move set aside.
Json without_times(Json value) {
  if (!value.is_object()) return value;
  for (const char* key : {"server_ms", "validUntil", "native_clock"}) value.erase(key);
  for (const char* key : {"action", "transition", "confirmation"}) {
    auto it = value.find(key);
    if (it != value.end()) *it = without_times(*it);
  }
  if (auto transport = value.find("transport"); transport != value.end()) *transport = without_times(*transport);
  value.erase("executeAt");
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const protocol::LanTime time{[] { return 1'700'000'000'000.0; }, [] { return 1'700'000'000'250.5; }};
  protocol::ClockSync sync;
  protocol::Heartbeat heartbeat(0);
  for (std::string_view line : fuzz::pieces(fuzz::text(data, size))) {
    (void)group::read_client_message(line);
    auto value = core::json::parse(line);
    if (!value) continue;

    // A master's line, on the joiner's clock.
    Json local = protocol::client_command(*value, 1234.5);
    if (value->is_object()) {
      if (!value->contains("action")) local.erase("action");  // added as null
      FUZZ_CHECK(local.is_object() && local["native_clock"] == true, "a command on the joiner's clock is marked");
      FUZZ_CHECK(without_times(local) == without_times(*value), "only the times of a command move");
    }

    // A master's line for a joiner on its own clock, and for one on the wall clock.
    for (const bool native : {true, false}) {
      const std::string wire = protocol::wire_message(*value, native, time);
      auto back = core::json::parse(wire);
      FUZZ_CHECK(back.has_value(), "a written line parses back");
      if (native) FUZZ_CHECK(*back == *value, "a line for a joiner on the session clock is unchanged");
      FUZZ_CHECK(without_times(*back) == without_times(*value), "only the times of a line move");
    }

    // Clock replies and pongs carry numbers a peer chose.
    if (value->is_object()) {
      const auto number = [&](const char* key) {
        auto it = value->find(key);
        return it != value->end() && it->is_number() ? it->get<double>() : NAN;
      };
      const std::uint64_t id = sync.request(number("sent_at"));
      if (auto offset = sync.response(id, number("received"), number("server_ms"))) {
        FUZZ_CHECK(std::isfinite(*offset), "a clock offset is a finite number");
      }
      if (auto it = value->find("id"); it != value->end() && it->is_number_unsigned()) {
        (void)heartbeat.pong(it->get<std::uint64_t>(), number("now"));
      }
      (void)heartbeat.ping();
    }
  }
  return 0;
}
