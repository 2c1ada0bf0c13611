// Reply lines of the companion host and the bank records the interface and
// scheduled blocks carry: whatever reads is written and read back the same.
#include "fuzz_check.hpp"
#include "records/kestrin_records.hpp"
#include "records/kestrin_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::text(data, size);
  auto reply = kestrin::read_response(line);
  if (reply) {
    const core::json::Json written = kestrin::write_response(*reply);
    auto again = kestrin::read_response(core::json::dump(written));
    FUZZ_CHECK(again.has_value(), "a written reply reads back");
    FUZZ_CHECK(kestrin::write_response(*again) == written, "a written reply reads back the same");
  } else {
    FUZZ_CHECK(!reply.error().empty(), "a refused reply says why");
  }
  auto value = core::json::parse(line);
  if (!value) return 0;
  fuzz::check_round_trip<kestrin::KestrinResponse>(*value, "reply record");
  fuzz::check_round_trip<kestrin::KesControl>(*value, "control");
  fuzz::check_round_trip<kestrin::KesBankSlot>(*value, "bank slot");
  fuzz::check_round_trip<std::vector<kestrin::KesBankSlot>>(*value, "bank slots");
  fuzz::check_round_trip<kestrin::ScheduledPedalboardBank>(*value, "scheduled bank");
  return 0;
}
