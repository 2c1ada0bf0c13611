// The group's confirmations of a running automatic set, kept per channel:
// they let the room's pending transition go ahead and release the commands
// that waited for it.
#include <cmath>

#include "core.hpp"

namespace native_group {

namespace {
// A confirmation reaches at most this far ahead of the native clock.
constexpr double kMaxValidityAheadMs = 1600;
}  // namespace

void accept_confirmation(const std::shared_ptr<Core>& core, std::string_view transport, std::string_view channel,
                         const Json& value) {
  auto read = core::json::read<group::Confirmation>(value);
  if (!read) return;
  group::Confirmation confirmation = std::move(*read);
  std::vector<std::function<void()>> released;
  {
    std::lock_guard lock(core->inner_mutex);
    Inner& inner = core->inner;
    const double now = core->native_now();
    auto entry = inner.transports.find(std::string(transport));
    if (entry == inner.transports.end() || entry->second.channel_id != channel) return;
    const std::string key = channel_key(transport, channel);
    const double until = confirmation.valid_until;
    if (!std::isfinite(until) || until <= now || until > now + kMaxValidityAheadMs) return;
    if (auto stored = inner.confirmations.find(key); stored != inner.confirmations.end() &&
                                                     stored->second.run_id == confirmation.run_id &&
                                                     stored->second.valid_until >= until)
      return;
    inner.confirmations.insert_or_assign(key, confirmation);
    if (auto transition = inner.transitions.find(entry->second.code); transition != inner.transitions.end()) {
      transition->second.readiness.record(key, confirmation, now);
      if (transition->second.readiness.waiting(now)) released = std::exchange(transition->second.held_commands, {});
    }
  }
  for (auto& command : released) command();
}

void accept_confirmation(NativeGroupState& state, std::string_view transport, std::string_view channel,
                         const Json& value) {
  accept_confirmation(state.core(), transport, channel, value);
}

}  // namespace native_group
