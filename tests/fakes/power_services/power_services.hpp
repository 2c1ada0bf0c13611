#pragma once
// The desktop's power services for the tests: a private message bus (a
// dbus-daemon of its own, with nothing to start on demand) on which stand-ins
// for the login manager (org.freedesktop.login1, Manager.Inhibit answering a
// descriptor) and the session's screen saver (org.freedesktop.ScreenSaver,
// Inhibit/UnInhibit) answer by script and record every call. Both the system
// and the session bus addresses of this process point at it while it lives.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace power_test {

enum class Answer {
  grant,    // an inhibitor: a descriptor, or a cookie
  refuse,   // a D-Bus error with a reason
  stall,    // no answer until the fake ends
  garbage,  // an answer of the wrong type
};

struct Call {
  std::string service;  // "login1" or "screensaver"
  std::string method;   // "Inhibit", "UnInhibit"
  std::string args;     // the arguments as GVariant text: ('idle', 'Tessaro', …)
};

struct Options {
  bool login1 = true;        // false: the name is not on the bus at all
  bool screen_saver = true;
};

class PowerServices {
 public:
  explicit PowerServices(Options options = {});
  ~PowerServices();
  PowerServices(const PowerServices&) = delete;
  PowerServices& operator=(const PowerServices&) = delete;

  void set_login1(Answer answer);
  void set_screen_saver(Answer answer);

  std::vector<Call> calls() const;
  std::size_t count(const std::string& service, const std::string& method) const;
  // Idle inhibitors whose descriptor is still open on the caller's side.
  std::size_t held_idle() const;
  // Screen-saver cookies neither released nor dropped with their connection.
  std::size_t held_screen_saver() const;
  std::size_t held() const { return held_idle() + held_screen_saver(); }

  const std::string& address() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Polls `done` every few milliseconds until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace power_test
