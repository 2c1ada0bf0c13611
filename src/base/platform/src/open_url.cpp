#include "platform/open_url.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/thread.hpp"

extern char** environ;

namespace platform {

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string url_opener_path() {
  if (const char* custom = std::getenv("TESSARO_URL_OPENER"); custom != nullptr && *custom != '\0') {
    return custom;
  }
  return "/usr/bin/xdg-open";
}

core::Result<void> open_url(std::string_view url) {
  const std::string program = url_opener_path();
  const std::string argument(url);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a signal meant for us never reaches the opener.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::fail(os_error_text(rc));

  auto reaper = core::spawn_detached("tessaro-open-reap", 64 * 1024, [pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  if (!reaper) {
    // Without a reaper thread, wait here: the opener returns quickly.
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return {};
}

}  // namespace platform
