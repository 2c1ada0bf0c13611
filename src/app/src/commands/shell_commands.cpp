// Small system commands: opening links with the desktop's handler and asking
// whether a file exists.
#include <sys/stat.h>

#include <chrono>

#include "app/command_table.hpp"
#include "core/clock.hpp"
#include "native_live_socket/native_socket_state.hpp"
#include "platform/open_url.hpp"

namespace app {
namespace {

bool has_supported_scheme(std::string_view url) {
  // Byte for byte and case-sensitive: "HTTPS://" is refused on purpose.
  for (std::string_view scheme : {"https://", "http://", "mailto:", "tel:"}) {
    if (url.starts_with(scheme)) return true;
  }
  return false;
}

Reply open_external_url(Invocation& call) {
  TS_TRY(url, call.arg<std::string>("url"));
  if (!has_supported_scheme(url)) return core::fail("unsupported external URL scheme");
  if (auto opened = platform::open_url(url); !opened) return core::fail(opened.error());
  return Json(nullptr);
}

Reply path_exists(Invocation& call) {
  TS_TRY(path, call.arg<std::string>("path"));
  // stat follows links: a link to a regular file counts, a dangling one not.
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  return Json(exists);
}

}  // namespace

void add_shell_commands(CommandTable& table) {
  table.add("open_external_url", Mode::Now, {"url"}, open_external_url);
  table.add("path_exists", Mode::Now, {"path"}, path_exists);
}

void add_automation_commands(CommandTable& table) {
  table.add("automation_emit", Mode::Now, {"event", "payload"}, [](Invocation& call) -> Reply {
    TS_TRY(event, call.arg<std::string>("event"));
    TS_TRY(payload, call.arg<Json>("payload"));
    call.app().emit(event, payload);
    return Json(nullptr);
  });
  table.add("automation_channel", Mode::Task, {"onValues", "values"}, [](Invocation& call) -> Reply {
    TS_TRY(channel, call.channel("onValues"));
    TS_TRY(values, call.arg<std::vector<Json>>("values"));
    for (const auto& value : values) channel.send(value);
    return Json(nullptr);
  });
  // This process's clocks read together, so a test running several programs
  // on one machine can place their session clocks against the monotonic
  // clock they share, and what live socket `socketId` (if given) estimates
  // the group server's clock to be ahead of this one.
  table.add("automation_clocks", Mode::Now, {"socketId"}, [](Invocation& call) -> Reply {
    TS_TRY(socket_id, call.optional_arg<std::string>("socketId"));
    Json out = Json::object();
    const double monotonic = core::monotonic_ms_rt();
    out["sessionMs"] = core::session_clock_ms();
    out["monotonicMs"] = monotonic;
    out["wallMs"] =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    out["socketClockOffset"] = nullptr;
    if (socket_id) {
      TS_TRY(sockets, call.state<native_live_socket::NativeSocketState>());
      if (auto socket = native_live_socket::connection(*sockets, *socket_id)) {
        if (const auto offset = socket->state().clock_offset) out["socketClockOffset"] = *offset;
      }
    }
    return out;
  });
}

}  // namespace app
