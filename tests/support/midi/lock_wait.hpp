#pragma once
// Waiting for a machine-wide lock file that another run of the tests may
// hold for minutes (a long benchmark on a second checkout, say). A waiter
// that said nothing and was ended by ctest at its time limit left no reason
// in the run's output, so the wait says on stderr, at once and then every
// so often, how long it has lasted and who holds the lock. Under
// scripts/run-tests (TESSARO_TURN_WAITS names a folder) the waiter also
// keeps a line of its own there while it waits: one still there when the
// run ends belongs to a test that ended waiting, and the run prints it.
//
// TESSARO_MIDI_LOCKS moves the lock files to a folder of its own, and
// TESSARO_TURN_REPORT_SECONDS sets how often a wait reports: hooks for the
// tests of these messages, which must not hold the machine's real locks
// (a run that took its turn and a server's name from a folder of its own
// would meet the others' clients and servers).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace midi_test {

// The folder of the machine-wide lock files of the MIDI tests.
inline std::string lock_folder() {
  const char* folder = std::getenv("TESSARO_MIDI_LOCKS");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// The command line of process `pid`, its arguments joined by spaces; empty
// when it is gone or not this user's to read.
inline std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  constexpr std::size_t kLongest = 300;
  if (text.size() > kLongest) text = text.substr(0, kLongest) + "...";
  return text;
}

inline pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::strtol(line.c_str() + 5, nullptr, 10));
  }
  return 0;
}

// "pid 4242 (build/bench/bench_cue_timing), started by pid 4200 (ctest …)":
// the parent says which run a plain tool (flock, a server) belongs to.
inline std::string process_text(pid_t pid) {
  const std::string command = command_of(pid);
  std::string text = "pid " + std::to_string(pid) + " (" + (command.empty() ? "no longer running" : command) + ")";
  const pid_t parent = parent_of(pid);
  if (parent > 1) text += ", started by pid " + std::to_string(parent) + " (" + command_of(parent) + ")";
  return text;
}

// Who holds the flock of `path` now.
inline std::string lock_holder(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return "nobody (the file is gone)";
  // /proc/locks names the process that took the lock ("1: FLOCK ADVISORY
  // WRITE 4242 fe:00:10953251 0 EOF"; a waiter's line has "->" after its
  // number). It shows 0 once that process is gone while another it passed
  // the open file to (a child: a server started with its name's lock)
  // still holds it, and for a process in a namespace this one cannot see.
  bool held = false;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    fields >> number >> kind >> mode >> access >> pid >> where;
    if (kind != "FLOCK") continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%lu", &major_number, &minor_number, &inode) != 3) continue;
    if (major_number != major(file.st_dev) || minor_number != minor(file.st_dev) || inode != file.st_ino) continue;
    held = true;
    if (pid > 0 && !command_of(static_cast<pid_t>(pid)).empty()) return process_text(static_cast<pid_t>(pid));
  }
  if (!held) return "nobody (it is free now)";
  // Whichever processes keep the lock on an open file of theirs: their
  // fdinfo lists it.
  std::string found;
  if (DIR* processes = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(processes)) {
      const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
      if (pid <= 0 || pid == ::getpid()) continue;
      const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
      DIR* open_files = ::opendir(fds.c_str());
      if (open_files == nullptr) continue;
      bool holds = false;
      while (const dirent* fd = ::readdir(open_files)) {
        if (fd->d_name[0] == '.') continue;
        struct stat open_file {};
        if (::stat((fds + "/" + fd->d_name).c_str(), &open_file) != 0 || open_file.st_dev != file.st_dev ||
            open_file.st_ino != file.st_ino) {
          continue;
        }
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd->d_name);
        for (std::string line; std::getline(info, line);) {
          holds = holds || (line.rfind("lock:", 0) == 0 && line.find("->") == std::string::npos);
        }
      }
      ::closedir(open_files);
      if (holds) found += (found.empty() ? "" : "; ") + process_text(pid);
    }
    ::closedir(processes);
  }
  return found.empty() ? "a process this one cannot see" : found;
}

