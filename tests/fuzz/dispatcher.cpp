// Command calls as the page sends them: any name, any arguments, through the
// real dispatcher and the real commands' argument readers. The commands run
// against a MIDI state with no port open and no other state, so none of them
// reaches a device, a file, the network or another process: the ones that
// would (files, transfers, the companion host, rooms, the URL opener) are
// never called.
#include <chrono>
#include <future>
#include <set>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "midi/midi_core.hpp"

namespace {

using core::json::Json;

bool reaches_outside(std::string_view name) {
  static const std::set<std::string_view> kOutside = {
      "save_text", "read_text", "file_digest", "find_library_audio", "copy_audio_to_folder",
      "download_audio_to_folder", "upload_file", "open_external_url", "path_exists",
      "local_session_host", "local_session_join", "native_live_socket_open", "stage_power_perform",
      "midi_list_ports", "midi_list_input_ports", "midi_sync_ports", "midi_sync_input_ports",
      "automation_emit", "automation_channel", "native_group_bind", "native_group_start"};
  return kOutside.contains(name) || name.starts_with("kestrin_") || name.starts_with("audio_list") ||
         name == "audio_init";
}

struct Program {
  app::App app;
  app::CommandTable table = app::build_command_table();
  std::vector<std::string> callable;
  Program() {
    app.states().manage<midi::SharedMidi>();
    for (const auto* command : table.list()) {
      if (!reaches_outside(command->name)) callable.push_back(command->name);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Program* program = new Program();  // lives for the whole run
  const std::string_view input = fuzz::text(data, size);
  // The name on the first line (one byte picks a command), the arguments after it.
  const std::size_t feed = input.find('\n');
  const std::string_view head = input.substr(0, feed);
  const std::string_view body = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);
  std::string name(head);
  if (head.size() == 1) name = program->callable[static_cast<unsigned char>(head[0]) % program->callable.size()];
  if (program->table.find(name) != nullptr && reaches_outside(name)) return 0;

  std::optional<Json> args;
  if (!body.empty()) {
    auto parsed = core::json::parse(body);
    if (!parsed) return 0;
    args = std::move(*parsed);
  }
  auto reply = app::dispatch(program->app, program->table, name, args);
  FUZZ_CHECK(reply.wait_for(std::chrono::seconds(20)) == std::future_status::ready, "every call is answered");
  auto answer = reply.get();
  if (!answer) {
    FUZZ_CHECK(!answer.error().empty(), "a failure says why");
    if (program->table.find(name) == nullptr) {
      // A long name is quoted by its start only, as every refusal quotes what it refuses.
      FUZZ_CHECK(answer.error() == "Command " + core::json::excerpt(name) + " not found",
                 "an unknown command is named");
    }
    return 0;
  }
  // What goes back to the page is written and read back the same.
  auto again = core::json::parse(core::json::dump(*answer));
  FUZZ_CHECK(again.has_value() && *again == *answer, "a reply written reads back the same");
  return 0;
}
