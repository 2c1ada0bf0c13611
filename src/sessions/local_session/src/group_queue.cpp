/*
 * Reads the play queue inside a group message: when a later entry will start, and whether an entry
 * id is still ahead. Both functions only look at the message and change nothing.
 */
#include "local_session/group_queue.hpp"

#include <cmath>

namespace local_session::group_queue {

using core::json::Json;
using group::member;
using group::non_negative_integer;

// Starts from executeAt in milliseconds and adds the rest of the current entry, then each entry
// and break before k. With executeAt 1000, position 10, duration 40, rate 2 and break 3, the next
// entry starts at 1000 + 15000 + 3000 = 19000.
std::optional<double> entry_state(const Json& message, std::uint64_t k) {
  const Json& action = member(message, "action");
  const auto current = non_negative_integer(member(action, "entryIndex"));
  const Json& entries = member(member(action, "queue"), "entries");
  const Json& execute_at = member(action, "executeAt");
  if (!current || !entries.is_array() || *current >= k || k >= entries.size() || !execute_at.is_number())
    return std::nullopt;
  // A missing number becomes NAN and spreads into t, so the isfinite check at the end turns it
  // into none, as it does for a rate of zero.
  auto number = [](const Json& v) { return v.is_number() ? v.get<double>() : NAN; };
  double t = execute_at.get<double>();
  for (std::uint64_t i = *current; i < k; ++i) {
    const Json& entry = entries[i];
    if (member(entry, "loopStartSeconds").is_number()) return std::nullopt;
    const Json& d = member(entry, "durationSeconds");
    const Json& r = member(entry, "rate");
    const Json& b = member(entry, "breakAfterSec");
    if (!d.is_number() || !r.is_number() || !b.is_number()) return std::nullopt;
    const double from = i == *current ? number(member(action, "position")) : number(member(entry, "startSeconds"));
    t += (d.get<double>() - from) / r.get<double>() * 1000 + b.get<double>() * 1000;
  }
  if (!std::isfinite(t)) return std::nullopt;
  return t;
}

// Entries before from are not looked at, and a from past the end finds nothing.
bool find_entry(const Json& message, std::string_view entry_id, std::uint64_t from) {
  const Json& entries = member(member(member(message, "action"), "queue"), "entries");
  if (!entries.is_array() || entries.empty()) return false;
  for (std::uint64_t i = from; i < entries.size(); ++i) {
    const Json& id = member(entries[i], "entryId");
    if (id.is_string() && id.get_ref<const std::string&>() == entry_id) return true;
  }
  return false;
}

}  // namespace local_session::group_queue
