// The native group binding: the interface registers the set-list it prepared
// for a room, and ends that registration before it takes the engine back.
// The work is the native_group module's; both run on the blocking pool, as
// they wait for the engine.
#include "app/command_table.hpp"
#include "group/messages.hpp"
#include "native_group/native_group_state.hpp"

namespace app {
namespace {

using native_group::NativeGroupState;

Reply nothing(core::Result<void> done) {
  if (!done) return core::fail(done.error());
  return Json(nullptr);
}

Reply native_group_bind(Invocation& call) {
  TS_TRY(state, call.state<NativeGroupState>());
  native_group::BindRequest request;
  TS_TRY(code, call.arg<std::string>("code"));
  TS_TRY(queue, call.arg<Json>("queue"));
  TS_TRY(songs, call.arg<std::vector<Json>>("songs"));
  TS_TRY(generation, call.arg<std::uint64_t>("generation"));
  // Absent or null: no local catalog; each item an object or a four-element array.
  TS_TRY(catalog, call.optional_arg<std::vector<group::Resource>>("catalog"));
  request.code = std::move(code);
  request.queue = std::move(queue);
  request.songs = std::move(songs);
  request.generation = generation;
  request.catalog = std::move(catalog);
  return nothing(native_group::bind(*state, std::move(request)));
}

Reply native_group_unbind(Invocation& call) {
  TS_TRY(state, call.state<NativeGroupState>());
  return nothing(native_group::unbind(*state));
}

}  // namespace

void add_group_commands(CommandTable& table) {
  table.add("native_group_bind", Mode::Blocking, {"code", "queue", "songs", "generation", "catalog"},
            native_group_bind);
  table.add("native_group_unbind", Mode::Blocking, {}, native_group_unbind);
}

}  // namespace app
