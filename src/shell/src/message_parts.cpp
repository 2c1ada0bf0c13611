#include "message_parts.hpp"

#include <algorithm>
#include <limits>

#include "core/json.hpp"

namespace shell {
namespace {

constexpr std::size_t kMaxOpenMessages = 16;
constexpr std::size_t kMaxHeldReplies = 16;

constexpr std::string_view kPageBridge = "window.__TESSARO_INTERNALS__.";

}  // namespace

std::string page_call(std::string_view function, std::string_view arguments) {
  std::string script;
  script.reserve(kPageBridge.size() + function.size() + arguments.size() + 2);
  script.append(kPageBridge).append(function).append("(").append(arguments).append(")");
  return script;
}

std::vector<std::string> page_call_parts(std::string script, std::size_t part_size) {
  std::vector<std::string> scripts;
  const std::size_t open = script.find('(');
  if (part_size == 0 || script.size() <= part_size || !script.starts_with(kPageBridge) ||
      open == std::string::npos || !script.ends_with(")")) {
    scripts.push_back(std::move(script));
    return scripts;
  }
  const std::string_view whole(script);
  const std::string_view function = whole.substr(kPageBridge.size(), open - kPageBridge.size());
  std::string_view arguments = whole.substr(open + 1, whole.size() - open - 2);
  while (true) {
    const std::string_view piece = arguments.substr(0, part_size);
    arguments.remove_prefix(piece.size());
    nlohmann::ordered_json call = nlohmann::ordered_json::array({std::string(piece)});
    if (arguments.empty()) call.push_back(std::string(function));
    std::string args = core::json::dump(call);
    scripts.push_back(page_call("part", std::string_view(args).substr(1, args.size() - 2)));
    if (arguments.empty()) return scripts;
  }
}

std::size_t part_size_for(std::uint64_t file_size_limit) {
  if (file_size_limit == std::numeric_limits<std::uint64_t>::max()) return 0;
  const std::uint64_t eighth = std::max<std::uint64_t>(file_size_limit / 8, kSmallestPart);
  return eighth >= MessageParts::kIncomingLimit ? 0 : static_cast<std::size_t>(eighth);
}

core::Result<std::optional<std::string>> MessageParts::add(std::uint64_t transfer, std::string_view text,
                                                           bool last) {
  auto it = incoming_.find(transfer);
  if (it == incoming_.end()) {
    if (incoming_.size() >= kMaxOpenMessages) return core::fail("too many command messages in parts");
    it = incoming_.emplace(transfer, std::string()).first;
  }
  if (text.size() > incoming_limit_ - incoming_bytes_) {
    incoming_bytes_ -= it->second.size();
    incoming_.erase(it);
    return core::fail("command message too large");
  }
  it->second.append(text);
  incoming_bytes_ += text.size();
  if (!last) return std::optional<std::string>();
  std::string whole = std::move(it->second);
  incoming_bytes_ -= whole.size();
  incoming_.erase(it);
  return std::optional<std::string>(std::move(whole));
}

std::string MessageParts::next_part(std::uint64_t id, std::string& rest) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  // A limit lifted while a reply is held lets the rest go in one piece.
  const std::size_t take = part_size_ == 0 ? rest.size() : std::min(rest.size(), part_size_);
  const bool last = take == rest.size();
  if (!last) answer["more"] = id;
  answer["text"] = rest.substr(0, take);
  rest.erase(0, take);
  return core::json::dump(answer);
}

std::string MessageParts::reply(std::string text) {
  if (part_size_ == 0 || text.size() <= part_size_) return text;
  const std::uint64_t id = next_reply_++;
  std::string first = next_part(id, text);
  if (held_.size() >= kMaxHeldReplies) held_.pop_front();
  held_.emplace_back(id, std::move(text));
  return first;
}

core::Result<std::string> MessageParts::more(std::uint64_t id) {
  auto it = std::find_if(held_.begin(), held_.end(), [id](const auto& held) { return held.first == id; });
  if (it == held_.end()) return core::fail("no such reply in parts");
  std::string part = next_part(id, it->second);
  if (it->second.empty()) held_.erase(it);
  return part;
}

void MessageParts::clear() {
  incoming_.clear();
  incoming_bytes_ = 0;
  held_.clear();
}

}  // namespace shell
