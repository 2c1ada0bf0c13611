// The command frame through the real dispatcher: name matching, argument
// reading in order with the interface's texts, both execution modes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"

namespace {

using app::Json;

// State for seek_like. The counter shows whether a body got past its argument reads, which a reply
// alone would not prove.
struct Engine {
  std::atomic<int> touched{0};
};
// The fixture leaves this type unmanaged, so asking for it as state has to fail.
struct NeverRegistered {};

// Commands shaped like the engine's (a number, a 64-bit integer, two
// optionals, a state before arguments, a task) beside the shell's own, so the
// frame is tested apart from what any engine command does.
app::CommandTable test_table() {
  app::CommandTable table;
  app::add_shell_commands(table);
  table.add("seek_like", app::Mode::Now, {"seconds"}, [](app::Invocation& call) -> app::Reply {
    TS_TRY(engine, call.state<Engine>());
    TS_TRY(seconds, call.arg<double>("seconds"));
    // Counted after both reads. TS_TRY leaves the body with the error, so a call refused for its
    // argument never reaches this line.
    engine->touched++;
    return Json(seconds);
  });
  table.add("cancel_like", app::Mode::Now, {"generation"}, [](app::Invocation& call) -> app::Reply {
    TS_TRY(generation, call.arg<std::uint64_t>("generation"));
    return Json(generation);
  });
  table.add("volumes_like", app::Mode::Now, {"backing", "metro"}, [](app::Invocation& call) -> app::Reply {
    TS_TRY(backing, call.optional_arg<double>("backing"));
    TS_TRY(metro, call.optional_arg<double>("metro"));
    // An absent key and an explicit null both come out as null, and each value keeps its position:
    // a metro of 0.5 alone gives [null,0.5].
    return Json::array({backing ? Json(*backing) : Json(), metro ? Json(*metro) : Json()});
  });
  table.add("needs_missing_state", app::Mode::Now, {"value"}, [](app::Invocation& call) -> app::Reply {
    // The state is asked for before the argument. A call with {} lacks both, and the expected text
    // names the state, which pins down that the first failing read decides the answer.
    TS_TRY(state, call.state<NeverRegistered>());
    TS_TRY(value, call.arg<std::string>("value"));
    (void)state;
    return Json(value);
  });
  table.add("task_echo", app::Mode::Task, {"value"}, [](app::Invocation& call) -> app::Reply {
    TS_TRY(value, call.arg<std::uint32_t>("value"));
    // NaN has no form in JSON, so the ratio is expected to be written as null.
    return Json({{"value", value}, {"ratio", std::nan("")}});
  });
  return table;
}

// GoogleTest builds a new fixture for each test, so the Engine counter starts at zero and commands
// added to table_ by one test don't reach another.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : table_(test_table()) { app_.states().manage<Engine>(); }

  // Waits on the future, so tests treat immediate and task commands alike. Empty args stand for a
  // call that came with raw bytes instead of JSON.
  app::Reply call(const std::string& name, std::optional<Json> args) {
    return app::dispatch(app_, table_, name, std::move(args)).get();
  }

  app::App app_;
  app::CommandTable table_;
};

struct Case {
  const char* name;
  const char* args;  // JSON text; nullptr for a raw-bytes payload
  const char* want;  // reply as compact JSON, or the error text
  bool error;
};

