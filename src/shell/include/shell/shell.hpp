#pragma once
// The native shell: one GTK window "main" with a WebKitGTK web view showing
// the embedded interface, the command bridge, events and channels.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"

#include "core/event_sink.hpp"
#include "core/result.hpp"

namespace shell {

using Json = nlohmann::ordered_json;

// Compiled configuration, asset table and grants. Opaque outside the shell.
struct AppContext {
  struct Data;
  explicit AppContext(std::unique_ptr<Data> data);
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;
  ~AppContext();
  std::unique_ptr<Data> data;
};

// Builds the context from compiled-in constants only: no file, environment or
// setting is read. Called once, on a helper thread with an 8 MiB stack.
std::unique_ptr<AppContext> build_application_context();

// Handler for the program's own commands. Called on the GTK main thread, one
// call at a time. args: the argument object, or nullopt when the call carried
// raw bytes. respond: call exactly once, from any thread. Returns false when
// the name is unknown (the shell then answers "Command {name} not found").
// Throws nothing: a command's failure, whatever its kind, is its answer.
using CommandHandler =
    std::function<bool(std::string name, std::optional<Json> args,
                       std::function<void(core::Result<Json>)> respond)>;

struct Hooks {
  std::function<core::Result<void>()> setup;  // on the main thread, window "main" exists
  std::function<void()> on_exit;              // the event loop has ended
};

struct Options {
  bool automation = false;  // let a WebDriver session drive the window
};

// The EventSink given to the program. emit() and channel_send() are
// thread-safe: the message is queued to the GTK main context in FIFO order
// and never waited for; events past the queue's bound are dropped, and
// emit_latest() replaces a queued event of the same key. After the loop has
// ended they do nothing.
class Shell : public core::EventSink {
 public:
  struct State;
  explicit Shell(std::shared_ptr<State> state);
  void emit(std::string_view event, const Json& payload) override;
  void emit_latest(std::string_view event, std::string_view key, const Json& payload) override;
  void channel_send(std::uint32_t channel_id, std::uint64_t index, const Json& value) override;

 private:
  std::shared_ptr<State> state_;
};

// Initialises GTK, creates the web context and the window "main" from the
// context, and runs the event loop until the window is gone. Returns the
// process exit status. `sink_ready` is called on the main thread with the
// Shell before `hooks.setup`.
int run(std::unique_ptr<AppContext> ctx, CommandHandler handler, Hooks hooks, Options opts,
        std::function<void(core::EventSink&)> sink_ready);

}  // namespace shell
