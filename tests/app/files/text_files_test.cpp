// save_text, read_text and file_digest through the real dispatcher, on real
// files; a write that runs out of space half-way on a tiny tmpfs.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <regex>

#include "app/files/support.hpp"
#include "app/process.hpp"
#include "dataio/text_files.hpp"
#include "fakes/http_server/http_server.hpp"

namespace dataio_test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLimit = 33'554'432;

class TextFilesTest : public DataioTest {};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST_F(TextFilesTest, SaveReplacesTheFileWholeWithOwnerOnlyMode) {
  const fs::path target = dir_ / "project.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  EXPECT_EQ(ok("save_text", {{"path", target.string()}, {"contents", "{\"songs\":[]}"}}), Json(nullptr));
  EXPECT_EQ(read_file(target), "{\"songs\":[]}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(listing(dir_), std::vector<std::string>{"project.json"});
  EXPECT_EQ(ok("read_text", {{"path", target.string()}}), Json("{\"songs\":[]}"));
}

TEST_F(TextFilesTest, SavePathsAreSplitOnTheirLastRealComponent) {
  fs::create_directory(dir_ / "sub");
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  // A bare name lands in the current folder; a relative folder is joined to
  // it; repeated separators do not count.
  EXPECT_EQ(ok("save_text", {{"path", "bare.json"}, {"contents", "a"}}), Json(nullptr));
  EXPECT_EQ(ok("save_text", {{"path", "sub//rel.json"}, {"contents", "b"}}), Json(nullptr));
  fs::current_path(previous);
  EXPECT_EQ(read_file(dir_ / "bare.json"), "a");
  EXPECT_EQ(read_file(dir_ / "sub" / "rel.json"), "b");
  for (const char* path : {"/", "", "///"}) {
    EXPECT_EQ(error("save_text", {{"path", path}, {"contents", "x"}}), "у файла нет родительского каталога") << path;
  }
}

TEST_F(TextFilesTest, SizeLimitCountsUtf8BytesOnBothSides) {
  const fs::path target = dir_ / "big.json";
  // Two-byte letters: the limit is in bytes, not characters.
  std::string exact;
  exact.reserve(kLimit + 1);
  while (exact.size() < kLimit) exact += "я";
  ASSERT_EQ(exact.size(), kLimit);
  EXPECT_EQ(ok("save_text", {{"path", target.string()}, {"contents", exact}}), Json(nullptr));
  EXPECT_EQ(fs::file_size(target), kLimit);
  EXPECT_EQ(ok("read_text", {{"path", target.string()}}).get<std::string>().size(), kLimit);

  const fs::path other = dir_ / "other.json";
  EXPECT_EQ(error("save_text", {{"path", other.string()}, {"contents", exact + "x"}}), "файл проекта превышает 32 МБ");
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(temp_files(dir_).empty());

  write_file(other, exact + "x");
  EXPECT_EQ(error("read_text", {{"path", other.string()}}), "файл проекта превышает 32 МБ");
}

TEST_F(TextFilesTest, SaveFailuresNameTheTemporaryPathAndLeaveNothing) {
  const std::string missing = (dir_ / "no-such-folder").string();
  const std::string text = error("save_text", {{"path", missing + "/p.json"}, {"contents", "x"}});
  EXPECT_TRUE(std::regex_match(text, std::regex("No such file or directory \\(os error 2\\) at path \"" + missing +
                                                "/\\.tessaro-tmp-[A-Za-z0-9]{6}\"")))
      << text;
  // Renaming over a folder fails after the temporary file was written.
  fs::create_directory(dir_ / "taken");
  write_file(dir_ / "taken" / "inside", "keep");
  EXPECT_EQ(error("save_text", {{"path", (dir_ / "taken").string()}, {"contents", "x"}}),
            "Is a directory (os error 21)");
  EXPECT_EQ(listing(dir_), std::vector<std::string>{"taken"});
  EXPECT_EQ(read_file(dir_ / "taken" / "inside"), "keep");
  EXPECT_TRUE(error("save_text", {{"path", (dir_ / "a").string() + std::string(1, '\0') + "b"}, {"contents", "x"}})
                  .find("NUL") != std::string::npos);
}

// A disk that fills up while the text is written: the old file stays as it
// was and no temporary file is left. A 64 KiB tmpfs when this process may
// mount one, else a file-size limit on the process.
TEST_F(TextFilesTest, WriteThatRunsOutOfSpaceKeepsTheOldFile) {
  const fs::path small = dir_ / "small";
  fs::create_directory(small);
  struct Mount {
    const fs::path& where;
    bool done = ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64k") == 0;
    ~Mount() {
      if (done) ::umount(where.c_str());
    }
  } tiny{small};
  const bool mounted = tiny.done;
  RecordProperty("full_disk", mounted ? "tmpfs" : "file size limit");
  const fs::path target = small / "project.json";
  write_file(target, "previous version");
  const std::string big(256 * 1024, 'x');
  std::string text;
  if (mounted) {
    text = error("save_text", {{"path", target.string()}, {"contents", big}});
  } else {
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit limited = old;
    limited.rlim_cur = 64 * 1024;
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limited);
    text = error("save_text", {{"path", target.string()}, {"contents", big}});
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
  }
  EXPECT_TRUE(std::regex_match(
      text, std::regex("(No space left on device \\(os error 28\\)|File too large \\(os error 27\\)) at path \"" +
                       small.string() + "/\\.tessaro-tmp-[A-Za-z0-9]{6}\"")))
      << text;
  EXPECT_EQ(read_file(target), "previous version");
  EXPECT_EQ(listing(small), std::vector<std::string>{"project.json"});
}