// Numbers are answered in the type the body reads: 3 read as a double comes back as 3.0, while 2
// read as an unsigned integer stays 2. 4294967296 is one more than a 32-bit unsigned integer
// holds, so it is the smallest value refused for being too large. An array such as [1] counts as
// lacking the key, and keys that aren't declared are ignored.
TEST_F(DispatcherTest, AnswersEachCallWithItsValueOrItsText) {
  const Case cases[] = {
      {"seek_like", R"({"seconds":12.5})", "12.5", false},
      {"seek_like", R"({"seconds":3})", "3.0", false},
      {"seek_like", R"({"seconds":"12"})",
       "invalid args `seconds` for command `seek_like`: invalid type: string \"12\", expected f64",
       true},
      {"seek_like", "{}",
       "invalid args `seconds` for command `seek_like`: command seek_like missing required key "
       "seconds",
       true},
      {"seek_like", "[1]",
       "invalid args `seconds` for command `seek_like`: command seek_like missing required key "
       "seconds",
       true},
      {"seek_like", nullptr,
       "invalid args `seconds` for command `seek_like`: command seek_like expected a value for "
       "key seconds but the IPC call used a bytes payload",
       true},
      {"seek_like", R"({"seconds":1,"extra":"ignored"})", "1.0", false},
      {"cancel_like", R"({"generation":2})", "2", false},
      {"cancel_like", R"({"generation":1.5})",
       "invalid args `generation` for command `cancel_like`: invalid type: floating point "
       "`1.5`, expected u64",
       true},
      {"cancel_like", R"({"generation":-1})",
       "invalid args `generation` for command `cancel_like`: invalid value: integer `-1`, "
       "expected u64",
       true},
      {"volumes_like", "{}", "[null,null]", false},
      {"volumes_like", R"({"backing":null,"metro":0.5})", "[null,0.5]", false},
      {"volumes_like", R"({"backing":true})",
       "invalid args `backing` for command `volumes_like`: invalid type: boolean `true`, expected "
       "f64",
       true},
      {"needs_missing_state", "{}",
       "state not managed for field `state` on command `needs_missing_state`. You must call "
       "`.manage()` before using this command",
       true},
      {"task_echo", R"({"value":7})", R"({"value":7,"ratio":null})", false},
      {"task_echo", R"({"value":4294967296})",
       "invalid args `value` for command `task_echo`: invalid value: integer `4294967296`, "
       "expected u32",
       true},
      {"path_exists", R"({"path":""})", "false", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.args ? c.args : "<bytes>"));
    std::optional<Json> args;
    if (c.args != nullptr) args = Json::parse(c.args);
    auto reply = call(c.name, args);
    if (c.error) {
      // The streamed text is evaluated just when the assertion fails, and at that point the reply
      // does hold a value to dump.
      ASSERT_FALSE(reply.has_value()) << core::json::dump(*reply);
      EXPECT_EQ(reply.error(), c.want);
    } else {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(core::json::dump(*reply), c.want);
    }
  }
}

TEST_F(DispatcherTest, UnknownNamesAreNotAnsweredByTheDispatcher) {
  // The name with the NUL is given its length of 9 explicitly, since construction from a plain C
  // string would stop after "seek".
  const std::string names[] = {
      "Seek_like",                      // other capitals
      "seek_like ",                     // trailing blank
      "seek_lik",                       // prefix
      "",                                // empty
      std::string(29, 'a'),              // no command has 29 bytes
      std::string(200, 'x'),             // longer than any name
      std::string("seek\0like", 9),    // embedded NUL, same length
  };
  for (const auto& name : names) {
    bool answered = false;
    // For an unknown name invoke_dispatch returns false and leaves the callback uncalled, so its
    // caller must produce an answer. The dispatch function used below turns the same case into an
    // error text.
    EXPECT_FALSE(app::invoke_dispatch(app_, table_, name, Json::object(),
                                      [&](app::Reply) { answered = true; }));
    EXPECT_FALSE(answered);
    auto reply = call(name, Json::object());
    ASSERT_FALSE(reply.has_value());
    // The text quotes the name as received, or the start of a long one.
    const std::string quoted = name.size() > 64 ? name.substr(0, 64) + "…" : name;
    // A name of 200 characters is quoted as its first 64 plus the ellipsis. The text is joined as
    // std::string, so a NUL inside a name is compared as well.
    EXPECT_EQ(reply.error(), "Command " + quoted + " not found");
  }
}

TEST_F(DispatcherTest, RejectedCallsChangeNothing) {
  // Points at the instance the fixture registered, which is the one seek_like increments, so the
  // count can be read between calls.
  auto* engine = app_.state<Engine>();
  ASSERT_FALSE(call("seek_like", Json::parse(R"({"seconds":"x"})")).has_value());
  ASSERT_FALSE(call("seek_like", Json::object()).has_value());
  EXPECT_EQ(engine->touched.load(), 0);
  ASSERT_TRUE(call("seek_like", Json::parse(R"({"seconds":0})")).has_value());
  EXPECT_EQ(engine->touched.load(), 1);
}

