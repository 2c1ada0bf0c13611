#pragma once
// Ending the native setlist from outside its runner.

namespace audio {

class AudioEngine;

namespace setlist {

// Ends the running setlist (if any) and its automatic advance, and withdraws
// a scheduled start that has not begun to sound. A start that already plays
// is left alone, as is the last setlist error. Never fails.
// Takes transport_lock (and the publish lock inside it).
// Thread-safe: yes. Real-time safe: no.
void cancel(AudioEngine& engine);

}  // namespace setlist
}  // namespace audio
