// Finding the companion application and starting it detached.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "core/log.hpp"
#include "fakes/kestrin_host/fake_host.hpp"
#include "kestrin/launch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrin_test;
using namespace std::chrono_literals;

// A file that does not exist gives an empty string, so callers can poll for one that has yet to be
// written.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits (in real time: another process writes it) until the file holds text.
std::string wait_for_file(const fs::path& path) {
  // Up to 500 rounds of 10 ms, about five seconds. The closing newline shows that the line is
  // complete; text without it may be half written. After that time whatever is there is returned,
  // and the caller's comparison fails.
  for (int i = 0; i < 500; ++i) {
    std::string text = read_file(path);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(10ms);
  }
  return read_file(path);
}

// The search for the application depends on environment variables, which belong to the whole
// process. The fixture therefore clears them for each test and puts them back afterwards.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TESSARO_QUORREL_PATH", "TESSARO_KESTRIN_PATH", "HOME"}) {
      const char* value = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty string, so that
      // TearDown can restore either state exactly.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("HOME", "/nonexistent-home", 1);
    // The process id and the test name keep runs side by side out of each other's files. Process
    // ids are used again, so a leftover directory is removed first.
    dir_ = fs::temp_directory_path() / ("kestrin-launch-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    app_.states().manage<kestrin::ManagedCore>();
    app::add_kestrin_commands(table_);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    fs::remove_all(dir_);
  }

  // A host stand-in: writes the name it was started under, then exits.
  fs::path script(const std::string& name, int exit_code = 0, bool executable = true) {
    const fs::path path = dir_ / name;
    // $0 is the path the script was started under, which shows what was really run. The temporary
    // stream is closed at the end of this statement, so the script is complete before it is
    // started.
    std::ofstream(path) << "#!/bin/sh\necho \"$0\" > '" << (dir_ / "started").string() << "'\nexit " << exit_code
                        << "\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  app::Reply call(const std::string& name, Json args = Json::object()) {
    return app::dispatch(app_, table_, name, std::move(args)).get();
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  fs::path dir_;
  app::App app_;
  app::CommandTable table_;
};

TEST_F(LaunchTest, PreferredPathsAreTrimmedOfUnicodeWhiteSpace) {
  EXPECT_EQ(kestrin::preferred_path(std::nullopt), std::nullopt);
  EXPECT_EQ(kestrin::preferred_path(""), std::nullopt);
  // The no-break space and the ideographic space count as white space too, and a path of nothing
  // else is no path.
  EXPECT_EQ(kestrin::preferred_path(" \t\n\u00a0\u3000"), std::nullopt);
  // Only the ends are trimmed; the space inside the name stays.
  EXPECT_EQ(kestrin::preferred_path("\u2003 /opt/q host \u00a0\r\n"), "/opt/q host");
  // A byte that is not valid UTF-8 is kept, since a file name may hold any bytes but zero and the
  // slash.
  EXPECT_EQ(kestrin::preferred_path(" a\xff "), "a\xff");
}

TEST_F(LaunchTest, TheCandidatesComeInTheirOrderAndAreAllNamedWhenNoneExists) {
  ::setenv("TESSARO_QUORREL_PATH", "", 1);
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const fs::path bin = fs::path(exe).parent_path();
  // The message has to be valid text, so the stray byte shows up as U+FFFD. The variable set to an
  // empty string still takes its place in the list, seen as the gap in ", , ".
  auto found = kestrin::find_app(std::string("/nowhere/q\xff"));
  ASSERT_FALSE(found);
  const std::string dev_tail = "/src/../../prototype-host/build/TessaroKestrin_artefacts/Release/Tessaro Quorrel";
  const std::string expected_head = "Quorrel was not found. Checked: /nowhere/q\uFFFD, , " +
                                    (bin.parent_path() / "lib/tessaro/tessaro-quorrel").string() + ", " +
                                    (bin / "tessaro-quorrel").string() +
                                    ", /usr/bin/tessaro-quorrel, /nonexistent-home/.local/bin/tessaro-quorrel, ";
  // Only the beginning and the end are compared, because the path between them starts with a
  // directory that depends on the build.
  EXPECT_EQ(found.error().substr(0, expected_head.size()), expected_head);
  EXPECT_TRUE(found.error().ends_with(dev_tail + ", /usr/bin/tessaro-kestrin")) << found.error();

  // An older name wins over later places; the path comes back as it stands.
  const fs::path older = script("older host");
  ::setenv("TESSARO_KESTRIN_PATH", older.c_str(), 1);
  found = kestrin::find_app(std::nullopt);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, older.string());
}

