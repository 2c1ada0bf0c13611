#pragma once
// Keeping the machine awake while the musician performs. On this desktop the
// two functions hold the login manager's idle inhibitor (no automatic
// suspend while idle; a suspend the user asks for still happens) and the
// session's screen-saver inhibitor (the display neither dims nor blanks).
// They keep a plain C interface with a caller-owned message buffer, so the
// worker that calls them owns every byte it reads back.
#include <cstddef>

extern "C" {

// What ts_power_acquire holds; opaque to callers.
struct PowerHandle;

// Takes both inhibitors for `reason` (NUL-terminated UTF-8). Answers the
// handle, or null with one fixed message in `error_buffer` (cut to
// buffer_size - 1 bytes and NUL-terminated; nothing is written when the
// buffer is null or its size 0). On failure nothing stays held. Every bus
// call has a short time limit, so a stalled service costs about a second.
// Thread-safe: yes (call from one worker thread). Real-time safe: no.
PowerHandle* ts_power_acquire(const char* reason, char* error_buffer, std::size_t buffer_size);

// Gives back everything the handle holds and frees it; null does nothing.
// Thread-safe: yes (the thread that acquired it). Real-time safe: no.
void ts_power_release(PowerHandle* handle);

}  // extern "C"
