/*
 * Finds a command by name and runs its body on the calling thread or in one of the App's pools,
 * then hands the reply to a responder. invoke_dispatch picks the thread, run_body builds the
 * Invocation and turns exceptions into failed replies, and a body may take the responder over to
 * answer later. dispatch offers the same path as a future. The App and the table must outlive
 * queued jobs, which hold a reference to the one and a pointer into the other.
 */
#include "app/dispatcher.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"

namespace app {

namespace {
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
}

// Copies of a Channel share this state, so they number their values in one common sequence.
Channel::Channel(std::uint32_t id, core::EventSink* sink) : state_(std::make_shared<State>()) {
  state_->id = id;
  state_->sink = sink;
}

void Channel::send(const Json& value) const {
  // The index is taken and the value handed on under one lock, so two
  // senders cannot reorder each other's values.
  std::lock_guard lock(state_->mutex);
  // The index advances even when there is no sink to receive the value.
  const std::uint64_t index = state_->next++;
  if (state_->sink != nullptr) state_->sink->channel_send(state_->id, index, value);
}

Invocation::Invocation(App& app, const Command& command, std::optional<Json> args,
                       std::shared_ptr<Responder> answer)
    : app_(app), args_(command.name, std::move(args), command.args), answer_(std::move(answer)) {}

// Call this at most once per invocation: it empties answer_, and a second call would wrap a null
// pointer.
Responder Invocation::answer_later() {
  auto answer = std::exchange(answer_, nullptr);
  return [answer](Reply reply) { (*answer)(std::move(reply)); };
}

std::string Invocation::missing_state(std::string_view key) const {
  std::string text = "state not managed for field `";
  text += key;
  text += "` on command `";
  text += name();
  text += "`. You must call `.manage()` before using this command";
  return text;
}

// Reads a reference such as "__CHANNEL__:7", which gives channel 7. No digits, trailing text as in
// "7x", or a number beyond 32 bits is refused.
core::Result<Channel> Invocation::channel(std::string_view key) const {
  TS_TRY(value, args_.find(key, true));
  auto text = core::json::read<std::string>(*value);
  if (!text) return core::fail(args_.wrap(key, text.error()));
  std::string_view rest(*text);
  std::uint32_t id = 0;
  if (rest.starts_with(kChannelPrefix)) {
    rest.remove_prefix(kChannelPrefix.size());
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec == std::errc() && end == rest.data() + rest.size() && !rest.empty()) {
      return Channel(id, app_.event_sink());
    }
  }
  return core::fail(args_.wrap(key, "invalid channel reference `" + core::json::excerpt(*text) + "`"));
}

void CommandTable::add(std::string name, Mode mode, std::vector<std::string> args, Body body,
                       std::string failure_prefix) {
  // An empty, overlong or repeated name is a programming mistake, so the program stops instead of
  // running with a wrong table.
  if (name.empty() || name.size() > kMaxLength || find(name) != nullptr) {
    std::fprintf(stderr, "command %s cannot be registered\n", name.c_str());
    std::abort();
  }
  // The bucket is chosen before the name is moved, as C++17 evaluates the object of a call before
  // its arguments.
  by_length_[name.size()].push_back(
      Command{std::move(name), mode, std::move(args), std::move(body), std::move(failure_prefix)});
  ++count_;
}

const Command* CommandTable::find(std::string_view name) const {
  // Keeps the index below within the buckets. An empty name finds nothing, since add refuses it.
  if (name.size() > kMaxLength) return nullptr;
  for (const auto& command : by_length_[name.size()]) {
    // Comparing bytes is enough because a bucket holds names of one length.
    if (std::memcmp(command.name.data(), name.data(), name.size()) == 0) return &command;
  }
  return nullptr;
}

std::vector<const Command*> CommandTable::list() const {
  std::vector<const Command*> out;
  out.reserve(count_);
  for (const auto& same_length : by_length_) {
    for (const auto& command : same_length) out.push_back(&command);
  }
  // The buckets are ordered by length, so the names still need sorting.
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name < b->name; });
  return out;
}

namespace {

// Without a prefix, "path_exists" and "x" give "command path_exists failed: x"; a prefix replaces
// all of the text before "x".
std::string failure_text(const Command& command, std::string_view what) {
  std::string text = command.failure_prefix.empty() ? "command " + command.name + " failed: " : command.failure_prefix;
  text += what;
  return text;
}

// The one place where a command's exceptions end: whatever the body throws
// becomes its answer, on the thread that ran it. Answers the call unless the
// body took the answer over.
void run_body(App& app, const Command& command, std::optional<Json> args,
              const std::shared_ptr<Responder>& answer) noexcept {
  Reply reply;
  bool later = false;
  try {
    Invocation invocation(app, command, std::move(args), answer);
    reply = command.body(invocation);
    // Read before the invocation is destroyed. A body that throws leaves this false, so its
    // failure is answered here.
    later = invocation.answered_later();
  } catch (const std::exception& error) {
    reply = core::fail(failure_text(command, error.what()));
  } catch (...) {
    reply = core::fail(failure_text(command, "the command ended abnormally"));
  }
  // The reply of a body that answers later is dropped, such as the null from native_group_start.
  if (later) return;
  try {
    (*answer)(std::move(reply));
  } catch (const std::exception& error) {
    // The answer could not be delivered; answering again could not be either.
    core::log::error("app::dispatcher", failure_text(command, error.what()));
  }
}

}  // namespace

bool invoke_dispatch(App& app, const CommandTable& table, std::string name, std::optional<Json> args,
                     Responder respond) noexcept {
  const Command* command = table.find(name);
  // False means the responder was not called and the caller must answer.
  if (command == nullptr) return false;
  // Shared so that the call is still answered when its pool refuses the job,
  // and by a body that answers later.
  std::shared_ptr<Responder> answer;
  if (command->mode == Mode::Now) {
    try {
      answer = std::make_shared<Responder>(std::move(respond));
    } catch (const std::exception& error) {
      // make_shared allocates before it moves respond, so after a failed allocation respond can
      // still be called.
      const std::string text = failure_text(*command, error.what());
      try {
        if (respond) respond(core::fail(text));
      } catch (...) {
        core::log::error("app::dispatcher", text);
      }
      return true;
    }
    run_body(app, *command, std::move(args), answer);
    return true;
  }
  try {
    answer = std::make_shared<Responder>(std::move(respond));
    auto job = [&app, command, args = std::move(args), answer]() mutable {
      run_body(app, *command, std::move(args), answer);
    };
    switch (command->mode) {
      case Mode::Blocking: app.spawn_blocking(std::move(job)); break;
      case Mode::Transfer: app.spawn_transfer(std::move(job)); break;
      // Only Task gets here, as Now has returned above.
      default: app.spawn_task(std::move(job)); break;
    }
  } catch (const std::exception& error) {
    const std::string text = failure_text(*command, error.what());
    // Before the shared answer exists, respond still holds the responder.
    Responder& to = answer ? *answer : respond;
    try {
      if (to) to(core::fail(text));
    } catch (...) {
      core::log::error("app::dispatcher", text);
    }
  }
  return true;
}

std::future<Reply> dispatch(App& app, const CommandTable& table, std::string name,
                            std::optional<Json> args) {
  // Shared because the responder and the unknown-command path below both need it.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  // Taken before name is moved away.
  const std::string unknown = core::json::excerpt(name);
  if (!invoke_dispatch(app, table, std::move(name), std::move(args),
                       [promise](Reply reply) { promise->set_value(std::move(reply)); })) {
    promise->set_value(core::fail("Command " + unknown + " not found"));
  }
  return future;
}

}  // namespace app
