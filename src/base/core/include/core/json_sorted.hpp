#pragma once
// Copies of JSON values with object keys in ascending byte order at every
// level: values the native side builds for peers and events are written that
// way, and readers never rely on the order.

#include "core/json_fwd.hpp"

namespace core::json {

// Iterative, so any depth is copied. Thread-safe: yes (pure). Real-time safe: no.
Json sorted(const Json& value);

}  // namespace core::json
