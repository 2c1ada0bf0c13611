/*
 * Keeps decoded stems for reuse, each under a key that changes when the file or the rate does. A
 * request looks in `prefetched`, then in `entries`; a miss is decoded without the lock and then
 * inserted, which evicts the least recently used entries until the byte budget holds. Batches turn
 * equal keys into one job and share the jobs among threads, all working on the same locked cache.
 * Prefetching needs begin_prefetch first: the generation it returns lets prefetch_stems_blocking
 * notice that a newer prefetch has replaced it.
 */
#include "audio/stem_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include "audio/pcm_cache_file.hpp"
#include "core/os_error.hpp"
#include "core/thread.hpp"
#include "stem_decoder.hpp"

namespace audio {

// Wide enough for a frame count times a rate or a nanosecond file time.
__extension__ using u128 = unsigned __int128;
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Both helpers test against the room left below the maximum, so the test itself cannot overflow.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }

// Digits come out lowest first, so each goes in at the front; zero would otherwise give an empty
// text.
std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// Erasing first keeps a key in `lru` at most once, with the least recently used at the front.
void touch(StemCache& cache, const std::string& key) {
  std::erase(cache.lru, key);
  cache.lru.push_back(key);
}

// A key's path and its file identity (size and modification time): the key
// is "path|rate|size|mtime", and only the path may hold a "|".
struct KeyParts {
  std::string_view path;
  std::string_view identity;
};
// Searches from the right because the path may hold bars: "/a|b.wav|48000|1000|5" gives path
// "/a|b.wav" and identity "1000|5". The rate is in neither part, so the same file at another rate
// is not taken for an older version. With fewer than three bars the whole key is the path. The
// views point into `key` and must not outlive it.
KeyParts split_key(std::string_view key) {
  const auto mtime = key.rfind('|');
  // A bar at position 0 ends the search, as 0 - 1 would wrap and search the whole key again.
  const auto size = mtime == std::string_view::npos || mtime == 0 ? std::string_view::npos : key.rfind('|', mtime - 1);
  const auto rate = size == std::string_view::npos || size == 0 ? std::string_view::npos : key.rfind('|', size - 1);
  if (rate == std::string_view::npos) return {key, {}};
  return {key.substr(0, rate), key.substr(size + 1)};
}

// Entries of an older version of the file `key` was made from can never be
// hit again; those nobody else holds go, with their files. One still held
// (the song playing the old version) stays until a later insert of the same
// path finds it free, or until it is evicted.
void drop_superseded(StemCache& cache, const std::string& key) {
  const KeyParts fresh = split_key(key);
  for (auto it = cache.entries.begin(); it != cache.entries.end();) {
    const KeyParts parts = split_key(it->first);
    const bool superseded = it->first != key && parts.path == fresh.path && parts.identity != fresh.identity;
    // One use is the entry's own; a copy in `prefetched` counts as a holder too.
    if (!superseded || (it->second.pcm && it->second.pcm.use_count() > 1)) {
      ++it;
      continue;
    }
    // The total saturates and may be less than the sum of its charges, so the subtraction is
    // clamped to stop at zero.
    cache.total_bytes -= std::min(cache.total_bytes, stem_charge(it->second));
    std::erase(cache.lru, it->first);
    it = cache.entries.erase(it);
  }
}

std::string cache_directory(const StemCache& cache) {
  if (!cache.directory.empty()) return cache.directory;
  std::error_code error;
  auto dir = std::filesystem::temp_directory_path(error);
  return error ? std::string("/tmp") : dir.string();
}

}  // namespace

// Eight bytes a frame (two floats) and four a peak: 48000 frames with 1000 peaks are charged
// 388000.
std::uint64_t stem_charge(const PreparedStem& stem) {
  const std::uint64_t peaks = stem.peaks ? stem.peaks->size() : 0;
  return add_sat(mul_sat(stem.frame_count, 8), mul_sat(peaks, 4));
}

