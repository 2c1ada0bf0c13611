#pragma once
// After a lost link comes back, a device obeys only an explicit stop until
// the group shows it has moved on. One per link, for the link's whole life.
// Thread-safe: no (owner's lock). Real-time safe: no.

#include <deque>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "local_session/command_fence.hpp"

namespace local_session::group_recovery {

inline constexpr std::size_t kMaxSeenIds = 256;

class Recovery {
 public:
  // Whether the message's command is to be applied now.
  bool accept(const core::json::Json& message);
  void remember(std::string_view command_id);
  // Set by the owner when its link is lost; only `accept` clears it.
  void set_recovering() { recovering_ = true; }
  bool recovering() const { return recovering_; }

 private:
  bool seen(std::string_view id) const;

  std::deque<std::string> seen_;  // oldest first, at most 256
  CommandFence fence_;
  bool recovering_ = false;
};

}  // namespace local_session::group_recovery
