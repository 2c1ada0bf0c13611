/*
 * Holds the compiled configuration to exact values and checks how a page's policy is derived from
 * the compiled policy text. The configuration is read as constants, while the per-page policy
 * comes from an asset set built with global hashes, per-page hashes and the base text. A
 * deliberate change to the policy, window or identity therefore has to be made here as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/app_config.hpp"
#include "assets.hpp"

namespace {

TEST(ContentSecurityPolicy, IsTheSevenDirectivesInOrder) {
  // The literals and the two macros join into one string at compile time, so each piece carries
  // its own separating spaces.
  const std::string expected =
      "default-src 'self'; "
      "script-src 'self'; "
      "style-src 'self' 'unsafe-inline'; "
      "img-src 'self' asset: http://asset.localhost blob: data:; "
      "media-src 'self' asset: http://asset.localhost blob: data:; "
      "font-src 'self' data:; "
      "connect-src 'self' ipc: http://ipc.localhost http://localhost:5173 ws://localhost:5173 "
      "http://127.0.0.1:8787 http://localhost:8787 https: " TESSARO_GROUP_WSS_WEB_ORIGIN
      " " TESSARO_GROUP_WSS_BARE_ORIGIN;
  EXPECT_EQ(config::content_security_policy(), expected);
  // The comparison above uses the same macros and would hold for whatever they contain; these
  // lines fix their scheme.
  EXPECT_TRUE(std::string_view(TESSARO_GROUP_WSS_WEB_ORIGIN).starts_with("wss://"));
  EXPECT_TRUE(std::string_view(TESSARO_GROUP_WSS_BARE_ORIGIN).starts_with("wss://"));
}

TEST(ContentSecurityPolicy, PageGetsHashSourcesInScriptSrcOnly) {
  static constexpr std::string_view global[] = {"sha256-AAA=", "sha256-BBB="};
  static constexpr std::string_view own[] = {"sha256-PAGE="};
  // The first page has no hashes of its own and gets just the two global ones; the second adds its
  // own after them.
  static const shell::embedded::PageHashes pages[] = {{"/index.html", {}},
                                                      {"/other.html", own}};
  shell::AssetSet set({}, global, pages, config::content_security_policy());

  std::string index = set.policy_for("/index.html");
  EXPECT_NE(index.find("; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src "),
            std::string::npos)
      << index;
  // Only script-src changes; everything else stays the compiled text.
  std::string without = index;
  // The removed text includes its leading space, so what remains matches the compiled spacing.
  without.erase(without.find(" 'sha256-AAA='"), std::string_view(" 'sha256-AAA=' 'sha256-BBB='").size());
  EXPECT_EQ(without, config::content_security_policy());

  EXPECT_NE(set.policy_for("/other.html")
                .find("script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-PAGE=';"),
            std::string::npos);
}

TEST(ApplicationConfig, WindowAndIdentity) {
  const auto& w = config::main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tessaro");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1440, 900));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(1080, 600));
  EXPECT_TRUE(w.resizable && w.maximizable && w.dark_theme);
  EXPECT_FALSE(w.background_throttling);
  // Long values are held by size only, so the number changes with the text.
  EXPECT_EQ(w.additional_browser_args.size(), 174u);
  EXPECT_EQ(config::identity.product_name, "Tessaro");
  EXPECT_EQ(config::identity.version, "0.1.31");
  EXPECT_EQ(config::identity.identifier, "com.valdexo.tessaro");
  EXPECT_EQ(config::package_info.description.size(), 79u);
  EXPECT_EQ(config::window_icon_rgba().size(), 4096u);
}

}  // namespace
