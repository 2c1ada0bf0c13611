#pragma once
// The one JACK slot of the machine's MIDI tests, held by every test that
// makes JACK clients, whichever server they join.
//
// JACK names a client's notification socket after the client alone, not
// its server: the program's fixed client names ("orvenda", its watch
// client) made by two processes at once, even on two different servers,
// take each other's socket, and one of the two is refused.
//
// Within one ctest run the MIDI tests never meet: ctest runs them one at a
// time (their resource lock in tests/CMakeLists.txt), so no test spends its
// own time limit waiting here. The turn keeps apart the runs that share a
// machine (a sanitizer build's beside a plain one, say, or the whole-
// program tests, which take it too), and the tests of one binary run by
// hand side by side.
//
// A process may hold the turn more than once (a test on a server of its
// own inside a fixture that already holds it); the last release frees it.
// A test that has to wait says so, and who holds the turn (lock_wait.hpp).
#include <unistd.h>

#include <mutex>

#include "support/midi/lock_wait.hpp"

namespace midi_test {

class JackTurn {
 public:
  JackTurn() {
    std::lock_guard lock(shared().mutex);
    if (shared().held++ > 0) return;
    shared().fd = take_lock(lock_folder() + "/tessaro-midi-tests.lock", "the machine's MIDI test turn");
  }
  ~JackTurn() {
    std::lock_guard lock(shared().mutex);
    if (--shared().held > 0 || shared().fd < 0) return;
    ::close(shared().fd);  // releases the lock
    shared().fd = -1;
  }
  JackTurn(const JackTurn&) = delete;
  JackTurn& operator=(const JackTurn&) = delete;

 private:
  struct Shared {
    std::mutex mutex;
    int held = 0;
    int fd = -1;
  };
  static Shared& shared() {
    static Shared state;
    return state;
  }
};

}  // namespace midi_test