// A line in TESSARO_TURN_WAITS for as long as this process waits.
class WaitNote {
 public:
  WaitNote() {
    const char* folder = std::getenv("TESSARO_TURN_WAITS");
    if (folder == nullptr || *folder == '\0') return;
    static std::atomic<int> count{0};
    const std::string name = std::to_string(::getpid()) + "-" + std::to_string(++count);
    path_ = std::string(folder) + "/" + name;
    part_ = std::string(folder) + "/." + name;  // not a line for the run until it is whole
  }
  ~WaitNote() {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    ::unlink(part_.c_str());
  }
  WaitNote(const WaitNote&) = delete;
  WaitNote& operator=(const WaitNote&) = delete;

  // Written whole or not at all: a waiter may be killed in the middle.
  void write(const std::string& line) const {
    if (path_.empty()) return;
    {
      std::ofstream out(part_, std::ios::trunc);
      out << line << '\n';
      if (!out) return;
    }
    std::rename(part_.c_str(), path_.c_str());
  }

 private:
  std::string path_;
  std::string part_;
};

inline std::chrono::milliseconds report_interval() {
  const char* seconds = std::getenv("TESSARO_TURN_REPORT_SECONDS");
  const double every = seconds != nullptr ? std::strtod(seconds, nullptr) : 0.0;
  return std::chrono::milliseconds(every > 0 ? static_cast<long>(every * 1000) : 20'000);
}

// Takes the flock of `path` (made when missing), waiting as long as it
// takes; `what` names it in the messages ("the machine's MIDI test turn").
// Answers the open file, which holds the lock until it is closed, or -1
// when the file cannot be opened or locked (said on stderr).
inline int take_lock(const std::string& path, const std::string& what) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open %s for %s: %s\n", path.c_str(), what.c_str(), std::strerror(errno));
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;

  // Another process holds it. A thread waits in the kernel's queue, as a
  // plain flock would, while this one reports.
  struct Waiting {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    int error = 0;
  } waiting;
  std::thread waiter([fd, &waiting] {
    int rc = 0;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    const int error = rc == 0 ? 0 : errno;
    std::lock_guard lock(waiting.mutex);
    waiting.done = true;
    waiting.error = error;
    waiting.done_changed.notify_all();
  });

  using Clock = std::chrono::steady_clock;
  const auto since = Clock::now();
  const auto every = report_interval();
  const std::string waiter_command = command_of(::getpid());
  const WaitNote note;
  auto next_report = since;
  bool reported = false;
  std::string holder;
  std::unique_lock lock(waiting.mutex);
  while (!waiting.done) {
    const auto now = Clock::now();
    const long waited = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
    if (now >= next_report) {
      holder = lock_holder(path);
      if (!reported) {
        std::fprintf(stderr, "waiting for %s (%s), held by %s\n", what.c_str(), path.c_str(), holder.c_str());
      } else {
        std::fprintf(stderr, "still waiting for %s after %ld s, held by %s\n", what.c_str(), waited, holder.c_str());
      }
      reported = true;
      next_report += every;
    }
    note.write(waiter_command + ": waited " + std::to_string(waited) + " s for " + what + " (" + path +
               "), held by " + holder);
    waiting.done_changed.wait_until(lock, std::min(next_report, now + std::chrono::seconds(1)),
                                    [&] { return waiting.done; });
  }
  const int error = waiting.error;
  lock.unlock();
  waiter.join();
  const double waited = std::chrono::duration<double>(Clock::now() - since).count();
  if (error != 0) {
    std::fprintf(stderr, "cannot take %s (%s) after %.1f s: %s\n", what.c_str(), path.c_str(), waited,
                 std::strerror(error));
    ::close(fd);
    return -1;
  }
  std::fprintf(stderr, "took %s after %.1f s\n", what.c_str(), waited);
  return fd;
}

}  // namespace midi_test
