/*
 * Translates group messages between JSON and their C++ types. Constant shape tables name the keys
 * of each type and tell which may be absent; the Reader and Writer specializations pass generic
 * reads and writes to those tables, so both directions share one description. The functions in
 * namespace group are the entry points: reads return a Result, and writes pass their JSON through
 * sorted. Shapes settle keys and types, while ranges and links between fields are left to checks
 * such as validate_queue and parse_local_catalog.
 */
#include "group/messages.hpp"

#include "core/json_record.hpp"
#include "core/json_sorted.hpp"

namespace core::json {

namespace {
using namespace group;

constexpr std::pair<std::string_view, TransportType> kTypeNames[] = {{"transport", TransportType::transport}};
constexpr auto kTypeEnum = string_enum(kTypeNames);
// These texts are the wire format, so changing one breaks exchange with peers that still send the
// old text.
constexpr std::pair<std::string_view, TransportVerb> kVerbNames[] = {{"play", TransportVerb::play},
                                                                     {"stop", TransportVerb::stop}};
constexpr auto kVerbEnum = string_enum(kVerbNames);

// queue and entryIndex are optional independently of each other, so a state with just one of them
// still reads; validate_queue is what refuses that pairing.
constexpr auto kStateShape = record<TransportState>(
    "TransportState", required("type", &TransportState::type), required("trackId", &TransportState::track_id),
    required("position", &TransportState::position), required("playing", &TransportState::playing),
    required("rate", &TransportState::rate), required("executeAt", &TransportState::execute_at),
    optional("queue", &TransportState::queue), optional("entryIndex", &TransportState::entry_index),
    optional("cancelledStart", &TransportState::cancelled_start),
    optional("confirmationRequired", &TransportState::confirmation_required));

// A joiner may send the target as [planId, entryId] or [planId, entryId,
// queuePrepared]: queuePrepared may be left off the end of the array form.
constexpr auto kReadyForShape = record<QueueReadyFor>(
    "QueueReadyFor", required("planId", &QueueReadyFor::plan_id), required("entryId", &QueueReadyFor::entry_id),
    optional_default("queuePrepared", &QueueReadyFor::queue_prepared));

// Holds the same three keys as the queue_failure variant of kClientMessage, but without a type
// tag. A key added to one is not added to the other.
constexpr auto kFailureShape = record<QueueFailure>(
    "QueueFailure", required("runId", &QueueFailure::run_id), required("planId", &QueueFailure::plan_id),
    required("entryId", &QueueFailure::entry_id));

// All three keys are required, so a permit that names an entry without its time is refused whole.
constexpr auto kPermitShape =
    record<Permit>("Permit", required("entryId", &Permit::entry_id), required("entryIndex", &Permit::entry_index),
                   required("executeAt", &Permit::execute_at));

// transition may be missing from a complete confirmation, so code must test that field before
// using it.
constexpr auto kConfirmationShape = record<Confirmation>(
    "Confirmation", required("runId", &Confirmation::run_id), required("planId", &Confirmation::plan_id),
    required("validUntil", &Confirmation::valid_until), optional("transition", &Confirmation::transition));

// Value limits are not applied here: an occurrence of 0 has the right shape and is refused later,
// when parse_local_catalog runs item_valid.
constexpr auto kResourceShape = record<Resource>(
    "Resource", required("trackId", &Resource::track_id), required("song", &Resource::song),
    required("startSeconds", &Resource::start_seconds), required("occurrence", &Resource::occurrence));

// The text under "type" selects the variant, and that variant's record reads the other keys. In
// hello the three protocol fields are defaulted, so a greeting with just code and name still
// reads. In ready, readyFor may be absent and is written as null when unset. A new kind of message
// needs a variant here as well as an alternative in ClientMessage.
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
                                   optional("readyFor", &Ready::ready_for).null_if_unset())),
    variant("ping", record<Ping>("Ping", required("id", &Ping::id))),
    variant("pong", record<Pong>("Pong", required("id", &Pong::id))),
    variant("clock", record<ClockRequest>("Clock", required("id", &ClockRequest::id))));
}  // namespace

