/*
 * Decides whether a command may still take effect, from ids made of an issuer prefix and a rising
 * counter. It remembers the highest counter seen for each prefix, the ids of cancelled starts and
 * the last admitted command. An admitted id raises its prefix's mark, so lower counters from that
 * issuer are refused afterwards.
 */
#include "local_session/command_fence.hpp"

#include <algorithm>
#include <charconv>

namespace local_session {

std::optional<CommandId> parse_command_id(std::string_view id) {
  // Split at the last colon, so a prefix may hold colons itself: "a:b:7" gives prefix "a:b" and
  // counter 7.
  const auto colon = id.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = id.substr(0, colon);
  const std::string_view digits = id.substr(colon + 1);
  if (prefix.empty() || prefix.size() > kMaxCommandPrefixBytes || digits.empty()) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t counter = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), counter);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return CommandId{std::string(prefix), counter};
}

bool CommandFence::is_cancelled(std::string_view id) const {
  return std::find(cancelled_.begin(), cancelled_.end(), id) != cancelled_.end();
}

void CommandFence::observe(std::string_view id) {
  auto parsed = parse_command_id(id);
  if (!parsed) return;
  auto it = highest_.find(parsed->prefix);
  if (it == highest_.end()) {
    prefixes_.push_back(parsed->prefix);
    if (prefixes_.size() > kMaxFencePrefixes) {
      // The prefix first seen longest ago is forgotten along with its mark, so its older ids
      // become admissible again.
      highest_.erase(prefixes_.front());
      prefixes_.pop_front();
    }
    highest_.emplace(parsed->prefix, parsed->counter);
    return;
  }
  it->second = std::max(it->second, parsed->counter);
}

bool CommandFence::admissible(std::string_view id) const {
  if (is_cancelled(id)) return false;
  auto parsed = parse_command_id(id);
  // An id without a readable counter has no order and is refused only when cancelled.
  if (!parsed) return true;
  auto it = highest_.find(parsed->prefix);
  return it == highest_.end() || parsed->counter >= it->second;
}

bool CommandFence::admit(std::string_view id, const core::json::Json& action) {
  if (action.is_object()) {
    auto it = action.find("cancelledStart");
    if (it != action.end() && it->is_string()) {
      const auto& c = it->get_ref<const std::string&>();
      if (!c.empty() && c.size() <= kMaxCancelledStartBytes) {
        if (!is_cancelled(c)) {
          cancelled_.push_back(c);
          if (cancelled_.size() > kMaxCancelledIds) cancelled_.pop_front();
        }
        // The cancelled id is recorded even if the command naming it is refused below.
        observe(c);
        const auto named = parse_command_id(c);
        if (last_ && *last_ != c && *last_ != id) {
          // A cancel passes only for the start admitted last, or a newer start
          // of the same issuer that never reached this fence.
          const auto last = parse_command_id(*last_);
          // With "a:5" admitted last, a cancel of "a:6" goes on, while one of "a:4" or "b:9" is
          // refused.
          if (!named || !last || named->prefix != last->prefix || named->counter <= last->counter) return false;
        }
        if (named) {
          auto h = highest_.find(named->prefix);
          if (h != highest_.end() && h->second > named->counter) return false;
        }
      }
    }
  }
  if (!admissible(id)) return false;
  if (auto parsed = parse_command_id(id)) {
    auto h = highest_.find(parsed->prefix);
    // An id equal to the mark passes only as a repeat of the last admitted command.
    if (h != highest_.end() && h->second == parsed->counter && !(last_ && *last_ == id)) return false;
  }
  observe(id);
  last_ = std::string(id);
  return true;
}

}  // namespace local_session