TEST_F(LaunchTest, LaunchOpensNothingWhileTheHostAnswersEvenWithARefusal) {
  // Even a refusal proves that a host is there, so it counts as running.
  FakeHost host([&](const Json&) { return Answer::json({{"ok", false}, {"error", "starting"}}); });
  auto reply = call("kestrin_launch", {{"preferredPath", "/nowhere"}});
  ASSERT_TRUE(reply) << reply.error();
  // The path is empty because no search was made; otherwise "/nowhere" would have led to an error.
  EXPECT_EQ(core::json::dump(*reply), R"({"launched":false,"alreadyRunning":true,"path":""})");
  EXPECT_EQ(host.commands(), std::vector<std::string>{"status"});
}

TEST_F(LaunchTest, LaunchStartsTheTrimmedPreferredPathWhenNoHostAnswers) {
  // The space in the name shows that the path is passed on whole and not split into words.
  const fs::path host = script("quorrel host");
  auto reply = call("kestrin_launch", {{"preferredPath", "  " + host.string() + " \n"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["launched"], true);
  EXPECT_EQ((*reply)["alreadyRunning"], false);
  EXPECT_EQ((*reply)["path"], host.string());
  EXPECT_EQ(wait_for_file(dir_ / "started"), host.string() + "\n");

  // A preferred path of blanks counts as none: the list of checked places starts straight with the
  // one beside the test program, as both variables are unset here.
  auto missing = call("kestrin_launch", {{"preferredPath", "   "}});
  ASSERT_FALSE(missing);
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_TRUE(missing.error().starts_with("Quorrel was not found. Checked: " +
                                          (bin.parent_path() / "lib/tessaro/tessaro-quorrel").string() + ", "))
      << missing.error();
}

TEST_F(LaunchTest, OpenDoesNotAskTheHostAndStartsItAgain) {
  // Present only to show that it is not asked; kestrin_launch would have found it and started
  // nothing.
  FakeHost running([&](const Json&) { return Answer::ok(); });
  const fs::path host = script("quorrel");
  auto reply = call("kestrin_open", {{"preferredPath", host.string()}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(core::json::dump(*reply), R"({"launched":true,"alreadyRunning":false,"path":")" + host.string() + "\"}");
  EXPECT_EQ(wait_for_file(dir_ / "started"), host.string() + "\n");
  EXPECT_TRUE(running.lines().empty());
}

TEST_F(LaunchTest, APathBeginningWithADashIsNeverTakenForAnOption) {
  script("-x");
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  // The path is relative, so it is found only while dir_ is the current directory.
  auto reply = call("kestrin_open", {{"preferredPath", "-x"}});
  // Waiting comes before the change back, so the child can still find its script. The change back
  // comes before the assertions, because a failing one would leave the process in a directory that
  // TearDown deletes.
  const std::string started = wait_for_file(dir_ / "started");
  fs::current_path(previous);
  ASSERT_TRUE(reply) << reply.error();
  // The caller gets the path as it was given; the "./" is added only for starting it.
  EXPECT_EQ((*reply)["path"], "-x");
  // Given as "-x", the script's interpreter would have switched on tracing
  // and read its program from standard input instead.
  EXPECT_EQ(started, "./-x\n");
}

TEST_F(LaunchTest, FailuresToStartAreErrorsAndAnUnsuccessfulExitIsLogged) {
  // The file exists and so is found, but it lacks the execute permission, so the start itself
  // fails.
  const fs::path plain = script("not-executable", 0, false);
  auto refused = call("kestrin_open", {{"preferredPath", plain.string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not open Quorrel: Permission denied (os error 13)");

  const fs::path logs = dir_ / "logs";
  core::log::init({.dir = logs, .product_file = "Tessaro.log", .second_file = "tessaro.log", .to_stdout = false});
  // The script ends with status 3, but the command has succeeded by then: it answers for the
  // start, and a bad exit only reaches the log.
  ASSERT_TRUE(call("kestrin_open", {{"preferredPath", script("failing", 3).string()}}));
  std::string log;
  // The exit is noticed some time after the reply, so the log is flushed and read again for up to
  // about five seconds.
  for (int i = 0; i < 500 && log.find("exited") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    core::log::flush();
    log = read_file(logs / "tessaro.log");
  }
  EXPECT_NE(log.find("[kestrin][WARN] Quorrel open helper exited: exit status: 3"), std::string::npos) << log;
}

TEST_F(LaunchTest, LaunchGivesUpWhenTheLockStaysBusy) {
  auto& core = *app_.state<kestrin::ManagedCore>();
  auto held = kestrin::lock_core(core);
  SleepAdvancedClock clock;
  // Run on a thread of its own, because this one holds the lock for the whole test.
  auto result = std::async(std::launch::async, [&] {
                  return kestrin::launch_app(core, script("quorrel").string(), clock);
                }).get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Quorrel connection is busy; wait for the current command and retry");
  // Gives a script started by mistake the time to leave its file; checking at once could miss it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(dir_ / "started"));
}

}  // namespace
