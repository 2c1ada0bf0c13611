// The stem cache: keys by file identity and rate, reuse, re-decoding of a
// changed file, the byte budget and the prefetch set.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/pcm_cache_file.hpp"
#include "audio/stem_cache.hpp"
#include "support/audio/stem_fixtures.hpp"
#include "support/failure.hpp"

namespace {

using stem_test::TempDir;

class StemCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_.lock_ignoring_poison()->directory = dir_.path();
    ASSERT_TRUE(stem_test::ffmpeg("-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=0.5' -c:a flac " +
                                  a_));
    ASSERT_TRUE(stem_test::ffmpeg("-f lavfi -i 'aevalsrc=0.1:s=48000:d=0.25' -c:a pcm_s16le " + b_));
  }
  std::size_t entry_count() { return cache_.lock_ignoring_poison()->entries.size(); }

  TempDir dir_;
  std::string a_ = dir_ / "a.flac";
  std::string b_ = dir_ / "b.wav";
  core::PoisonMutex<audio::StemCache> cache_;
};

TEST_F(StemCacheTest, KeyIsCanonicalPathRateSizeAndModificationTime) {
  struct stat info {};
  ASSERT_EQ(::stat(a_.c_str(), &info), 0);
  const std::string canonical = std::filesystem::canonical(a_).string();
  const std::string mtime = std::to_string(static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000ull +
                                           static_cast<std::uint64_t>(info.st_mtim.tv_nsec));
  const std::string expected = canonical + "|48000|" + std::to_string(info.st_size) + "|" + mtime;
  EXPECT_EQ(audio::prepared_cache_key(a_, 48000), expected);
  // The same file by a relative detour and through a symbolic link.
  EXPECT_EQ(audio::prepared_cache_key(dir_.path() + "/./../" +
                                          std::filesystem::path(dir_.path()).filename().string() + "/a.flac",
                                      48000),
            expected);
  std::filesystem::create_symlink(a_, dir_ / "link.flac");
  EXPECT_EQ(audio::prepared_cache_key(dir_ / "link.flac", 48000), expected);
  EXPECT_EQ(failure_of(audio::prepared_cache_key(dir_ / "none.flac", 48000)),
            "No such file or directory (os error 2)");
}

TEST_F(StemCacheTest, ReusesAStemAndDecodesAChangedFileAgain) {
  auto first = audio::prepare_stem_cached(cache_, a_, 48000);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->frame_count, 24000u);
  auto again = audio::prepare_stem_cached(cache_, a_, 48000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pcm, first->pcm);  // the same mapping: nothing was decoded
  std::filesystem::create_symlink(a_, dir_ / "link.flac");
  auto linked = audio::prepare_stem_cached(cache_, dir_ / "link.flac", 48000);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->pcm, first->pcm);
  EXPECT_EQ(entry_count(), 1u);
  EXPECT_EQ(stem_test::cache_files(dir_.path()).size(), 1u);

  // Another rate is another stem.
  auto other_rate = audio::prepare_stem_cached(cache_, a_, 44100);
  ASSERT_TRUE(other_rate);
  EXPECT_EQ(other_rate->frame_count, 22050u);
  EXPECT_EQ(entry_count(), 2u);

  // A touched file gets a new key; the old entry stays until evicted.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, a_.c_str(), times, 0), 0);
  auto touched = audio::prepare_stem_cached(cache_, a_, 48000);
  ASSERT_TRUE(touched);
  EXPECT_NE(touched->pcm, first->pcm);
  EXPECT_EQ(entry_count(), 3u);
  EXPECT_EQ(stem_test::cache_files(dir_.path()).size(), 3u);

  auto missing = audio::prepare_stem_cached(cache_, dir_ / "none.wav", 48000);
  EXPECT_EQ(failure_of(missing), "No such file or directory (os error 2)");
  EXPECT_EQ(entry_count(), 3u);
  auto locked = cache_.lock_ignoring_poison();
  // Two stems of 24000 frames (24 peaks) and one of 22050 frames (22 peaks).
  EXPECT_EQ(locked->total_bytes, 2 * (24000 * 8 + 24 * 4) + 22050 * 8 + 22 * 4);
}

