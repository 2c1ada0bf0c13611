// The group records a master, a joiner or the group server sends: every line
// is read as each record; whatever one accepts is written and read back the
// same.
#include "fuzz_check.hpp"
#include "group/catalog.hpp"
#include "group/messages.hpp"
#include "group/plan_checks.hpp"
#include "group/queue_plan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::text(data, size);
  auto message = group::read_client_message(line);
  if (message) fuzz::check_round_trip<group::ClientMessage>(core::json::write(*message), "client message");

  auto value = core::json::parse(line);
  if (!value) return 0;
  FUZZ_CHECK(core::json::within_max_depth(*value), "the parser keeps its depth limit");
  fuzz::check_round_trip<group::ClientMessage>(*value, "client message");
  fuzz::check_round_trip<group::TransportAction>(*value, "transport action");
  fuzz::check_round_trip<group::TransportState>(*value, "transport state");
  fuzz::check_round_trip<group::QueueReadyFor>(*value, "queue ready for");
  fuzz::check_round_trip<group::QueueFailure>(*value, "queue failure");
  fuzz::check_round_trip<group::Permit>(*value, "permit");
  fuzz::check_round_trip<group::Confirmation>(*value, "confirmation");
  fuzz::check_round_trip<group::Resource>(*value, "resource");
  fuzz::check_round_trip<group::GroupQueuePlan>(*value, "queue plan");

  // The writers peers see sort their keys; they still read back the same.
  if (auto state = group::read_transport_state(*value)) {
    auto back = group::read_transport_state(group::transport_state_json(*state));
    FUZZ_CHECK(back.has_value(), "a written transport state reads back");
    FUZZ_CHECK(group::transport_state_json(*back) == group::transport_state_json(*state),
               "a written transport state reads back the same");
  }
  if (auto action = group::read_transport_action(*value)) {
    auto back = group::read_transport_action(group::transport_action_json(*action));
    FUZZ_CHECK(back.has_value(), "a written transport action reads back");
    FUZZ_CHECK(group::transport_action_json(*back) == group::transport_action_json(*action),
               "a written transport action reads back the same");
  }
  // A catalog argument, and a plan with its songs as a binding brings them.
  if (auto catalog = group::catalog::read_local_catalog(*value)) (void)group::catalog::parse_local_catalog(*catalog);
  if (value->is_array() && value->size() == 2 && (*value)[1].is_array()) {
    const std::vector<core::json::Json> songs((*value)[1].begin(), (*value)[1].end());
    (void)group::plan::validate_binding((*value)[0], songs);
  }
  return 0;
}
