// Start-up's managed states: each of the seven types registered once, in one
// piece, and a second registration of a type stops start-up.
#include <gtest/gtest.h>

#include "app/managed_states.hpp"
#include "audio/audio_engine.hpp"
#include "core/poison_mutex.hpp"
#include "kestrin/kestrin_core.hpp"
#include "local_session/local_session_state.hpp"
#include "midi/midi_core.hpp"
#include "native_group/native_group_state.hpp"
#include "native_live_socket/native_socket_state.hpp"
#include "native_start/native_start_state.hpp"

namespace {

// state<T>() gives a pointer that is null when nothing is registered under T. The two cores are
// asked for inside their PoisonMutex wrapper, so changing how they are wrapped at registration
// means changing the type here too.
TEST(ManagedStatesTest, EveryStateIsRegisteredAndFoundByItsType) {
  app::App app;
  app::register_managed_states(app);
  EXPECT_NE(app.state<core::PoisonMutex<kestrin::KestrinCore>>(), nullptr);
  EXPECT_NE(app.state<core::PoisonMutex<midi::MidiCore>>(), nullptr);
  EXPECT_NE(app.state<audio::AudioEngine>(), nullptr);
  EXPECT_NE(app.state<local_session::LocalSessionState>(), nullptr);
  EXPECT_NE(app.state<native_group::NativeGroupState>(), nullptr);
  EXPECT_NE(app.state<native_start::NativeStartState>(), nullptr);
  EXPECT_NE(app.state<native_live_socket::NativeSocketState>(), nullptr);
}

TEST(ManagedStatesTest, RegisteringATypeTwiceStopsStartUp) {
  // EXPECT_DEATH runs the block in a child process, so the app is built inside it and the abort
  // does not end the test run. The text is matched against what the child writes to stderr.
  EXPECT_DEATH(
      {
        app::App app;
        app::register_managed_states(app);
        app.states().manage<native_start::NativeStartState>();
      },
      "registered twice");
}

TEST(ManagedStatesTest, TryManageKeepsTheValueAlreadyRegistered) {
  app::App app;
  auto first = std::make_shared<native_start::NativeStartState>();
  EXPECT_TRUE(app.states().try_manage(first));
  EXPECT_FALSE(app.states().try_manage(std::make_shared<native_start::NativeStartState>()));
  // Comparing addresses shows that the refused second call did not swap the object, which two
  // default-built states would otherwise hide.
  EXPECT_EQ(app.state<native_start::NativeStartState>(), first.get());
}

}  // namespace
