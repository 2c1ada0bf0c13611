#pragma once
// A JACK server of the test's own on the dummy driver, under a name no
// other server has while it exists, that the test stops and starts again:
// the MIDI server going away under the program and coming back, without
// touching the shared one. While it exists, every JACK client this process
// makes connects to it.
#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/midi/jack_turn.hpp"

extern char** environ;

namespace midi_test {

class OwnJackServer {
 public:
  // JACK keeps at most 8 servers on a machine, and every test run's
  // services already hold one: the tests with servers of their own take
  // turns, machine-wide, and with the tests on the shared server (whose
  // clients' sockets would meet theirs, see JackTurn). A server's name is
  // one of a few fixed ones, each held by a lock that the object and its
  // server process keep: no server still running under a name (one a killed
  // run left behind, say) can be taken for this run's, and a name comes
  // back once its server is gone, which is what lets JACK reclaim the entry
  // of a server a killed run left behind. The server ends with the thread
  // that started it, so a killed run leaves none running.
  //
  // `realtime`: the server's cycles, and its clients' (ours included), run
  // real-time where the process may, as a JACK server on stage does; a
  // measurement of timing wants that, a test of the server going away does
  // not need it.
  explicit OwnJackServer(unsigned period_frames = 256, bool realtime = false)
      : period_(std::to_string(period_frames)), realtime_(realtime) {
    for (int slot = 1; slot <= kNames && slot_lock_ < 0; ++slot) {
      const std::string lock = name_lock(slot);
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        slot_lock_ = fd;
        name_ = "tessaro-own-" + std::to_string(slot);
      } else {
        ::close(fd);
      }
    }
    log_ = "/tmp/" + (name_.empty() ? std::string("tessaro-own") : name_) + ".log";
    if (const char* previous = std::getenv("JACK_DEFAULT_SERVER")) previous_ = previous;
    if (!name_.empty()) ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  }
  ~OwnJackServer() {
    stop();
    if (slot_lock_ >= 0) {
      ::unlink(log_.c_str());
      ::close(slot_lock_);
    }
    if (previous_) {
      ::setenv("JACK_DEFAULT_SERVER", previous_->c_str(), 1);
    } else {
      ::unsetenv("JACK_DEFAULT_SERVER");
    }
  }
  OwnJackServer(const OwnJackServer&) = delete;
  OwnJackServer& operator=(const OwnJackServer&) = delete;

  const std::string& name() const { return name_; }

  // Starts the server and waits (at most 20 s: a loaded machine starts it
  // slowly) until a client can connect. Answers whether it answered; the
  // server's own words are in log() when it did not.
  bool start() {
    if (pid_ > 0) return true;
    if (slot_lock_ < 0) return false;  // log() says why
    const std::string jackd = find_jackd();
    if (jackd.empty()) return false;
    std::vector<std::string> args = {"jackd", realtime_ ? "--realtime" : "--no-realtime", "-n", name_, "-d",
                                     "dummy", "-r", "48000", "-p", period_};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      pid_ = -1;
      return false;
    }
    if (pid_ == 0) {
      // Only calls a forked child of a threaded process may make, up to exec.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      // The server's chatter (xruns on a busy machine) is not the test's.
      const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::close(out);
      }
      // The name's lock goes with the server too: a copy without
      // close-on-exec.
      (void)::dup(slot_lock_);
      ::execve(jackd.c_str(), argv.data(), environ);
      ::_exit(127);
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up
        pid_ = -1;
        return false;
      }
      if (answers()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // What the server said (the end of it), for a failure message.
  std::string log() const {
    if (slot_lock_ < 0) {
      std::string text = "every name for a test's own JACK server is held by a server still running:";
      for (int slot = 1; slot <= kNames; ++slot) {
        text += (slot > 1 ? ";" : "") + std::string(" tessaro-own-") + std::to_string(slot) + " (" + name_lock(slot) +
                ") by " + lock_holder(name_lock(slot));
      }
      return text;
    }
    std::ifstream in(log_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

  // Stops the server as a shutdown of the machine's sound services would:
  // a SIGTERM, then waiting until it is gone.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Holds the server still for `pause`, as a loaded machine holds a server
  // that does not run real-time: its next cycle wakes that much late.
  void pause_for(std::chrono::milliseconds pause) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGSTOP);
    std::this_thread::sleep_for(pause);
    ::kill(pid_, SIGCONT);
  }

  // Whether a client can connect now.
  bool answers() const {
    jack_status_t status{};
    jack_client_t* probe = jack_client_open("tessaro-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, name_.c_str());
    if (probe == nullptr) return false;
    jack_client_close(probe);
    return true;
  }

 private:
  // Names a run may take: one, and another while a server a killed run left
  // behind still holds the first. With the test services' six, JACK's eight.
  static constexpr int kNames = 2;
  static std::string name_lock(int slot) { return lock_folder() + "/tessaro-own-" + std::to_string(slot) + ".lock"; }

  // jackd on the PATH, found before the fork (a forked child of a threaded
  // process may not search).
  static std::string find_jackd() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
      const std::size_t end = std::min(dirs.find(':', at), dirs.size());
      const std::string candidate = dirs.substr(at, end - at) + "/jackd";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      at = end + 1;
    }
    return {};
  }

  JackTurn turn_;  // first in, last out
  int slot_lock_ = -1;  // the name's lock; none when every name was held
  std::string name_;
  std::string log_;
  std::string period_;
  bool realtime_;
  std::optional<std::string> previous_;
  pid_t pid_ = -1;
};

}  // namespace midi_test
