#pragma once
// The program's compiled-in configuration: identity, package information, the
// one window and the content-security policy. Nothing here is read at run time;
// changing a value means building again.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace config {

struct Identity {
  std::string_view product_name;  // also the window title
  std::string_view version;
  std::string_view identifier;    // names the data directory, so it never changes
};

inline constexpr Identity identity{"Tessaro", "0.1.31", "com.valdexo.tessaro"};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string_view name;
  SemVer version;
  std::string_view author;
  std::string_view description;
  std::string_view crate_name;  // kebab form of the name
};

inline constexpr PackageInfo package_info{
    "Tessaro", {0, 1, 31}, "Valdexo",
    "Setlists, backing tracks, a metronome and MIDI presets for musicians, on stage.",
    "tessaro"};

// The window record. Switches with no meaning for a GTK window are kept so the
// record reads like the full configuration; the shell applies the ones it can.
struct WindowConfig {
  std::string_view label;
  std::string_view url;  // page of the embedded assets
  std::string_view title;
  int width, height;
  int min_width, min_height;
  bool create, center, resizable, maximizable, minimizable, closable, decorations,
      visible, focus, fullscreen, maximized, always_on_top, skip_taskbar;
  bool dark_theme;
  bool background_throttling;  // false: timers keep their rate while hidden
  std::string_view additional_browser_args;
};

inline constexpr WindowConfig main_window{
    .label = "main",
    .url = "index.html",
    .title = "Tessaro",
    .width = 1440,
    .height = 900,
    .min_width = 1080,
    .min_height = 600,
    .create = true,
    .center = false,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .decorations = true,
    .visible = true,
    .focus = true,
    .fullscreen = false,
    .maximized = false,
    .always_on_top = false,
    .skip_taskbar = false,
    .dark_theme = true,
    .background_throttling = false,
    .additional_browser_args =
        "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
        "--disable-background-timer-throttling --disable-renderer-backgrounding "
        "--disable-backgrounding-occluded-windows",
};

// The URI scheme the embedded assets are served from. The page's origin is
// "tessaro://localhost" and must stay the same between versions: local storage
// (the repertoire) is keyed by it.
inline constexpr std::string_view asset_scheme = "tessaro";
inline constexpr std::string_view asset_host = "localhost";

// The group server's two secure WebSocket origins: the maker's web host, then
// the bare domain. Set at configure time (TESSARO_GROUP_WSS_WEB_ORIGIN,
// TESSARO_GROUP_WSS_BARE_ORIGIN); the defaults are placeholders.
#ifndef TESSARO_GROUP_WSS_WEB_ORIGIN
#define TESSARO_GROUP_WSS_WEB_ORIGIN "wss://app.tessaro.invalid"
#endif
#ifndef TESSARO_GROUP_WSS_BARE_ORIGIN
#define TESSARO_GROUP_WSS_BARE_ORIGIN "wss://tessaro.invalid"
#endif

struct CspDirective {
  std::string_view name;
  std::string_view sources;  // space separated, in order
};

inline constexpr std::array<CspDirective, 7> csp_directives{{
    {"default-src", "'self'"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"img-src", "'self' asset: http://asset.localhost blob: data:"},
    {"media-src", "'self' asset: http://asset.localhost blob: data:"},
    {"font-src", "'self' data:"},
    {"connect-src",
     "'self' ipc: http://ipc.localhost http://localhost:5173 ws://localhost:5173 "
     "http://127.0.0.1:8787 http://localhost:8787 https: " TESSARO_GROUP_WSS_WEB_ORIGIN
     " " TESSARO_GROUP_WSS_BARE_ORIGIN},
}};

// The compiled policy text: the directives joined by "; ".
std::string content_security_policy();

// 32 x 32 RGBA, 8 bits a channel (4,096 bytes): the default window icon.
inline constexpr int icon_size = 32;
const std::array<std::uint8_t, icon_size * icon_size * 4>& window_icon_rgba();

}  // namespace config