TEST_F(DispatcherTest, NowCommandsAnswerBeforeReturningAndTasksRunElsewhere) {
  const auto caller = std::this_thread::get_id();
  std::thread::id answered_on;
  bool answered = false;
  ASSERT_TRUE(app::invoke_dispatch(app_, table_, "seek_like", Json::parse(R"({"seconds":1})"),
                                   [&](app::Reply) { answered = true; }));
  // The flag is a plain bool read without waiting, which holds just because a Now command runs its
  // callback before invoke_dispatch returns.
  EXPECT_TRUE(answered);

  std::promise<void> done;
  ASSERT_TRUE(app::invoke_dispatch(app_, table_, "task_echo", Json::parse(R"({"value":1})"),
                                   [&](app::Reply) {
                                     // The id is stored before the promise is set. Setting the
                                     // promise and waiting on its future order the two threads, so
                                     // the test can read the id without a lock.
                                     answered_on = std::this_thread::get_id();
                                     done.set_value();
                                   }));
  // The callback refers to locals of this test, so the test must not go on to its end before the
  // callback has run.
  done.get_future().wait();
  EXPECT_NE(answered_on, caller);
}

TEST_F(DispatcherTest, AReadOutsideTheDeclaredArgumentsIsAProgrammingError) {
  // Declares just "path", yet the body also reads "extra". The read is refused whether or not the
  // call carries that key, so the mistake shows on the first call and not just with certain
  // arguments.
  table_.add("reads_undeclared", app::Mode::Now, {"path"}, [](app::Invocation& call) -> app::Reply {
    TS_TRY(path, call.arg<std::string>("path"));
    TS_TRY(extra, call.optional_arg<std::string>("extra"));
    return Json(path + extra.value_or(""));
  });
  // Both reads are optional and would accept an empty object, so the error for {} can come from
  // nothing but the reading order.
  table_.add("reads_out_of_order", app::Mode::Task, {"first", "second"}, [](app::Invocation& call) -> app::Reply {
    TS_TRY(second, call.optional_arg<std::string>("second"));
    TS_TRY(first, call.optional_arg<std::string>("first"));
    return Json(first.value_or("") + second.value_or(""));
  });
  // Passing over "second" is allowed: reads have to move forward through the declared list but
  // needn't touch each name.
  table_.add("skips_an_optional", app::Mode::Now, {"first", "second", "third"},
             [](app::Invocation& call) -> app::Reply {
               TS_TRY(first, call.arg<std::string>("first"));
               TS_TRY(third, call.arg<std::string>("third"));
               return Json(first + third);
             });
  const Case cases[] = {
      // Whatever the call carries, the undeclared read fails the same way.
      {"reads_undeclared", R"({"path":"a"})",
       "programming error: command `reads_undeclared` reads argument `extra`, which it does not declare", true},
      {"reads_undeclared", R"({"path":"a","extra":"b"})",
       "programming error: command `reads_undeclared` reads argument `extra`, which it does not declare", true},
      {"reads_out_of_order", "{}",
       "programming error: command `reads_out_of_order` reads argument `first` after `second`, against the order it "
       "declares",
       true},
      {"skips_an_optional", R"({"first":"a","third":"c"})", R"("ac")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto reply = call(c.name, Json::parse(c.args));
    if (c.error) {
      ASSERT_FALSE(reply.has_value()) << core::json::dump(*reply);
      EXPECT_EQ(reply.error(), c.want);
    } else {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(core::json::dump(*reply), c.want);
    }
  }
}

// Whatever a body throws ends in the dispatcher, once, as the call's answer
// on the thread that ran it: nothing reaches the caller of the dispatcher.
TEST(DispatcherFailures, AThrowingBodyAnswersAClearTextInEveryMode) {
  const app::Mode modes[] = {app::Mode::Now, app::Mode::Task, app::Mode::Blocking, app::Mode::Transfer};
  app::App app;
  app::CommandTable table;
  // Registers three failing commands for each mode, with the index of the mode in the name, since
  // a table refuses a name it already holds.
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    const std::string n = std::to_string(i);
    table.add("throws_" + n, modes[i], {"value"}, [](app::Invocation& call) -> app::Reply {
      TS_TRY(value, call.arg<std::string>("value"));
      throw std::runtime_error("broken " + value);
    });
    // An int isn't a std::exception and carries no message, so the answer falls back to a fixed
    // text.
    table.add("throws_other_" + n, modes[i], {}, [](app::Invocation&) -> app::Reply { throw 42; });
    // The last argument of add is a prefix that replaces the usual "command ... failed: " in front
    // of the exception's message.
    table.add("throws_prefixed_" + n, modes[i], {}, [](app::Invocation&) -> app::Reply {
      throw std::length_error("too long");
    }, "не удалось: ");
  }
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    const std::string n = std::to_string(i);
    SCOPED_TRACE("mode " + n);
    const std::pair<std::string, std::string> cases[] = {
        {"throws_" + n, "command throws_" + n + " failed: broken x"},
        {"throws_other_" + n, "command throws_other_" + n + " failed: the command ended abnormally"},
        {"throws_prefixed_" + n, "не удалось: too long"},
    };
    for (const auto& [name, want] : cases) {
      std::future<app::Reply> reply;
      // Now commands run inside this call, so an exception escaping from one would surface here.
      // The same arguments go to all three commands; the two that declare none are unaffected by
      // the extra key.
      EXPECT_NO_THROW(reply = app::dispatch(app, table, name, Json{{"value", "x"}}));
      // Kept outside the no-throw check: get() would rethrow an exception stored in the future, so
      // returning normally shows that the failure arrived as an ordinary answer.
      auto answer = reply.get();
      ASSERT_FALSE(answer.has_value()) << name;
      EXPECT_EQ(answer.error(), want);
    }
  }
}

