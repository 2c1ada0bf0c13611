/*
 * Turns the text a page posts into a command name and its arguments. The text is parsed and found
 * to be an object before any member is looked up, since member() needs an object. Keys other than
 * the three known ones are ignored.
 */
#include "message.hpp"

#include "core/json.hpp"

namespace shell {

namespace {

constexpr std::string_view kInvalid = "invalid command message";

// The member under key, or null when absent; a key given twice makes the
// message ambiguous, so it is refused.
core::Result<nlohmann::ordered_json*> member(nlohmann::ordered_json& message, std::string_view key) {
  // The pointer refers into the message, which must outlive its use.
  nlohmann::ordered_json* found = nullptr;
  for (auto& [name, value] : message.get_ref<nlohmann::ordered_json::object_t&>()) {
    if (name != key) continue;
    if (found != nullptr) return core::fail(std::string(kInvalid));
    found = &value;
  }
  return found;
}

}  // namespace

core::Result<CommandMessage> parse_command_message(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed) return core::fail(std::string(kInvalid) + ": " + parsed.error());
  if (!parsed->is_object()) return core::fail(std::string(kInvalid));
  TS_TRY(name, member(*parsed, "name"));
  TS_TRY(raw, member(*parsed, "raw"));
  TS_TRY(args, member(*parsed, "args"));
  if (name == nullptr || !name->is_string()) return core::fail(std::string(kInvalid));
  if (raw != nullptr && !raw->is_boolean()) return core::fail(std::string(kInvalid));
  CommandMessage out;
  out.name = std::move(name->get_ref<std::string&>());
  // A raw call leaves args unset, even if the message also has an "args" member.
  if (raw != nullptr && raw->get<bool>()) return out;
  // Only a missing member becomes an empty object; an explicit null stays null.
  out.args = args != nullptr ? std::move(*args) : nlohmann::ordered_json::object();
  return out;
}

}  // namespace shell
