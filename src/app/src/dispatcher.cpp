#include "app/dispatcher.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace app {

namespace {
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
}

Channel::Channel(std::uint32_t id, core::EventSink* sink) : state_(std::make_shared<State>()) {
  state_->id = id;
  state_->sink = sink;
}

void Channel::send(const Json& value) const {
  // The index is taken and the value handed on under one lock, so two
  // senders cannot reorder each other's values.
  std::lock_guard lock(state_->mutex);
  const std::uint64_t index = state_->next++;
  if (state_->sink != nullptr) state_->sink->channel_send(state_->id, index, value);
}

Invocation::Invocation(App& app, std::string name, std::optional<Json> args)
    : app_(app), name_(std::move(name)), args_(std::move(args)) {}

std::string Invocation::wrap(std::string_view key, std::string_view detail) const {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += name_;
  text += "`: ";
  text += detail;
  return text;
}

std::string Invocation::missing_state(std::string_view key) const {
  std::string text = "state not managed for field `";
  text += key;
  text += "` on command `";
  text += name_;
  text += "`. You must call `.manage()` before using this command";
  return text;
}

core::Result<const Json*> Invocation::lookup(std::string_view key, bool required) const {
  if (!args_) {
    return core::fail(wrap(key, "command " + name_ + " expected a value for key " +
                                    std::string(key) + " but the IPC call used a bytes payload"));
  }
  if (args_->is_object()) {
    auto it = args_->find(std::string(key));
    if (it != args_->end()) return &*it;
  }
  if (required) {
    return core::fail(wrap(key, "command " + name_ + " missing required key " + std::string(key)));
  }
  return static_cast<const Json*>(nullptr);
}

core::Result<Channel> Invocation::channel(std::string_view key) const {
  auto value = lookup(key, true);
  if (!value) return core::fail(value.error());
  auto text = core::json::read<std::string>(**value);
  if (!text) return core::fail(wrap(key, text.error()));
  std::string_view rest(*text);
  std::uint32_t id = 0;
  if (rest.starts_with(kChannelPrefix)) {
    rest.remove_prefix(kChannelPrefix.size());
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec == std::errc() && end == rest.data() + rest.size() && !rest.empty()) {
      return Channel(id, app_.event_sink());
    }
  }
  return core::fail(wrap(key, "invalid channel reference `" + *text + "`"));
}

void CommandTable::add(std::string name, Mode mode, Body body) {
  if (name.empty() || name.size() > kMaxLength || find(name) != nullptr) {
    std::fprintf(stderr, "command %s cannot be registered\n", name.c_str());
    std::abort();
  }
  by_length_[name.size()].push_back(Command{std::move(name), mode, std::move(body)});
  ++count_;
}

const Command* CommandTable::find(std::string_view name) const {
  if (name.size() > kMaxLength) return nullptr;
  for (const auto& command : by_length_[name.size()]) {
    if (std::memcmp(command.name.data(), name.data(), name.size()) == 0) return &command;
  }
  return nullptr;
}

bool invoke_dispatch(App& app, const CommandTable& table, std::string name,
                     std::optional<Json> args, Responder respond) {
  const Command* command = table.find(name);
  if (command == nullptr) return false;
  if (command->mode == Mode::Now) {
    Invocation invocation(app, std::move(name), std::move(args));
    respond(command->body(invocation));
    return true;
  }
  app.spawn_task([&app, command, name = std::move(name), args = std::move(args),
                  respond = std::move(respond)]() mutable {
    Invocation invocation(app, std::move(name), std::move(args));
    respond(command->body(invocation));
  });
  return true;
}

std::future<Reply> dispatch(App& app, const CommandTable& table, std::string name,
                            std::optional<Json> args) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  const std::string unknown = name;
  if (!invoke_dispatch(app, table, std::move(name), std::move(args),
                       [promise](Reply reply) { promise->set_value(std::move(reply)); })) {
    promise->set_value(core::fail("Command " + unknown + " not found"));
  }
  return future;
}

}  // namespace app
