// save_text, read_text and file_digest through the real dispatcher, on real
// files; a write that runs out of space half-way on a tiny tmpfs.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "app/files/support.hpp"

namespace dataio_test {
namespace {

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
                                                "/\\.tmp[A-Za-z0-9]{6}\"")))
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
                       small.string() + "/\\.tmp[A-Za-z0-9]{6}\"")))
      << text;
  EXPECT_EQ(read_file(target), "previous version");
  EXPECT_EQ(listing(small), std::vector<std::string>{"project.json"});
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