// Commands that hold their worker until released, to fill one pool.
struct Holders {
  // Guards holding. The release goes through the future and needs no lock.
  std::mutex mutex;
  std::condition_variable changed;
  unsigned holding = 0;
  std::promise<void> release;
  // Shared, so that many workers can wait for one release. It is initialised from the promise
  // above, and members are initialised in declaration order, so the two must not change places.
  std::shared_future<void> released = release.get_future().share();

  // Reports itself as holding, then blocks with the mutex already given back. Waiting under the
  // lock would keep other workers from being counted and wait_for_holding from ever seeing its
  // number. Calls that start after the release pass straight through.
  void hold() {
    {
      std::lock_guard lock(mutex);
      ++holding;
    }
    changed.notify_all();
    released.wait();
  }
  // Returns once at least count bodies are inside hold(), which proves that this many workers are
  // occupied and not merely that the calls were queued. The predicate also covers workers that
  // arrived before the wait began.
  void wait_for_holding(unsigned count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holding >= count; });
  }
};

// Each pool's workers busy (the transfer pool with stalled downloads, the
// task pool with slow tasks) hold up no command of another mode.
TEST(DispatcherPools, AFullPoolHoldsUpNoOtherMode) {
  // Now is left out because such a command runs on the calling thread, so holding it would block
  // the test itself.
  const std::pair<app::Mode, unsigned> filled[] = {
      {app::Mode::Task, app::App::task_workers()},
      {app::Mode::Blocking, app::App::blocking_workers()},
      {app::Mode::Transfer, app::App::transfer_workers()},
  };
  const std::pair<app::Mode, const char*> quick[] = {{app::Mode::Now, "quick_now"},
                                                     {app::Mode::Task, "quick_task"},
                                                     {app::Mode::Blocking, "quick_blocking"},
                                                     {app::Mode::Transfer, "quick_transfer"}};
  for (const auto& [mode, workers] : filled) {
    SCOPED_TRACE("filled mode " + std::to_string(static_cast<int>(mode)));
    // Declared before the app and the table, so it is destroyed after them: the handler keeps a
    // reference to it.
    Holders holders;
    app::App app;
    app::CommandTable table;
    table.add("hold", mode, {}, [&holders](app::Invocation&) -> app::Reply {
      holders.hold();
      return Json(nullptr);
    });
    for (const auto& [quick_mode, name] : quick) {
      table.add(name, quick_mode, {}, [](app::Invocation&) -> app::Reply { return Json(true); });
    }
    std::vector<std::future<app::Reply>> held;
    // Two calls more than the pool has workers. With 4 workers, 4 of the 6 calls hold and 2 stay
    // queued.
    for (unsigned i = 0; i < workers + 2; ++i) held.push_back(app::dispatch(app, table, "hold", Json::object()));
    // The quick commands must not be sent earlier, since a worker that is still free could answer
    // them and the check would prove nothing.
    holders.wait_for_holding(workers);
    for (const auto& [quick_mode, name] : quick) {
      // A quick command of the filled mode would queue behind the held calls and couldn't answer
      // before the release below.
      if (quick_mode == mode) continue;
      auto reply = app::dispatch(app, table, name, Json::object());
      // The wait ends as soon as the answer is there; the long limit just leaves room for a slow
      // machine.
      ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
      EXPECT_TRUE(reply.get().has_value()) << name;
    }
    // The calls beyond the pool's size wait their turn in that pool.
    EXPECT_EQ(held.back().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // One release frees the current holders and lets the two queued calls run through. Collecting
    // each reply then confirms that queued calls are delayed, not dropped.
    holders.release.set_value();
    for (auto& reply : held) EXPECT_TRUE(reply.get().has_value());
  }
}

// Records what the automation commands emit.
class RecordingSink final : public core::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    // Commands may emit from a worker thread while the test reads, so each access to the list
    // takes the lock.
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), core::json::dump(payload));
  }
  // Records the index of the value and drops the channel number, so entries read "channel 0",
  // "channel 1" and so on.
  void channel_send(std::uint32_t, std::uint64_t index, const Json& value) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back("channel " + std::to_string(index), core::json::dump(value));
  }
  // Returns a copy made under the lock, so the caller can go through it while more events arrive.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Wraps the number 1 in depth arrays, so a depth of 2 gives [[1]]. It works from the inside out in
