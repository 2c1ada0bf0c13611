// Two devices in one LAN room over loopback, each with its real engine,
// setlist player, LAN session and native group layer: a command the master
// publishes is carried out once on each device, also when it arrives over a
// second channel, and a set-list failure on the joiner aborts the automatic
// set on the master too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>

#include "support/audio/engine_fixtures.hpp"
#include "support/group/native_group_room.hpp"

namespace {

using namespace group_room;

class GroupRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    tones_ = {setlist_test::write_tone(dir_, "a.wav", 1.0, 330.0), setlist_test::write_tone(dir_, "b.wav", 1.0, 440.0)};
    plan_ = group_test::make_plan(group_test::uniform(2, {.duration = 1.0, .brk = 0.5}), true);
    auto opened = open_room(master_, joiner_, "4242");
    ASSERT_TRUE(opened) << opened.error();
    const std::vector<Json> songs = {group_song(0, tones_[0], 1.0, 0.5), group_song(1, tones_[1], 1.0, 0.5)};
    for (GroupDevice* device : {&master_, &joiner_}) {
      auto prepared = prepare(*device, "4242", plan_, songs);
      ASSERT_TRUE(prepared) << prepared.error();
    }
  }
  void play(const std::string& id, double lead_ms) {
    auto played = play_entry0(master_, joiner_, plan_, "ui:0", id, lead_ms);
    ASSERT_TRUE(played) << played.error();
  }
  void publish(const std::string& id, const Json& action) {
    auto published = local_session::publish_command(master_.lan(), *group::read_transport_action(action), id);
    ASSERT_TRUE(published) << published.error();
  }

  stem_test::TempDir dir_;
  std::vector<std::string> tones_;
  Json plan_;
  GroupDevice master_;
  GroupDevice joiner_;
};

TEST_F(GroupRoom, EachDeviceCarriesOutACommandOnceAndStartsAtItsMoment) {
  play("ui:1", 1500);
  ASSERT_TRUE(eventually([&] { return applied(master_, "ui:1") && applied(joiner_, "ui:1"); }));
  // One execution per command: the prepared entry, then its start.
  const auto setlists = joiner_.operations("setlist");
  EXPECT_EQ(setlists, 2u);
  // The joiner hears the same command once more over a second channel: the
  // execution it already made answers it, nothing runs again.
  native_group::activate(joiner_.group(), "ws", "s1", "4242");
  Json again = joiner_.events().of_type("command").back();
  again.erase("native_applied");
  again.erase("operation");
  std::promise<Json> answered;
  native_group::observe_group_command(
      joiner_.group(), "ws", "s1", again, again["action"], [&](const Json& answer) { answered.set_value(answer); },
      [](const Json&) {});
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get()["ready"], true);
  EXPECT_EQ(joiner_.operations("setlist"), setlists);
  EXPECT_EQ(joiner_.operations("playAt"), 1u);
  // Both engines start the entry.
  EXPECT_TRUE(eventually([&] { return master_.status()["playing"] == true && joiner_.status()["playing"] == true; }));
}

TEST_F(GroupRoom, ASetListFailureOnOneDeviceAbortsTheSetOnTheOthers) {
  play("ui:1", 400);
  ASSERT_TRUE(eventually([&] { return applied(master_, "ui:1") && applied(joiner_, "ui:1"); }));
  // The joiner cannot prepare its next song.
  const auto generation = joiner_.status()["setlist_generation"].get<std::uint64_t>();
  audio::setlist::fail(*joiner_.engine().shared(), generation, "the next song's stems are gone");
  ASSERT_TRUE(eventually([&] { return master_.status()["setlistError"] == kAbortText; }))
      << master_.status().dump();
  EXPECT_EQ(master_.status()["setlist_active"], false);
  // Each device shows the abort once, and the joiner's reports end with the echo.
  ASSERT_TRUE(eventually([&] { return joiner_.events().of_type("queue_aborted").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return master_.events().of_type("queue_aborted").size() == 1; }));
}

// The execution holds the group's execution lock on a pool thread; queued
// jobs that need the same lock (aborts, stops, binds, lapsed starts) take
// every other thread of the pool. The entry's stems must still load.
TEST_F(GroupRoom, AnExecutionLoadsWhileEveryOtherPoolThreadWaitsForIt) {
  joiner_.gate("cancel");  // inside the execution, just before the load
  publish("ui:5", group_test::make_transport(plan_, 1, false, local_session::clock_ms()));
  ASSERT_TRUE(joiner_.wait_gate());
  const unsigned others = app::App::blocking_workers() - 1;
  std::atomic<unsigned> finished{0};
  for (unsigned i = 0; i < others; ++i) {
    joiner_.app().spawn_blocking([&] {
      native_group::fail_future_for_command_blocking(joiner_.group(), "4242", "ui:none");
      ++finished;
    });
  }
  joiner_.open_gate();
  ASSERT_TRUE(eventually([&] { return applied(joiner_, "ui:5"); })) << "the load never ran";
  EXPECT_EQ(joiner_.operations("load"), 1u);  // entry 1 was not in the engine
  EXPECT_EQ(joiner_.status()["trackId"], "song-1");
  EXPECT_TRUE(eventually([&] { return finished.load() == others; }));
}

}  // namespace

namespace {

// A confirmed automatic set that the group never confirms: its start waits
// on every device, lapses 200 ms before its moment, and each engine gives
// up the set's transitions instead of starting it.
TEST_F(GroupRoom, AnUnconfirmedStartIsStoppedBeforeTheEngineMakesIt) {
  auto prepared = play_entry0(master_, joiner_, plan_, "ui:0", "ui:1", 60'000);  // playing far ahead
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(eventually([&] { return applied(master_, "ui:1") && applied(joiner_, "ui:1"); }));
  const auto starts = joiner_.operations("playAt");
  Json confirmed = group_test::make_transport(plan_, 0, true, local_session::clock_ms());
  confirmed["confirmationRequired"] = true;
  const auto op = master_.operation();
  // The room takes a moment only 200 ms to 1 s ahead of its own reading of
  // the clock; a loaded machine can spend the margin between our reading and
  // its own, so the agreement is made again until the room accepts one.
  core::Result<void> committed = core::fail("not tried");
  ASSERT_TRUE(eventually([&] {
    auto asked = local_session::prepare_start_locked(master_.lan(), op, *group::read_transport_action(confirmed), "ui:2");
    committed = asked ? local_session::commit_start(master_.lan(), op, "ui:2", local_session::clock_ms() + 600)
                      : std::move(asked);
    return committed.has_value();
  })) << committed.error();
  for (GroupDevice* device : {&master_, &joiner_}) {
    ASSERT_TRUE(eventually([&] { return device->status()["setlistError"] == kAbortText; })) << device->status().dump();
    EXPECT_EQ(device->status()["setlist_active"], false);
  }
  EXPECT_EQ(joiner_.operations("playAt"), starts);  // the held start never ran
  EXPECT_FALSE(applied(joiner_, "ui:2"));
}

}  // namespace
