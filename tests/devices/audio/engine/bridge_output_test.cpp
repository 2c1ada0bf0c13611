// The channel to the companion host as the output thread runs it: opened by
// an OpenBridge command, written without further commands while the host
// (a separate mapping of the file) consumes it, kept on a repeated open,
// replaced on a forced or different one, and closed by a stop or the end of
// the thread.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <regex>

#include "audio/audio_engine.hpp"
#include "audio/device_streams.hpp"
#include "audio/output_command.hpp"
#include "fakes/channel_host/channel_host.hpp"
#include "support/audio/engine_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using channel_test::ChannelHost;
using channel_test::Frame;

// The state numbers as the host reads them from the header, written out here so that the test
// checks the values in the file itself.
constexpr std::uint32_t kStateClosed = 0, kStateStreaming = 3;

// Returns the largest absolute sample of either side in the window. A window past the end of the
// recording is cut short and may yield 0, so a check for silence means something only once enough
// frames have been recorded.
float loudest(const std::vector<Frame>& frames, std::size_t from, std::size_t count) {
  float peak = 0.0f;
  for (std::size_t i = from; i < from + count && i < frames.size(); ++i)
    peak = std::max({peak, std::fabs(frames[i].left), std::fabs(frames[i].right)});
  return peak;
}

// Runs the real output thread and talks to it only through commands, the shared engine state and
// the channel file. The thread lives as long as sender_ does, and dropping the sender is how a
// test ends it.
class BridgeOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    sender_ = std::make_unique<audio::OutputChannel::Sender>(commands_);
    thread_ = std::async(std::launch::async, [this] { audio::output_thread(shared_, commands_); });
  }
  void TearDown() override { end_thread(); }

  // May be called twice, by a test and then by TearDown: resetting an empty sender does nothing,
  // and waiting does not use up the future. False means the thread was still running after five
  // seconds.
  bool end_thread() {
    sender_.reset();
    return !thread_.valid() || thread_.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }

  static std::shared_ptr<audio::DriverOpenToken> token() {
    auto t = std::make_shared<audio::DriverOpenToken>();
    t->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    return t;
  }

  // Sends the command and waits for the thread's answer. A closed command channel or a missing
  // reply comes back as an error result, so a stuck thread fails the test instead of hanging it.
  // The default token is made anew for each call.
  audio::OpenResult open(std::uint32_t rate, std::uint32_t block, bool force = false,
                         std::shared_ptr<audio::DriverOpenToken> with = token()) {
    auto reply = std::make_shared<std::promise<audio::OpenResult>>();
    auto answer = reply->get_future();
    // The route is the same on every call, so two opens can differ only in rate, block, force and
    // token.
    audio::OpenBridge command{{audio::AudioRouteInput{"output-1", std::nullopt, {}, {0, 1}}}, "*", with, force,
                              reply, rate, block};
    if (!sender_->send(std::move(command))) return core::fail(std::string("output thread gone"));
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      return core::fail(std::string("no reply"));
    return answer.get();
  }

  // Returns an empty path after a failed open or one without a channel.
  std::string open_path(std::uint32_t rate, std::uint32_t block, bool force = false) {
    const auto opened = open(rate, block, force);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (!opened || !opened->channel_path) return {};
    return *opened->channel_path;
  }

  static ChannelHost attach(const std::string& path) {
    std::string error;
    ChannelHost host = ChannelHost::attach(path, &error);
    EXPECT_TRUE(host.attached()) << path << ": " << error;
    return host;
  }

  // Waits for the reply, so callers may check at once that the file is gone.
  void stop() {
    auto reply = std::make_shared<std::promise<void>>();
    auto answered = reply->get_future();
    ASSERT_TRUE(sender_->send(audio::StopOutput{token(), reply}));
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }

  std::shared_ptr<audio::EngineShared> shared_ =
      std::make_shared<audio::EngineShared>();
  std::shared_ptr<audio::OutputChannel> commands_ = std::make_shared<audio::OutputChannel>();
  std::unique_ptr<audio::OutputChannel::Sender> sender_;
  // Declared last and so destroyed first: the future of std::async blocks until the thread has
  // ended, while the shared state and command channel still exist.
  std::future<void> thread_;
};