// How a child process ended and what it wrote back.
struct ChildOutcome {
  int status = 0;
  std::string output;
};

ChildOutcome run_in_child(const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    const std::string text = body();
    (void)!::write(channel[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  ChildOutcome outcome;
  char buffer[4096];
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
    outcome.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(channel[0]);
  ::waitpid(pid, &outcome.status, 0);
  return outcome;
}

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// A process-wide file-size limit (RLIMIT_FSIZE): with the program's start-up
// signal set-up the write past it fails, the save reports it and leaves the
// old file as it was, and the process lives on.
TEST_F(TextFilesTest, AFileSizeLimitFailsTheSaveAndTheProgramLivesOn) {
  const fs::path target = dir_ / "project.json";
  write_file(target, "previous version");
  const ChildOutcome outcome = run_in_child([&] {
    app::prepare_process_signals();
    const struct rlimit limited {256 * 1024, 256 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limited);
    app::App app;
    const app::CommandTable table = app::build_command_table();
    auto reply = app::dispatch(app, table, "save_text",
                               Json{{"path", target.string()}, {"contents", std::string(4 * 1'048'576, 'x')}})
                     .get();
    return reply ? std::string("saved") : reply.error();
  });
  ASSERT_TRUE(WIFEXITED(outcome.status)) << how_it_ended(outcome.status);
  EXPECT_TRUE(std::regex_match(outcome.output, std::regex("File too large \\(os error 27\\) at path \"" +
                                                          dir_.string() + "/\\.tessaro-tmp-[A-Za-z0-9]{6}\"")))
      << outcome.output;
  EXPECT_EQ(read_file(target), "previous version");
  EXPECT_EQ(listing(dir_), std::vector<std::string>{"project.json"});
}

void age(const fs::path& path, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A save killed midway (a real process, SIGKILL) leaves its temporary file
// beside the project. The next save into that folder removes it once it is
// over a minute old, and leaves alone whatever is not the program's own.
TEST_F(TextFilesTest, TheNextSaveRemovesWhatAKilledSaveLeftBehind) {
  const fs::path target = dir_ / "project.json";
  const std::string large(24 * 1'048'576, 'p');
  for (int attempt = 0; attempt < 20 && temp_files(dir_).empty(); ++attempt) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) (void)dataio::save_text(target.string(), large);
    }
    // Killed as soon as its temporary file shows.
    for (int i = 0; i < 20'000 && temp_files(dir_).empty(); ++i) std::this_thread::sleep_for(1ms);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  const auto leftovers = temp_files(dir_);
  ASSERT_EQ(leftovers.size(), 1u) << "no save was caught midway";
  const fs::path leftover = dir_ / leftovers.front();

  // Names and files that are not the program's own, all just as old: another
  // program's temporary file of the form ".tmp" and six letters or digits,
  // this user's and mode 0600, among them.
  write_file(dir_ / ".tmpABCDEF", "another program's");
  ::chmod((dir_ / ".tmpABCDEF").c_str(), 0600);
  write_file(dir_ / ".tessaro-tmp-ABCDE", "five letters");
  write_file(dir_ / ".tessaro-tmp-ABCDEFG", "seven letters");
  write_file(dir_ / ".tessaro-tmp-AB-DEF", "not a letter or digit");
  write_file(dir_ / "x.tessaro-tmp-ABCDEF", "another prefix");
  write_file(dir_ / ".tessaro-tmp-OPEN12", "readable by others");
  ::chmod((dir_ / ".tessaro-tmp-OPEN12").c_str(), 0644);
  fs::create_directory(dir_ / ".tessaro-tmp-DIR123");
  fs::create_symlink(leftover.filename(), dir_ / ".tessaro-tmp-LINK12");
  const std::vector<std::string> not_ours = {
      ".tmpABCDEF",           ".tessaro-tmp-ABCDE",  ".tessaro-tmp-ABCDEFG", ".tessaro-tmp-AB-DEF",
      "x.tessaro-tmp-ABCDEF", ".tessaro-tmp-OPEN12", ".tessaro-tmp-DIR123",  ".tessaro-tmp-LINK12"};
  for (const auto& name : not_ours) age(dir_ / name, 3600);
  // A stale one in another folder is that folder's business.
  fs::create_directory(dir_ / "other");
  write_file(dir_ / "other" / ".tessaro-tmp-OTHER1", "elsewhere");
  ::chmod((dir_ / "other" / ".tessaro-tmp-OTHER1").c_str(), 0600);
  age(dir_ / "other" / ".tessaro-tmp-OTHER1", 3600);

  // Under a minute old it may still be some writer's: it stays.
  EXPECT_EQ(ok("save_text", {{"path", target.string()}, {"contents", "first"}}), Json(nullptr));
  EXPECT_TRUE(fs::exists(leftover));
  age(leftover, 61);
  EXPECT_EQ(ok("save_text", {{"path", target.string()}, {"contents", "second"}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(read_file(target), "second");
  for (const auto& name : not_ours) EXPECT_TRUE(fs::symlink_status(dir_ / name).type() != fs::file_type::not_found) << name;
  EXPECT_TRUE(fs::exists(dir_ / "other" / ".tessaro-tmp-OTHER1"));
}

// Another program's temporary file of the common form (".tmp" and six
// letters or digits, this user's, mode 0600, long untouched) beside a save
// is never taken for one of ours.
TEST_F(TextFilesTest, ASaveNeverRemovesAnotherProgramsTemporaryFile) {
  const fs::path theirs = dir_ / ".tmpAb3dE9";
  write_file(theirs, "another program's work");
  ::chmod(theirs.c_str(), 0600);
  age(theirs, 3600);
  EXPECT_EQ(ok("save_text", {{"path", (dir_ / "project.json").string()}, {"contents", "x"}}), Json(nullptr));
  EXPECT_EQ(read_file(theirs), "another program's work");
}

// A transfer that has been waiting on its peer for over a minute still owns
// its temporary file: a save into the same folder leaves it be.
TEST_F(TextFilesTest, ASaveLeavesTheTemporaryFileOfARunningTransferAlone) {
  const std::string body = pattern_bytes(40, 5);
  TestServer server([&](const HttpRequest&) {
    HttpResponse response;
    response.body = body;
    response.drip_every = 25ms;
    return response;
  });
  const fs::path lib = dir_ / "lib";
  auto download = app::dispatch(app_, table_, "download_audio_to_folder",
                                Json{{"url", server.url("/take.wav")}, {"authorization", ""},
                                 {"folder", lib.string()}, {"fileName", "take.wav"}, {"checksum", ""}});
  for (int i = 0; i < 20'000 && temp_files(lib).empty(); ++i) std::this_thread::sleep_for(1ms);
  const auto running = temp_files(lib);
  ASSERT_EQ(running.size(), 1u);
  age(lib / running.front(), 3600);
  EXPECT_EQ(ok("save_text", {{"path", (lib / "project.json").string()}, {"contents", "x"}}), Json(nullptr));
  auto reply = download.get();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(read_file(lib / "take.wav"), body);
}

TEST_F(TextFilesTest, ReadTextRefusesWhatIsNotAUtf8File) {
  write_file(dir_ / "latin1.txt", "caf\xe9");
  write_file(dir_ / "bom.txt", "\xEF\xBB\xBFok");
  fs::create_directory(dir_ / "folder");
  const std::pair<fs::path, std::string> failures[] = {
      {dir_ / "latin1.txt", "stream did not contain valid UTF-8"},
      {dir_ / "folder", "Is a directory (os error 21)"},
      {dir_ / "missing.json", "No such file or directory (os error 2)"},
  };
  for (const auto& [path, want] : failures) EXPECT_EQ(error("read_text", {{"path", path.string()}}), want) << path;
  EXPECT_EQ(ok("read_text", {{"path", (dir_ / "bom.txt").string()}}), Json("\xEF\xBB\xBFok"));
}

TEST_F(TextFilesTest, DigestMatchesSha256OfTheWholeFile) {
  const std::string large = pattern_bytes(3 * 1'048'576 + 5, 7);
  write_file(dir_ / "large.wav", large);
  write_file(dir_ / "empty.wav", "");
  EXPECT_EQ(ok("file_digest", {{"path", (dir_ / "large.wav").string()}}).dump(),
            Json({{"sizeBytes", large.size()}, {"checksum", sha256_hex(large)}}).dump());
  EXPECT_EQ(ok("file_digest", {{"path", (dir_ / "empty.wav").string()}}).dump(),
            R"({"sizeBytes":0,"checksum":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})");
  fs::create_directory(dir_ / "folder");
  const std::string missing = (dir_ / "missing.wav").string();
  EXPECT_EQ(error("file_digest", {{"path", missing}}), missing + ": No such file or directory (os error 2)");
  const std::string folder = (dir_ / "folder").string();
  EXPECT_EQ(error("file_digest", {{"path", folder}}), folder + ": Is a directory (os error 21)");
}

TEST_F(TextFilesTest, ArgumentsAreCheckedByTheDispatcher) {
  const std::pair<const char*, Json> cases[] = {
      {"invalid args `contents` for command `save_text`: command save_text missing required key contents",
       Json{{"path", "/tmp/x"}}},
      {"invalid args `path` for command `save_text`: invalid type: integer `3`, expected a string",
       Json{{"path", 3}, {"contents", "x"}}},
  };
  for (const auto& [want, args] : cases) EXPECT_EQ(error("save_text", args), want);
  EXPECT_EQ(error("file_digest", Json::object()),
            "invalid args `path` for command `file_digest`: command file_digest missing required key path");
}

}  // namespace
}  // namespace dataio_test
