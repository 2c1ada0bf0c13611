/*
 * Starts a program in a session or process group of its own and leaves a small background thread
 * to collect it. Success means only that the program was started; how it ended reaches the caller
 * through the exit callback, which runs on that background thread.
 */
#include "platform/spawn.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/thread.hpp"

extern char** environ;

namespace platform {

namespace {

// The reaper's stack: it only waits and reports.
constexpr std::size_t kReaperStackBytes = 128 * 1024;

// Blocks until the process ends, resuming after interruptions. On any other wait error the
// callback is never called.
void reap(pid_t pid, const std::function<void(const ExitStatus&)>& on_exit) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return;
  }
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  if (on_exit) on_exit(out);
}

}  // namespace

std::string ExitStatus::text() const {
  if (signal == 0) return "exit status: " + std::to_string(code);
  std::string out = "signal: " + std::to_string(signal);
  // The abbreviation comes without its prefix, so 15 reads "signal: 15 (SIGTERM)"; unknown numbers
  // give null and stay bare.
  if (const char* name = ::sigabbrev_np(signal); name != nullptr) out += std::string(" (SIG") + name + ")";
  return out;
}

core::Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                                  SpawnOptions options) {
  std::vector<std::string> strings;
  strings.reserve(args.size() + 1);
  strings.push_back(program);
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  // Pointers are taken only once `strings` is complete, since growing it could move the text they
  // point to.
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  if (const int error = ::posix_spawnattr_init(&attributes); error != 0)
    return core::fail(core::os_error_text(error));
  // A new session brings a new process group with it; otherwise group 0 makes the child leader of
  // its own.
  if (options.new_session) {
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  } else {
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = 0;
  // The path is used as given, without a PATH search, and errors are returned, not left in errno.
  const int error = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) return core::fail(core::os_error_text(error));

  auto reaper = core::spawn_detached(options.reaper_name, kReaperStackBytes,
                                     [pid, on_exit = std::move(options.on_exit)] { reap(pid, on_exit); });
  // The program runs all the same; it is collected when ours ends.
  if (!reaper) core::log::warn("platform", "process " + std::to_string(pid) + " is not reaped: " + reaper.error());
  return {};
}

}  // namespace platform
