/*
 * Assembles the application context from compiled-in configuration and embedded tables, and
 * derives the page's origin and start URL. Both come from the same source in either build, the
 * development server's address or the asset scheme and host, so they agree with each other.
 */
#include "context.hpp"

#include <glib.h>

#include "config/app_config.hpp"
#include "embedded.hpp"

namespace shell {

AppContext::AppContext(std::unique_ptr<Data> contents) : data(std::move(contents)) {}
// Defaulted here, where Data is complete: the public header only declares it, and unique_ptr
// cannot delete an incomplete type.
AppContext::~AppContext() = default;

std::unique_ptr<AppContext> build_application_context() {
  std::string policy = config::content_security_policy();
  // The policy is passed by copy, because the context takes the original by move afterwards.
  AssetSet assets(embedded::assets(), embedded::global_script_hashes(),
                  embedded::page_script_hashes(), policy);
  return std::make_unique<AppContext>(std::unique_ptr<AppContext::Data>(
      new AppContext::Data{config::identity, config::package_info, config::main_window,
                           std::move(policy), std::move(assets)}));
}

#ifdef TESSARO_DEV_SERVER
// Development runs load the interface from the Vite server; a normal build
// never contains this address.
static constexpr const char* dev_server_url = "http://localhost:5173/";
#endif

std::string app_origin() {
#ifdef TESSARO_DEV_SERVER
  return origin_of(dev_server_url);
#else
  return std::string(config::asset_scheme) + "://" + std::string(config::asset_host);
#endif
}

std::string start_url(const AppContext::Data& ctx) {
#ifdef TESSARO_DEV_SERVER
  (void)ctx;
  return dev_server_url;
#else
  return app_origin() + "/" + std::string(ctx.window.url);
#endif
}

std::string origin_of(std::string_view url) {
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string out;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  // A URL without a host, such as a data: URL, has no origin in this form and gives the empty
  // string, as does text that fails to parse.
  if (scheme && host && *host) {
    out = std::string(scheme) + "://" + host;
    // GLib reports -1 when the URL names no port, and the origin then carries none.
    if (int port = g_uri_get_port(uri); port != -1) out += ":" + std::to_string(port);
  }
  g_uri_unref(uri);
  return out;
}

}  // namespace shell
