#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "core/call_args.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace app {

using Reply = core::Result<Json>;
// Answers a call exactly once, from any thread.
using Responder = std::function<void(Reply)>;

// A page channel passed as a command argument: values sent on it reach the
// page's callback in the order they were sent. Thread-safe: yes.
class Channel {
 public:
  Channel(std::uint32_t id, core::EventSink* sink);
  std::uint32_t id() const { return state_->id; }
  void send(const Json& value) const;

 private:
  struct State {
    std::uint32_t id;
    core::EventSink* sink;
    std::mutex mutex;
    std::uint64_t next = 0;
  };
  std::shared_ptr<State> state_;
};

enum class Mode {
  Now,       // on the main thread, answered before the dispatcher returns
  Task,      // as a task on the runtime's workers, answered from the task
  Blocking,  // the whole body on the blocking pool (decoding, hashing, disk walks)
  Transfer,  // the whole body on the transfer pool: network transfers that may
             // wait for minutes, kept apart so they never hold up other work
};

struct Command;

// One call being answered: reads the command's parameters in order, with the
// texts the interface expects for every failure. The arguments a command may
// read are the ones its table entry declares, in that order; any other read
// fails as a programming error.
class Invocation {
 public:
  // args: the call's argument value; nullopt when the call carried raw bytes.
  // answer: the call's responder, which answer_later() hands to the body.
  Invocation(App& app, const Command& command, std::optional<Json> args,
             std::shared_ptr<Responder> answer = std::make_shared<Responder>());

  App& app() const { return app_; }
  const std::string& name() const { return args_.command(); }

  template <class T>
  core::Result<T*> state(std::string_view key = "state") const {
    if (T* value = app_.state<T>()) return value;
    return core::fail(missing_state(key));
  }
  // The same state, owned: for a detached thread that may outlive the application handle.
  template <class T>
  core::Result<std::shared_ptr<T>> shared_state(std::string_view key = "state") const {
    if (auto value = app_.states().get_shared<T>()) return value;
    return core::fail(missing_state(key));
  }

  // Takes over the call's answer, for a body that goes on without holding
  // its worker (it waits for a turn or a timer): the body's own return value
  // is then not sent, and the responder answers the call once, from any
  // thread. A body that took the answer over must not throw afterwards.
  Responder answer_later();
  bool answered_later() const { return answer_ == nullptr; }

  // A required JSON argument.
  template <class T>
  core::Result<T> arg(std::string_view key) const {
    return args_.required<T>(key);
  }

  // An optional argument: a missing key and null both mean "not given".
  template <class T>
  core::Result<std::optional<T>> optional_arg(std::string_view key) const {
    return args_.optional<T>(key);
  }

  // A channel the interface created, sent as this argument.
  core::Result<Channel> channel(std::string_view key) const;

 private:
  std::string missing_state(std::string_view key) const;

  App& app_;
  core::CallArgs args_;
  std::shared_ptr<Responder> answer_;  // null once taken over
};

using Body = std::function<Reply(Invocation&)>;

struct Command {
  std::string name;
  Mode mode;
  std::vector<std::string> args;  // the JSON arguments it reads, in order
  Body body;
  // Starts the answer when the body throws or its pool cannot take it; the
  // exception's text follows. Empty: "command {name} failed: ".
  std::string failure_prefix;
};

// The commands by name. Names are matched byte for byte after a length test,
// without hashing or allocation.
class CommandTable {
 public:
  // A name added twice is a programming error. Thread-safe: no (build once).
  void add(std::string name, Mode mode, std::vector<std::string> args, Body body,
           std::string failure_prefix = {});
  const Command* find(std::string_view name) const;
  std::size_t size() const { return count_; }
  // Every command, sorted by name.
  std::vector<const Command*> list() const;

 private:
  static constexpr std::size_t kMaxLength = 64;
  std::array<std::vector<Command>, kMaxLength + 1> by_length_;
  std::size_t count_ = 0;
};

// Answers one call: false when the name is unknown (the call is then not
// answered; the shell fails it with "Command {name} not found"). Every
// exception of a command ends here, as its answer: none reaches the caller.
// Called on the main thread, one call at a time.
bool invoke_dispatch(App& app, const CommandTable& table, std::string name,
                     std::optional<Json> args, Responder respond) noexcept;

// For in-process callers and tests: the same path, with the reply as a future.
// An unknown name answers "Command {name} not found".
std::future<Reply> dispatch(App& app, const CommandTable& table, std::string name,
                            std::optional<Json> args);

}  // namespace app
