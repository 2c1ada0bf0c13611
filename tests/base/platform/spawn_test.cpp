// Starting programs detached: no shell between us and them, the system's
// text when they cannot start, and the way they ended for whoever asks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "platform/spawn.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the program and waits (in real time: it is another process) for
// the reaper to report its end.
platform::ExitStatus run(const std::string& program, const std::vector<std::string>& args,
                         bool new_session = false) {
  auto ended = std::make_shared<std::promise<platform::ExitStatus>>();
  auto future = ended->get_future();
  auto started = platform::spawn_detached(
      program, args, {.new_session = new_session, .on_exit = [ended](const platform::ExitStatus& s) {
                        ended->set_value(s);
                      }});
  EXPECT_TRUE(started) << started.error();
  if (!started || future.wait_for(10s) != std::future_status::ready) return {-1, -1};
  return future.get();
}

TEST(Spawn, ReportsHowTheProgramEnded) {
  struct Case {
    std::string script;
    int code, signal;
    std::string text;
    bool success;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, "exit status: 0", true},
      {"exit 3", 3, 0, "exit status: 3", false},
      {"kill -9 $$", 0, 9, "signal: 9 (SIGKILL)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto status = run("/bin/sh", {"-c", c.script});
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.signal, c.signal);
    EXPECT_EQ(status.text(), c.text);
    EXPECT_EQ(status.success(), c.success);
  }
}

TEST(Spawn, ArgumentsReachTheProgramAsTheyAreAndItRunsInAGroupOrSessionOfItsOwn) {
  const fs::path dir = fs::temp_directory_path() / ("spawn-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path out = dir / "out";
  // The script is ours; the arguments after it are data, never shell syntax.
  const std::string script = "printf '%s\\n' \"$@\" > '" + out.string() + "'; cut -d' ' -f5,6 /proc/$$/stat >> '" +
                             out.string() + "'";
  for (bool session : {false, true}) {
    SCOPED_TRACE(session);
    const auto status = run("/bin/sh", {"-c", script, "sh", "a b", "$(touch " + (dir / "x").string() + ")", ";"},
                            session);
    EXPECT_TRUE(status.success()) << status.text();
    std::ifstream in(out);
    std::string first, second, third, ids;
    std::getline(in, first);
    std::getline(in, second);
    std::getline(in, third);
    std::getline(in, ids);
    EXPECT_EQ(first, "a b");
    EXPECT_EQ(second, "$(touch " + (dir / "x").string() + ")");
    EXPECT_EQ(third, ";");
    EXPECT_FALSE(fs::exists(dir / "x"));
    long pgid = 0, sid = 0;
    std::istringstream(ids) >> pgid >> sid;
    EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
    if (session) EXPECT_NE(sid, static_cast<long>(::getsid(0)));
    else EXPECT_EQ(sid, static_cast<long>(::getsid(0)));
  }
  fs::remove_all(dir);
}

TEST(Spawn, AProgramThatCannotStartIsTheSystemsText) {
  auto missing = platform::spawn_detached("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // Not looked up on the search path.
  auto bare = platform::spawn_detached("sh", {"-c", "exit 0"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "No such file or directory (os error 2)");
}

}  // namespace
