/*
 * Holds the compile-time list of plugin commands the interface may call and the URL patterns the
 * opener may open, and hands both out as read-only spans. The command list is built as a constant
 * and then checked by a static_assert, so an entry out of order or repeated stops the build and
 * the check costs nothing at run time. The accessors return views of constants that last for the
 * whole run, so a caller may keep them. Looking up a command or matching a URL is left to the
 * callers.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <array>

namespace config {

namespace {

// The core plugins' default sets, plus the window size and destroy, the web
// view zoom, the open and save dialogs and the URL opener's defaults.
constexpr auto table = [] {
  // The size must equal the number of entries. One entry too many does not compile; one too few
  // leaves an empty pair at the end, which sorts before "window" and so fails sorted_and_unique().
  std::array<PluginCommand, 99> t{{
      // application: queries and listeners
      {"app", "bundle_type"},
      {"app", "framework_version"},
      {"app", "identifier"},
      {"app", "name"},
      {"app", "register_listener"},
      {"app", "remove_listener"},
      {"app", "supports_multiple_windows"},
      {"app", "version"},
      // file dialogs
      {"dialog", "open"},
      {"dialog", "save"},
      // events
      {"event", "emit"},
      {"event", "emit_to"},
      {"event", "listen"},
      {"event", "unlisten"},
      // images
      {"image", "from_bytes"},
      {"image", "from_path"},
      {"image", "new"},
      {"image", "rgba"},
      {"image", "size"},
      // menus
      {"menu", "append"},
      {"menu", "create_default"},
      {"menu", "get"},
      {"menu", "insert"},
      {"menu", "is_checked"},
      {"menu", "is_enabled"},
      {"menu", "items"},
      {"menu", "new"},
      {"menu", "popup"},
      {"menu", "prepend"},
      {"menu", "remove"},
      {"menu", "remove_at"},
      {"menu", "set_accelerator"},
      {"menu", "set_as_app_menu"},
      {"menu", "set_as_help_menu"},
      {"menu", "set_as_window_menu"},
      {"menu", "set_as_windows_menu"},
      {"menu", "set_checked"},
      {"menu", "set_enabled"},
      {"menu", "set_icon"},
      {"menu", "set_text"},
      {"menu", "text"},
      // URL opener (its scope is opener_allowed_urls)
      {"opener", "open_url"},
      {"opener", "reveal_item_in_dir"},
      // paths
      {"path", "basename"},
      {"path", "dirname"},
      {"path", "extname"},
      {"path", "is_absolute"},
      {"path", "join"},
      {"path", "normalize"},
      {"path", "resolve"},
      {"path", "resolve_directory"},
      // resources
      {"resources", "close"},
      // tray
      {"tray", "get_by_id"},
      {"tray", "new"},
      {"tray", "remove_by_id"},
      {"tray", "set_icon"},
      {"tray", "set_icon_as_template"},
      {"tray", "set_menu"},
      {"tray", "set_show_menu_on_left_click"},
      {"tray", "set_show_menu_on_right_click"},
      {"tray", "set_temp_dir_path"},
      {"tray", "set_title"},
      {"tray", "set_tooltip"},
      {"tray", "set_visible"},
      // web view
      {"webview", "get_all_webviews"},
      {"webview", "set_webview_zoom"},
      {"webview", "toggle_devtools"},
      {"webview", "webview_position"},
      {"webview", "webview_size"},
      // window: read-only queries, toggling maximisation, size, destroy
      {"window", "available_monitors"},
      {"window", "current_monitor"},
      {"window", "cursor_position"},
      {"window", "destroy"},
      {"window", "get_all_windows"},
      {"window", "inner_position"},
      {"window", "inner_size"},
      {"window", "is_always_on_bottom"},
      {"window", "is_always_on_top"},
      {"window", "is_closable"},
      {"window", "is_decorated"},
      {"window", "is_enabled"},
      {"window", "is_focused"},
      {"window", "is_fullscreen"},
      {"window", "is_maximizable"},
      {"window", "is_maximized"},
      {"window", "is_minimizable"},
      {"window", "is_minimized"},
      {"window", "is_resizable"},
      {"window", "is_visible"},
      {"window", "is_visible_on_all_workspaces"},
      {"window", "monitor_from_point"},
      {"window", "outer_position"},
      {"window", "outer_size"},
      {"window", "primary_monitor"},
      {"window", "scale_factor"},
      {"window", "set_size"},
      {"window", "theme"},
      {"window", "title"},
      {"window", "toggle_maximize"},
  }};
  return t;
}();

// Compares each neighbouring pair, which is enough to prove the order of the whole table.
constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < table.size(); ++i) {
    const auto& a = table[i - 1];
    const auto& b = table[i];
    // The command decides only when the plugins are equal, and >= makes a repeat fail as well as a
    // wrong order. For example "remove" must precede "remove_at", since a prefix sorts first, and
    // "set_as_window_menu" precedes "set_as_windows_menu" because '_' sorts before 's'.
    if (a.plugin > b.plugin || (a.plugin == b.plugin && a.command >= b.command)) return false;
  }
  return true;
}
static_assert(sorted_and_unique(), "allowed commands: all 99 set, sorted by key, without repeats");

constexpr std::array<std::string_view, 4> opener_urls{"mailto:*", "tel:*", "http://*",
                                                      "https://*"};

}  // namespace

// The span points into the constant table itself, so nothing is copied and the sorted order holds
// for the caller.
std::span<const PluginCommand> allowed_commands() { return table; }

std::span<const std::string_view> opener_allowed_urls() { return opener_urls; }

}  // namespace config
