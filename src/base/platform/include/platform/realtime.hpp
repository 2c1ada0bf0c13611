#pragma once
// Real-time scheduling for the threads that keep the sound going, so a busy
// machine does not make them late.
#include <cstdint>
#include <string_view>

namespace platform {

enum class RealtimeThread : std::uint8_t {
  Output,          // feeds a device stream on every request of the sound server
  TimeStretch,     // keeps the engine's frame queues filled ahead of the outputs
  CueTimeline,     // sends MIDI cues at the moment their song time is heard
  PresetTimeline,  // sends a block's preset at the moment its song time is heard
};

// Real-time priorities (SCHED_FIFO). The sound server's own threads run at 5
// by default: an output thread stays just below them, so the device is never
// starved by its client, and the time-stretch worker, which keeps about half
// a second in hand, below the output threads. The cue timeline sleeps until
// a moment and then sends a few bytes: it comes before the time-stretch
// worker, whose long passes would otherwise make a cue late, and after the
// outputs, which its short sends cannot delay by much. The preset timeline
// does the same for the presets of the blocks, and runs beside it.
inline constexpr int kOutputPriority = 4;
inline constexpr int kCueTimelinePriority = 3;
inline constexpr int kPresetTimelinePriority = 3;
inline constexpr int kTimeStretchPriority = 2;

// Asks for real-time scheduling of the calling thread. First from the kernel
// (as root, with CAP_SYS_NICE, or within RLIMIT_RTPRIO); failing that, an
// output or timeline thread asks rtkit on the system D-Bus. rtkit
// requires a CPU-time limit for real-time threads (RLIMIT_RTTIME) that kills
// a process which exceeds it, so the time-stretch worker, which may compute
// for a long stretch, asks rtkit only for a higher ordinary priority. Where the system
// allows none of this the thread keeps its scheduling, and the reason is
// logged once at info. Answers whether the thread now runs real-time.
// Thread-safe: yes. Real-time safe: no (may wait up to a second for rtkit).
bool request_realtime_scheduling(RealtimeThread thread);

// The SCHED_FIFO priority a thread asks for. Thread-safe: yes (pure).
int realtime_priority(RealtimeThread thread);

// "output", "time-stretch", "MIDI cue timeline" or "preset timeline", as the
// log names them.
std::string_view realtime_thread_name(RealtimeThread thread);

}  // namespace platform