// a loop and moves the value at each step, so the depth of the result costs no call stack while
// building it.
Json nested_value(std::size_t depth) {
  Json value = 1;
  for (std::size_t i = 0; i < depth; ++i) {
    Json wrapper = Json::array();
    wrapper.push_back(std::move(value));
    value = std::move(wrapper);
  }
  return value;
}

// A free-form argument is walked by the duplicate-key reader; a value nested
// past the limit is refused by name, with no walk that recurses, and nothing
// of the call goes out.
TEST(DispatcherDepth, AFreeFormArgumentNestedTooDeepIsRefused) {
  app::App app;
  RecordingSink sink;
  app.set_event_sink(&sink);
  app::CommandTable table;
  app::add_automation_commands(table);
  const std::string too_deep = "JSON nested deeper than 128 levels";
  // 129 is the first depth past the limit and checks the exact boundary. 100,000 is deep enough
  // that a walk with one call per level could exhaust the stack.
  for (const std::size_t depth : {std::size_t{129}, std::size_t{100'000}}) {
    SCOPED_TRACE(depth);
    // Built by moving, never copied: a copy would itself recurse.
    Json emit_args = Json::object();
    emit_args["event"] = "deep";
    emit_args["payload"] = nested_value(depth);
    auto reply = app::dispatch(app, table, "automation_emit", std::move(emit_args)).get();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "invalid args `payload` for command `automation_emit`: " + too_deep);

    Json channel_args = Json::object();
    channel_args["onValues"] = "__CHANNEL__:7";
    channel_args["values"] = Json::array();
    // An acceptable value stands before the deep one. If values were sent as they are read, this
    // one would already be out when the second is refused.
    channel_args["values"].push_back("first");
    channel_args["values"].push_back(nested_value(depth));
    auto streamed = app::dispatch(app, table, "automation_channel", std::move(channel_args)).get();
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error(), "invalid args `values` for command `automation_channel`: " + too_deep);
  }
  // Checked after both depths and both commands, so a single event from any of the four refused
  // calls fails the test.
  EXPECT_TRUE(sink.events().empty());

  Json within = Json::object();
  within["event"] = "deep";
  // Exactly at the limit, which has to pass: together with 129 above it fixes the boundary from
  // both sides.
  within["payload"] = nested_value(128);
  auto reply = app::dispatch(app, table, "automation_emit", std::move(within)).get();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const auto events = sink.events();
  // Has to stop the test when the count is wrong, because the lines below index the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "deep");
  EXPECT_EQ(events[0].second, core::json::dump(nested_value(128)));
}

TEST(CommandTableTest, DuplicateNamesAreAProgrammingError) {
  app::CommandTable table;
  table.add("same_name", app::Mode::Now, {}, [](app::Invocation&) -> app::Reply { return Json(); });
  // The second registration ends the process, so EXPECT_DEATH runs it in a child process and looks
  // for the text in what the child writes to stderr. The first registration stays outside, so a
  // failure there isn't mistaken for the expected one.
  EXPECT_DEATH(table.add("same_name", app::Mode::Now, {},
                         [](app::Invocation&) -> app::Reply { return Json(); }),
               "cannot be registered");
}

}  // namespace
