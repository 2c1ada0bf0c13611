#pragma once
// What the application context holds. Internal to the shell.
#include <string>

#include "config/app_config.hpp"
#include "assets.hpp"
#include "shell/shell.hpp"

namespace shell {

struct AppContext::Data {
  const config::Identity& identity;
  const config::PackageInfo& package;
  const config::WindowConfig& window;
  std::string policy;  // the compiled content-security policy, without hash sources
  AssetSet assets;
};

// The origin the window's page must have for any command to run.
std::string app_origin();
// The URL the window "main" loads.
std::string start_url(const AppContext::Data& ctx);
// "scheme://host[:port]" of a URL; empty when it has no such origin.
std::string origin_of(std::string_view url);

}  // namespace shell
