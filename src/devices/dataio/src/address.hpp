#pragma once
// Absolute web addresses, parsed and written the way browsers do, so that
// the checks on an address see the same host and port the request uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dataio {

struct Address {
  std::string scheme;                 // lower-case
  std::string username;               // percent-encoded; empty when absent
  std::string password;               // percent-encoded; empty when absent
  std::optional<std::string> host;    // "example.com", "127.0.0.1", "[::1]"
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string path;                   // percent-encoded, "/" at least for http(s)
  std::optional<std::string> query;   // without the "?"

  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The explicit port, else 443 for https and 80 for http.
  std::optional<std::uint16_t> effective_port() const;
  // The address as sent in a request (no fragment).
  std::string href() const;
};

// Parses an absolute address. The error text is for logs only; callers
// answer with their own text.
core::Result<Address> parse_address(std::string_view text);

// Resolves a reference (absolute, scheme-relative, path-absolute or
// relative) against a base address.
core::Result<Address> resolve_address(const Address& base, std::string_view reference);

// "localhost" exactly, an IPv4 host 127.x.x.x or [::1]; no name is resolved.
bool is_loopback_host(const Address& address);

// Same scheme, host and port (default ports filled in).
bool same_origin(const Address& a, const Address& b);

}  // namespace dataio
