/*
 * Passes a URL as the single argument to a detached opener program: the one a non-empty
 * TESSARO_URL_OPENER names, else xdg-open.
 */
#include "platform/open_url.hpp"

#include <cstdlib>

#include "platform/spawn.hpp"

namespace platform {

std::string url_opener_path() {
  if (const char* custom = std::getenv("TESSARO_URL_OPENER"); custom != nullptr && *custom != '\0') {
    return custom;
  }
  return "/usr/bin/xdg-open";
}

core::Result<void> open_url(std::string_view url) {
  return spawn_detached(url_opener_path(), {std::string(url)}, {.reaper_name = "tessaro-open-reap"});
}

}  // namespace platform
