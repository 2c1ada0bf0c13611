#pragma once
// The one door through which the native group layer acts on this device's
// audio engine and setlist player: an operation name and a JSON object of
// arguments in, one JSON value or one error text out, like a command call.
// The driver keeps no state; it looks up the managed engine on every call.
#include <string_view>

#include "app/app.hpp"
#include "core/result.hpp"

namespace native_audio_driver {

using Json = app::Json;

// Operations: "seek", "rate", "plan", "load", "clock", "pause", "status",
// "cancel", "playAt", "setlist", "permitNext", "failFuture"; any other name
// fails with "unknown native group audio operation". "load" blocks until the
// stems are decoded and installed, on the calling thread itself (never
// waiting for a free pool thread), so call it only from a thread that may
// block: a blocking-pool job or the group worker. Thread-safe: yes.
// Real-time safe: no.
core::Result<Json> execute(app::App& app, std::string_view operation, Json arguments);

}  // namespace native_audio_driver
