/*
 * Pins down what a page may ask of the native side: which plugin commands are granted, which
 * addresses the opener accepts, and which origin counts as the app's own. The command tests mostly
 * go through one helper that splits the full name and then asks for a grant in a given window and
 * page context. The table of grants is also counted per plugin, so adding or removing a grant
 * means changing the expected numbers here.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/permissions.hpp"
#include "authority.hpp"
#include "context.hpp"

namespace {

// A name that does not split and a command that is not granted both come back as false, so a test
// that needs the reason calls check_plugin_command itself.
bool allowed(std::string_view name, std::string_view window = "main", bool local = true) {
  std::string_view plugin, command;
  if (!shell::split_plugin_command(name, plugin, command)) return false;
  return shell::check_plugin_command(plugin, command, {window, local}).has_value();
}

TEST(Grants, CommandsTheInterfaceUsesAreAllowedOthersRefused) {
  for (const char* name :
       {"plugin:window|destroy", "plugin:window|set_size", "plugin:window|is_maximized",
        "plugin:window|current_monitor", "plugin:window|toggle_maximize",
        "plugin:webview|set_webview_zoom", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:dialog|open", "plugin:dialog|save", "plugin:opener|open_url",
        "plugin:opener|reveal_item_in_dir", "plugin:app|name", "plugin:app|version",
        "plugin:app|identifier", "plugin:path|join", "plugin:menu|popup", "plugin:tray|new"})
    EXPECT_TRUE(allowed(name)) << name;
  // Grants hold per command, not per plugin: toggle_maximize passes above while maximize is
  // refused here. The last four names are malformed: an empty command, an empty plugin, no bar,
  // and no plugin: prefix.
  for (const char* name :
       {"plugin:window|close", "plugin:window|minimize", "plugin:window|maximize",
        "plugin:window|set_title", "plugin:window|set_min_size", "plugin:window|set_fullscreen",
        "plugin:window|hide", "plugin:window|create", "plugin:webview|create_webview",
        "plugin:dialog|message", "plugin:log|log", "plugin:opener|open_path", "plugin:app|hide",
        "plugin:app|set_theme", "plugin:nope|name", "plugin:window|", "plugin:|destroy",
        "plugin:windowdestroy", "window|destroy"})
    EXPECT_FALSE(allowed(name)) << name;
}

TEST(Grants, OnlyTheMainWindowsLocalPage) {
  EXPECT_TRUE(allowed("plugin:window|destroy", "main", true));
  EXPECT_FALSE(allowed("plugin:window|destroy", "settings", true));
  EXPECT_FALSE(allowed("plugin:window|destroy", "main", false));
  auto refused = shell::check_plugin_command("window", "close", {"main", true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "plugin:window|close not allowed");
}

TEST(Grants, TableHasTheResolvedCountsPerPlugin) {
  std::map<std::string, int> count;
  for (const auto& c : config::allowed_commands()) ++count[std::string(c.plugin)];
  EXPECT_EQ(config::allowed_commands().size(), 99u);
  // The counts add up to the 99 above; comparing whole maps also catches a grant that moves
  // between plugins and leaves the total alone.
  const std::map<std::string, int> expected{
      {"app", 8},  {"dialog", 2},    {"event", 4}, {"image", 5},    {"menu", 22},   {"opener", 2},
      {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 5}, {"window", 30}};
  EXPECT_EQ(count, expected);
}

TEST(OpenerScope, MailTelHttpHttpsOnly) {
  struct Case {
    const char* url;
    bool ok;
  };
  for (const auto& c : {Case{"mailto:band@example.com", true}, Case{"tel:+3725550100", true},
                        Case{"http://example.com/a?b=c", true}, Case{"https://example.com/", true},
                        Case{"https://", true}, Case{"file:///etc/passwd", false},
                        Case{"ftp://example.com/x", false}, Case{"javascript:alert(1)", false},
                        Case{"data:text/html,hi", false}, Case{"httpx://example.com", false},
                        Case{"http:example.com", false}, Case{" https://example.com", false},
                        Case{"", false}}) {
    EXPECT_EQ(shell::opener_url_allowed(c.url), c.ok) << c.url;
  }
}

TEST(OpenerScope, GlobMatch) {
  EXPECT_TRUE(shell::glob_match("*", ""));
  EXPECT_TRUE(shell::glob_match("a*b*c", "aXXbYYc"));
  // The star has to reach past the first c: stopping there leaves bc unmatched, so it must take
  // bcb.
  EXPECT_TRUE(shell::glob_match("a*c", "abcbc"));
  EXPECT_FALSE(shell::glob_match("a*c", "abcb"));
  EXPECT_FALSE(shell::glob_match("abc", "ab"));
  EXPECT_TRUE(shell::glob_match("main", "main"));
  EXPECT_FALSE(shell::glob_match("main", "main2"));
}

TEST(PageOrigin, CommandsComeOnlyFromTheAppOrigin) {
  EXPECT_EQ(shell::origin_of("tessaro://localhost/index.html"), "tessaro://localhost");
  EXPECT_EQ(shell::origin_of("http://127.0.0.1:8000/x.js"), "http://127.0.0.1:8000");
  EXPECT_EQ(shell::origin_of("about:blank"), "");
  EXPECT_EQ(shell::origin_of("not a url"), "");
  // Whole origins are compared, so a host that merely begins with localhost, or an added port,
  // makes a different origin.
  EXPECT_NE(shell::origin_of("tessaro://localhost.evil.example/"), shell::app_origin());
  EXPECT_NE(shell::origin_of("tessaro://localhost:8080/"), shell::app_origin());
#ifndef TESSARO_DEV_SERVER
  EXPECT_EQ(shell::app_origin(), "tessaro://localhost");
#endif
}

}  // namespace
