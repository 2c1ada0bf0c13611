// The engine's own threads: the stale cache sweep and the output thread's
// command channel.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "audio/audio_engine.hpp"

namespace {

namespace fs = std::filesystem;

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
  auto shared = std::make_shared<audio::EngineShared>(audio::monotonic_engine_time());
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

}  // namespace
