#pragma once
// The messages the page's bridge script posts for a command call. Internal
// to the shell.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace shell {

struct CommandMessage {
  std::string name;
  // The argument value (an empty object when the message has none), or
  // nullopt when the call carried raw bytes.
  std::optional<nlohmann::ordered_json> args;
};

// Reads {"name": text, "args": value} or {"name": text, "raw": true}. Any
// page script can post to the handler, so the text is read with the
// program's bounded JSON parser before anything else looks at it: a value
// nested too deep is refused, never walked. Errors: "invalid command
// message", or that text, ": " and the parser's text.
core::Result<CommandMessage> parse_command_message(std::string_view text);

}  // namespace shell
