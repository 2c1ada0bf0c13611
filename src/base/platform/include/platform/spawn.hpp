#pragma once
// Starting another program: directly (never through a shell, so no argument
// is ever read as shell syntax), detached (the call does not wait for it),
// and reaped (a thread of its own waits for its end, so no zombie is left).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace platform {

// How a process ended.
struct ExitStatus {
  int code = 0;    // the exit code, when it exited
  int signal = 0;  // the signal that ended it, else 0

  bool success() const { return signal == 0 && code == 0; }
  // "exit status: 3", or "signal: 9 (SIGKILL)".
  std::string text() const;
};

struct SpawnOptions {
  // A session of its own: the program outlives ours and never gets our
  // terminal's signals. Otherwise only a process group of its own, so that a
  // signal meant for our group never reaches it.
  bool new_session = false;
  // Name of the thread that waits for the program (as the system shows it:
  // at most 15 bytes are kept).
  std::string_view reaper_name = "tessaro-reaper";
  // Called on the reaper thread with the way the program ended; not called
  // when waiting for it failed.
  std::function<void(const ExitStatus&)> on_exit;
};

// Starts `program` (a path; it is not looked up on the search path) with
// `args` after it and this program's environment, standard input, output and
// error, and returns once it runs. The error is the system's text when it
// cannot be started. Thread-safe: yes. Real-time safe: no.
core::Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                                  SpawnOptions options = {});

}  // namespace platform
