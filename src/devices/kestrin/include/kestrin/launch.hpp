#pragma once
// Finding and starting the companion application. On this platform each
// candidate names the host's executable, which is started directly, detached
// in a session of its own; a waiter thread reaps it when it ends.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/kestrin_core.hpp"
#include "platform/spawn.hpp"

namespace kestrin {

struct KestrinLaunchResult {
  bool launched = false;
  bool already_running = false;
  std::string path;
};

Json write_launch_result(const KestrinLaunchResult& result);

// A preferred path trimmed of Unicode white space; none when nothing remains.
std::optional<std::string> preferred_path(std::optional<std::string_view> raw);

// The places searched, in order, built afresh from the environment.
// Thread-safe: yes (reads the environment).
std::vector<std::string> app_candidates(const std::optional<std::string>& preferred);

// The first candidate that exists (any kind of entry, links followed), as it
// stands in the list; else "Quorrel was not found. Checked: …".
// Thread-safe: yes.
core::Result<std::string> find_app(const std::optional<std::string>& preferred);

// Starts the host detached, in a session of its own, and returns at once; a
// waiter thread reaps it. `foreground` has no meaning here: a started program
// takes the front as its window manager decides. Thread-safe: yes.
core::Result<void> open_app(const std::string& path, bool foreground);

// What the waiter thread does once the started process has ended: logs an
// exit that is not a success.
void open_helper_waiter(const platform::ExitStatus& status);

// kestrin_launch: starts the host in the background unless it answers
// "status"; holds the companion-host lock only for that exchange.
// Thread-safe: yes.
core::Result<KestrinLaunchResult> launch_app(ManagedCore& core, std::optional<std::string> preferred,
                                             const core::Clock& clock = *core::process_clock());
// kestrin_open: finds and starts the host without asking it first.
// Thread-safe: yes.
core::Result<KestrinLaunchResult> open_app_now(std::optional<std::string> preferred);

// Text of bytes that may not be UTF-8, each bad sequence as U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kestrin
