// Stage power: the interface says whether the musician performs; the worker
// keeps the machine awake meanwhile.
#include "app/command_table.hpp"
#include "stage_power/stage_power_state.hpp"

namespace app {
namespace {

Reply stage_power_perform(Invocation& call) {
  TS_TRY(power, call.state<stage_power::StagePowerState>());
  TS_TRY(active, call.arg<bool>("active"));
  if (auto done = power->perform(active); !done) return core::fail(done.error());
  return Json(nullptr);
}

}  // namespace

void add_stage_power_commands(CommandTable& table) {
  table.add("stage_power_perform", Mode::Now, {"active"}, stage_power_perform);
}

}  // namespace app
