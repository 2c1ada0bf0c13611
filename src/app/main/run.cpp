#include "run.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "app/app.hpp"
#include "audio/pcm_cache_file.hpp"
#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/managed_states.hpp"
#include "app/process.hpp"
#include "app/stage_power_setup.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "native_group/native_group_state.hpp"
#include "shell/shell.hpp"
#include "stage_power/stage_power_state.hpp"

namespace app {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr std::string_view kIdentifier = "com.valdexo.tessaro";

// Runs once on the ready event, after the window "main" exists.
core::Result<void> setup_hook(App& app) {
  auto started = start_stage_power(app);
  if (started) core::log::info("app", "ready");
  return started;
}

// The exit event: stop the stage-power worker, which releases any power
// assertion before it ends, and delete this run's decoded-audio cache files
// (stems still mapped stay readable until the process is gone). Nothing
// else is torn down.
void on_exit(App& app) {
  if (auto* power = app.state<stage_power::StagePowerState>()) power->stop();
  // The group worker reaches the other states through the driver: it ends first.
  if (auto* group = app.state<native_group::NativeGroupState>()) group->shutdown();
  audio::remove_process_cache_files();
  core::log::info("app", "the event loop has ended; stage power stopped and cache files removed");
  core::log::flush();
}

}  // namespace

int run(const RunOptions& options) {
  prepare_process_signals();
  core::log::init(core::log::Config{
      .dir = core::log::default_dir(kIdentifier),
      .product_file = "Tessaro.log",
      .second_file = "tessaro.log",
  });

  // The application handle and the command table live until the process ends.
  auto* app = new App();
  register_managed_states(*app);

  auto* table = new CommandTable(build_command_table());
  if (options.automation) add_automation_commands(*table);

  std::unique_ptr<shell::AppContext> context;
  bool context_failed = false;
  auto builder = core::spawn_joinable("", kContextStackBytes, [&] {
    try {
      context = shell::build_application_context();
    } catch (...) {
      context_failed = true;
    }
    if (!context) context_failed = true;
  });
  if (!builder) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  builder->join();
  if (context_failed) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::exit(101);
  }

  shell::Hooks hooks{
      .setup = [app] { return setup_hook(*app); },
      .on_exit = [app] { on_exit(*app); },
  };
  auto handler = [app, table](std::string name, std::optional<Json> args,
                              std::function<void(core::Result<Json>)> respond) {
    return invoke_dispatch(*app, *table, std::move(name), std::move(args), std::move(respond));
  };
  return shell::run(std::move(context), std::move(handler), std::move(hooks),
                    shell::Options{.automation = options.automation},
                    [app](core::EventSink& sink) { app->set_event_sink(&sink); });
}

}  // namespace app
