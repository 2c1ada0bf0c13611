// The shared-memory channel to the companion host, read by a test host that
// maps the file as the real one would: the file and its header, priming and
// streaming, the host's read frame driving the engine position, flushes,
// host underruns and overruns, the host-silence rule in virtual time, the end
// of a song, teardown and the creation failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "audio/device_streams.hpp"
#include "audio/engine_shared.hpp"
#include "audio/output_command.hpp"
#include "bridge_channel.hpp"
#include "fakes/channel_host/channel_host.hpp"
#include "support/audio/engine_fixtures.hpp"
#include "support/failure.hpp"

namespace {

using audio::BridgeChannel;
namespace field = audio::channel_field;

using Host = channel_test::ChannelHost;
using channel_test::Frame;

// The layout is worked out from rate and requested block alone, so it is checked with no file or
// host. The expected numbers hold the limits that the other tests rely on, such as a fill target
// of 3,840 frames at 48 kHz.
TEST(ChannelLayout, FollowsTheHostRateAndBlock) {
  struct Case {
    std::uint32_t rate, requested, block, capacity, fill;
    std::uint64_t bytes;
  };
  // The block is held between 32 and 8,192, so 16 becomes 32 and 10,000 becomes 8,192. Capacity is
  // half a second of frames and the fill target 80 ms: 48,000 gives 24,000 and 3,840. The largest
  // block needs more, and gets 16 blocks (131,072) and 4 blocks (32,768). The file is a 128-byte
  // header plus 8 bytes a frame: 128 + 24,000 * 8 = 192,128.
  const Case cases[] = {
      {48'000, 256, 256, 24'000, 3'840, 192'128},
      {48'000, 16, 32, 24'000, 3'840, 192'128},
      {48'000, 10'000, 8'192, 131'072, 32'768, 128 + 131'072ull * 8},
      {44'100, 64, 64, 22'050, 3'528, 128 + 22'050ull * 8},
      {8'000, 32, 32, 4'000, 640, 128 + 4'000ull * 8},
  };
  for (const auto& c : cases) {
    const auto layout = audio::channel_layout(c.rate, c.requested);
    EXPECT_EQ(layout.block, c.block) << c.rate << "/" << c.requested;
    EXPECT_EQ(layout.capacity, c.capacity) << c.rate << "/" << c.requested;
    EXPECT_EQ(layout.fill_target, c.fill) << c.rate << "/" << c.requested;
    EXPECT_EQ(layout.file_bytes(), c.bytes) << c.rate << "/" << c.requested;
  }
}

// Tests call step() themselves and move a virtual clock, so no thread runs and each pass happens
// exactly where the test puts it. The host sees the channel only through its own mapping of the
// file.
class BridgeChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart, and let a test
    // assert that the directory is empty.
    dir_ = std::filesystem::temp_directory_path() /
           ("tessaro-channel-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    token_.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  }
  void TearDown() override {
    // The channel goes first, because destroying it writes the closed state and deletes its file;
    // only then is the directory removed.
    channel_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The host attaches by the path the channel reports, so it must come second. A test that sets
  // the position or a plan before calling this checks what opening does with it.
  void open(std::uint32_t rate = 48'000, std::uint32_t block = 256) {
    auto opened = BridgeChannel::open(shared_, token_, rate, block, clock_, dir_.string());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    channel_ = std::move(*opened);
    std::string error;
    host_ = std::make_unique<Host>(Host::attach(channel_->path(), &error));
    ASSERT_TRUE(host_->attached()) << error;
  }
  // The stems are empty. Their presence alone makes the channel wait for queued frames instead of
  // streaming silence at once.
  void load_stems() { shared_->loaded_stems.store(std::make_shared<const audio::LoadedStems>()); }
  // Playing, with the ring primed and streaming.
  void stream() {
    // One step is enough only if priming can finish in it: without stems it does, with stems the
    // caller must have queued 3,840 frames for output 0 beforehand.
    shared_->playing = true;
    channel_->step();
    ASSERT_EQ(host_->state(), audio::kChannelStreaming);
  }

  std::filesystem::path dir_;
  std::shared_ptr<audio::EngineShared> shared_ = std::make_shared<audio::EngineShared>();
  // The clock counts milliseconds and moves only through advance(), so the two-second silence rule
  // is tested without waiting.
  std::shared_ptr<core::VirtualClock> clock_ = std::make_shared<core::VirtualClock>(5000.0);
  audio::DriverOpenToken token_;
  std::unique_ptr<BridgeChannel> channel_;
  std::unique_ptr<Host> host_;
};

TEST_F(BridgeChannelTest, CreatesTheFileWithItsHeaderAtTheHostRate) {
  // This is one second at 48 kHz. After opening at 44.1 kHz the same second is frame 44,100.
  shared_->position_frames = 48'000;
  const auto revision = shared_->revision.load();
  open(44'100, 256);
  const std::string name = std::filesystem::path(channel_->path()).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex("tessaro-qlink-audio-[A-Za-z0-9]{6}\\.bin"))) << name;
  EXPECT_EQ(std::filesystem::path(channel_->path()).parent_path(), dir_);
  struct stat info {};
  ASSERT_EQ(::stat(channel_->path().c_str(), &info), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(host_->file_bytes(), 128 + 22'050u * 8);

  EXPECT_EQ(host_->magic(), "TSAB");
  EXPECT_EQ(host_->u32(field::kVersion), 2u);
  EXPECT_EQ(host_->u32(field::kHeaderSize), 128u);
  EXPECT_EQ(host_->u32(field::kSampleRate), 44'100u);
  EXPECT_EQ(host_->u32(field::kChannels), 2u);
  EXPECT_EQ(host_->u32(field::kCapacity), 22'050u);
  EXPECT_EQ(host_->u32(field::kBlock), 256u);
  EXPECT_EQ(host_->state(), audio::kChannelIdle);
  EXPECT_EQ(host_->write_frame(), 0u);
  EXPECT_EQ(host_->u64(field::kFramesWritten), 0u);
  EXPECT_TRUE(host_->reserved_zero());

  // The engine now runs at the host's rate, its position kept in seconds.
  EXPECT_EQ(shared_->sample_rate_hz.load(), 44'100u);
  EXPECT_EQ(shared_->position_frames.load(), 44'100u);
  EXPECT_GT(shared_->revision.load(), revision) << "a reset publish";
}

TEST_F(BridgeChannelTest, WithoutStemsStreamingBeginsAtOnceAndTheHostsReadingMovesThePosition) {
  open();
  // A step while stopped writes no audio, yet it still records the current revision in the header.
  channel_->step();
  EXPECT_EQ(host_->state(), audio::kChannelIdle) << "not playing";
  EXPECT_EQ(host_->u64(field::kFlushRevision), shared_->revision.load());

  stream();
  EXPECT_EQ(host_->write_frame(), 3'840u);
  EXPECT_EQ(host_->u64(field::kFramesWritten), 3'840u);
  EXPECT_EQ(host_->frame(100), (Frame{0.0f, 0.0f})) << "silence";

  // The host has read 256 frames, so the position moves by 256 and writing goes on to 256 + 3,840
  // = 4,096, keeping the distance to the read frame at the fill target.
  host_->set_read_frame(256);
  channel_->step();
  EXPECT_EQ(shared_->position_frames.load(), 256u);
  EXPECT_EQ(host_->write_frame(), 256u + 3'840u) << "topped up to the fill target";
  EXPECT_EQ(host_->u64(field::kFramesWritten), 256u + 3'840u);

  // A seek that lands meanwhile wins over the host's advance.
  shared_->position_frames = 96'000;
  // These 256 frames are not added to the position that was just changed from outside. The next
  // move counts again from there: 612 - 512 = 100, so 96,000 becomes 96,100.
  host_->set_read_frame(512);
  channel_->step();
  EXPECT_EQ(shared_->position_frames.load(), 96'000u);
  host_->set_read_frame(612);
  channel_->step();
  EXPECT_EQ(shared_->position_frames.load(), 96'100u);
}

TEST_F(BridgeChannelTest, WithStemsItWaitsForAFullQueueAndWritesOutputOne) {
  load_stems();
  open();
  shared_->playing = true;
  channel_->step();
  EXPECT_EQ(host_->state(), audio::kChannelPriming);
  EXPECT_EQ(host_->write_frame(), 0u);

  audio_test::push_frames(*shared_, 1, 0, 4'000, 0.9f, 0.9f);  // another output: not ours
  // One frame short of the fill target, so the state must stay at priming; the single frame pushed
  // next, number 3,839, completes it.
  audio_test::push_frames(*shared_, 0, 0, 3'839, 0.25f, -0.5f);
  channel_->step();
  EXPECT_EQ(host_->state(), audio::kChannelPriming);
  audio_test::push_frames(*shared_, 0, 3'839, 1, 0.25f, -0.5f);
  channel_->step();
  EXPECT_EQ(host_->state(), audio::kChannelStreaming);
  EXPECT_EQ(host_->write_frame(), 3'840u);
  EXPECT_EQ(host_->frame(0), (Frame{0.25f, -0.5f}));
  EXPECT_EQ(host_->frame(3'839), (Frame{0.25f, -0.5f}));
}

TEST_F(BridgeChannelTest, ASeekFlushesWhatWaitsAndPrimesAgain) {
  load_stems();
  open();
  // The frames must be queued before stream(), which allows a single step for priming.
  audio_test::push_frames(*shared_, 0, 0, 3'840, 0.1f, 0.1f);
  stream();
  // The write frame still advances to 4,840, although only 3,840 frames were ever queued: a
  // running ring is topped up even when the stems' queue is empty.
  host_->set_read_frame(1'000);
  channel_->step();
  ASSERT_EQ(host_->write_frame(), 1'000u + 3'840u);

  // The position is set before the publish, so whoever sees the new revision also finds the new
  // position. The flush then takes the write frame from 4,840 back to 1,000, dropping 3,840 unread
  // frames, and the empty queue keeps the channel priming.
  shared_->position_frames = 240'000;
  shared_->publish(false);  // the seek's reset publish empties the queues
  channel_->step();
  EXPECT_EQ(host_->write_frame(), 1'000u) << "back to the host's read frame";
  EXPECT_EQ(host_->u64(field::kFlushRevision), shared_->revision.load());
  EXPECT_EQ(host_->state(), audio::kChannelPriming);
  EXPECT_EQ(shared_->position_frames.load(), 240'000u);
}

TEST_F(BridgeChannelTest, AFrozenReadFrameStopsPlaybackAfterTwoSecondsAndAStartFlushes) {
  open();
  stream();
  // This is the last movement of the read frame, so the silence is measured from this step. 1,900
  // ms is still within the limit, and the further 100 ms reaches it exactly.
  host_->set_read_frame(256);
  channel_->step();
  clock_->advance(1'900);
  channel_->step();
  EXPECT_TRUE(shared_->playing.load()) << "1.9 s of silence changes nothing";
  EXPECT_EQ(host_->state(), audio::kChannelStreaming);
  clock_->advance(100);
  channel_->step();
  EXPECT_FALSE(shared_->playing.load());
  EXPECT_TRUE(shared_->bridge_host_silent.load());
  EXPECT_EQ(host_->state(), audio::kChannelHostSilent);
  channel_->step();
  EXPECT_EQ(host_->state(), audio::kChannelHostSilent) << "stays stopped";

  const auto revision = shared_->revision.load();
  // The host's counter rises while playback is stopped. The restart must take 4 as its new
  // starting value, or the next pass would report an old underrun.
  host_->set_underruns(4);
  shared_->playing = true;
  // The restarting step only flushes: the write frame drops from 4,096 to the read frame, 256, and
  // a new revision is published. Streaming resumes one step later, even without stems.
  channel_->step();
  EXPECT_FALSE(shared_->bridge_host_silent.load());
  EXPECT_EQ(host_->state(), audio::kChannelPriming);
  EXPECT_EQ(host_->write_frame(), 256u);
  EXPECT_GT(shared_->revision.load(), revision) << "fresh frames";
  channel_->step();
  EXPECT_EQ(host_->state(), audio::kChannelStreaming);
  EXPECT_EQ(shared_->underrun_count.load(), 0u) << "underruns from before the restart are not counted";
}

TEST_F(BridgeChannelTest, HostUnderrunsCountOncePerPassAndAnOverrunRestartsAtTheReadFrame) {
  open();
  stream();
  // The host's counter is cumulative, and a rise counts as one however large it is: 0 to 3 adds
  // one, an unchanged 3 adds nothing, 3 to 5 adds one more.
  host_->set_underruns(3);
  channel_->step();
  EXPECT_EQ(shared_->underrun_count.load(), 1u);
  channel_->step();
  EXPECT_EQ(shared_->underrun_count.load(), 1u);
  host_->set_underruns(5);
  channel_->step();
  EXPECT_EQ(shared_->underrun_count.load(), 2u);

  // Only 3,840 frames were written, so the read frame has overtaken the writer. Writing starts
  // over at 50,000 and fills up to 53,840 rather than catching up on the frames between.
  host_->set_read_frame(50'000);  // far past what was written
  channel_->step();
  EXPECT_EQ(host_->write_frame(), 50'000u + 3'840u);
}

TEST_F(BridgeChannelTest, TheEndOfTheSongStopsPlaybackAtTheEnd) {
  auto plan = std::make_shared<audio::PlaybackPlan>();
  plan->duration_seconds = 0.1;  // 4,800 frames at 48 kHz
  shared_->playback_plan.store(plan);
  open();
  stream();
  // The host has read past the end of the song, so the position is held at 4,800 rather than
  // 5,000. The channel goes idle but stays open.
  host_->set_read_frame(5'000);
  channel_->step();
  EXPECT_FALSE(shared_->playing.load());
  EXPECT_EQ(shared_->position_frames.load(), 4'800u);
  EXPECT_GE(shared_->end_at_ms.load(), 1u);
  EXPECT_EQ(host_->state(), audio::kChannelIdle);
}

TEST_F(BridgeChannelTest, TeardownClosesTheHeaderAndDeletesTheFile) {
  open();
  stream();
  // The path is copied because the channel that holds it is about to be destroyed. The host's
  // mapping outlives the deleted file, so the closed state can still be read from it.
  const std::string path = channel_->path();
  channel_.reset();
  EXPECT_EQ(host_->state(), audio::kChannelClosed);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(BridgeChannelTest, AFailedOrAbandonedOpenLeavesNothingBehind) {
  auto missing = BridgeChannel::open(shared_, token_, 48'000, 256, clock_, (dir_ / "missing").string());
  EXPECT_EQ(failure_of(missing), "could not create Quorrel audio channel: No such file or directory (os error 2)");

  // The deadline is still seconds away; the flag alone makes the open fail, with the time-out
  // text. Both the engine's rate and the directory must be left as they were.
  token_.abandoned = true;
  const auto rate = shared_->sample_rate_hz.load();
  auto abandoned = BridgeChannel::open(shared_, token_, 44'100, 256, clock_, dir_.string());
  EXPECT_EQ(failure_of(abandoned), audio::kDriverTimeoutText);
  EXPECT_EQ(shared_->sample_rate_hz.load(), rate) << "nothing changed";
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

}  // namespace
