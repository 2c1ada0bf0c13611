// The start-up sweep of stale cache files: it never follows a link named like
// a cache file, and an entry the directory listing fails to read is skipped
// rather than ending the sweep.
#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "audio/temp_file_sweep.hpp"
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
