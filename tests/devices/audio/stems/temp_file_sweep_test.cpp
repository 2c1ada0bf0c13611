// The start-up sweep of stale cache files: the files of a run that is gone go
// whatever their age, those of a living one stay; it never follows a link
// named like a cache file, and an entry the directory listing fails to read
// is skipped rather than ending the sweep.
#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "audio/temp_file_sweep.hpp"
#include "stem_decoder.hpp"
#include "support/audio/stem_fixtures.hpp"

namespace {

// Directory reads of this process, for the listing fault below: after
// `reads_before_failure` more reads, one read fails as a disk error would.
std::atomic<int> reads_before_failure{-1};
std::atomic<int> reads{0};

}  // namespace

// Stands in for the C library's readdir in this test program (the standard
// library's directory listing calls it), passing every call through except
// the one that is made to fail.
extern "C" struct dirent* readdir(DIR* directory) {
  using Readdir = struct dirent* (*)(DIR*);
  static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  reads.fetch_add(1);
  if (reads_before_failure.load() >= 0 && reads_before_failure.fetch_sub(1) == 0) {
    errno = EIO;
    return nullptr;
  }
  return real(directory);
}

namespace {

void make_old(const std::string& path, int flags = 0) {
  const timespec when{std::time(nullptr) - 30 * 86400, 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, flags), 0) << path;
}

// Names in a folder that start with `prefix`, sorted.
std::vector<std::string> named(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Another run of the program: a child process that decodes `stem` into
// `dir`, holds it, says so and waits to be killed.
pid_t run_holding(const std::string& stem, const std::string& dir) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto held = audio::decode_stem(stem, 48000, dir);
    const char byte = held ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool decoded = ::read(ready[0], &byte, 1) == 1 && byte == 1;
  ::close(ready[0]);
  if (!decoded) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A run killed with its stems loaded leaves its cache files; the next run's
// sweep removes them at once, fresh as they are, while the files of a run
// still going and of this one stay. A file of an older run, which names no
// owner, keeps the age rule.
TEST(StemSweep, RemovesTheFilesOfARunThatIsGoneWhateverTheirAge) {
  stem_test::TempDir media, dir;
  const std::string stem = media / "s.wav";
  stem_test::write_wav(stem, 2, 48000, 16, std::vector<std::int32_t>(2 * 4800, 1000));
  const auto cache = [&] { return named(dir.path(), "tessaro-pcm-"); };

  const pid_t killed = run_holding(stem, dir.path());
  ASSERT_GT(killed, 0);
  const auto killed_files = cache();
  ASSERT_EQ(killed_files.size(), 1u);
  end(killed);
  const pid_t living = run_holding(stem, dir.path());
  ASSERT_GT(living, 0);
  auto ours = audio::decode_stem(stem, 48000, dir.path());
  ASSERT_TRUE(ours) << ours.error();
  stem_test::write_text(dir / "tessaro-pcm-older1", "an older run's");
  ASSERT_EQ(cache().size(), 4u);
  EXPECT_EQ(named(dir.path(), "tessaro-owner-").size(), 3u);

  audio::sweep_stale_temp_files_in(dir.path());
  auto left = cache();
  EXPECT_EQ(left.size(), 3u);
  EXPECT_EQ(std::count(left.begin(), left.end(), killed_files[0]), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "tessaro-pcm-older1"), 1);
  EXPECT_EQ(named(dir.path(), "tessaro-owner-").size(), 2u);
  const auto samples = ours->samples();
  EXPECT_EQ(samples[0], 1000.0f / 32768.0f);

  end(living);
  audio::sweep_stale_temp_files_in(dir.path());
  EXPECT_EQ(cache().size(), 2u);
  ours = core::fail("released");
  EXPECT_EQ(cache(), std::vector<std::string>{"tessaro-pcm-older1"});
  EXPECT_TRUE(named(dir.path(), "tessaro-owner-").empty());
}

// An owner lock that is no plain file (a link to some file, a pipe) is not
// to be judged: it and the files naming its token stay.
TEST(StemSweep, AnOwnerLockThatIsNoPlainFileKeepsItsFiles) {
  stem_test::TempDir dir;
  stem_test::write_text(dir / "unlocked", "anyone's");
  std::filesystem::create_symlink(dir / "unlocked", dir / "tessaro-owner-LINK01.lock");
  ASSERT_EQ(::mkfifo((dir / "tessaro-owner-PIPE01.lock").c_str(), 0600), 0);
  for (const char* name : {"tessaro-pcm-LINK01-abc123", "tessaro-pcm-PIPE01-abc123"}) stem_test::write_text(dir / name, "x");

  audio::sweep_stale_temp_files_in(dir.path());
  EXPECT_EQ(named(dir.path(), "tessaro-pcm-"),
            (std::vector<std::string>{"tessaro-pcm-LINK01-abc123", "tessaro-pcm-PIPE01-abc123"}));
  EXPECT_EQ(named(dir.path(), "tessaro-owner-"),
            (std::vector<std::string>{"tessaro-owner-LINK01.lock", "tessaro-owner-PIPE01.lock"}));
  EXPECT_EQ(stem_test::read_bytes(dir / "unlocked"), "anyone's");
}

TEST(StemSweep, LeavesLinksAndTheirTargetsAlone) {
  stem_test::TempDir dir;
  stem_test::write_text(dir / "tessaro-pcm-target", "keep");
  make_old(dir / "tessaro-pcm-target");
  std::filesystem::create_symlink(dir / "tessaro-pcm-target", dir / "tessaro-pcm-link00");
  make_old(dir / "tessaro-pcm-link00", AT_SYMLINK_NOFOLLOW);
  std::filesystem::create_symlink(dir / "tessaro-pcm-target", dir / "tessaro-quorrel-audio-link00.bin");
  make_old(dir / "tessaro-quorrel-audio-link00.bin", AT_SYMLINK_NOFOLLOW);

  // The target itself is old and named like a cache file: only it goes.
  audio::sweep_stale_temp_files_in(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / "tessaro-pcm-target"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "tessaro-pcm-link00"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "tessaro-quorrel-audio-link00.bin"));
}

// Whichever entry the failed read hits, every stale file is still swept and
// every young one kept.
TEST(StemSweep, SkipsAnEntryTheListingFailsToRead) {
  constexpr int kStale = 20;
  for (int fail_at = 0; fail_at <= kStale + 4; fail_at += 3) {
    SCOPED_TRACE(fail_at);
    stem_test::TempDir dir;
    for (int i = 0; i < kStale; ++i) {
      stem_test::write_text(dir / ("tessaro-pcm-old" + std::to_string(i)), "x");
      make_old(dir / ("tessaro-pcm-old" + std::to_string(i)));
    }
    stem_test::write_text(dir / "tessaro-pcm-young", "x");

    reads.store(0);
    reads_before_failure.store(fail_at);
    audio::sweep_stale_temp_files_in(dir.path());
    reads_before_failure.store(-1);
    ASSERT_GT(reads.load(), 0) << "the listing did not go through this program's readdir";

    EXPECT_EQ(stem_test::cache_files(dir.path()), std::vector<std::string>{dir / "tessaro-pcm-young"});
  }
}

}  // namespace