core::Result<std::string> prepared_cache_key(const std::string& path, std::uint32_t rate) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return core::fail(core::os_error_text(errno));
  u128 mtime = 0;
  // A time before 1970 stays 0, since a negative value would wrap in the unsigned type. 5 s and 7
  // ns give 5000000007.
  if (info.st_mtim.tv_sec >= 0)
    mtime = static_cast<u128>(info.st_mtim.tv_sec) * 1'000'000'000u +
            static_cast<u128>(info.st_mtim.tv_nsec);
  std::string canonical = path;
  // Different spellings of a path, and links to it, thus share one key. If resolving fails, the
  // path is used as given. The library allocates the result, hence the free.
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    canonical = resolved;
    std::free(resolved);
  }
  return canonical + "|" + std::to_string(rate) + "|" + std::to_string(static_cast<std::uint64_t>(info.st_size)) +
         "|" + u128_text(mtime);
}

// The caller holds the cache's lock. An entry already under `key` is taken off the total first, or
// its bytes would count twice.
void insert_prepared(StemCache& cache, const std::string& key, PreparedStem stem, std::uint64_t budget) {
  if (auto old = cache.entries.find(key); old != cache.entries.end()) {
    cache.total_bytes -= std::min(cache.total_bytes, stem_charge(old->second));
    cache.entries.erase(old);
  }
  touch(cache, key);
  // Charged before the move below takes the peaks out of `stem`.
  cache.total_bytes = add_sat(cache.total_bytes, stem_charge(stem));
  cache.entries.insert_or_assign(key, std::move(stem));
  drop_superseded(cache, key);
  // The newest stem stays even when it alone is over the budget. Every
  // entry has its key in `lru`, so popping reaches them all before looping.
  std::size_t rounds = cache.lru.size();
  // With a budget of 100 and entries of 60, 30 and a new 50, dropping the oldest brings 140 to 80
  // and the loop ends. `rounds` bounds it although the new key is put back.
  while (cache.total_bytes > budget && cache.entries.size() >= 2 && !cache.lru.empty() && rounds-- > 0) {
    std::string front = std::move(cache.lru.front());
    cache.lru.pop_front();
    if (front == key) {
      cache.lru.push_back(std::move(front));
      continue;
    }
    // A key may have no entry here: a hit in `prefetched` also puts its key in `lru`. Popping it
    // frees nothing and the loop goes on.
    if (auto it = cache.entries.find(front); it != cache.entries.end()) {
      cache.total_bytes -= std::min(cache.total_bytes, stem_charge(it->second));
      cache.entries.erase(it);
    }
  }
}

// The lock is not held while decoding, so other threads can use the cache meanwhile. Two that miss
// the same key together both decode it, and the later insert replaces the earlier.
core::Result<PreparedStem> prepare_stem_cached(core::PoisonMutex<StemCache>& cache, const std::string& path,
                                               std::uint32_t rate) {
  TS_TRY(key, prepared_cache_key(path, rate));
  std::string directory;
  {
    auto locked = cache.lock_ignoring_poison();
    const PreparedStem* hit = nullptr;
    if (auto it = locked->prefetched.find(key); it != locked->prefetched.end())
      hit = &it->second;
    else if (auto entry = locked->entries.find(key); entry != locked->entries.end())
      hit = &entry->second;
    if (hit != nullptr) {
      // Copied under the lock, because `hit` points into a map that other threads may change once
      // it is released.
      PreparedStem stem = *hit;
      touch(*locked, key);
      return stem;
    }
    directory = cache_directory(*locked);
  }
  TS_TRY(stem, decode_stem(path, rate, directory));
  auto locked = cache.lock_ignoring_poison();
  insert_prepared(*locked, key, stem);
  return stem;
}

// Indices are handed out in ascending order, and a failure only stops higher ones from starting.
// All jobs below the lowest failure therefore still run, while some above it may have run already.
// `job` is called from several threads at once.
void run_jobs_in_order(std::size_t count, unsigned workers, const std::function<bool(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed_at{count};  // the lowest index that failed
  const auto work = [&] {
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= count || index > failed_at.load()) return;
      if (job(index)) continue;
      std::size_t lowest = failed_at.load();
      // A failed exchange reloads `lowest`, so the smaller index wins: if 5 and 3 fail together, 3
      // remains in either order.
      while (index < lowest && !failed_at.compare_exchange_weak(lowest, index)) {
      }
    }
  };
  // The calling thread works too, so 3 jobs and 8 workers need 2 helpers; no jobs need none.
  const std::size_t helpers = std::min<std::size_t>(std::max(workers, 1u), count) - (count > 0 ? 1 : 0);
  std::vector<core::JoinableThread> threads;
  for (std::size_t i = 0; i < helpers; ++i) {
    // A thread the system refuses leaves its share to the others.
    if (auto thread = core::spawn_joinable("tessaro-decode", 0, work)) threads.push_back(std::move(*thread));
  }
  work();
  // The threads use this function's locals by reference, so they must end before it returns.
  for (auto& thread : threads) thread.join();
}

