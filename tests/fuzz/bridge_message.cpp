// What a page script posts to the bridge: the message reader, then the
// arguments read by key as commands read them. Any page script can post,
// so nothing it sends may bring the reader down or slip past it.
#include <array>

#include "core/call_args.hpp"
#include "fuzz_check.hpp"
#include "message.hpp"
#include "records/midi_output_message.hpp"

namespace {

using core::json::Json;

const std::array<std::string, 7> kDeclared = {"portName", "channel", "cc", "value", "messages", "reopen", "names"};

void read_arguments(const std::string& name, const Json& args) {
  const core::CallArgs reader(name, args, kDeclared);
  const std::string prefix = "invalid args `";
  const auto check = [&](const auto& result, std::string_view key) {
    if (result) return;
    FUZZ_CHECK(result.error().rfind(prefix + std::string(key) + "` for command `" + name + "`: ", 0) == 0,
               "an argument failure names the key and the command");
  };
  check(reader.required<std::string>("portName"), "portName");
  check(reader.required<std::uint8_t>("channel"), "channel");
  check(reader.optional<std::uint8_t>("cc"), "cc");
  check(reader.required<double>("value"), "value");
  auto messages = reader.optional<std::vector<midi::MidiOutputMessage>>("messages");
  check(messages, "messages");
  if (messages && *messages) {
    for (const auto& message : **messages) {
      auto bytes = midi::encode(message);
      if (bytes) FUZZ_CHECK(!bytes->empty() && (*bytes)[0] >= 0x80, "an encoded message starts with a status byte");
    }
  }
  check(reader.optional<bool>("reopen"), "reopen");
  check(reader.required<std::vector<std::string>>("names"), "names");
  // Reading out of the declared order is refused, not undefined.
  auto backwards = reader.required<std::string>("portName");
  FUZZ_CHECK(!backwards, "a key read out of order is refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = shell::parse_command_message(fuzz::text(data, size));
  if (!message) {
    FUZZ_CHECK(message.error().rfind("invalid command message", 0) == 0, "a refused message says so");
    return 0;
  }
  if (!message->args) return 0;  // raw bytes follow
  FUZZ_CHECK(core::json::within_max_depth(*message->args), "the arguments keep the depth limit");
  // The arguments as the shell passes them on read back the same.
  auto again = core::json::parse(core::json::dump(*message->args));
  FUZZ_CHECK(again.has_value() && *again == *message->args, "arguments written read back the same");
  read_arguments(message->name, *message->args);
  return 0;
}