TEST_F(StemCacheTest, AFailedDecodeCachesNothingAndLeavesNoFile) {
  stem_test::write_text(dir_ / "bad.wav", "RIFF but not really");
  auto bad = audio::prepare_stem_cached(cache_, dir_ / "bad.wav", 48000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(entry_count(), 0u);
  EXPECT_TRUE(cache_.lock_ignoring_poison()->lru.empty());
  EXPECT_TRUE(stem_test::cache_files(dir_.path()).empty());
}

audio::PreparedStem fake_stem(std::uint64_t frames) {
  audio::PreparedStem stem;
  stem.frame_count = frames;
  stem.peaks = std::make_shared<const std::vector<float>>((frames + 1023) / 1024, 0.0f);
  return stem;
}

// Charges are 8 bytes a frame plus 4 a peak: 1024 frames cost 8196 bytes.
TEST(StemCacheBudget, EvictsLeastRecentlyUsedAndKeepsTheNewest) {
  audio::StemCache cache;
  const std::uint64_t budget = 3 * 8196;
  audio::insert_prepared(cache, "a", fake_stem(1024), budget);
  audio::insert_prepared(cache, "b", fake_stem(1024), budget);
  audio::insert_prepared(cache, "c", fake_stem(1024), budget);
  EXPECT_EQ(cache.total_bytes, 3u * 8196);
  // "a" used again, so "b" is now the oldest.
  audio::insert_prepared(cache, "a", fake_stem(1024), budget);
  audio::insert_prepared(cache, "d", fake_stem(1024), budget);
  EXPECT_EQ(cache.entries.count("b"), 0u);
  EXPECT_EQ(cache.entries.size(), 3u);
  EXPECT_EQ(cache.total_bytes, 3u * 8196);

  // A stem larger than the whole budget evicts every other and stays.
  audio::insert_prepared(cache, "huge", fake_stem(10 * 1024), budget);
  ASSERT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(cache.entries.count("huge"), 1u);
  EXPECT_EQ(cache.total_bytes, 10u * 8196);
  EXPECT_EQ(std::vector<std::string>(cache.lru.begin(), cache.lru.end()), std::vector<std::string>{"huge"});

  // Replacing an entry takes its old charge off first.
  audio::insert_prepared(cache, "huge", fake_stem(1024), budget);
  EXPECT_EQ(cache.total_bytes, 8196u);
}

TEST(StemCacheBudget, ChargeSaturates) {
  EXPECT_EQ(audio::stem_charge(fake_stem(0)), 0u);
  audio::PreparedStem big;
  big.frame_count = std::numeric_limits<std::uint64_t>::max() / 4;
  EXPECT_EQ(audio::stem_charge(big), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(StemCacheTest, PrefetchLimitGenerationAndSet) {
  const std::vector<std::string> too_many(129, a_);
  EXPECT_EQ(failure_of(audio::begin_prefetch(cache_, too_many.size())), "too many prefetch stems");
  EXPECT_EQ(cache_.lock_ignoring_poison()->prefetch_generation, 0u);

  auto g1 = audio::begin_prefetch(cache_, 2);
  ASSERT_EQ(g1, 1u);
  ASSERT_TRUE(audio::prefetch_stems_blocking({a_, b_}, cache_, *g1, 48000));
  {
    auto locked = cache_.lock_ignoring_poison();
    EXPECT_EQ(locked->prefetched.size(), 2u);
    // Prefetched stems stay at hand even once the budget drops them.
    locked->entries.clear();
    locked->total_bytes = 0;
  }
  auto hit = audio::prepare_stem_cached(cache_, b_, 48000);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->frame_count, 12000u);
  EXPECT_EQ(entry_count(), 0u);

  // A job of an older generation stores nothing.
  auto g2 = audio::begin_prefetch(cache_, 0);
  ASSERT_EQ(g2, 2u);
  EXPECT_TRUE(cache_.lock_ignoring_poison()->prefetched.empty());
  ASSERT_TRUE(audio::prefetch_stems_blocking({a_}, cache_, *g1, 48000));
  EXPECT_TRUE(cache_.lock_ignoring_poison()->prefetched.empty());
  hit = {};

  // The first failure ends the job; what came before it stays.
  auto g3 = audio::begin_prefetch(cache_, 3);
  auto failed = audio::prefetch_stems_blocking({b_, dir_ / "none.wav", a_}, cache_, *g3, 48000);
  EXPECT_EQ(failure_of(failed), "No such file or directory (os error 2)");
  auto locked = cache_.lock_ignoring_poison();
  ASSERT_EQ(locked->prefetched.size(), 1u);
  EXPECT_EQ(locked->prefetched.begin()->second.frame_count, 12000u);
}

// Several jobs run at once, never more than the workers, and a failure
// stops what comes after it in the order, not what comes before.
TEST(RunJobsInOrder, RunsUpToTheWorkersAtOnceAndNothingAfterAFailure) {
  using namespace std::chrono_literals;
  std::mutex mutex;
  std::condition_variable changed;
  {
    // Each job but the last waits until the next has begun: one worker at
    // a time would wait in vain (the wait gives up, and the count shows it).
    int running = 0;
    int most = 0;
    int waited = 0;
    std::vector<bool> begun(6, false);
    audio::run_jobs_in_order(6, 2, [&](std::size_t job) {
      std::unique_lock lock(mutex);
      begun[job] = true;
      most = std::max(most, ++running);
      changed.notify_all();
      if (job + 1 < begun.size() && changed.wait_for(lock, 10s, [&] { return begun[job + 1]; })) ++waited;
      --running;
      return true;
    });
    EXPECT_EQ(most, 2);
    EXPECT_EQ(waited, 5);
  }
  {
    // Job 2 fails while job 0 still runs; job 0 ends as it would, and the
    // worker whose job failed begins nothing after it. (The worker of job 0
    // may take a job or two before the failure is recorded: a race between
    // the two workers that no order of this test can hold.)
    std::vector<bool> begun(6, false);
    std::vector<std::thread::id> ran_on(6);
    bool failed = false;
    audio::run_jobs_in_order(6, 2, [&](std::size_t job) {
      std::unique_lock lock(mutex);
      begun[job] = true;
      ran_on[job] = std::this_thread::get_id();
      if (job == 0) {
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return failed; }));
      }
      if (job != 2) return true;
      failed = true;
      changed.notify_all();
      return false;
    });
    EXPECT_TRUE(begun[0] && begun[1] && begun[2]);
    for (std::size_t job = 3; job < begun.size(); ++job) EXPECT_FALSE(begun[job] && ran_on[job] == ran_on[2]) << job;
  }
  {
    // With one worker a failure ends the run where it stands.
    std::vector<std::size_t> order;
    audio::run_jobs_in_order(6, 1, [&](std::size_t job) {
      order.push_back(job);
      return job != 2;
    });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
  }
  {
    // No workers asked for still means one, the caller's own thread.
    std::vector<std::size_t> order;
    audio::run_jobs_in_order(3, 0, [&](std::size_t job) {
      order.push_back(job);
      return true;
    });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
  }
}

