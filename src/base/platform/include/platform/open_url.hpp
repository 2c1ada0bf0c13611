#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace platform {

// Hands one URL to the desktop's opener (xdg-open), started directly without a
// shell and detached: the call does not wait for the opener or the target
// application; a reaper thread collects the helper so no zombie is left.
// The error is the system's text when the opener cannot be started.
// Thread-safe: yes. Real-time safe: no.
core::Result<void> open_url(std::string_view url);

// The opener program; TESSARO_URL_OPENER overrides it (used by tests).
std::string url_opener_path();

}  // namespace platform
