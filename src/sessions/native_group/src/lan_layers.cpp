/*
 * Forwards the LAN side's group calls to the shared native_group functions, adding the core and
 * the fixed transport name "lan". Room state therefore lives in the core and not here, and "lan"
 * is the key under which this channel's binding is found again.
 */
#include "native_group/lan_layers.hpp"

#include "core.hpp"

namespace native_group {

void LanGroupLayers::activate(std::string_view channel, std::string_view code) {
  native_group::activate(core_, "lan", channel, code);
}

void LanGroupLayers::deactivate(std::string_view channel) { native_group::deactivate(core_, "lan", channel); }

void LanGroupLayers::accept_confirmation(std::string_view channel, const Json& event) {
  native_group::accept_confirmation(core_, "lan", channel, event);
}

void LanGroupLayers::abort_queue(std::string_view channel, const Json& event, local_session::Emit emit) {
  native_group::abort_queue(core_, "lan", channel, event, std::move(emit));
}

void LanGroupLayers::handle_queue_abort(std::string_view channel, const Json& event, local_session::Emit emit) {
  native_group::handle_queue_abort(core_, "lan", channel, event, std::move(emit));
}

void LanGroupLayers::observe_command(std::string_view channel, const Json& event, local_session::Emit emit,
                                     local_session::ReadyAnswer answer) {
  // An event without an action passes a JSON null, because member answers null instead of failing.
  observe_group_command(core_, "lan", channel, event, member(event, "action"), std::move(answer), std::move(emit));
}

}  // namespace native_group