// One outcome per path in list order; one decode per file however often
// it is named; nothing begun after a path that cannot be read.
TEST_F(StemCacheTest, PreparesTheFilesOfAListOnceEachInListOrder) {
  std::filesystem::create_symlink(a_, dir_ / "link.flac");
  const std::vector<std::string> paths = {a_, b_, dir_ / "link.flac", dir_ / "none.wav", b_};
  const auto outcomes = audio::prepare_stems_cached(cache_, paths, 48000, 4);
  ASSERT_EQ(outcomes.size(), paths.size());
  ASSERT_TRUE(outcomes[0] && *outcomes[0]);
  ASSERT_TRUE(outcomes[1] && *outcomes[1]);
  ASSERT_TRUE(outcomes[2] && *outcomes[2]);
  EXPECT_EQ((*outcomes[0])->frame_count, 24000u);
  EXPECT_EQ((*outcomes[1])->frame_count, 12000u);
  EXPECT_EQ((*outcomes[2])->pcm, (*outcomes[0])->pcm);
  ASSERT_TRUE(outcomes[3]);
  ASSERT_FALSE(*outcomes[3]);
  EXPECT_EQ(outcomes[3]->error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(outcomes[4]);
  EXPECT_EQ(entry_count(), 2u);
  EXPECT_EQ(stem_test::cache_files(dir_.path()).size(), 2u);
}

}  // namespace

namespace {

// Short 16-bit stereo files written by the test itself, distinct by content.
std::vector<std::string> small_stems(const TempDir& dir, int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    const std::string path = dir / ("stem" + std::to_string(i) + ".wav");
    stem_test::write_wav(path, 2, 48000, 16, std::vector<std::int32_t>(2 * 480, i));
    paths.push_back(path);
  }
  return paths;
}

