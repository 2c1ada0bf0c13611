#include "group/messages.hpp"

#include "core/json_record.hpp"
#include "core/json_sorted.hpp"

namespace core::json {

namespace {
using namespace group;

constexpr std::pair<std::string_view, TransportType> kTypeNames[] = {{"transport", TransportType::transport}};
constexpr auto kTypeEnum = string_enum(kTypeNames);
constexpr std::pair<std::string_view, TransportVerb> kVerbNames[] = {{"play", TransportVerb::play},
                                                                     {"stop", TransportVerb::stop}};
constexpr auto kVerbEnum = string_enum(kVerbNames);

constexpr auto kStateShape = record<TransportState>(
    "TransportState", required("type", &TransportState::type), required("trackId", &TransportState::track_id),
    required("position", &TransportState::position), required("playing", &TransportState::playing),
    required("rate", &TransportState::rate), required("executeAt", &TransportState::execute_at),
    optional("queue", &TransportState::queue), optional("entryIndex", &TransportState::entry_index),
    optional("cancelledStart", &TransportState::cancelled_start),
    optional("confirmationRequired", &TransportState::confirmation_required));

constexpr auto kReadyForShape = record<QueueReadyFor>(
    "QueueReadyFor", required("planId", &QueueReadyFor::plan_id), required("entryId", &QueueReadyFor::entry_id),
    optional("queuePrepared", &QueueReadyFor::queue_prepared));

constexpr auto kFailureShape = record<QueueFailure>(
    "QueueFailure", required("runId", &QueueFailure::run_id), required("planId", &QueueFailure::plan_id),
    required("entryId", &QueueFailure::entry_id));

constexpr auto kPermitShape =
    record<Permit>("Permit", required("entryId", &Permit::entry_id), required("entryIndex", &Permit::entry_index),
                   required("executeAt", &Permit::execute_at));

constexpr auto kConfirmationShape = record<Confirmation>(
    "Confirmation", required("runId", &Confirmation::run_id), required("planId", &Confirmation::plan_id),
    required("validUntil", &Confirmation::valid_until), optional("transition", &Confirmation::transition));

constexpr auto kResourceShape = record<Resource>(
    "Resource", required("trackId", &Resource::track_id), required("song", &Resource::song),
    required("startSeconds", &Resource::start_seconds), required("occurrence", &Resource::occurrence));

constexpr auto kClientMessage = tagged_enum<ClientMessage>(
    "ClientMessage", "type",
    variant("transition_ready",
            record<TransitionReady>("TransitionReady", required("runId", &TransitionReady::run_id),
                                    required("planId", &TransitionReady::plan_id),
                                    required("entryId", &TransitionReady::entry_id),
                                    required("entryIndex", &TransitionReady::entry_index))),
    variant("queue_failure", record<QueueFailureLine>("QueueFailure", required("runId", &QueueFailureLine::run_id),
                                                      required("planId", &QueueFailureLine::plan_id),
                                                      required("entryId", &QueueFailureLine::entry_id))),
    variant("hello", record<Hello>("Hello", required("code", &Hello::code), required("name", &Hello::name),
                                   defaulted("lan_protocol", &Hello::lan_protocol),
                                   defaulted("start_protocol", &Hello::start_protocol),
                                   defaulted("queue_failure_protocol", &Hello::queue_failure_protocol))),
    variant("ready", record<Ready>("Ready", required("ready", &Ready::ready),
                                   optional("readyFor", &Ready::ready_for))),
    variant("ping", record<Ping>("Ping", required("id", &Ping::id))),
    variant("pong", record<Pong>("Pong", required("id", &Pong::id))),
    variant("clock", record<ClockRequest>("Clock", required("id", &ClockRequest::id))));
}  // namespace

Result<TransportType> Reader<TransportType>::read(const Json& v) { return kTypeEnum.read(v); }
Result<TransportVerb> Reader<TransportVerb>::read(const Json& v) { return kVerbEnum.read(v); }
Result<TransportState> Reader<TransportState>::read(const Json& v) { return kStateShape.read(v); }
Result<TransportAction> Reader<TransportAction>::read(const Json& v) {
  return read_untagged<TransportAction, TransportVerb, TransportState>(v, "TransportAction");
}
Result<QueueReadyFor> Reader<QueueReadyFor>::read(const Json& v) { return kReadyForShape.read(v); }
Result<QueueFailure> Reader<QueueFailure>::read(const Json& v) { return kFailureShape.read(v); }
Result<Permit> Reader<Permit>::read(const Json& v) { return kPermitShape.read(v); }
Result<Confirmation> Reader<Confirmation>::read(const Json& v) { return kConfirmationShape.read(v); }
Result<Resource> Reader<Resource>::read(const Json& v) { return kResourceShape.read(v); }
Result<ClientMessage> Reader<ClientMessage>::read(const Json& v) { return kClientMessage.read(v); }

}  // namespace core::json

namespace group {

Result<TransportAction> read_transport_action(const Json& value) { return core::json::read<TransportAction>(value); }
Result<TransportState> read_transport_state(const Json& value) { return core::json::read<TransportState>(value); }
Result<ClientMessage> read_client_message(std::string_view line) {
  TS_TRY(value, core::json::parse(line));
  return core::json::read<ClientMessage>(value);
}
Result<QueueFailure> read_queue_failure(const Json& value) { return core::json::read<QueueFailure>(value); }
Result<QueueReadyFor> read_queue_ready_for(const Json& value) { return core::json::read<QueueReadyFor>(value); }
Result<Permit> read_permit(const Json& value) { return core::json::read<Permit>(value); }
Result<Confirmation> read_confirmation(const Json& value) { return core::json::read<Confirmation>(value); }
Result<Resource> read_resource(const Json& value) { return core::json::read<Resource>(value); }

Json transport_state_json(const TransportState& s) {
  Json out = Json::object();
  out["type"] = "transport";
  out["trackId"] = s.track_id;
  out["position"] = s.position;
  out["playing"] = s.playing;
  out["rate"] = s.rate;
  out["executeAt"] = s.execute_at;
  if (s.queue) out["queue"] = plan_json(*s.queue);
  if (s.entry_index) out["entryIndex"] = *s.entry_index;
  if (s.cancelled_start) out["cancelledStart"] = *s.cancelled_start;
  if (s.confirmation_required) out["confirmationRequired"] = *s.confirmation_required;
  return core::json::sorted(out);
}

Json transport_action_json(const TransportAction& action) {
  if (const auto* verb = std::get_if<TransportVerb>(&action)) return *verb == TransportVerb::play ? "play" : "stop";
  return transport_state_json(std::get<TransportState>(action));
}

Json queue_ready_for_json(const QueueReadyFor& t) {
  Json out = Json::object();
  out["entryId"] = t.entry_id;
  out["planId"] = t.plan_id;
  if (t.queue_prepared) out["queuePrepared"] = *t.queue_prepared;
  return out;
}

Json transition_ready_json(const TransitionReady& r) {
  Json out = Json::object();
  out["entryId"] = r.entry_id;
  out["entryIndex"] = r.entry_index;
  out["planId"] = r.plan_id;
  out["runId"] = r.run_id;
  out["type"] = "transition_ready";
  return out;
}

Json queue_failure_value(const QueueFailure& f) {
  Json out = Json::object();
  out["entryId"] = f.entry_id;
  out["planId"] = f.plan_id;
  out["runId"] = f.run_id;
  return out;
}

}  // namespace group
