#pragma once
// The native group layer as the LAN session's event sink sees it: the "lan"
// channel opens and closes with the session, and every command on this
// device's clock enters the command intake.

#include <memory>

#include "local_session/group_layers.hpp"
#include "native_group/native_group_state.hpp"

namespace native_group {

class LanGroupLayers : public local_session::GroupLayers {
 public:
  explicit LanGroupLayers(NativeGroupState& state) : core_(state.core()) {}

  void activate(std::string_view channel, std::string_view code) override;
  void deactivate(std::string_view channel) override;
  void accept_confirmation(std::string_view channel, const core::json::Json& event) override;
  void abort_queue(std::string_view channel, const core::json::Json& event, local_session::Emit emit) override;
  void handle_queue_abort(std::string_view channel, const core::json::Json& event, local_session::Emit emit) override;
  void observe_command(std::string_view channel, const core::json::Json& event, local_session::Emit emit,
                       local_session::ReadyAnswer answer) override;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace native_group
