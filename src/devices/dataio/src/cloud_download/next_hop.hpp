#pragma once
// Whether a download may follow a redirect, and whether the caller's
// Authorization header may go with it.
#include <string_view>

#include "core/result.hpp"
#include "address.hpp"

namespace dataio::cloud_download {

struct Hop {
  Address address;
  bool send_authorization = false;
};

// The header follows only while every step stays on the first origin; once
// dropped it never comes back. Thread-safe: yes (pure).
core::Result<Hop> next_hop(const Address& current, std::string_view target, bool send_authorization);

}  // namespace dataio::cloud_download
