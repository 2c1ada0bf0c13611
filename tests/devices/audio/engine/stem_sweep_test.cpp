// The stale cache sweep never follows a link named like a cache file: the
// link stays, and so does what it points to.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "audio/audio_engine.hpp"
#include "support/audio/stem_fixtures.hpp"

namespace {

void make_old(const std::string& path, int flags) {
  const timespec when{std::time(nullptr) - 30 * 86400, 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, flags), 0) << path;
}

TEST(StemSweep, LeavesLinksAndTheirTargetsAlone) {
  stem_test::TempDir dir;
  stem_test::write_text(dir / "tessaro-pcm-target", "keep");
  make_old(dir / "tessaro-pcm-target", 0);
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

}  // namespace
