#pragma once
// The real command table and an application with one engine, for the tests
// that drive the engine through its commands.
#include <memory>
#include <string>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "show/preset_wait.hpp"
#include "support/audio/engine_fixtures.hpp"

namespace audio_test {

// The real command table and an application with one engine.
class EngineCommands {
 public:
  explicit EngineCommands(std::shared_ptr<const core::Clock> clock = nullptr)
      : table_(app::build_command_table()),
        engine_(app_.states().manage<audio::AudioEngine>(std::move(clock))) {
    audio::preset_wait(engine_);  // as start-up installs it
  }

  app::Reply call(const std::string& name, app::Json args = app::Json::object()) {
    return app::dispatch(app_, table_, name, std::move(args)).get();
  }
  audio::AudioEngine& engine() { return engine_; }
  audio::EngineShared& shared() { return *engine_.shared(); }
  app::Json status() { return *call("audio_status"); }

 private:
  app::App app_;
  app::CommandTable table_;
  audio::AudioEngine& engine_;
};

}  // namespace audio_test
