// open_external_url and path_exists with real files, links and a real opener
// process started by the command.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"

namespace fs = std::filesystem;

namespace {

using app::Json;

class ShellCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps two test processes running at the same time out of each
    // other's folder.
    dir_ = fs::temp_directory_path() / ("tessaro-shell-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The environment outlives the fixture, so the opener variable is cleared along with the
    // folder that held the script.
    fs::remove_all(dir_);
    ::unsetenv("TESSARO_URL_OPENER");
  }
  app::Reply call(const std::string& name, Json args) {
    // dispatch answers with a future; get() blocks until the command has finished, so the tests
    // can check its effects straight away.
    return app::dispatch(app_, table_, name, std::move(args)).get();
  }

  // An opener that records its arguments, one per line.
  fs::path recording_opener() {
    const fs::path script = dir_ / "opener.sh";
    // The script loops over "$@", so an argument with a space stays on one line and a split one
    // would show up as two. It appends, so the log grows over several calls.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                          << (dir_ / "opened.txt").string() << "'\n";
    // The script is started as a program of its own, which needs the execute bit that a newly
    // written file lacks.
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("TESSARO_URL_OPENER", script.c_str(), 1);
    return dir_ / "opened.txt";
  }

  // Waits up to 200 times 10 ms, about two seconds, because the opener runs on its own after the
  // command has replied. If the file never appears, the stream fails to open and the result is an
  // empty string.
  static std::string read_when_present(const fs::path& file) {
    for (int i = 0; i < 200 && !fs::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Children of this process that have ended but were never collected.
  static int zombie_children() {
    int zombies = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      // Entries of /proc that are not processes have no such line, and a process may end between
      // the listing and the read; both are skipped.
      if (!std::getline(stat, line)) continue;
      // The program name stands in parentheses and may itself hold spaces or a ')', so the fields
      // are counted from the last one. In "12 (a) b) Z 7" that leaves "Z 7": state Z, parent 7.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == self && state == "Z") ++zombies;
    }
    return zombies;
  }

  fs::path dir_;
  app::App app_;
  app::CommandTable table_ = app::build_command_table();
};

TEST_F(ShellCommandsTest, PathExistsAnswersOnlyForRegularFilesFollowingLinks) {
  std::ofstream(dir_ / "song.wav") << "RIFF";
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "song.wav", dir_ / "link-to-file");
  fs::create_symlink(dir_ / "folder", dir_ / "link-to-folder");
  fs::create_symlink(dir_ / "gone.wav", dir_ / "dangling");
  // Links are judged by their target, so a link to a folder and a dangling link both answer false.
  // "song.wav/x" uses a file as a folder, which must give false and not an error.
  const std::pair<fs::path, bool> cases[] = {
      {dir_ / "song.wav", true},        {dir_ / "link-to-file", true},
      {dir_ / "folder", false},         {dir_ / "link-to-folder", false},
      {dir_ / "dangling", false},       {dir_ / "missing.wav", false},
      {dir_ / "song.wav" / "x", false}, {"", false},
      {"relative-nonexistent", false},
  };
  for (const auto& [path, want] : cases) {
    auto reply = call("path_exists", {{"path", path.string()}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // False is still a successful reply; the path is printed on failure because the loop shares
    // one check.
    EXPECT_EQ(*reply, Json(want)) << path;
  }
}

TEST_F(ShellCommandsTest, OpenExternalUrlHandsSupportedSchemesToTheOpener) {
  const fs::path log = recording_opener();
  const std::string opened[] = {"https://example.org/a?b=c d", "http://127.0.0.1:8787/",
                                "mailto:band@example.org", "tel:"};
  // Grows with each URL, since the opener appends to one log; the comparison therefore also
  // catches a URL that was opened twice.
  std::string expected;
  for (const auto& url : opened) {
    auto reply = call("open_external_url", {{"url", url}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->is_null());
    expected += url + "\n";
    // One argument per URL, exactly as given: no shell word splitting.
    for (int i = 0; i < 200 && read_when_present(log) != expected; ++i) {
      // The file may exist before the script has written its line, so the content is polled as
      // well as the file's presence.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_when_present(log), expected);
  }
  // The opener may end slightly after its output is seen, so collecting it gets up to two seconds
  // before the count is checked.
  for (int i = 0; i < 200 && zombie_children() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(ShellCommandsTest, OpenExternalUrlRefusesOtherSchemesWithoutStartingAnything) {
  const fs::path log = recording_opener();
  const char* refused[] = {"file:///etc/passwd", "javascript:alert(1)", "ftp://host/x",
                           "HTTPS://EXAMPLE.ORG", "Mailto:x@y", "//example.org", "", " https://a"};
  for (const char* url : refused) {
    auto reply = call("open_external_url", {{"url", url}});
    ASSERT_FALSE(reply.has_value()) << url;
    EXPECT_EQ(reply.error(), "unsupported external URL scheme");
  }
  // An opener started by mistake would need a moment to write its log; checking at once could pass
  // too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(ShellCommandsTest, OpenExternalUrlReportsAnOpenerThatCannotStart) {
  ::setenv("TESSARO_URL_OPENER", (dir_ / "no-such-opener").c_str(), 1);
  auto reply = call("open_external_url", {{"url", "https://example.org"}});
  ASSERT_FALSE(reply.has_value());
  // The failed start itself has to reach the caller. The text is the system's message for error 2,
  // so the command must learn the result of the start before it replies.
  EXPECT_EQ(reply.error(), "No such file or directory (os error 2)");
}

}  // namespace
