#pragma once
// The command fence: for one stream of group commands, each id is applied at
// most once, ids of one issuer only in increasing order, and an id a cancel
// has named never afterwards. A plain value without a lock; its owner guards
// it. Thread-safe: no (owner's lock). Real-time safe: no.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.hpp"

namespace local_session {

inline constexpr std::size_t kMaxFencePrefixes = 32;
inline constexpr std::size_t kMaxCancelledIds = 128;
inline constexpr std::size_t kMaxCommandPrefixBytes = 64;
inline constexpr std::size_t kMaxCancelledStartBytes = 64;

struct CommandId {
  std::string prefix;
  std::uint64_t counter = 0;
  friend bool operator==(const CommandId&, const CommandId&) = default;
};

// prefix (1..64 bytes, may hold colons) ':' decimal counter. Ids the program
// makes up itself ("lan-cancel-3") have no colon and do not parse.
std::optional<CommandId> parse_command_id(std::string_view id);

class CommandFence {
 public:
  // Records the id's counter as seen without admitting it.
  void observe(std::string_view id);
  // Whether the id could be admitted now; changes nothing.
  bool admissible(std::string_view id) const;
  // Decides and, on true, records the admission. Only the action's
  // "cancelledStart" is read.
  bool admit(std::string_view id, const core::json::Json& action);

 private:
  bool is_cancelled(std::string_view id) const;

  std::deque<std::string> prefixes_;  // first-seen order, at most 32
  std::deque<std::string> cancelled_; // oldest first, at most 128, no duplicates
  std::optional<std::string> last_;
  std::unordered_map<std::string, std::uint64_t> highest_;
};

}  // namespace local_session
