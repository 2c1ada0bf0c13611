#include "config/app_config.hpp"

namespace config {

std::string content_security_policy() {
  std::string text;
  for (const auto& d : csp_directives) {
    if (!text.empty()) text += "; ";
    text += d.name;
    text += ' ';
    text += d.sources;
  }
  return text;
}

namespace {

// A dark rounded tile with a light "T": drawn once from a few rectangles so
// the icon needs no binary file in the tree.
std::array<std::uint8_t, icon_size * icon_size * 4> draw_icon() {
  std::array<std::uint8_t, icon_size * icon_size * 4> px{};
  auto inside_tile = [](int x, int y) {
    constexpr int r = 6, lo = 1, hi = icon_size - 2;
    if (x < lo || y < lo || x > hi || y > hi) return false;
    int cx = x < lo + r ? lo + r : (x > hi - r ? hi - r : x);
    int cy = y < lo + r ? lo + r : (y > hi - r ? hi - r : y);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
  };
  for (int y = 0; y < icon_size; ++y) {
    for (int x = 0; x < icon_size; ++x) {
      std::uint8_t* p = &px[static_cast<std::size_t>((y * icon_size + x) * 4)];
      if (!inside_tile(x, y)) continue;  // transparent corner
      bool bar = y >= 8 && y <= 11 && x >= 8 && x <= 23;
      bool stem = x >= 14 && x <= 17 && y >= 8 && y <= 24;
      if (bar || stem) {
        p[0] = 0xf2, p[1] = 0xb8, p[2] = 0x4b;  // amber accent
      } else {
        p[0] = 0x16, p[1] = 0x18, p[2] = 0x1d;
      }
      p[3] = 0xff;
    }
  }
  return px;
}

}  // namespace

const std::array<std::uint8_t, icon_size * icon_size * 4>& window_icon_rgba() {
  static const auto icon = draw_icon();
  return icon;
}

}  // namespace config
