/*
 * Handles group events without keeping any state: notifications are dropped, and events that come
 * with an emitter are handed on at once, within the call.
 */
#include "local_session/group_layers.hpp"

#include "core/json.hpp"

namespace local_session {

using core::json::Json;

void GroupLayers::activate(std::string_view, std::string_view) {}
void GroupLayers::deactivate(std::string_view) {}
void GroupLayers::local_closed(std::uint64_t) {}
void GroupLayers::participants(std::uint64_t, const Json&) {}
void GroupLayers::accept_confirmation(std::string_view, const Json&) {}
void GroupLayers::abort_queue(std::string_view, const Json& event, Emit emit) { emit(event); }
// Only the value under "queue_abort" goes out, not the event around it, so the event must have
// that key.
void GroupLayers::handle_queue_abort(std::string_view, const Json& event, Emit emit) {
  emit(event.at("queue_abort"));
}
void GroupLayers::observe_command(std::string_view, const Json& event, Emit emit, ReadyAnswer) { emit(event); }

}  // namespace local_session