void set_mtime(const std::string& path, std::int64_t seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A mapped stem costs no descriptor: many held stems leave the process's
// descriptor count where it was but for the one owner lock of the cache
// folder (it used to grow by one per stem until "Too many open files").
TEST_F(StemCacheTest, HeldStemsKeepNoDescriptorOpen) {
  TempDir media;
  const auto paths = small_stems(media, 300);
  const std::size_t before = stem_test::open_descriptors();
  std::vector<audio::PreparedStem> held;
  for (const std::string& path : paths) {
    auto stem = audio::prepare_stem_cached(cache_, path, 48000);
    ASSERT_TRUE(stem) << stem.error();
    held.push_back(*stem);
  }
  EXPECT_EQ(stem_test::open_descriptors(), before + 1);
  EXPECT_EQ(stem_test::cache_files(dir_.path()).size(), 300u);
  EXPECT_EQ(held.back().samples()[0], 299.0f / 32768.0f);  // still readable through the mapping
}

// Each decode of a touched file lets the entries of its older versions go
// once nobody holds them, with their files; a version still held stays.
TEST_F(StemCacheTest, OlderVersionsOfATouchedFileGoOnceNobodyHoldsThem) {
  const std::size_t descriptors = stem_test::open_descriptors();
  std::optional<audio::PreparedStem> playing;  // the song loaded now
  for (int version = 0; version < 50; ++version) {
    set_mtime(a_, 1'700'000'000 + version);
    auto stem = audio::prepare_stem_cached(cache_, a_, 48000);
    ASSERT_TRUE(stem) << stem.error();
    playing = *stem;  // the load installs it, and the older song goes
  }
  // The version playing now and the one it replaced, which was still held
  // when the newest was decoded.
  EXPECT_EQ(entry_count(), 2u);
  EXPECT_EQ(stem_test::cache_files(dir_.path()).size(), 2u);
  EXPECT_EQ(stem_test::open_descriptors(), descriptors + 1);  // the folder's owner lock

  // Another rate of the same file is not an older version; another file
  // is not touched at all.
  auto other_rate = audio::prepare_stem_cached(cache_, a_, 44100);
  auto other_file = audio::prepare_stem_cached(cache_, b_, 48000);
  ASSERT_TRUE(other_rate && other_file);
  other_rate = {};
  other_file = {};
  set_mtime(a_, 1'800'000'000);
  auto newest = audio::prepare_stem_cached(cache_, a_, 48000);
  ASSERT_TRUE(newest);
  // Gone: the 44.1 kHz stem of the version before. Kept: the newest, the
  // version still playing, and b.
  EXPECT_EQ(entry_count(), 3u);
  EXPECT_EQ(stem_test::cache_files(dir_.path()).size(), 3u);
  auto locked = cache_.lock_ignoring_poison();
  EXPECT_EQ(locked->lru.size(), 3u);
  EXPECT_EQ(locked->total_bytes, 2u * (24000 * 8 + 24 * 4) + (12000 * 8 + 12 * 4));
}

// The exit removal runs in a child process: it closes the cache for good.
TEST_F(StemCacheTest, ExitRemovalDeletesEveryOwnCacheFileEvenWhileMapped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto held = audio::prepare_stem_cached(cache_, a_, 48000);
        auto cached = audio::prepare_stem_cached(cache_, b_, 48000);
        auto writing = audio::PcmWriter::create(dir_.path());
        if (!held || !cached || !writing) std::exit(10);
        cached = {};  // only the cache holds it now
        const std::string other_program = dir_ / "tessaro-pcm-others";
        stem_test::write_text(other_program, "not ours");
        if (stem_test::cache_files(dir_.path()).size() != 4) std::exit(11);

        const auto samples = held->samples();
        const std::vector<float> before(samples.begin(), samples.end());
        if (audio::remove_process_cache_files() != 3) std::exit(12);
        if (stem_test::cache_files(dir_.path()) != std::vector<std::string>{other_program}) std::exit(13);
        // What is mapped stays readable.
        if (!std::equal(before.begin(), before.end(), held->samples().begin())) std::exit(14);

        // A name deleted at exit and made again by someone else is theirs:
        // the last holder letting go later does not delete it.
        const std::string reused = held->pcm->path();
        stem_test::write_text(reused, "someone else's");
        held = {};
        cache_.lock_ignoring_poison()->entries.clear();
        if (!std::filesystem::exists(reused)) std::exit(15);
        std::filesystem::remove(reused);

        // A file made while the program ends is gone from the start, and
        // still works through its mapping.
        if (!writing->write_all(std::vector<float>{0.5f, -0.5f})) std::exit(16);
        auto mapped = audio::map_pcm_file(*writing);
        auto late = audio::PcmWriter::create(dir_.path());
        if (!mapped || !late || (*mapped)->data()[0] != 0.5f) std::exit(17);
        if (stem_test::cache_files(dir_.path()) != std::vector<std::string>{other_program}) std::exit(18);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
