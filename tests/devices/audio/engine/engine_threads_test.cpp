// The engine's own threads: the stale cache sweep, the output thread's
// command channel, the threads the engine owns and joins, and a time-stretch
// worker that waits instead of polling.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>

#include "audio/audio_engine.hpp"
#include "audio/pcm_cache_file.hpp"
#include "support/audio/engine_fixtures.hpp"

namespace {

namespace fs = std::filesystem;

// The names of this process's threads, from /proc.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

// Voluntary context switches of each thread of this process, by thread id:
// each time a thread went to sleep or waited.
std::map<std::string, std::uint64_t> voluntary_switches() {
  std::map<std::string, std::uint64_t> by_thread;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        by_thread[task.path().filename().string()] = std::stoull(line.substr(24));
      }
    }
  }
  return by_thread;
}

// The switches made since `before` by the threads alive at both readings.
// A thread that ended in between (the stale-file sweeper, a sanitizer's
// helper) takes its count with it, so a plain total could even go down.
std::uint64_t switches_since(const std::map<std::string, std::uint64_t>& before) {
  std::uint64_t total = 0;
  for (const auto& [tid, now] : voluntary_switches()) {
    const auto then = before.find(tid);
    if (then != before.end() && now > then->second) total += now - then->second;
  }
  return total;
}

TEST(StaleFileSweep, DeletesOnlyOurCacheFilesOfSevenDaysOrMore) {
  const fs::path dir = fs::temp_directory_path() / ("tessaro-sweep-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  };
  const Case cases[] = {
      {"tessaro-pcm-abc123", std::chrono::seconds(604'800), true},
      {"tessaro-pcm-young1", std::chrono::seconds(604'790), false},
      {"tessaro-quorrel-audio-x1y2z3.bin", std::chrono::seconds(700'000), true},
      {"tessaro-quorrel-audio-x1y2z3.txt", std::chrono::seconds(700'000), false},
      {"tessaro-qlink-audio-a1b2c3.bin", std::chrono::seconds(700'000), true},
      {"tessaro-qlink-audio-young2.bin", std::chrono::seconds(600'000), false},
      {"other-file", std::chrono::seconds(9'000'000), false},
  };
  for (const Case& c : cases) {
    std::ofstream(dir / c.name) << "x";
    fs::last_write_time(dir / c.name, now - c.age);
  }
  fs::create_directory(dir / "tessaro-pcm-directory");
  fs::last_write_time(dir / "tessaro-pcm-directory", now - std::chrono::seconds(9'000'000));

  audio::sweep_stale_temp_files_in(dir.string());
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::exists(dir / "tessaro-pcm-directory"));
  fs::remove_all(dir);
  audio::sweep_stale_temp_files_in((dir / "missing").string());  // ends quietly
}

TEST(OutputThread, AnswersAStopWithNothingOpenAndEndsWithItsSenders) {
  auto shared = std::make_shared<audio::EngineShared>();
  auto channel = std::make_shared<audio::OutputChannel>();
  auto sender = std::make_unique<audio::OutputChannel::Sender>(channel);
  auto ended = std::async(std::launch::async, [&] { audio::output_thread(shared, channel); });
  auto token = std::make_shared<audio::DriverOpenToken>();
  auto reply = std::make_shared<std::promise<void>>();
  auto answered = reply->get_future();
  ASSERT_TRUE(sender->send(audio::StopOutput{token, reply}));
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  sender.reset();
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  std::lock_guard<std::mutex> lock(token->mutex);
  EXPECT_TRUE(token->finished);
}

TEST(Engine, ManyEnginesComeAndGo) {
  // Each engine starts its threads and lets go of its queues when dropped.
  for (int i = 0; i < 20; ++i) {
    audio::AudioEngine engine;
    EXPECT_EQ(engine.shared()->frame_queues[15]->capacity(), 48'000u);
  }
}

TEST(Engine, OwnsItsThreadsAndJoinsThemWhenDropped) {
  { audio::AudioEngine warm_up; }  // the output layer's own threads start once per process
  const std::size_t before = thread_names().size();
  {
    audio::AudioEngine engine;
    const auto names = thread_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "tessaro-group-s"), 1);
    // The output thread, the time-stretch worker and the scheduled-start
    // executor (the sweeper may already be done).
    EXPECT_GE(names.size(), before + 3);
  }
  // Joined, not left running detached.
  EXPECT_EQ(thread_names().size(), before);
}

// With stems loaded and the queues full while stopped, nothing drains them:
// the worker waits until told otherwise instead of waking every few ms.
TEST(Engine, TheStretchWorkerWaitsWhileItsQueuesAreFull) {
  audio::AudioEngine engine;
  auto& shared = *engine.shared();
  std::vector<float> samples(2 * 96'000, 0.25f);
  auto writer = audio::PcmWriter::create(fs::temp_directory_path().string());
  ASSERT_TRUE(writer && writer->write_all(samples));
  auto mapped = audio::map_pcm_file(*writer);
  ASSERT_TRUE(mapped);
  auto stem = std::make_shared<audio::PreparedStem>();
  stem->frame_count = 96'000;
  stem->pcm = *mapped;
  auto loaded = std::make_shared<audio::LoadedStems>();
  loaded->stems.push_back({"s", stem, true, 1.0f, 0, 1});
  shared.loaded_stems.store(loaded);
  shared.publish(false);
  ASSERT_TRUE(audio_test::eventually([&] { return shared.frame_queues[0]->size_approx() >= 24'000; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the last pass ends
  const auto before = voluntary_switches();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Polling every 2 ms would be some 75 wake-ups; a wait is none or one.
  EXPECT_LT(switches_since(before), 10u);
  // A reset publish wakes it at once to refill.
  shared.publish(false);
  EXPECT_TRUE(audio_test::eventually([&] { return shared.frame_queues[0]->size_approx() >= 24'000; }));
}

}  // namespace
