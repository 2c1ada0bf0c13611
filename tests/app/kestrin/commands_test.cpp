// The companion-host commands through the real dispatcher, against a scripted
// host and the real audio engine's entry checks and pedalboard marks.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <numeric>
#include <thread>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "audio/audio_engine.hpp"
#include "audio/playback_plan.hpp"
#include "fakes/kestrin_host/fake_host.hpp"
#include "kestrin/kestrin_core.hpp"

namespace {

using namespace kestrin_test;
using namespace std::chrono_literals;

// Each test gets its own App, holding a ManagedCore and an AudioEngine, and a table filled with
// the commands. A test sets up the engine with publish() and expect_preset(), runs a command
// through call() against a FakeHost, and reads what the command told the engine with marks().
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    app_.states().manage<kestrin::ManagedCore>();
    // The engine belongs to app_; engine_ only borrows it, so it must not be used beyond the life
    // of the fixture.
    engine_ = &app_.states().manage<audio::AudioEngine>();
    app::add_kestrin_commands(table_);
  }

  // dispatch() hands back a future, and get() blocks until the reply is there. Host lines and
  // engine marks can therefore be checked right after the call. A test that needs two commands at
  // once has to call dispatch() itself.
  app::Reply call(const std::string& name, Json args = Json::object()) {
    return app::dispatch(app_, table_, name, std::move(args)).get();
  }

  // The song the engine has now; an index makes it a running setlist entry.
  void publish(std::optional<std::string> track, std::optional<std::uint32_t> setlist_index = std::nullopt) {
    // A fresh plan is stored each time, so a plan that someone else still holds does not change
    // under them. Without an index only setlist_active is cleared; the number from an earlier
    // publish() stays in setlist_index. The preset flags are not touched, so a song change alone
    // never alters marks().
    auto plan = std::make_shared<audio::PlaybackPlan>();
    plan->track_id = std::move(track);
    engine_->shared()->playback_plan.store(plan);
    engine_->shared()->setlist_active.store(setlist_index.has_value());
    if (setlist_index) engine_->shared()->setlist_index.store(*setlist_index);
  }

  // The engine waits for the song's initial preset.
  void expect_preset() {
    // These three values are what marks() reads as waiting. Any later change in marks() then comes
    // from the command under test.
    auto& s = *engine_->shared();
    s.pedalboard_start_pending.store(true);
    s.pedalboard_preparing.store(true);
    s.pedalboard_start_failed.store(false);
  }
  enum class Marks { waiting, ready, failed };
  Marks marks() const {
    auto& s = *engine_->shared();
    // The two flags are expected to rise and fall together. If only one is set, the expectation
    // inside fails the test, but the result is still waiting.
    if (s.pedalboard_start_pending.load() || s.pedalboard_preparing.load()) {
      EXPECT_TRUE(s.pedalboard_start_pending.load() && s.pedalboard_preparing.load());
      EXPECT_FALSE(s.pedalboard_start_failed.load());
      return Marks::waiting;
    }
    // Ready means no more than that nothing is pending and nothing failed. It says something about
    // a command only if expect_preset() ran before it.
    return s.pedalboard_start_failed.load() ? Marks::failed : Marks::ready;
  }

  app::App app_;
  app::CommandTable table_;
  audio::AudioEngine* engine_ = nullptr;
};

// Starting from an object keeps an empty list an object too. A repeated key keeps its last value.
// Nested lists need care with braces: {"ccs", {{{"cc", 1}, {"value", 2}}}} becomes an array with
// one object, [{"cc":1,"value":2}].
Json args(std::initializer_list<std::pair<const std::string, Json>> members) {
  Json out = Json::object();
  for (const auto& [k, v] : members) out[k] = v;
  return out;
}

// The body of a refusal by the host. An empty error text is allowed and makes the command fall
// back on its own general message.
Json failed(const char* error) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = error;
  return out;
}

