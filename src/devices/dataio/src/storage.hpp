#pragma once
// Which storage addresses and downloaded file names are accepted, before any
// byte is sent or written.
#include <string_view>

#include "core/result.hpp"
#include "address.hpp"

namespace dataio {

// An https address, or http to a loopback host; never with credentials.
core::Result<Address> storage_url(std::string_view text);

// A name that is safe as one file in the library on any desktop system.
core::Result<void> audio_name(std::string_view name);

}  // namespace dataio
