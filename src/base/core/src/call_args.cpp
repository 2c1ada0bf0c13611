/*
 * Looks up a command's arguments by key and holds the command to the keys, and the order, it
 * declares. A call to find first passes admit, which checks the key against declared_ and records
 * its place in last_read_, and only then searches the JSON. Failures caused by the input get their
 * context from wrap; those caused by the command's own code are also logged.
 */
#include "core/call_args.hpp"

#include "core/log.hpp"

namespace core {

CallArgs::CallArgs(std::string command, std::optional<json::Json> args, std::span<const std::string> declared)
    : command_(std::move(command)), args_(std::move(args)), declared_(declared) {}

std::string CallArgs::wrap(std::string_view key, std::string_view detail) const {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command_;
  text += "`: ";
  text += detail;
  return text;
}

// Only a smaller index than the last is refused, so with a, b, c declared, reading a, c, c passes
// and b after that fails. A refused read leaves last_read_ as it was.
Result<void> CallArgs::admit(std::string_view key) const {
  std::size_t index = 0;
  while (index < declared_.size() && declared_[index] != key) ++index;
  std::string problem;
  if (index == declared_.size()) {
    problem = "programming error: command `" + command_ + "` reads argument `" + std::string(key) +
              "`, which it does not declare";
  } else if (last_read_ != npos && index < last_read_) {
    problem = "programming error: command `" + command_ + "` reads argument `" + std::string(key) + "` after `" +
              declared_[last_read_] + "`, against the order it declares";
  } else {
    last_read_ = index;
    return {};
  }
  log::error("app::dispatcher", problem);
  return fail(std::move(problem));
}

Result<const json::Json*> CallArgs::find(std::string_view key, bool required) const {
  if (auto admitted = admit(key); !admitted) return fail(std::move(admitted.error()));
  if (!args_) {
    return fail(wrap(key, "command " + command_ + " expected a value for key " + std::string(key) +
                              " but the IPC call used a bytes payload"));
  }
  if (args_->is_object()) {
    // The parser keeps a key given twice; which one was meant is unknowable.
    const json::Json* found = nullptr;
    for (const auto& [name, value] : args_->get_ref<const json::Json::object_t&>()) {
      if (name != key) continue;
      if (found != nullptr) return fail(wrap(key, json::duplicate_field(key)));
      found = &value;
    }
    if (found != nullptr) return found;
  }
  // Arguments that are not an object also end here: a required key counts as missing, an optional
  // one as absent (null pointer). A key given as null was found above instead.
  if (required) return fail(wrap(key, "command " + command_ + " missing required key " + std::string(key)));
  return static_cast<const json::Json*>(nullptr);
}

}  // namespace core
