/*
 * Decides whether a page's plugin command or URL is permitted, refusing whatever the compiled-in
 * configuration does not list. A command name is split into plugin and command, the pair is looked
 * up, and the caller's window and page are then held against the one grant. The same glob matcher
 * serves window labels and URL patterns.
 */
#include "authority.hpp"

#include <algorithm>
#include <string>

#include "config/permissions.hpp"
#include "core/json.hpp"

namespace shell {

bool split_plugin_command(std::string_view name, std::string_view& plugin,
                          std::string_view& command) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return false;
  auto rest = name.substr(prefix.size());
  auto bar = rest.find('|');
  // Both halves must be non-empty. The first bar divides them, so "plugin:a|b|c" yields the
  // command "b|c". The outputs are untouched on refusal.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return false;
  plugin = rest.substr(0, bar);
  command = rest.substr(bar + 1);
  return true;
}

core::Result<void> check_plugin_command(std::string_view plugin, std::string_view command,
                                        const CallOrigin& origin) {
  auto table = config::allowed_commands();
  // The table must be sorted by plugin and then by command, the order this comparison uses;
  // otherwise listed commands could be missed.
  auto it = std::lower_bound(table.begin(), table.end(), config::PluginCommand{plugin, command},
                             [](const config::PluginCommand& a, const config::PluginCommand& b) {
                               return a.plugin != b.plugin ? a.plugin < b.plugin
                                                           : a.command < b.command;
                             });
  const auto& grant = config::main_window_grant;
  bool listed = it != table.end() && it->plugin == plugin && it->command == command;
  if (listed && glob_match(grant.window, origin.window) &&
      (!grant.local_pages_only || origin.local_page))
    return {};
  return core::fail(core::json::excerpt("plugin:" + std::string(plugin) + "|" + std::string(command)) + " not allowed");
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with backtracking to the last star: linear-ish, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The last star takes one character more and matching resumes behind it. For "a*bc" and
      // "abxbc", the star first takes nothing, "b" matches and "x" fails; it then grows to "bx",
      // and the final "bc" fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars may match nothing, but other leftover pattern characters mean that the text was
  // too short.
  return p == pattern.size();
}

bool opener_url_allowed(std::string_view url) {
  for (auto pattern : config::opener_allowed_urls())
    if (glob_match(pattern, url)) return true;
  return false;
}

}  // namespace shell
