#pragma once
// The grants of the window "main": which of the shell's own plugin commands
// the interface may call. The program's own commands are not listed here;
// they are never gated by this table.
#include <span>
#include <string_view>

namespace config {

struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};

struct Grant {
  std::string_view window;  // window label pattern
  bool local_pages_only;    // only the application's own origin may call
};

// Every allowed command, sorted by (plugin, command). Each carries the same
// grant: window "main", local pages only, no per-command scope.
std::span<const PluginCommand> allowed_commands();
inline constexpr Grant main_window_grant{"main", true};

// The URL opener's scope, applied to every command of that plugin: the URL
// patterns that may be opened, in order ("*" matches any run of characters).
std::span<const std::string_view> opener_allowed_urls();
inline constexpr std::string_view opener_plugin = "opener";

}  // namespace config
