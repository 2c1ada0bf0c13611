// A MIDI input flood against the program's input ports, through the real
// commands and a JACK server of the bench's own. One JACK client is a device
// gone wild on its port "flood" (100,000 messages a second: control values,
// pitch bend, pressure, notes, clock and active sensing) and a foot pedal on
// its port "pedal" (a press and a release every 250 ms); the program listens
// to both, and an event sink stands in for the page. Each run floods for
// 5 s (`TESSARO_BENCH_SECONDS`), and once the same time without the flood.
//
// Counters: `page_events_per_s_*`, what the flooding port hands the page a
// second (what the page's queue takes in ahead of the answers to its
// commands; the whole program's answer times are measured by
// tests/e2e/midi_flood.test.mjs); `share_of_flood_*`, that over what the
// port was sent; `press_ms_*`, from the pedal's press in its JACK cycle to
// the page's event, during the flood, and `quiet_press_ms_*` without it;
// `press_ratio_to_quiet` (median over median); `lost_presses` (pedal
// presses and releases that never reached the page: the goal is none) and
// `load_average`.
#include <benchmark/benchmark.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "bench_support.hpp"
#include "core/clock.hpp"
#include "core/event_sink.hpp"
#include "midi/midi_core.hpp"
#include "support/midi/jack_server.hpp"

namespace {

using app::Json;
using tessaro_bench::Spread;

constexpr double kFloodPerSecond = 100'000.0;
constexpr double kPressEveryMs = 250.0;

double seconds() {
  if (const char* given = std::getenv("TESSARO_BENCH_SECONDS")) {
    const double value = std::atof(given);
    if (value > 0.0) return value;
  }
  return tessaro_bench::smoke() ? 1.0 : 5.0;
}

// The device gone wild and the pedal, as one JACK client.
class Devices {
 public:
  Devices() {
    jack_status_t status{};
    client_ = jack_client_open("tessaro-bench-wild", JackNoStartServer, &status);
    if (client_ == nullptr) return;
    flood_ = jack_port_register(client_, "flood", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    pedal_ = jack_port_register(client_, "pedal", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, &Devices::process_rt, this);
    ok_ = flood_ != nullptr && pedal_ != nullptr && jack_activate(client_) == 0;
  }
  ~Devices() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  bool ok() const { return ok_; }
  std::string flood_port() const { return jack_port_name(flood_); }
  std::string pedal_port() const { return jack_port_name(pedal_); }

  void flood(bool on) { flooding_.store(on, std::memory_order_release); }
  std::uint64_t flooded() const { return sent_.load(std::memory_order_acquire); }
  // The pedal's value (127 press, 0 release) in its next cycle; answers when
  // that cycle began (monotonic ms), once written.
  double press(std::uint8_t value) {
    pressed_at_.store(-1.0, std::memory_order_release);
    value_.store(value, std::memory_order_release);
    pending_.store(true, std::memory_order_release);
    while (pending_.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return pressed_at_.load(std::memory_order_acquire);
  }

 private:
  static int process_rt(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<Devices*>(arg);
    const double now = core::monotonic_ms_rt();
    void* wild = jack_port_get_buffer(self->flood_, frames);
    jack_midi_clear_buffer(wild);
    if (self->flooding_.load(std::memory_order_acquire)) {
      const jack_nframes_t rate = jack_get_sample_rate(self->client_);
      self->due_ += kFloodPerSecond * frames / rate;
      const auto count = static_cast<std::uint32_t>(self->due_);
      self->due_ -= count;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t n = self->sent_.load(std::memory_order_relaxed);
        const auto value = static_cast<std::uint8_t>(1 + n % 127);
        std::uint8_t kinds[][3] = {{0xB0, 0x01, value}, {0xE0, 0x00, value}, {0xD0, value, 0},
                                   {0xF8, 0, 0},        {0xA0, 0x40, value}, {0xFE, 0, 0},
                                   {0xB0, 0x07, value}, {0x90, 0x3C, value}, {0x80, 0x3C, 0}};
        const std::size_t kind = n % std::size(kinds);
        const std::size_t size = kinds[kind][0] >= 0xF8 ? 1 : kinds[kind][0] == 0xD0 ? 2 : 3;
        const auto at = static_cast<jack_nframes_t>(static_cast<std::uint64_t>(i) * frames / count);
        (void)jack_midi_event_write(wild, at, kinds[kind], size);
        self->sent_.store(n + 1, std::memory_order_release);
      }
    }
    void* pedal = jack_port_get_buffer(self->pedal_, frames);
    jack_midi_clear_buffer(pedal);
    if (self->pending_.load(std::memory_order_acquire)) {
      const std::uint8_t message[3] = {0xB0, 0x40, self->value_.load(std::memory_order_acquire)};
      if (jack_midi_event_write(pedal, 0, message, 3) == 0) self->pressed_at_.store(now, std::memory_order_release);
      self->pending_.store(false, std::memory_order_release);
    }
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* flood_ = nullptr;
  jack_port_t* pedal_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> flooding_{false};
  double due_ = 0.0;  // the cycles' own
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<bool> pending_{false};
  std::atomic<std::uint8_t> value_{0};
  std::atomic<double> pressed_at_{-1.0};
};

// The page: counts the flooding port's events and notes when each of the
// pedal's arrives.
class Page : public core::EventSink {
 public:
  explicit Page(std::string pedal) : pedal_(std::move(pedal)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event != "midi-input-message") return;
    const double now = core::monotonic_ms_rt();
    std::lock_guard lock(mutex_);
    if (payload["portName"] == pedal_) {
      pedal_events_.push_back({payload["data"][2].get<int>(), now});
    } else {
      ++flood_events_;
    }
  }
  void channel_send(std::uint32_t, std::uint64_t, const nlohmann::ordered_json&) override {}

  std::uint64_t flood_events() {
    std::lock_guard lock(mutex_);
    return flood_events_;
  }
  // When the pedal's event of `value` after `after` reached the page (ms),
  // waiting at most a second; none when it never came.
  std::optional<double> pedal_after(int value, double after) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < limit) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& [v, at] : pedal_events_) {
          if (v == value && at >= after) return at;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
  }

