#pragma once
// A JACK server of the test's own on the dummy driver, under a name nobody
// else uses, that the test stops and starts again: the MIDI server going
// away under the program and coming back, without touching the shared one.
// While it exists, every JACK client this process makes connects to it.
#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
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
  // clients' sockets would meet theirs, see JackTurn). The turn makes one
  // name enough, and one name is what lets JACK reclaim the entry of a
  // server a killed test left behind.
  //
  // `realtime`: the server's cycles, and its clients' (ours included), run
  // real-time where the process may, as a JACK server on stage does; a
  // measurement of timing wants that, a test of the server going away does
  // not need it.
  explicit OwnJackServer(unsigned period_frames = 256, bool realtime = false)
      : name_("tessaro-own"),
        period_(std::to_string(period_frames)),
        realtime_(realtime) {
    if (const char* previous = std::getenv("JACK_DEFAULT_SERVER")) previous_ = previous;
    ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  }
  ~OwnJackServer() {
    stop();
    ::unlink(log_.c_str());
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
    std::vector<std::string> args = {"jackd", realtime_ ? "--realtime" : "--no-realtime", "-n", name_, "-d",
                                     "dummy", "-r", "48000", "-p", period_};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server's chatter (xruns on a busy machine) is not the test's.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
      if (answers()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // What the server said (the end of it), for a failure message.
  std::string log() const {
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

  // Whether a client can connect now.
  bool answers() const {
    jack_status_t status{};
    jack_client_t* probe = jack_client_open("tessaro-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, name_.c_str());
    if (probe == nullptr) return false;
    jack_client_close(probe);
    return true;
  }

 private:
  JackTurn turn_;  // first in, last out
  std::string name_;
  std::string log_ = "/tmp/" + name_ + ".log";
  std::string period_;
  bool realtime_;
  std::optional<std::string> previous_;
  pid_t pid_ = -1;
};

}  // namespace midi_test
