#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio/prepared_stem.hpp"
#include "core/poison_mutex.hpp"
#include "core/result.hpp"

namespace audio {

// Prepared stems by cache key, shared by loads and prefetches. All fields
// are guarded by the cache's lock, which is taken even when poisoned and is
// never held while a file is read or decoded.
struct StemCache {
  std::map<std::string, PreparedStem> entries;  // charged against the budget
  std::deque<std::string> lru;                  // keys, least recently used first
  std::map<std::string, PreparedStem> prefetched;  // the current prefetch set; never evicted
  std::uint64_t total_bytes = 0;                // sum of the entries' charges
  std::uint64_t prefetch_generation = 0;        // +1 per prefetch request
  // Where new cache files go; empty means the system temporary directory.
  // Tests point it at a folder of their own.
  std::string directory;
};

inline constexpr std::uint64_t kStemCacheBudgetBytes = 1'500'000'000;
inline constexpr std::size_t kMaxPrefetchStems = 128;

// What a stem costs the budget: 8 bytes a frame and 4 a peak, saturating.
// Thread-safe: yes.
std::uint64_t stem_charge(const PreparedStem& stem);

// "canonical path|rate|size|mtime ns". Reads the file's metadata (links
// followed); the error is the system's text. Thread-safe: yes.
core::Result<std::string> prepared_cache_key(const std::string& path, std::uint32_t rate);

// The cached stem for the file and rate, or a new one decoded into a cache
// file and inserted. Blocking. Thread-safe: yes. Real-time safe: no.
core::Result<PreparedStem> prepare_stem_cached(core::PoisonMutex<StemCache>& cache, const std::string& path,
                                               std::uint32_t rate);

// Runs job(0) .. job(count - 1) on at most `workers` threads at once, the
// calling thread among them, beginning them in index order. A job answers
// false when it failed; no job after a failed one is begun (those already
// running end as they would). Returns once every begun job has ended.
// Thread-safe: yes. Real-time safe: no.
void run_jobs_in_order(std::size_t count, unsigned workers, const std::function<bool(std::size_t)>& job);

// The files prepared as `prepare_stem_cached` prepares each, several at
// once: at most `workers` decodes (0: one per core), each within the
// decoder's own memory bound; a file named twice is prepared once. One
// outcome per path, in list order; none for a path not begun because a
// path before it failed. What was prepared stays in the cache whatever
// the outcome of the others. Blocking. Thread-safe: yes. Real-time safe: no.
std::vector<std::optional<core::Result<PreparedStem>>> prepare_stems_cached(core::PoisonMutex<StemCache>& cache,
                                                                           const std::vector<std::string>& paths,
                                                                           std::uint32_t rate, unsigned workers = 0);

// Inserts under `key`, drops the entries of older versions of the same file
// that nobody else holds, and evicts least recently used entries while the
// total exceeds `budget`; the stem just inserted always stays.
// Thread-safe: callers hold the cache lock. Real-time safe: no.
void insert_prepared(StemCache& cache, const std::string& key, PreparedStem stem,
                     std::uint64_t budget = kStemCacheBudgetBytes);

// The start of a prefetch request: refuses more than 128 paths with "too many
// prefetch stems" (changing nothing), else empties the prefetch set and
// answers the new generation. Thread-safe: yes.
core::Result<std::uint64_t> begin_prefetch(core::PoisonMutex<StemCache>& cache, std::size_t path_count);

// Prepares the paths in order into the prefetch set of `generation`; stops
// quietly once a newer request took over, and at the first failure with its
// text. Blocking. Thread-safe: yes.
core::Result<void> prefetch_stems_blocking(const std::vector<std::string>& paths,
                                           core::PoisonMutex<StemCache>& cache, std::uint64_t generation,
                                           std::uint32_t rate);

}  // namespace audio
