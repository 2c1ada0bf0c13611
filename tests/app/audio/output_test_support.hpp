#pragma once
// Fixtures for the output tests: an output layer of our own that plays
// nowhere (for the rules where no device is the point), an application with
// the states "audio_init" needs, and a recorder of a sink monitor.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "audio/audio_engine.hpp"
#include "audio/output_devices.hpp"
#include "kestrin/kestrin_core.hpp"
#include "platform/output_host.hpp"

extern char** environ;

namespace output_test {

using app::Json;

// A layer with a fixed device list. Streams record what they were built for;
// the test drives their callbacks by hand. `hold_opens` makes every
// open_stream wait until `release_opens` (a driver that hangs).
class FakeHost final : public platform::OutputHost {
 public:
  // Counts the wake-ups a stream was sent.
  struct Wake final : platform::StreamWake {
    std::atomic<int> wakes{0};
    void wake() noexcept override { wakes.fetch_add(1); }
  };
  struct Stream final : platform::OutputStream {
    platform::StreamRequest request;
    std::atomic<bool> running{false};
    std::atomic<bool> dropped{false};
    bool fails_on_start = false;  // the device reports an error as it starts
    std::shared_ptr<Wake> wake = std::make_shared<Wake>();
    core::Result<void> start() override {
      running = true;
      if (fails_on_start) request.error({platform::StreamError::Kind::Failed, "output failed as it started"});
      return {};
    }
    core::Result<void> pause() override {
      running = false;
      return {};
    }
    std::shared_ptr<platform::StreamWake> waker() override { return wake; }
  };
  class Handle final : public platform::OutputStream {
   public:
    explicit Handle(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
    ~Handle() override { s_->dropped = true; }
    core::Result<void> start() override { return s_->start(); }
    core::Result<void> pause() override { return s_->pause(); }
    std::shared_ptr<platform::StreamWake> waker() override { return s_->waker(); }

   private:
    std::shared_ptr<Stream> s_;
  };

  std::vector<platform::OutputDevice> device_list;
  std::string default_name;
  std::string open_error;  // when set, every open fails with it
  std::atomic<bool> fail_on_start{false};  // streams opened now report an error as they start

  static platform::OutputDevice device(std::string name, std::uint16_t channels, std::uint32_t rate) {
    platform::OutputDevice d;
    d.name = std::move(name);
    d.description = d.name;
    d.default_config = {channels, rate, platform::SampleFormat::F32};
    d.supported = {{channels, rate, rate, platform::SampleFormat::F32}};
    return d;
  }

  core::Result<std::vector<platform::OutputDevice>> devices() override { return device_list; }
  core::Result<std::string> default_device() override {
    if (default_name.empty()) return core::fail("no default");
    return default_name;
  }
  core::Result<std::unique_ptr<platform::OutputStream>> open_stream(platform::StreamRequest request) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
      --waiting_;
    }
    if (!open_error.empty()) return core::fail(open_error);
    auto stream = std::make_shared<Stream>();
    stream->request = std::move(request);
    stream->fails_on_start = fail_on_start.load();
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(stream);
    return std::unique_ptr<platform::OutputStream>(std::make_unique<Handle>(stream));
  }

  void hold_opens() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void release_opens() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  bool wait_for_held_open() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_ > 0; });
  }
  std::vector<std::shared_ptr<Stream>> streams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  int waiting_ = 0;
  std::vector<std::shared_ptr<Stream>> streams_;
};

// Installs a layer for the engines made while it is in scope.
class InstalledHost {
 public:
  explicit InstalledHost(std::shared_ptr<platform::OutputHost> host) { audio::install_output_host(std::move(host)); }
  ~InstalledHost() { audio::install_output_host(nullptr); }
};

// The real command table and an application with the engine and the
// companion-host state, as the program registers them.
class EngineApp {
 public:
  EngineApp() : table_(app::build_command_table()) {
    app_.states().manage<core::PoisonMutex<kestrin::KestrinCore>>();
    engine_ = &app_.states().manage<audio::AudioEngine>();
  }
  app::Reply call(const std::string& name, Json args = Json::object()) {
    return app::dispatch(app_, table_, name, std::move(args)).get();
  }
  std::future<app::Reply> call_async(const std::string& name, Json args) {
    return app::dispatch(app_, table_, name, std::move(args));
  }
  audio::AudioEngine& engine() { return *engine_; }
  audio::EngineShared& shared() { return *engine_->shared(); }

 private:
  app::App app_;
  app::CommandTable table_;
  audio::AudioEngine* engine_ = nullptr;
};

inline Json route(const std::string& id, std::optional<std::string> device, int left, int right,
                  const char* mode = nullptr) {
  Json out = {{"id", id}, {"channels", {left, right}}};
  if (device) out["device"] = *device;
  if (mode != nullptr) out["mode"] = mode;
  return out;
}

inline Json init_args(Json outputs, const std::string& metro, std::optional<bool> force = std::nullopt) {
  Json out = {{"outputs", std::move(outputs)}, {"metroOutputId", metro}};
  if (force) out["force"] = *force;
  return out;
}

// Records a sink's monitor with parec into a file until stopped, while the
// test plays; the samples are interleaved 32-bit floats at 48 kHz, channel
// k of the recording being device channel k.
class MonitorRecorder {
 public:
  MonitorRecorder(const std::string& sink, int channels, const std::string& path) : path_(path) {
    std::vector<std::string> args = {"parec",          "-d",    sink + ".monitor", "--format=float32le",
                                     "--channels=" + std::to_string(channels), "--rate=48000", "--raw",
                                     "--latency-msec=20", "--no-remap"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ok_ = posix_spawnp(&pid_, "parec", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~MonitorRecorder() {
    stop();
    std::remove(path_.c_str());
  }
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;
  bool ok() const { return ok_; }
  // Waits until the monitor's samples arrive (parec takes a while to
  // connect and start the monitor); false after five seconds.
  bool wait_started() {
    for (int i = 0; ok_ && i < 500; ++i) {
      std::error_code error;
      if (std::filesystem::file_size(path_, error) > 0 && !error) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Stops the recording (once) and answers the samples.
  std::vector<float> stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::ifstream in(path_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Whether the test sound server is there (the test command starts it).
inline bool sound_server_present() {
  auto devices = platform::make_pulse_output_host()->devices();
  if (!devices) return false;
  for (const auto& device : *devices) {
    if (device.name == "stage_b") return true;
  }
  return false;
}

}  // namespace output_test
