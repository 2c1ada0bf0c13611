// The log files: level Info, one line per record with UTC time, target and
// level, and the keep-one rule at 40,000 bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/log.hpp"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string and no error, so a test that only checks for
// absent text would pass on a missing file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("tessaro-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left. The directory is not
    // created here, so in tests that go straight to init() the logger has to make it.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Kept out of SetUp because some tests must put files in place before the logger opens them.
  void init() {
    // The two names differ only in letter case, so they are separate files only on a
    // case-sensitive file system.
    core::log::init({.dir = dir_, .product_file = "Tessaro.log", .second_file = "tessaro.log",
                     .to_stdout = false});
  }
  fs::path dir_;
};

TEST_F(LogTest, WritesInfoAndAboveToBothFilesAndDropsDebug) {
  init();
  core::log::debug("audio::transport", "hidden detail");
  core::log::info("audio::transport", "play requested");
  core::log::warn("midi", "port lost");
  core::log::error("app", "boom");
  // The files are read back while the logger is still open, so the records have to be on disk
  // first.
  core::log::flush();
  for (const char* name : {"Tessaro.log", "tessaro.log"}) {
    const std::string text = read_file(dir_ / name);
    EXPECT_EQ(text.find("hidden detail"), std::string::npos) << name;
    // regex_match must cover the whole text, so an extra line, a missing one or a changed order
    // fails. The first line pins the form of date and time; the other two accept anything in those
    // brackets.
    const std::regex line(
        R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[audio::transport\]\[INFO\] play requested\n)"
        R"(\[[^\]]+\]\[[^\]]+\]\[midi\]\[WARN\] port lost\n)"
        R"(\[[^\]]+\]\[[^\]]+\]\[app\]\[ERROR\] boom\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << name << ":\n" << text;
  }
}

TEST_F(LogTest, AnOldFileAtTheLimitRestartsEmptyAndASmallerOneIsAppendedTo) {
  fs::create_directories(dir_);
  // The file is exactly at the limit, which already counts as full. The temporary stream closes at
  // the end of the statement, so the bytes are written before init() looks at the file.
  std::ofstream(dir_ / "tessaro.log") << std::string(core::log::kFileLimitBytes, 'x');
  std::ofstream(dir_ / "Tessaro.log") << "earlier run\n";
  init();
  core::log::info("app", "started");
  core::log::flush();
  const std::string restarted = read_file(dir_ / "tessaro.log");
  EXPECT_EQ(restarted.find('x'), std::string::npos);
  EXPECT_NE(restarted.find("started"), std::string::npos);
  const std::string appended = read_file(dir_ / "Tessaro.log");
  // rfind with position 0 can match only at the start, so this checks that the old line is still
  // first.
  EXPECT_EQ(appended.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(appended.find("started"), std::string::npos);
}

TEST_F(LogTest, AWriteThatWouldPassTheLimitStartsTheFileAgain) {
  init();
  const std::string text(1000, 'a');
  // 60 records carry 60,000 bytes of text against a limit of 40,000. About 38 lines fit, the next
  // one starts the file again, and some 22 remain at the end.
  for (int i = 0; i < 60; ++i) core::log::info("app", text);
  core::log::flush();
  for (const char* name : {"Tessaro.log", "tessaro.log"}) {
    const auto size = fs::file_size(dir_ / name);
    EXPECT_LE(size, core::log::kFileLimitBytes) << name;
    // 60 records of about 1,030 bytes cannot all fit: the file restarted once.
    EXPECT_LT(size, 60u * 1000u) << name;
    EXPECT_GT(size, 0u) << name;
  }
}

TEST_F(LogTest, WarnOnceLogsEachDistinctTextOnce) {
  init();
  for (int i = 0; i < 3; ++i) core::log::warn_once("audio", "device busy");
  // A different text must still get through, so the logger has to remember texts and not just that
  // it has warned before.
  core::log::warn_once("audio", "device gone");
  core::log::flush();
  const std::string text = read_file(dir_ / "tessaro.log");
  std::size_t count = 0;
  for (auto pos = text.find("device busy"); pos != std::string::npos;
       pos = text.find("device busy", pos + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
  EXPECT_NE(text.find("device gone"), std::string::npos);
}

// Records name the user's files, devices and peers: the files are the
// owner's alone, also when an earlier run left one readable by others.
TEST_F(LogTest, FilesAreReadableByTheOwnerOnly) {
  fs::create_directories(dir_);
  // The mode is then set explicitly to 0644, so the test starts from a file others can read
  // whatever the process umask is.
  std::ofstream(dir_ / "Tessaro.log") << "earlier run\n";
  ::chmod((dir_ / "Tessaro.log").c_str(), 0644);
  init();
  core::log::info("app", "started");
  core::log::flush();
  for (const char* name : {"Tessaro.log", "tessaro.log"}) {
    // The word struct is needed because the function stat hides the type of the same name.
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &info), 0) << name;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    // What remains must be read and write for the owner and nothing else, for the old file and the
    // new one alike.
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
  }
}

// One record cannot defeat the size rule: an over-long message is cut on a
// character boundary and says how long it was.
TEST_F(LogTest, AnOverLongRecordIsCutWithAMarker) {
  init();
  std::string port_name;
  while (port_name.size() < 200'000) port_name += "порт ";
  core::log::warn("midi", "port lost: " + port_name);
  core::log::info("app", "after");
  core::log::flush();
  const std::string text = read_file(dir_ / "tessaro.log");
  // The 200 spare bytes leave room for the line prefixes, the marker and the short second record.
  EXPECT_LT(text.size(), core::log::kRecordLimitBytes + 200);
  // The marker gives the size of the whole message before the cut: 11 is the length of "port lost:
  // ", and port_name is 200,007 bytes (22,223 times 9), which makes 200,018.
  const std::string marker = "… [record cut: " + std::to_string(port_name.size() + 11) + " bytes in all]\n";
  const auto cut = text.find(marker);
  // This has to stop the test on failure, because cut is used as an index right after it. There, a
  // byte with both top bits set would be the first of a character whose rest was cut off.
  ASSERT_NE(cut, std::string::npos) << text.substr(0, 200);
  // Whole characters only: the byte before the marker ends one.
  EXPECT_NE(static_cast<unsigned char>(text[cut - 1]) & 0xC0u, 0xC0u);
  // A text of exactly kRecordLimitBytes comes back unchanged and without a marker.
  EXPECT_EQ(core::log::bounded_record(port_name.substr(0, core::log::kRecordLimitBytes)),
            port_name.substr(0, core::log::kRecordLimitBytes));
  // The cut record must still end its line, so that the next record starts on a line of its own.
  EXPECT_NE(text.find("[app][INFO] after\n"), std::string::npos);
}

}  // namespace