// Outcomes match `paths` by position. One left empty was never tried, because an earlier path
// failed.
std::vector<std::optional<core::Result<PreparedStem>>> prepare_stems_cached(core::PoisonMutex<StemCache>& cache,
                                                                           const std::vector<std::string>& paths,
                                                                           std::uint32_t rate, unsigned workers) {
  std::vector<std::optional<core::Result<PreparedStem>>> outcomes(paths.size());
  // One job per file, in the order of its first mention. A path whose file
  // cannot be read fails where it stands, before anything after it begins.
  std::vector<std::size_t> first_path;            // per job
  std::vector<std::size_t> job_of(paths.size());  // per path with a job
  std::map<std::string, std::size_t> job_by_key;
  std::size_t covered = 0;
  for (; covered < paths.size(); ++covered) {
    auto key = prepared_cache_key(paths[covered], rate);
    if (!key) {
      outcomes[covered] = core::fail(key.error());
      break;
    }
    // Paths A, B, A give `first_path` {0, 1} and `job_of` {0, 1, 0}, so A is prepared once and
    // both its places get the result.
    const auto [job, fresh] = job_by_key.try_emplace(std::move(*key), first_path.size());
    if (fresh) first_path.push_back(covered);
    job_of[covered] = job->second;
  }
  std::vector<std::optional<core::Result<PreparedStem>>> prepared(first_path.size());
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  run_jobs_in_order(first_path.size(), workers, [&](std::size_t job) {
    // This text remains when something other than a std::exception is thrown. Each job writes only
    // its own slot of `prepared`, which needs no lock.
    core::Result<PreparedStem> stem = core::fail("audio decoder task failed: the job ended abnormally");
    try {
      stem = prepare_stem_cached(cache, paths[first_path[job]], rate);
    } catch (const std::exception& error) {
      stem = core::fail(std::string("audio decoder task failed: ") + error.what());
    } catch (...) {
    }
    const bool ok = stem.has_value();
    prepared[job] = std::move(stem);
    return ok;
  });
  for (std::size_t i = 0; i < covered; ++i) outcomes[i] = prepared[job_of[i]];
  return outcomes;
}

core::Result<std::uint64_t> begin_prefetch(core::PoisonMutex<StemCache>& cache, std::size_t path_count) {
  if (path_count > kMaxPrefetchStems) return core::fail("too many prefetch stems");
  // Declared before the lock and so destroyed after it: the old stems are released without holding
  // up other threads.
  std::map<std::string, PreparedStem> released;
  auto locked = cache.lock_ignoring_poison();
  locked->prefetch_generation += 1;
  released.swap(locked->prefetched);
  return locked->prefetch_generation;
}

core::Result<void> prefetch_stems_blocking(const std::vector<std::string>& paths,
                                           core::PoisonMutex<StemCache>& cache, std::uint64_t generation,
                                           std::uint32_t rate) {
  for (const std::string& path : paths) {
    // The lock lasts only for this condition; prepare_stem_cached takes it again below.
    if (cache.lock_ignoring_poison()->prefetch_generation != generation) return {};
    TS_TRY(key, prepared_cache_key(path, rate));
    TS_TRY(stem, prepare_stem_cached(cache, path, rate));
    auto locked = cache.lock_ignoring_poison();
    // The generation may have moved on during the decode. Checking and storing under one lock
    // keeps a stale stem out of the new prefetch; being replaced counts as success.
    if (locked->prefetch_generation != generation) return {};
    locked->prefetched.insert_or_assign(key, std::move(stem));
  }
  return {};
}

}  // namespace audio