TEST_F(CommandsTest, StatusAnswersTheWholeRecordOrTheHostsRefusal) {
  // Captured by reference, so changing it between two calls changes what the same host answers.
  bool refuse = false;
  FakeHost host([&](const Json&) {
    return refuse ? Answer::json(failed("host is shutting down")) : Answer::line("[true,3]");
  });
  auto reply = call("kestrin_status");
  ASSERT_TRUE(reply) << reply.error();
  // The host sent an array of two elements, yet the reply is an object with 43 members. What the
  // host left out is filled with defaults, such as -1 for activeBankSlot and "default" for
  // targetId.
  EXPECT_EQ(reply->size(), 43u);
  EXPECT_EQ((*reply)["protocolVersion"], 3);
  EXPECT_EQ((*reply)["activeBankSlot"], -1);
  EXPECT_EQ((*reply)["targetId"], "default");
  refuse = true;
  reply = call("kestrin_status");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "host is shutting down");
}

TEST_F(CommandsTest, ArgumentErrorsFailBeforeAnythingIsSent) {
  // This host would accept everything, so an error can only come from the check of the arguments.
  FakeHost host([&](const Json&) { return Answer::ok(); });
  struct Case {
    const char* command;
    Json arguments;
    const char* error;
  };
  // The numbers sit just outside their ranges: a u8 ends at 255, so 256 and -1 are refused, and
  // 4294967296 is 2^32, one more than a 32-bit index can hold. Missing members are tried at the
  // top level (bankId) and inside list elements (value, program).
  const Case cases[] = {
      {"kestrin_prepare", args({{"targetId", "t"}, {"program", 256}, {"ccs", Json::array()}}),
       "invalid args `program` for command `kestrin_prepare`: invalid value: integer `256`, expected u8"},
      {"kestrin_activate_bank_slot", args({{"slot", -1}}),
       "invalid args `slot` for command `kestrin_activate_bank_slot`: invalid value: integer `-1`, expected u8"},
      {"kestrin_activate", args({{"targetId", "t"}, {"generation", -1}}), "invalid args `generation`"},
      {"kestrin_control", args({{"targetId", "t"}, {"ccs", {{{"cc", 1}}}}}), "missing field `value`"},
      {"kestrin_load_bank", args({{"slots", Json::array()}}), "missing required key bankId"},
      {"kestrin_load_bank", args({{"bankId", "b"}, {"slots", {{{"slot", 0}, {"targetId", "t"}}}}}),
       "missing field `program`"},
      {"kestrin_activate", args({{"targetId", "t"}, {"generation", 1}, {"expectedEntryIndex", 4294967296}}),
       "invalid args `expectedEntryIndex`"},
      {"kestrin_launch", args({{"preferredPath", 5}}), "invalid args `preferredPath`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = call(c.command, c.arguments);
    ASSERT_FALSE(reply);
    // Searched for as a part of the message, because some of the cases give only the piece that
    // matters.
    EXPECT_NE(reply.error().find(c.error), std::string::npos) << reply.error();
  }
  // The host collects lines over all the cases, so one check at the end covers each of them. It
  // includes kestrin_launch, which would otherwise begin by asking for the status.
  EXPECT_TRUE(host.lines().empty());
}

TEST_F(CommandsTest, ASongThatIsNoLongerTheEnginesIsNeitherSentNorReported) {
  // The answer would count as a success for an activation or a preparation. If a request did slip
  // through, the command would not end in the expected error.
  FakeHost host([&](const Json&) { return Answer::ok({{"activated", true}, {"prepared", true}}); });
  publish("song-b");
  expect_preset();
  const Json expected_a = args({{"expectedTrackId", "song-a"}});
  struct Case {
    const char* command;
    Json arguments;
  };
  // Activating a bank slot appears twice because a bankId makes the command ask for the host's
  // status first. Even that question must not go out for the wrong song.
  const Case cases[] = {
      {"kestrin_activate", args({{"targetId", "t"}, {"generation", 1}})},
      {"kestrin_control", args({{"targetId", "t"}, {"ccs", Json::array()}})},
      {"kestrin_prepare", args({{"targetId", "t"}, {"program", 1}, {"ccs", Json::array()}})},
      {"kestrin_load_bank", args({{"bankId", "b"}, {"slots", Json::array()}})},
      {"kestrin_activate_bank_slot", args({{"slot", 1}})},
      {"kestrin_activate_bank_slot", args({{"slot", 1}, {"bankId", "b"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Json a = c.arguments;
    // The cases are const, so the expected song is merged into a copy.
    a.update(expected_a);
    auto reply = call(c.command, a);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "pedalboard song changed");
    // The flags now belong to song-b. Marking them failed because of a command meant for song-a
    // would spoil the preset that song-b still waits for.
    EXPECT_EQ(marks(), Marks::waiting);
  }
  EXPECT_TRUE(host.lines().empty());
}

TEST_F(CommandsTest, AnEntryIndexIsRequiredWhileTheEngineKeepsOne) {
  FakeHost host([&](const Json&) { return Answer::ok({{"activated", true}}); });
  // Entry 2 of a running setlist. The track id matches in all the calls below, so the entry index
  // alone decides.
  publish("song-a", 2);
  expect_preset();
  auto activate = [&](Json extra) {
    Json a = args({{"targetId", "t"}, {"generation", 1}, {"expectedTrackId", "song-a"}});
    a.update(extra);
    return call("kestrin_activate", a);
  };
  // Leaving out the index is not taken as "any entry": while a setlist runs it is refused like a
  // wrong one.
  auto missing = activate(Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "pedalboard song changed");
  auto other = activate(args({{"expectedEntryIndex", 1}}));
  ASSERT_FALSE(other);
  EXPECT_EQ(marks(), Marks::waiting);
  EXPECT_TRUE(host.lines().empty());

  ASSERT_TRUE(activate(args({{"expectedEntryIndex", 2}})));
  // The whole list is compared, so the two refused calls sent nothing and no status request went
  // before the activation. The expected track and entry are used only on this side and are not
  // passed to the host.
  EXPECT_EQ(host.lines(), std::vector<std::string>{R"({"command":"activate","generation":1,"targetId":"t"})"});
  EXPECT_EQ(marks(), Marks::ready);
}

TEST_F(CommandsTest, ActivationAndControlReportTheirOutcomeToTheEngine) {
  // The host reads this through a reference when it answers, so it must be set before each call.
  Json next;
  FakeHost host([&](const Json&) { return Answer::json(next); });
  publish("song-a");
  struct Case {
    const char* command;
    Json reply;
    const char* error;  // nullptr: success
    Marks marks;
  };
  const Json activate = args({{"targetId", "t"}, {"generation", 7}, {"expectedTrackId", "song-a"}});
  const Json control = args({{"targetId", "t"}, {"ccs", {{{"cc", 1}, {"value", 2}}}}, {"expectedTrackId", "song-a"}});
  // The second case is the subtle one: the host says ok but activated is false. The command still
  // succeeds and passes that on, while the engine is told that the preset failed. In the last case
  // the empty error text is replaced by the general message.
  const Case cases[] = {
      {"kestrin_activate", {{"ok", true}, {"activated", true}}, nullptr, Marks::ready},
      {"kestrin_activate", {{"ok", true}, {"activated", false}}, nullptr, Marks::failed},
      {"kestrin_activate", failed("no such target"), "no such target", Marks::failed},
      {"kestrin_control", {{"ok", true}}, nullptr, Marks::ready},
      {"kestrin_control", failed(""), "Quorrel rejected the command", Marks::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    next = c.reply;
    // The case before has already settled the flags, so they are set to waiting again.
    expect_preset();
    auto reply = call(c.command, std::string(c.command) == "kestrin_activate" ? activate : control);
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.error);
    } else {
      ASSERT_TRUE(reply) << reply.error();
      // The reply has this member even for a control, where the host sent none; it is then false.
      EXPECT_EQ((*reply)["activated"], c.reply.value("activated", false));
    }
    EXPECT_EQ(marks(), c.marks);
  }
  EXPECT_EQ(host.lines().back(), R"({"ccs":[{"cc":1,"value":2}],"command":"control","targetId":"t"})");
}

TEST_F(CommandsTest, WithoutAnExpectedTrackTheCommandIsUnguardedAndUnreported) {
  FakeHost host([&](const Json&) { return Answer::json(failed("")); });
  // No track and no running setlist, so there is nothing an expectation could match.
  publish(std::nullopt);
  expect_preset();
  // The entry index 3 fits nothing the engine has, yet the command goes out: without
  // expectedTrackId the index is not checked. For the same reason the host's refusal reaches the
  // caller but leaves the marks waiting.
  auto reply = call("kestrin_control", args({{"targetId", "t"}, {"ccs", Json::array()}, {"expectedEntryIndex", 3}}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Quorrel rejected the command");
  EXPECT_EQ(host.commands(), std::vector<std::string>{"control"});
  EXPECT_EQ(marks(), Marks::waiting);
}

TEST_F(CommandsTest, PrepareReportsOnlyWhenThePresetDidNotGetReady) {
  Json next;
  FakeHost host([&](const Json& request) {
    // A preparation asks for the status first. This one lists no capabilities, so the preset is
    // prepared in a single exchange without polling.
    if (request["command"] == "status") return Answer::ok({{"protocolVersion", 3}});
    return Answer::json(next);
  });
  publish("song-a");
  const Json prepare = args({{"targetId", "rack-1"}, {"program", 12}, {"ccs", {{{"cc", 7}, {"value", 100}}}},
                             {"expectedTrackId", "song-a"}});
  for (bool prepared : {true, false}) {
    SCOPED_TRACE(prepared);
    next = {{"ok", true}, {"prepared", prepared}, {"generation", 4}};
    expect_preset();
    auto reply = call("kestrin_prepare", prepare);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["generation"], 4);
    // A prepared preset is not yet an active one, so success leaves the engine waiting for the
    // activation. With prepared false the command itself still succeeds, but the engine is told of
    // the failure so that it does not go on waiting.
    EXPECT_EQ(marks(), prepared ? Marks::waiting : Marks::failed);
  }
  EXPECT_EQ(host.lines().front(), R"({"command":"status"})");
  EXPECT_EQ(host.lines().back(),
            R"({"ccs":[{"cc":7,"value":100}],"command":"prepare","program":12,"targetId":"rack-1"})");
}

// The song moves on at each of the points where the guard is asked.
TEST_F(CommandsTest, ASongChangeDuringAPreparationEndsItQuietly) {
  // The points are before "prepare" is sent, while the host is still working on it, and after the
  // host has said it is done.
  enum class When { during_status, during_preparation, after_final_reply };
  for (When when : {When::during_status, When::during_preparation, When::after_final_reply}) {
    SCOPED_TRACE(static_cast<int>(when));
    // The core lives as long as the fixture, so what it learned about the host in one round would
    // carry over into the next.
    kestrin::ManagedCore& core = *app_.state<kestrin::ManagedCore>();
    {
      // Forget what the host can do, so that "status" goes first again.
      auto held = kestrin::lock_core(core);
      // No FakeHost is alive at this point, so the request gets no answer, and its result is of no
      // interest. The lock must be given back at the end of this block, or the command below would
      // find the connection busy.
      Json bad = Json::object();
      bad["command"] = "control";
      (void)kestrin::send_request(*held, bad);
    }
    publish("song-a");
    expect_preset();
    // Counts only the preparationStatus requests, because the other commands return before the
    // increment. Polls 1 and 2 answer pending, poll 3 answers done.
    int polls = 0;
    FakeHost host([&](const Json& request) {
      const auto name = request["command"].get<std::string>();
      if (name == "status") {
        // The song changes before the answer is returned, so the command is bound to see the new
        // song once it has read the reply.
        if (when == When::during_status) publish("song-b");
        return Answer::ok({{"protocolVersion", 3}, {"capabilities", {"asyncPreparation"}}});
      }
      if (name == "prepare") return Answer::ok({{"pending", true}, {"requestId", "r9"}});
      if (name == "cancelPreparation") return Answer::ok();
      ++polls;
      // The change comes with a reply that is still pending, so there is a preparation left to
      // cancel.
      if (when == When::during_preparation && polls == 2) publish("song-b");
      const bool done = polls >= 3;
      if (when == When::after_final_reply && done) publish("song-b");
      return Answer::ok({{"pending", !done}, {"requestId", "r9"}, {"prepared", done}});
    });
    auto reply = call("kestrin_prepare", args({{"targetId", "t"}, {"program", 1}, {"ccs", Json::array()},
                                               {"expectedTrackId", "song-a"}}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "pedalboard song changed");
    const auto commands = host.commands();
    switch (when) {
      // The guard is asked again between the status and the preparation, so "prepare" is never
      // sent.
      case When::during_status:
        EXPECT_EQ(commands, std::vector<std::string>{"status"});
        break;
      // Poll 2 brings the change: no third poll follows, and the host is told to drop request r9.
      case When::during_preparation:
        EXPECT_EQ(commands, (std::vector<std::string>{"status", "prepare", "preparationStatus",
                                                      "preparationStatus", "cancelPreparation"}));
        EXPECT_EQ(host.lines().back(), R"({"command":"cancelPreparation","requestId":"r9"})");
        break;
      // The preparation is finished, so there is nothing to cancel. The command still fails,
      // although the host reported the preset as prepared.
      case When::after_final_reply:
        EXPECT_EQ(commands.back(), "preparationStatus");
        break;
    }
    // The engine holds another song now, so it is left alone.
    EXPECT_EQ(marks(), Marks::waiting);
  }
}

TEST_F(CommandsTest, APendingActivationWithAnUnusableIdentityIsNotPolled) {
  // A request id of 129 characters is too long to be accepted. The command ends there, with
  // neither a poll nor a cancellation carrying that id.
  FakeHost host([&](const Json&) { return Answer::ok({{"pending", true}, {"requestId", std::string(129, 'x')}}); });
  auto reply = call("kestrin_activate", args({{"targetId", "t"}, {"generation", 1}}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Quorrel returned an invalid preparation identity");
  EXPECT_EQ(host.commands(), std::vector<std::string>{"activate"});
}

TEST_F(CommandsTest, BankSlotActivationChecksTheResidentBankUnderOneLock) {
  // The bank the host claims to hold; the handler reads it anew for each status request.
  std::string resident = "bank-x";
  FakeHost host([&](const Json& request) {
    if (request["command"] == "status") return Answer::ok({{"protocolVersion", 3}, {"bankReady", true}, {"bankId", resident}});
    return Answer::ok({{"activated", true}});
  });
  publish("song-a");
  expect_preset();
  const Json a = args({{"slot", 2}, {"bankId", "bank-a"}, {"expectedTrackId", "song-a"}});
  auto changed = call("kestrin_activate_bank_slot", a);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "Quorrel pedalboard bank changed before activation");
  EXPECT_EQ(host.commands(), std::vector<std::string>{"status"});
  // Unlike a changed song, a changed bank is reported: song-a is still the engine's song, and its
  // preset will not come from this command.
  EXPECT_EQ(marks(), Marks::failed);

  resident = "bank-a";
  expect_preset();
  ASSERT_TRUE(call("kestrin_activate_bank_slot", a));
  // An activation tied to a bank also carries the bankId, an empty ccs list and a null leaseId.
  EXPECT_EQ(host.lines().back(), R"({"bankId":"bank-a","ccs":[],"command":"activateBankSlot","leaseId":null,"slot":2})");
  EXPECT_EQ(marks(), Marks::ready);

  // A null bankId counts as none, and the request shrinks to the command and the slot.
  ASSERT_TRUE(call("kestrin_activate_bank_slot", args({{"slot", 1}, {"bankId", nullptr}})));
  EXPECT_EQ(host.lines().back(), R"({"command":"activateBankSlot","slot":1})");
}

TEST_F(CommandsTest, LoadBankLoadsOnlyWhatIsNotResidentForTheExpectedSong) {
  // What the host names after loadBank. Its status always names bank-a, so the two can be made to
  // disagree.
  std::string loaded_id = "bank-a";
  FakeHost host([&](const Json& request) {
    if (request["command"] == "status") return Answer::ok({{"protocolVersion", 3}, {"bankReady", true}, {"bankId", "bank-a"}});
    return Answer::ok({{"bankReady", true}, {"bankId", loaded_id}});
  });
  publish("song-a");
  // presetId is for this side only: the line sent below lacks it and has an empty ccs list
  // instead.
  const Json slots = {{{"slot", 0}, {"targetId", "rack-1"}, {"program", 3}, {"presetId", "p"}}};
  auto load = [&](const char* bank, bool expected) {
    Json a = args({{"bankId", bank}, {"slots", slots}});
    if (expected) a["expectedTrackId"] = "song-a";
    return call("kestrin_load_bank", a);
  };

  // The bank is already resident, so the status is all that is asked. Having a bank loaded
  // activates nothing, which is why the engine keeps waiting.
  expect_preset();
  ASSERT_TRUE(load("bank-a", true));
  EXPECT_EQ(host.commands(), std::vector<std::string>{"status"});
  EXPECT_EQ(marks(), Marks::waiting);

  // Without an expected song the bank is sent even though it is resident, and no status is asked
  // first.
  ASSERT_TRUE(load("bank-a", false));
  EXPECT_EQ(host.lines().back(),
            R"({"bankId":"bank-a","command":"loadBank","slots":[{"ccs":[],"program":3,"slot":0,"targetId":"rack-1"}]})");

  // The host says bankReady, but for another bank. The id in the reply has to match the requested
  // one, or the load counts as failed.
  loaded_id = "bank-other";
  auto wrong = load("bank-b", true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Quorrel did not prepare the requested pedalboard bank");
  EXPECT_EQ(marks(), Marks::failed);
  EXPECT_EQ(host.commands().size(), 4u);  // status, loadBank, status, loadBank
}

TEST_F(CommandsTest, ASecondCallerGetsTheBusyTextWhileALongExchangeHoldsTheLock) {
  // The host holds its answer to "prepare" until the status command is done.
  std::promise<void> prepare_received, status_done;
  auto status_finished = status_done.get_future().share();
  FakeHost host([&](const Json& request) {
    if (request["command"] == "status") return Answer::ok({{"protocolVersion", 2}});
    // A promise can be set only once, so this handler is good for a single "prepare".
    prepare_received.set_value();
    status_finished.wait();
    return Answer::ok({{"prepared", true}});
  });
  // Dispatched directly and not through call(), which would block until the reply that this test
  // holds back.
  auto prepare = app::dispatch(app_, table_, "kestrin_prepare",
                               args({{"targetId", "t"}, {"program", 1}, {"ccs", Json::array()}}));
  // From here on the preparation is known to be in the middle of its exchange, and so to hold the
  // lock.
  prepare_received.get_future().wait();
  // The command waits its second for the lock on the process clock.
  auto status = call("kestrin_status");
  // This has to come before the assertions. A failing ASSERT leaves the test at once, and the
  // host's handler would then wait for ever.
  status_done.set_value();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Quorrel connection is busy; wait for the current command and retry");
  auto prepared = prepare.get();
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE((*prepared)["prepared"]);
}

// The page's controls, twenty back to back after a status, to a host that
// answers each some time after it came in and once sends a line unasked:
// at most the control the line meets is misled, every later one gets its
// own answer, and every control reaches the host.
TEST_F(CommandsTest, OneStrayLineMisleadsAtMostTheControlItMeets) {
  for (const StrayTiming timing : kStrayTimings) {
    SCOPED_TRACE("answer " + std::to_string(timing.answer.count()) + " ms, stray " +
                 std::to_string(timing.stray.count()) + " ms");
    FakeHost host(refusing_with_one_stray(timing, 0));
    // Asked again on a new connection if the last host's is gone.
    ASSERT_TRUE(call("kestrin_status"));
    // Maps a control's value to a description of the reply it got in place of its own.
    std::map<int, std::string> others;
    constexpr int kControls = 20;
    for (int value = 0; value < kControls; ++value) {
      auto reply = call("kestrin_control", args({{"targetId", "rack-1"}, {"ccs", {{{"cc", 1}, {"value", value}}}}}));
      // Each control carries its own number as the cc value, which is how a reply can be matched
      // to it. An empty text means that the reply was the right one.
      if (auto other = not_its_own(value, reply); !other.empty()) others[value] = other;
    }
    EXPECT_LE(others.size(), 1u) << ::testing::PrintToString(others);
    for (const auto& [value, other] : others)
      EXPECT_TRUE(other == "the stray line" || other == "Quorrel sent a reply that no request asked for") << other;
    // Holds 0 to 19. Comparing whole vectors finds a lost control, one sent twice and one out of
    // order.
    std::vector<int> every(kControls);
    std::iota(every.begin(), every.end(), 0);
    EXPECT_EQ(control_values(host), every);
  }
}

// A host that sends a stray line after every answer: the next control
// finds it before it goes out, and is sent on a new connection instead of
// failing unsent. Every control reaches the host and gets its own answer.
// Each goes out on a new connection, whose first quiet time is long: the
// stray line comes well after the answer and well before that time is
// over, so that a loaded machine does not turn them around.
TEST_F(CommandsTest, AStrayLineAfterEveryAnswerKeepsNoControlFromTheHost) {
  FakeHost host([](const Json& request) {
    const int value = request["ccs"][0]["value"].get<int>();
    // The refusal repeats the control's value, so a reply that belongs to another control is
    // recognised.
    Answer a = Answer::line(R"({"ok":false,"error":"refused control )" + std::to_string(value) + R"("})");
    a.delay = 5ms;
    // The newline is a separate ordinary literal, because inside the raw string it would be a
    // backslash and an n.
    a.unasked_at = {{60ms, R"({"ok":true})" "\n"}};
    return a;
  });
  constexpr int kControls = 23;
  for (int value = 0; value < kControls; ++value) {
    SCOPED_TRACE(value);
    auto reply = call("kestrin_control", args({{"targetId", "rack-1"}, {"ccs", {{{"cc", 1}, {"value", value}}}}}));
    EXPECT_EQ(not_its_own(value, reply), "");
  }
  std::vector<int> every(kControls);
  std::iota(every.begin(), every.end(), 0);
  EXPECT_EQ(control_values(host), every);
}

TEST_F(CommandsTest, AMissingManagedStateIsNamed) {
  // Has no states at all but shares the fixture's command table.
  app::App bare;
  auto reply = app::dispatch(bare, table_, "kestrin_status", Json::object()).get();
  ASSERT_FALSE(reply);
  // rfind() with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(reply.error().rfind("state not managed for field `state` on command `kestrin_status`", 0), 0u);
  // With the core in place, the next state to be missed is the engine, which kestrin_activate
  // needs as well.
  bare.states().manage<kestrin::ManagedCore>();
  reply = app::dispatch(bare, table_, "kestrin_activate", args({{"targetId", "t"}, {"generation", 1}})).get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().rfind("state not managed for field `audio` on command `kestrin_activate`", 0), 0u);
}

}  // namespace