// Each pair from here on forwards to one table. The specializations stand in core::json because
// C++ wants them in a namespace that encloses the template; other code reaches them through
// core::json::read and write.
Result<TransportType> Reader<TransportType>::read(const Json& v) { return kTypeEnum.read(v); }
Json Writer<TransportType>::write(const TransportType& v) { return kTypeEnum.write(v); }
Result<TransportVerb> Reader<TransportVerb>::read(const Json& v) { return kVerbEnum.read(v); }
Json Writer<TransportVerb>::write(const TransportVerb& v) { return kVerbEnum.write(v); }
Result<TransportState> Reader<TransportState>::read(const Json& v) { return kStateShape.read(v); }
Json Writer<TransportState>::write(const TransportState& v) { return kStateShape.write(v); }
// An action has no tag that tells its form: it is either a bare verb such as "stop" or a whole
// transport state. The two cannot be confused, since one is a JSON string and the other a record.
Result<TransportAction> Reader<TransportAction>::read(const Json& v) {
  return read_untagged<TransportAction, TransportVerb, TransportState>(v, "TransportAction");
}
// Writes the held alternative as it is, with no wrapper, so the output has a form the reader above
// accepts.
Json Writer<TransportAction>::write(const TransportAction& v) {
  return std::visit([](const auto& shape) { return core::json::write(shape); }, v);
}
Result<QueueReadyFor> Reader<QueueReadyFor>::read(const Json& v) { return kReadyForShape.read(v); }
Json Writer<QueueReadyFor>::write(const QueueReadyFor& v) { return kReadyForShape.write(v); }
Result<QueueFailure> Reader<QueueFailure>::read(const Json& v) { return kFailureShape.read(v); }
Json Writer<QueueFailure>::write(const QueueFailure& v) { return kFailureShape.write(v); }
Result<Permit> Reader<Permit>::read(const Json& v) { return kPermitShape.read(v); }
Json Writer<Permit>::write(const Permit& v) { return kPermitShape.write(v); }
Result<Confirmation> Reader<Confirmation>::read(const Json& v) { return kConfirmationShape.read(v); }
Json Writer<Confirmation>::write(const Confirmation& v) { return kConfirmationShape.write(v); }
Result<Resource> Reader<Resource>::read(const Json& v) { return kResourceShape.read(v); }
Json Writer<Resource>::write(const Resource& v) { return kResourceShape.write(v); }
Result<ClientMessage> Reader<ClientMessage>::read(const Json& v) { return kClientMessage.read(v); }
Json Writer<ClientMessage>::write(const ClientMessage& v) { return kClientMessage.write(v); }

}  // namespace core::json

namespace group {

Result<TransportAction> read_transport_action(const Json& value) { return core::json::read<TransportAction>(value); }
Result<TransportState> read_transport_state(const Json& value) { return core::json::read<TransportState>(value); }
// Two steps can fail: the text may not be JSON, in which case no shape is tried, or the JSON may
// match no client message.
Result<ClientMessage> read_client_message(std::string_view line) {
  TS_TRY(value, core::json::parse(line));
  return core::json::read<ClientMessage>(value);
}
Result<QueueFailure> read_queue_failure(const Json& value) { return core::json::read<QueueFailure>(value); }
Result<QueueReadyFor> read_queue_ready_for(const Json& value) { return core::json::read<QueueReadyFor>(value); }
Result<Permit> read_permit(const Json& value) { return core::json::read<Permit>(value); }
Result<Confirmation> read_confirmation(const Json& value) { return core::json::read<Confirmation>(value); }
Result<Resource> read_resource(const Json& value) { return core::json::read<Resource>(value); }

Json transport_state_json(const TransportState& state) { return core::json::sorted(core::json::write(state)); }

// A verb comes out as a plain JSON string, so callers cannot count on an object.
Json transport_action_json(const TransportAction& action) { return core::json::sorted(core::json::write(action)); }

Json queue_ready_for_json(const QueueReadyFor& target) { return core::json::sorted(core::json::write(target)); }

// The report is wrapped in a ClientMessage first because the "type" key belongs to the tagged
// enum; the record by itself would give four keys and no tag.
Json transition_ready_json(const TransitionReady& report) {
  return core::json::sorted(core::json::write(ClientMessage(report)));
}

// The result has no type key, so read_client_message would not recognise it; read_queue_failure is
// its counterpart.
Json queue_failure_value(const QueueFailure& failure) { return core::json::sorted(core::json::write(failure)); }

}  // namespace group
