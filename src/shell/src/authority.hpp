#pragma once
// The permission check of the shell's own plugin commands.
#include <string_view>

#include "core/result.hpp"

namespace shell {

struct CallOrigin {
  std::string_view window;  // label of the calling window
  bool local_page;          // the page is of the application's own origin
};

// Splits "plugin:<plugin>|<command>"; false when the name has another form.
bool split_plugin_command(std::string_view name, std::string_view& plugin,
                          std::string_view& command);

// Whether the plugin command may run for this caller; the refusal text otherwise.
core::Result<void> check_plugin_command(std::string_view plugin, std::string_view command,
                                        const CallOrigin& origin);

// The URL opener's scope: true when the URL matches one of its allowed patterns.
bool opener_url_allowed(std::string_view url);

// Glob match where "*" stands for any run of characters (also none).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace shell