 private:
  const std::string pedal_;
  std::mutex mutex_;
  std::uint64_t flood_events_ = 0;                   // guarded by mutex_
  std::vector<std::pair<int, double>> pedal_events_;  // guarded by mutex_
};

// Presses and releases the pedal for `ms`, each press's way to the page
// into `presses`; answers how many never arrived.
int pedal_for(Devices& devices, Page& page, double ms, Spread& presses) {
  int lost = 0;
  const double until = core::monotonic_ms_rt() + ms;
  while (core::monotonic_ms_rt() < until) {
    for (const std::uint8_t value : {std::uint8_t{127}, std::uint8_t{0}}) {
      const double at = devices.press(value);
      const auto arrived = at < 0.0 ? std::nullopt : page.pedal_after(value, at);
      if (arrived) {
        presses.add(*arrived - at);
      } else {
        ++lost;
      }
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(kPressEveryMs / 2));
    }
  }
  return lost;
}

void BM_InputFlood(benchmark::State& state) {
  midi_test::OwnJackServer jack;
  if (!jack.start()) {
    state.SkipWithError(("jackd could not be started: " + jack.log()).c_str());
    return;
  }
  ::setenv("TESSARO_MIDI_API", "jack", 1);
  Devices devices;
  if (!devices.ok()) {
    state.SkipWithError("the flooding device could not join the bench's JACK server");
    return;
  }
  Page page(devices.pedal_port());
  app::App program;
  program.states().manage<midi::SharedMidi>();
  program.set_event_sink(&page);
  const app::CommandTable table = app::build_command_table();
  Json args = Json::object();
  args["portNames"] = Json::array({devices.flood_port(), devices.pedal_port()});
  auto synced = app::dispatch(program, table, "midi_sync_input_ports", std::move(args)).get();
  if (!synced || !(*synced)[0]["connected"].get<bool>() || !(*synced)[1]["connected"].get<bool>()) {
    state.SkipWithError(("the input ports could not be opened: " + (synced ? synced->dump() : synced.error())).c_str());
    program.set_event_sink(nullptr);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the connections join the graph

  const double ms = seconds() * 1000.0;
  Spread events_per_s, share, presses, quiet;
  int lost = 0;
  for (auto _ : state) {
    lost += pedal_for(devices, page, ms / 2, quiet);
    const std::uint64_t events_before = page.flood_events();
    const std::uint64_t sent_before = devices.flooded();
    const double began = core::monotonic_ms_rt();
    devices.flood(true);
    lost += pedal_for(devices, page, ms, presses);
    devices.flood(false);
    const double took_s = (core::monotonic_ms_rt() - began) / 1000.0;
    const auto events = static_cast<double>(page.flood_events() - events_before);
    const auto sent = static_cast<double>(devices.flooded() - sent_before);
    events_per_s.add(events / took_s);
    share.add(sent > 0.0 ? events / sent : 0.0);
  }
  program.set_event_sink(nullptr);
  events_per_s.report(state, "page_events_per_s");
  share.report(state, "share_of_flood");
  presses.report(state, "press_ms");
  quiet.report(state, "quiet_press_ms");
  state.counters["press_ratio_to_quiet"] = quiet.median() > 0.0 ? presses.median() / quiet.median() : 0.0;
  state.counters["lost_presses"] = lost;
  state.counters["load_average"] = tessaro_bench::load_average();
}
BENCHMARK(BM_InputFlood)->Iterations(tessaro_bench::iterations(3))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
