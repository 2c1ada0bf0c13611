/*
 * Resolves a redirect target against the current address, then refuses it or returns it with the
 * decision on the Authorization header.
 */
#include "cloud_download/next_hop.hpp"

namespace dataio::cloud_download {

core::Result<Hop> next_hop(const Address& current, std::string_view target, bool send_authorization) {
  auto next = resolve_address(current, target);
  if (!next) return core::fail("Облако вернуло неверное перенаправление.");
  // A step from https down to http is refused; http may stay or move up.
  const bool scheme_ok = next->scheme == "https" || (next->scheme == "http" && current.scheme == "http");
  if (!scheme_ok || next->has_credentials()) return core::fail("Облако перенаправило на небезопасный адрес.");
  const bool keep = send_authorization && same_origin(current, *next);
  return Hop{std::move(*next), keep};
}

}  // namespace dataio::cloud_download