TEST_F(BridgeOutput, TheHostHearsTheClickAndItsReadingMovesThePosition) {
  // No stems are loaded, so the click is the only sound in the ring.
  shared_->metronome_enabled = true;
  const auto opened = open(48'000, 256);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_TRUE(opened->channel_path.has_value());
  EXPECT_EQ(opened->sample_rate_hz, 48'000u);
  const fs::path path = *opened->channel_path;
  EXPECT_EQ(path.parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("tessaro-qlink-audio-[A-Za-z0-9]{6}\\.bin")));
  // Opening alone does not mark the output as running.
  EXPECT_EQ(shared_->output_state.load(), audio::kOutputConnecting) << "\"audio_init\" completes the open";

  ChannelHost host = attach(path);
  ASSERT_TRUE(host.attached());
  EXPECT_EQ(host.file_bytes(), 192'128u);
  EXPECT_EQ(host.block(), 256u);
  EXPECT_EQ(host.capacity(), 24'000u);
  EXPECT_EQ(host.sample_rate(), 48'000u);

  shared_->playing = true;
  // No command follows: the thread's own wake-ups prime the ring.
  ASSERT_TRUE(audio_test::eventually([&] { return host.state() == kStateStreaming && host.write_frame() >= 3'840; }));

  // The host plays a block at a time; what it has not been given yet it waits for.
  while (host.recording().size() < 26'000) {
    if (host.consume(256) == 0) {
      ASSERT_TRUE(audio_test::eventually([&] { return host.write_frame() > host.read_frame(); }));
    }
  }
  // The thread takes over the read frame on a later pass, so the match is polled for. The two
  // numbers can be equal because both began at 0 and nothing seeks.
  EXPECT_TRUE(audio_test::eventually([&] { return shared_->position_frames.load() == host.read_frame(); }))
      << shared_->position_frames.load() << " vs " << host.read_frame();
  EXPECT_GE(host.frames_written(), host.read_frame());
  EXPECT_TRUE(shared_->playing.load());

  // Beats fall every 24,000 frames at 48 kHz, starting at once.
  const auto& heard = host.recording();
  EXPECT_GT(loudest(heard, 0, 400), 0.05f) << "the downbeat";
  EXPECT_EQ(loudest(heard, 10'000, 4'000), 0.0f) << "silence between beats";
  EXPECT_GT(loudest(heard, 24'000, 400), 0.05f) << "the next beat";
}

TEST_F(BridgeOutput, ARepeatedOpenKeepsTheChannelAndAnythingElseReplacesIt) {
  const std::string first = open_path(48'000, 256);
  ChannelHost first_host = attach(first);
  // The generation counts the streams opened: a kept channel leaves it alone, and each replacement
  // below must raise it by exactly one.
  auto generation = shared_->stream_generation.load();

  EXPECT_EQ(open_path(48'000, 256), first) << "same rate, block and routes";
  EXPECT_EQ(shared_->stream_generation.load(), generation);
  EXPECT_NE(first_host.state(), kStateClosed);

  struct Case {
    const char* what;
    std::uint32_t rate, block;
    bool force;
  };
  // Each case is compared with the channel left by the one before and changes one thing: first
  // force alone, then the block from 256 to 512, then the rate with the block still at 512.
  const Case cases[] = {{"forced", 48'000, 256, true}, {"another block", 48'000, 512, false},
                        {"another rate", 44'100, 512, false}};
  std::string current = first;
  // The mapping is kept across the replacement, since the old channel's closed state can be read
  // only there once its file is deleted.
  ChannelHost current_host = std::move(first_host);
  for (const Case& c : cases) {
    const std::string next = open_path(c.rate, c.block, c.force);
    EXPECT_NE(next, current) << c.what;
    EXPECT_FALSE(fs::exists(current)) << c.what << ": the old file is deleted";
    EXPECT_EQ(current_host.state(), kStateClosed) << c.what;
    EXPECT_EQ(shared_->stream_generation.load(), ++generation) << c.what;
    current = next;
    current_host = attach(next);
  }
  EXPECT_EQ(shared_->sample_rate_hz.load(), 44'100u);

  stop();
  EXPECT_FALSE(fs::exists(current)) << "a stop closes the channel";
  EXPECT_EQ(current_host.state(), kStateClosed);

  const std::string last = open_path(48'000, 256);
  ChannelHost last_host = attach(last);
  // The thread must have ended before the file is checked, because closing the channel is part of
  // its ending.
  ASSERT_TRUE(end_thread());
  EXPECT_FALSE(fs::exists(last)) << "the end of the thread closes it too";
  EXPECT_EQ(last_host.state(), kStateClosed);
}

TEST_F(BridgeOutput, AnOpenGivenUpOnLeavesTheOpenChannelAsItWas) {
  const std::string path = open_path(48'000, 256);
  ChannelHost host = attach(path);
  auto abandoned = token();
  abandoned->abandoned = true;
  // Force and a new rate would each replace the channel. The abandoned token has to win over both,
  // before the old channel is closed or the engine's rate changed.
  const auto refused = open(44'100, 256, true, abandoned);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), audio::kDriverTimeoutText);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_NE(host.state(), kStateClosed);
  EXPECT_EQ(shared_->sample_rate_hz.load(), 48'000u);
  // The output thread shares this token, so the flag is read under its mutex.
  std::lock_guard<std::mutex> lock(abandoned->mutex);
  EXPECT_TRUE(abandoned->finished) << "the thread is done with the token";
}

}  // namespace
