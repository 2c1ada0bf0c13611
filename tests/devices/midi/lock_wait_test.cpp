// A MIDI test that waits for the machine's turn, or finds every name of a
// JACK server of its own taken, while another process holds it says who
// that is: at once, then every so often with how long it has waited, and
// in a line scripts/run-tests prints if the test ends still waiting. The
// holder is a second process, the way another run on the machine is; the
// locks are in a folder of the test's own, never the machine's.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "support/midi/jack_server.hpp"
#include "support/midi/jack_turn.hpp"
#include "support/midi/lock_wait.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lines read from a descriptor as they come, for a bounded time.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The first line after those taken so far that holds `part`; empty when
  // none came within `limit`.
  std::string next_with(std::string_view part, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!lines_.empty()) {
        std::string line = std::move(lines_.front());
        lines_.erase(lines_.begin());
        seen_ += line + "\n";
        if (line.find(part) != std::string::npos) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
        if (left.count() <= 0) return {};
        continue;
      }
      char buffer[4096];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return {};
      rest_.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t at; (at = rest_.find('\n')) != std::string::npos; rest_.erase(0, at + 1)) {
        lines_.push_back(rest_.substr(0, at));
      }
    }
  }
  const std::string& seen() const { return seen_; }

 private:
  int fd_;
  std::string rest_;
  std::vector<std::string> lines_;
  std::string seen_;
};

// This process's stderr into a pipe while it lives, then back; what it
// caught goes on to the real stderr too, for the test's output.
class StderrCapture {
 public:
  StderrCapture() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read_ = ends[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    reader_.emplace(read_);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fprintf(stderr, "%s", reader_->seen().c_str());
    ::close(read_);
  }
  LineReader& lines() { return *reader_; }

 private:
  int read_ = -1;
  int saved_ = -1;
  std::optional<LineReader> reader_;
};

// A second process holding the flock of `path`: `flock` itself, which runs
// a shell that becomes `cat` with the lock's open file, until its input ends.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int input[2], output[2];
    EXPECT_EQ(::pipe(input), 0);
    EXPECT_EQ(::pipe(output), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::string shell = "echo $$; exec cat";
    std::vector<std::string> args = {"flock", path, "-c", shell};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&flock_, "flock", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    output_ = output[0];
    LineReader out(output_);
    const std::string pid = out.next_with("");  // once the lock is held
    cat_ = static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
    EXPECT_GT(cat_, 0) << "flock never took " << path;
  }
  ~Holder() { release(); }

  pid_t flock_pid() const { return flock_; }
  pid_t cat_pid() const { return cat_; }

  // The process that took the lock ends; its child keeps the open file and
  // with it the lock, as a server keeps its name after the test that
  // started it was killed.
  void kill_flock() {
    ::kill(flock_, SIGKILL);
    ::waitpid(flock_, nullptr, 0);
    flock_ = -1;
  }
  void release() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (flock_ > 0) ::waitpid(flock_, nullptr, 0);  // after its `cat`
    flock_ = -1;
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }

 private:
  pid_t flock_ = -1;
  pid_t cat_ = -1;
  int input_ = -1;
  int output_ = -1;
};

class LockWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/tessaro-lock-wait.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    fs::create_directory(waits());
    set("TESSARO_MIDI_LOCKS", folder_);
    set("TESSARO_TURN_WAITS", waits());
    set("TESSARO_TURN_REPORT_SECONDS", "0.05");
  }
  void TearDown() override {
    for (const auto& [name, value] : previous_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(folder_);
  }
  void set(const std::string& name, const std::string& value) {
    const char* was = std::getenv(name.c_str());
    previous_.emplace_back(name, was != nullptr ? std::optional<std::string>(was) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::string turn() const { return folder_ + "/tessaro-midi-tests.lock"; }
  std::string waits() const { return folder_ + "/waits"; }
  std::vector<std::string> wait_notes() const {
    std::vector<std::string> notes;
    for (const auto& entry : fs::directory_iterator(waits())) {
      if (entry.path().filename().string().starts_with(".")) continue;  // one being written
      std::ifstream in(entry.path());
      notes.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return notes;
  }

  std::string folder_;
  std::vector<std::pair<std::string, std::optional<std::string>>> previous_;
};

TEST_F(LockWaitTest, ATurnFreeAtOnceIsTakenWithoutAWord) {
  StderrCapture captured;
  { midi_test::JackTurn turn; }
  EXPECT_EQ(captured.lines().next_with("", 0ms), "");
  EXPECT_TRUE(wait_notes().empty());
}

// Whoever holds the turn is named: the process that took it, or once that
// one is gone, the process that still has its open file.
TEST_F(LockWaitTest, AWaitForTheTurnSaysWhoHoldsItAndHowLongUntilItIsTaken) {
  for (const bool locker_gone : {false, true}) {
    SCOPED_TRACE(locker_gone ? "the locker gone, its child holding on" : "the locker holding");
    Holder holder(turn());
    const pid_t holding = locker_gone ? holder.cat_pid() : holder.flock_pid();
    const std::string command = locker_gone ? "(cat)" : "(flock " + turn() + " -c echo $$; exec cat)";
    if (locker_gone) holder.kill_flock();
    const std::string named = "held by pid " + std::to_string(holding) + " " + command;

    StderrCapture captured;
    std::optional<midi_test::JackTurn> turn_held;
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
      turn_held.emplace();
      taken = true;
    });
    const std::string first = captured.lines().next_with("waiting for");
    EXPECT_EQ(first.rfind("waiting for the machine's MIDI test turn (" + turn() + "), " + named, 0), 0u) << first;
    if (!locker_gone) {
      EXPECT_NE(first.find(", started by pid " + std::to_string(::getpid()) + " ("), std::string::npos) << first;
    }
    const std::string again = captured.lines().next_with("still waiting");
    EXPECT_EQ(again.rfind("still waiting for the machine's MIDI test turn after ", 0), 0u) << again;
    EXPECT_NE(again.find(" s, " + named), std::string::npos) << again;

    // What the run prints if the test ends here: who waited, how long, for
    // what, and who held it.
    const auto notes = wait_notes();
    EXPECT_EQ(notes.size(), 1u);
    for (const std::string& note : notes) {
      EXPECT_EQ(note.rfind(midi_test::command_of(::getpid()) + ": waited ", 0), 0u) << note;
      EXPECT_NE(note.find(" s for the machine's MIDI test turn (" + turn() + "), " + named), std::string::npos) << note;
    }
    EXPECT_FALSE(taken);

    holder.release();
    EXPECT_NE(captured.lines().next_with("took the machine's MIDI test turn after "), "");
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(wait_notes().empty()) << "a wait that ended leaves no line for the run";
  }
}

TEST_F(LockWaitTest, EveryNameOfAServerOfItsOwnHeldSaysWhoHoldsEach) {
  Holder first(folder_ + "/tessaro-own-1.lock");
  Holder second(folder_ + "/tessaro-own-2.lock");
  midi_test::OwnJackServer server;
  EXPECT_FALSE(server.start());
  const std::string log = server.log();
  for (const auto& [slot, holder] : {std::pair{1, &first}, std::pair{2, &second}}) {
    const std::string name = "tessaro-own-" + std::to_string(slot);
    EXPECT_NE(log.find(name + " (" + folder_ + "/" + name + ".lock) by pid " + std::to_string(holder->flock_pid()) +
                       " (flock "),
              std::string::npos)
        << log;
  }
}

}  // namespace
