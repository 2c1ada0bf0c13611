#pragma once
// The arguments of one command call, read by key. The program's commands and
// the shell's own framework commands both read through it, so an argument
// failure always reaches the interface in one form:
//   "invalid args `{key}` for command `{name}`: {detail}".
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace core {

class CallArgs {
 public:
  // args: the call's argument value; nullopt when the call carried raw bytes.
  // declared: every key the command may read, in the order it reads them;
  // it must outlive this reader. Reading a key outside that list, or before
  // a key listed after it, is a programming error: the read fails with a
  // text that says so (and the text is logged), whatever the call carried.
  CallArgs(std::string command, std::optional<json::Json> args, std::span<const std::string> declared);

  const std::string& command() const { return command_; }

  // A required argument converted by the JSON reader.
  template <class T>
  Result<T> required(std::string_view key) const {
    TS_TRY(value, find(key, true));
    auto read = json::read<T>(*value);
    if (!read) return fail(wrap(key, read.error()));
    return std::move(*read);
  }

  // An optional argument: a missing key and null both mean "not given".
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    TS_TRY(value, find(key, false));
    if (value == nullptr || value->is_null()) return std::optional<T>{};
    auto read = json::read<T>(*value);
    if (!read) return fail(wrap(key, read.error()));
    return std::optional<T>(std::move(*read));
  }

  // The value as received: null pointer for an absent optional key.
  Result<const json::Json*> find(std::string_view key, bool required) const;

  // "invalid args `{key}` for command `{name}`: {detail}".
  std::string wrap(std::string_view key, std::string_view detail) const;

 private:
  Result<void> admit(std::string_view key) const;

  std::string command_;
  std::optional<json::Json> args_;
  std::span<const std::string> declared_;
  // Index in `declared_` of the last key read; reads only move forward.
  mutable std::size_t last_read_ = npos;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

}  // namespace core
