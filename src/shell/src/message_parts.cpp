/*
 * Cuts large page calls and replies into parts, and joins command messages that arrive in parts.
 * Outgoing calls are split statelessly into scripts, while MessageParts remembers open transfers
 * and the replies the page has yet to fetch. bridge_message() leads the page's bridge commands to
 * these methods and reports an answer, a reply part or a completed message. Byte counts follow a
 * message from its first piece until its reader calls done_reading().
 */
#include "message_parts.hpp"

#include <algorithm>
#include <limits>

#include "core/call_args.hpp"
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
  // The whole script is measured, bridge prefix included, while the pieces below are cut from its
  // arguments alone.
  if (part_size == 0 || script.size() <= part_size || !script.starts_with(kPageBridge) ||
      open == std::string::npos || !script.ends_with(")")) {
    scripts.push_back(std::move(script));
    return scripts;
  }
  // The views below point into script, so it must not be moved or changed from here on.
  const std::string_view whole(script);
  const std::string_view function = whole.substr(kPageBridge.size(), open - kPageBridge.size());
  std::string_view arguments = whole.substr(open + 1, whole.size() - open - 2);
  while (true) {
    // Cuts fall at any byte, not between JSON values: with a part size of 4, the arguments "ab",1
    // become "ab" with its quotes and then ,1 for the page to join.
    const std::string_view piece = arguments.substr(0, part_size);
    arguments.remove_prefix(piece.size());
    nlohmann::ordered_json call = nlohmann::ordered_json::array({std::string(piece)});
    // The function's name goes with the last piece only, which tells the page to make the call.
    if (arguments.empty()) call.push_back(std::string(function));
    std::string args = core::json::dump(call);
    // Dropping the array's outer brackets leaves its values as a comma-separated argument list.
    scripts.push_back(page_call("part", std::string_view(args).substr(1, args.size() - 2)));
    if (arguments.empty()) return scripts;
  }
}

std::size_t part_size_for(std::uint64_t file_size_limit) {
  // For example, a limit of 65536 gives 8192, while 4096 would give 512 and is raised to 1024.
  const std::uint64_t eighth = std::clamp<std::uint64_t>(file_size_limit / 8, kSmallestPart, kLargestPart);
  return static_cast<std::size_t>(eighth);
}

core::Result<std::optional<std::string>> MessageParts::add(std::uint64_t transfer, std::string_view text,
                                                           bool last) {
  auto it = incoming_.find(transfer);
  if (it == incoming_.end()) {
    // Only a new transfer is turned away here; those already open can still finish.
    if (incoming_.size() >= kMaxOpenMessages) return core::fail("too many command messages in parts");
    it = incoming_.emplace(transfer, std::string()).first;
  }
  // The inner minimum keeps the subtraction from wrapping once the count has reached the limit.
  // With a limit of 100 and 90 held, 10 remain, so a piece of 20 is refused.
  if (text.size() > incoming_limit_ - std::min(incoming_limit_, incoming_bytes())) {
    incoming_bytes_ -= it->second.size();
    incoming_.erase(it);
    return core::fail("command message too large");
  }
  it->second.append(text);
  incoming_bytes_ += text.size();
  if (!last) return std::optional<std::string>();
  std::string whole = std::move(it->second);
  incoming_bytes_ -= whole.size();
  // The bytes change from one count to the other, so the total stays the same until the reader is
  // done.
  reading_bytes_ += whole.size();
  incoming_.erase(it);
  return std::optional<std::string>(std::move(whole));
}

// Capped at the current count, so that too large a size cannot wrap it below zero.
void MessageParts::done_reading(std::size_t bytes) { reading_bytes_ -= std::min(bytes, reading_bytes_); }

std::string MessageParts::next_part(HeldReply& held) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  const std::size_t rest = held.text.size() - held.sent;
  // A limit lifted while a reply is held lets the rest go in one piece.
  const std::size_t take = part_size_ == 0 ? rest : std::min(rest, part_size_);
  // "more" is present only while text remains. With a part size of 1024, a reply of 2500 bytes
  // goes out as 1024, 1024 and 452, the last without it.
  if (take < rest) answer["more"] = held.id;
  answer["text"] = held.text.substr(held.sent, take);
  held.sent += take;
  return core::json::dump(answer);
}

std::string MessageParts::reply(std::string text) {
  if (part_size_ == 0 || text.size() <= part_size_) return text;
  if (held_.size() >= kMaxHeldReplies) held_.pop_front();
  held_.push_back(HeldReply{next_reply_++, std::move(text)});
  return next_part(held_.back());
}

core::Result<std::string> MessageParts::more(std::uint64_t id) {
  auto it = std::find_if(held_.begin(), held_.end(), [id](const HeldReply& held) { return held.id == id; });
  if (it == held_.end()) return core::fail("no such reply in parts");
  // Each call moves the reply's position on, so asking again gives the following part, not the
  // same one. The part is built before the entry is erased.
  std::string part = next_part(*it);
  if (it->sent == it->text.size()) held_.erase(it);
  return part;
}

// next_reply_ is not reset, so a number given out before the clearing does not come to mean a
// newer reply.
void MessageParts::clear() {
  incoming_.clear();
  incoming_bytes_ = 0;
  held_.clear();
}

BridgeOutcome bridge_message(MessageParts& parts, std::string_view command,
                             std::optional<nlohmann::ordered_json> args) {
  static const std::vector<std::string> part_keys{"transfer", "text", "last"};
  static const std::vector<std::string> more_keys{"id"};
  BridgeOutcome out;
  if (command == "part_size") {
    out.answer = nlohmann::ordered_json(parts.part_size());
  } else if (command == "part") {
    const core::CallArgs call("part", std::move(args), part_keys);
    auto transfer = call.required<std::uint64_t>("transfer");
    if (!transfer) return {core::fail(std::move(transfer.error())), {}, {}};
    auto text = call.required<std::string>("text");
    if (!text) return {core::fail(std::move(text.error())), {}, {}};
    auto last = call.required<bool>("last");
    if (!last) return {core::fail(std::move(last.error())), {}, {}};
    auto whole = parts.add(*transfer, *text, *last);
    if (!whole) return {core::fail(std::move(whole.error())), {}, {}};
    // Stays empty until the last piece is in; until then the outcome carries the default null
    // answer.
    out.whole = std::move(*whole);
  } else if (command == "more") {
    const core::CallArgs call("more", std::move(args), more_keys);
    auto id = call.required<std::uint64_t>("id");
    if (!id) return {core::fail(std::move(id.error())), {}, {}};
    auto part = parts.more(*id);
    if (!part) return {core::fail(std::move(part.error())), {}, {}};
    out.reply_part = std::move(*part);
  } else {
    out.answer = core::fail("plugin:bridge|" + core::json::excerpt(command) + " is not implemented");
  }
  return out;
}

}  // namespace shell
