#include "port_layer.hpp"

#include <RtMidi.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "timed_ring.hpp"

namespace midi::port_layer {

// One run of a JACK server: from the moment a client first reached it until
// it stopped. A client of its own, without ports, hears the server go (the
// library calls it back on a thread of its own, some time after the server
// has gone), and every client made during the run shares it.
struct ServerRun {
  explicit ServerRun(std::string name) : server(std::move(name)) {}
  const std::string server;        // the server name the run's clients connect to
  jack_client_t* watch = nullptr;
  std::atomic<bool> alive{true};
  std::mutex asking;               // one request through the watch at a time
};

namespace {

constexpr const char* kUnavailable = "MIDI support could not be initialized";
// How long a closed output waits before its client is freed: far longer than
// any server cycle.
constexpr double kFreeDelayMs = 200.0;
// A closed output with timed messages still waiting stays connected until
// they are written, every so often looked at, at most for the longest a timed
// message waits and a little more.
constexpr double kTimedPollMs = 5.0;
constexpr double kTimedCloseMs = 1'100.0;
// A busy server (or one starting beside it) now and then refuses a client it
// takes a moment later: a refused client is tried once more after this pause
// before MIDI is called unavailable.
constexpr auto kRetryPause = std::chrono::milliseconds(50);

// The ALSA sequencer where the machine has one, JACK MIDI otherwise.
// TESSARO_MIDI_API=jack|alsa picks one by hand (tests on machines with both).
RtMidi::Api chosen_api() {
  if (const char* forced = std::getenv("TESSARO_MIDI_API")) {
    const std::string_view name(forced);
    if (name == "jack") return RtMidi::UNIX_JACK;
    if (name == "alsa") return RtMidi::LINUX_ALSA;
  }
  std::error_code ignored;
  return std::filesystem::exists("/dev/snd/seq", ignored) ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

// RtMidi reports through this callback instead of throwing once it is set,
// and some failures (no JACK server, a refused ALSA send) only that way.
struct ErrorTrap {
  int count = 0;
  std::string last;
  void reset() {
    count = 0;
    last.clear();
  }
};

void trap_error(RtMidiError::Type, const std::string& text, void* user) {
  auto* trap = static_cast<ErrorTrap*>(user);
  ++trap->count;
  trap->last = text;
}

std::string jack_server_name() {
  const char* name = std::getenv("JACK_DEFAULT_SERVER");
  return name != nullptr ? name : "";
}

// What is left behind of a server run that ended stays reachable until the
// process ends: it is kept, not lost, and never freed (freeing it would call
// into the library). Thread-safe: yes.
void leave_behind(std::shared_ptr<void> remains) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(remains));
}

void on_server_gone(jack_status_t, const char*, void* run) {
  static_cast<ServerRun*>(run)->alive.store(false, std::memory_order_release);
}

// A request to a server whose process has ended writes to a socket it
// closed. The library keeps SIGPIPE from ending the process only in the
// thread that made the process's first client: any other thread holds it
// here, and takes back the one the write raised.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    (void)sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    (void)pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeHeld() {
    if (!was_pending_) {
      const timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;
};

// A client by name, tried once more after a pause when refused; null when
// no server answers.
jack_client_t* open_jack_client(const char* client_name) {
  jack_status_t status{};
  jack_client_t* client = jack_client_open(client_name, JackNoStartServer, &status);
  if (client == nullptr) {
    std::this_thread::sleep_for(kRetryPause);
    client = jack_client_open(client_name, JackNoStartServer, &status);
  }
  return client;
}

// Asks the server itself whether it still runs, with a request through the
// watch that goes to it and back: true only when it answered. A server that
// has gone ends the run here, also when none of the process's clients has
// heard it yet. Thread-safe: yes.
bool confirm(ServerRun& run) {
  if (!run.alive.load(std::memory_order_acquire)) return false;
  bool answered = false;
  {
    std::lock_guard lock(run.asking);
    SigpipeHeld held;
    // Any request the server answers will do: the watch's own id.
    if (char* id = jack_get_uuid_for_client_name(run.watch, jack_get_client_name(run.watch))) {
      answered = true;
      jack_free(id);
    }
  }
  if (!answered) run.alive.store(false, std::memory_order_release);
  return answered;
}

// A client of a run, as the output or the input it is made into.
template <class Jack>
struct Joined {
  std::shared_ptr<ServerRun> run;  // null off JACK
  std::unique_ptr<Jack> jack;      // null off JACK
};

// Clients of this process are never closed while it runs. The server tells
// every client of each client that comes or goes on it, from any process,
// and waits for the answer; the library answers on a thread of the client's
// that holds a lock all clients of the process share. Closing a client ends
// that thread, also halfway through an answer, and the lock is then held
// for ever: every later client call of the process, the closing one
// included, waits on it. So a client that goes is kept here instead, as it
// was made (inactive, without ports), and the next client of its kind on
// the same run is that one. A kept client of a run whose server has gone is
// left as it is, like every client of that run. Thread-safe: yes.
template <class Jack>
class KeptClients {
 public:
  void keep(std::shared_ptr<ServerRun> run, std::unique_ptr<Jack> jack) {
    std::lock_guard lock(mutex_);
    kept_.push_back({std::move(run), std::move(jack)});
  }
  // One kept on `run`, or null. Those of runs whose server has gone are
  // left behind on the way, their threads ended.
  std::unique_ptr<Jack> take(const std::shared_ptr<ServerRun>& run) {
    std::lock_guard lock(mutex_);
    std::unique_ptr<Jack> found;
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (!it->run->alive.load(std::memory_order_acquire)) {
        it->jack->leave();
        leave_behind(std::shared_ptr<Jack>(it->jack.release(), [](Jack*) {}));
        it = kept_.erase(it);
      } else if (!found && it->run == run) {
        found = std::move(it->jack);
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
    return found;
  }

 private:
  struct Kept {
    std::shared_ptr<ServerRun> run;
    std::unique_ptr<Jack> jack;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;  // guarded by mutex_
};

// The process's kept clients of one kind, never freed.
template <class Jack>
KeptClients<Jack>& kept_clients() {
  static auto* kept = new KeptClients<Jack>();
  return *kept;
}

// A new run on `server`, with its watch ("MIDI support could not be
// initialized" when no server answers).
core::Result<std::shared_ptr<ServerRun>> start_run(const std::string& server) {
  auto made = std::make_unique<ServerRun>(server);
  made->watch = open_jack_client("tessaro-watch");
  if (made->watch == nullptr) return core::fail(kUnavailable);
  jack_on_info_shutdown(made->watch, on_server_gone, made.get());
  // A run no one uses any more is left behind with its watch: the library
  // may still hold the watch's callback, and a run whose server still runs
  // is not closed either (see KeptClients).
  return std::shared_ptr<ServerRun>(made.release(), [](ServerRun* ended) {
    leave_behind(std::shared_ptr<ServerRun>(ended, [](ServerRun*) {}));
  });
}

// The run new clients of either kind join, and the lock they join it under.
struct Joining {
  std::mutex mutex;
  std::weak_ptr<ServerRun> current;  // guarded by mutex
};

Joining& joining() {
  static auto* state = new Joining();
  return *state;
}

// A client of the run that new clients join: the current one while its
// server runs, otherwise a new one ("MIDI support could not be initialized"
// when no server answers); one kept from a client of the run that went, or
// a new one. No run off JACK, where a vanished port fails its sends.
//
// The library forgets a server that has gone as soon as any client of the
// process hears it, and the next client opened then closes and frees every
// client the process still has, the watch of the run included, whose notice
// may not have come yet: a run it freed would never end. So the server is
// asked before a client joins its run, under the lock every client is
// opened with: a run whose server went ends before the library frees it.
template <class Jack>
core::Result<Joined<Jack>> join_run(const char* client_name) {
  if (chosen_api() != RtMidi::UNIX_JACK) return Joined<Jack>{};
  Joining& state = joining();
  std::lock_guard lock(state.mutex);
  const std::string server = jack_server_name();
  std::shared_ptr<ServerRun> run = state.current.lock();
  if (!run || run->server != server || !confirm(*run)) {
    TS_TRY(fresh, start_run(server));
    run = std::move(fresh);
    state.current = run;
  }
  if (auto kept = kept_clients<Jack>().take(run)) return Joined<Jack>{std::move(run), std::move(kept)};
  jack_client_t* client = open_jack_client(client_name);
  if (client == nullptr) return core::fail(kUnavailable);
  return Joined<Jack>{std::move(run), Jack::create(client)};
}

bool run_alive(const std::shared_ptr<ServerRun>& run) {
  return !run || run->alive.load(std::memory_order_acquire);
}

template <class Port>
std::vector<std::string> port_names(Port& port) {
  std::vector<std::string> names;
  try {
    const unsigned count = port.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
      std::string name = port.getPortName(i);
      if (!name.empty()) names.push_back(std::move(name));
    }
  } catch (const std::exception&) {
  }
  return names;
}

template <class Port>
std::optional<unsigned> find_port(Port& port, std::string_view name) {
  try {
    const unsigned count = port.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
      if (port.getPortName(i) == name) return i;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

enum class Opened { ok, not_found, failed, not_connected };

// Opens the port to the endpoint named `name`. The layer opens by index and
// looks the name up again inside, so a port appearing or leaving elsewhere in
// between could shift the index onto another endpoint or past the end: the
// index is checked to name the same endpoint after opening, and the opening
// is tried again a few times when the list moved under it.
template <class Port>
Opened open_by_name(Port& port, std::string_view name, const char* port_name, ErrorTrap& trap) {
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto index = find_port(port, name);
    if (!index) return Opened::not_found;
    trap.reset();
    bool open = false;
    try {
      port.openPort(*index, port_name);
      open = port.isPortOpen() && port.getPortName(*index) == name && trap.count == 0;
    } catch (const std::exception& e) {
      trap.last = e.what();
    }
    if (open) return Opened::ok;
    try {
      if (port.isPortOpen()) port.closePort();
    } catch (const std::exception&) {
    }
  }
  return Opened::failed;
}

// Builds a client and makes sure it reached the layer: JACK connects lazily
// and tells of a missing server only through the error callback. A refused
// client is built afresh once more after a pause.
template <class Port>
core::Result<std::unique_ptr<Port>> open_client(const char* client_name, ErrorTrap& trap) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
    std::unique_ptr<Port> port;
    try {
      port = std::make_unique<Port>(chosen_api(), client_name);
      port->setErrorCallback(trap_error, &trap);
      trap.reset();
      (void)port->getPortCount();
    } catch (const std::exception&) {
      continue;
    }
    if (trap.count == 0) return port;
  }
  return core::fail(kUnavailable);
}

// Room for what waits between two cycles: a few of the longest messages.
constexpr std::size_t kRingBytes = 64 * 1024;
// Room for the records of dropped messages not yet logged: a few hundred.
constexpr std::size_t kDroppedRingBytes = 8 * 1024;

// The log line of a message a JACK cycle could not take: which port, how
// long it was and, for a cue, its song time.
std::string dropped_text(const std::string& destination, std::uint32_t size, double song_sec) {
  std::string text = "MIDI message to " + destination + " dropped: its " + std::to_string(size) +
                     " bytes never fit a JACK cycle's buffer";
  if (std::isfinite(song_sec)) {
    char at[48];
    std::snprintf(at, sizeof at, " (cue at %.3f s)", song_sec);
    text += at;
  }
  return text;
}
// What a timed message needs beyond a period to be in the ring before the
// cycle of its moment begins: the sender's own wake-up and hand-over.
constexpr double kLeadMarginMs = 2.0;
// A timed message never waits longer than this, whatever it was given: the
// timed messages behind it wait with it.
constexpr double kLongestWaitMs = 1'000.0;
// Downstream latency beyond this is taken for a fault of the graph.
constexpr jack_nframes_t kLongestLatencyFrames = 48'000 / 10;
// How long a caller waits for the server's cycles to take what it needs
// (a new connection in the graph, queued messages written) before it goes
// on without them: only a stalled server takes this long.
constexpr auto kCycleWait = std::chrono::milliseconds(500);

// Waits until `counter`, which a process callback moves on once per cycle,
// has moved on by `cycles`; false when the server stalls.
bool wait_for_cycles(const std::atomic<std::uint64_t>& counter, std::uint64_t cycles) {
  const auto give_up = std::chrono::steady_clock::now() + kCycleWait;
  const std::uint64_t start = counter.load(std::memory_order_acquire);
  while (counter.load(std::memory_order_acquire) - start < cycles) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// JACK's clock less the monotonic one, in µs: JACK's read between two
// monotonic reads, the closest pair of a few, so that a sender preempted
// between them does not shift its messages.
double jack_clock_offset_us() {
  double offset = 0.0;
  double closest = std::numeric_limits<double>::infinity();
  for (int attempt = 0; attempt < 4; ++attempt) {
    const double before = core::monotonic_ms_rt();
    const auto jack = static_cast<double>(jack_get_time());
    const double after = core::monotonic_ms_rt();
    if (after - before < closest) {
      closest = after - before;
      offset = jack - (before + after) * 500.0;
    }
    if (closest < 0.02) break;
  }
  return offset;
}

// The output on JACK: a client of its own whose process callback writes the
// messages queued for it, immediate ones at the cycle's first frame and
// timed ones at the frame of their moment. Thread-safe: no (one sender at a
// time, under the MIDI state's lock), except `period_ms` and `lead_ms`.
// The graph's MIDI ports of one direction, in the server's order.
std::vector<std::string> jack_midi_ports(jack_client_t* client, unsigned long direction) {
  std::vector<std::string> names;
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, direction);
  if (ports == nullptr) return names;
  for (const char** port = ports; *port != nullptr; ++port) {
    if (**port != '\0') names.emplace_back(*port);
  }
  jack_free(static_cast<void*>(ports));
  return names;
}

class JackOutput {
 public:
  // Takes over a client that join_run opened.
  static std::unique_ptr<JackOutput> create(jack_client_t* client) {
    return std::unique_ptr<JackOutput>(new JackOutput(client));
  }
  // Never runs: an output is kept for the next (`make_idle`) or left behind
  // with its run (`stop_reports`), and its client is never closed.
  ~JackOutput() = default;
  JackOutput(const JackOutput&) = delete;
  JackOutput& operator=(const JackOutput&) = delete;

  // MIDI inputs of the graph, in the server's order.
  std::vector<std::string> destinations() { return jack_midi_ports(client_, JackPortIsInput); }

  // Registers the port (once) and connects it to `name`. A name is a whole
  // port name, so nothing that happens elsewhere in the graph can move the
  // connection onto another port.
  Opened open(std::string_view name, std::string& why) {
    const std::vector<std::string> listed = destinations();
    if (std::find(listed.begin(), listed.end(), name) == listed.end()) return Opened::not_found;
    if (port_.load(std::memory_order_relaxed) == nullptr) {
      jack_port_t* port = jack_port_register(client_, "orvenda-out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
      if (port == nullptr) {
        why = "the port could not be registered";
        return Opened::failed;
      }
      port_.store(port, std::memory_order_release);
    }
    if (!active_) {
      if (jack_activate(client_) != 0) {
        why = "the client could not be activated";
        return Opened::failed;
      }
      active_ = true;
    }
    if (!reports_.joinable()) {
      auto thread = core::spawn_joinable("tessaro-midilog", 0, [this] { report_dropped(); });
      if (!thread) {
        why = thread.error();
        return Opened::failed;
      }
      reports_ = std::move(*thread);
    }
    const std::string destination(name);
    {
      std::lock_guard lock(destination_mutex_);
      destination_ = destination;
    }
    const int connected = jack_connect(client_, jack_port_name(port_.load(std::memory_order_relaxed)),
                                       destination.c_str());
    if (connected != 0 && connected != EEXIST) {
      why = "the connection was refused (" + std::to_string(connected) + ")";
      return Opened::failed;
    }
    // The server adds a connection to the graph of a cycle that starts after
    // the call; a message sent at once must not go out in the cycle before.
    // Once two of this client's cycles have ended, one began after it.
    wait_for_cycles(cycles_, 2);
    return Opened::ok;
  }

  // `changed` is called, on the client's notification thread, whenever the
  // server tells of a change of its graph (which may connect the port to
  // its destination or part them). Before `open`.
  void watch(std::function<void()> changed) {
    std::lock_guard lock(changed_mutex_);
    changed_ = std::move(changed);
  }

  // Whether the port is connected to its destination now: a destination
  // that left the graph is not, nor one that came back before `reconnect`.
  bool connected() {
    jack_port_t* port = port_.load(std::memory_order_relaxed);
    if (!active_ || port == nullptr) return false;
    const std::string destination = destination_now();
    // Asked of a port that is not there, the library complains on stderr.
    if (destination.empty() || jack_port_by_name(client_, destination.c_str()) == nullptr) return false;
    return jack_port_connected_to(port, destination.c_str()) != 0;
  }
  // Whether a port of the destination's name is in the graph now.
  bool destination_listed() {
    const std::string destination = destination_now();
    const std::vector<std::string> listed = destinations();
    return !destination.empty() && std::find(listed.begin(), listed.end(), destination) != listed.end();
  }
  // Connects the port to its destination again when a port of its name is
  // in the graph; answers whether they are connected.
  bool reconnect() {
    if (connected()) return true;
    jack_port_t* port = port_.load(std::memory_order_relaxed);
    if (!active_ || port == nullptr || !destination_listed()) return false;
    const int made = jack_connect(client_, jack_port_name(port), destination_now().c_str());
    if (made != 0 && made != EEXIST) return false;
    // As after opening: what is sent next goes out in a cycle of the new graph.
    wait_for_cycles(cycles_, 2);
    return connected();
  }

  // Returns once every message queued to go out at once has been written in
  // a cycle that has ended (or the server stalled).
  void finish_immediate() {
    if (!active_) return;
    const auto give_up = std::chrono::steady_clock::now() + kCycleWait;
    while (!now_.empty()) {
      if (std::chrono::steady_clock::now() >= give_up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The cycle that took the last of them may still be running.
    wait_for_cycles(cycles_, 2);
  }
  // Whether timed messages still wait for their cycle.
  bool timed_waiting() const { return active_ && !timed_.empty(); }

  // Queues a message for the next cycle (kDueNow) or for the cycle of its
  // moment on the monotonic clock; false when the queue has no room.
  // `song_sec`: the song time of the cue it belongs to, named if it is lost.
  bool send(std::span<const std::uint8_t> bytes, std::optional<double> at_ms, double song_sec) {
    if (!active_ || port_.load(std::memory_order_relaxed) == nullptr) return false;
    if (!at_ms) return now_.push(kDueNow, bytes, song_sec);
    const double offset_us = jack_clock_offset_us();
    const double latest_ms = core::monotonic_ms_rt() + kLongestWaitMs;
    return timed_.push(static_cast<std::int64_t>(std::min(*at_ms, latest_ms) * 1000.0 + offset_us), bytes,
                       song_sec);
  }

  // Ends the thread that tells of dropped messages, after it has told of
  // every one the cycles reported.
  void stop_reports() {
    if (!reports_.joinable()) return;
    stopping_.store(true, std::memory_order_release);
    wake_.release();
    reports_.join();
  }

  // Ends what runs of an output of a server that has gone.
  void leave() { stop_reports(); }

  // Stops the cycles; nothing is written after.
  void close_port() {
    if (active_) jack_deactivate(client_);
    active_ = false;
  }

  // Makes the output as it was made, to be kept for the next one: its
  // cycles stopped, its port gone, nothing queued, no one told of the
  // graph. The thread that tells of dropped messages goes on waiting.
  void make_idle() {
    close_port();
    if (jack_port_t* port = port_.exchange(nullptr, std::memory_order_acq_rel)) jack_port_unregister(client_, port);
    {
      std::lock_guard lock(changed_mutex_);
      changed_ = nullptr;
    }
    {
      std::lock_guard lock(destination_mutex_);
      destination_.clear();
    }
    // The cycles, which take from the queues, have stopped.
    while (now_.front()) now_.pop();
    while (timed_.front()) timed_.pop();
  }

  double period_ms() const {
    const jack_nframes_t period = jack_get_buffer_size(client_);
    const jack_nframes_t rate = jack_get_sample_rate(client_);
    if (period == 0 || rate == 0) return 0.0;
    return 1000.0 * static_cast<double>(period) / static_cast<double>(rate);
  }
  double lead_ms() const {
    const jack_nframes_t rate = jack_get_sample_rate(client_);
    if (rate == 0) return 0.0;
    const double latency_ms =
        1000.0 * static_cast<double>(latency_frames_.load(std::memory_order_relaxed)) / static_cast<double>(rate);
    return period_ms() + kLeadMarginMs + latency_ms;
  }

 private:
  explicit JackOutput(jack_client_t* client) : client_(client) {
    jack_set_process_callback(client_, &JackOutput::process_rt, this);
    jack_set_latency_callback(client_, &JackOutput::latency_changed, this);
    jack_set_graph_order_callback(client_, &JackOutput::graph_changed, this);
  }

  // The server orders its graph anew whenever a connection comes or goes
  // and whenever a client starts or stops running: a destination's client
  // that ends, and one of its name that starts again, both tell so. On the
  // client's notification thread, which must not wait for anything the
  // server waits for.
  static int graph_changed(void* arg) {
    auto* self = static_cast<JackOutput*>(arg);
    if (self->port_.load(std::memory_order_acquire) == nullptr) return 0;
    std::lock_guard lock(self->changed_mutex_);
    if (self->changed_) self->changed_();
    return 0;
  }

  static int process_rt(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackOutput*>(arg);
    jack_port_t* port = self->port_.load(std::memory_order_acquire);
    if (port == nullptr) return 0;
    void* buffer = jack_port_get_buffer(port, frames);
    if (buffer == nullptr) return 0;
    jack_midi_clear_buffer(buffer);
    Cycle cycle;
    cycle.frames = frames;
    cycle.latency_frames = self->latency_frames_.load(std::memory_order_relaxed);
    jack_nframes_t first_frame = 0;
    jack_time_t start_us = 0;
    jack_time_t next_us = 0;
    float period_us = 0.0f;
    if (jack_get_cycle_times(self->client_, &first_frame, &start_us, &next_us, &period_us) == 0) {
      cycle.start_us = static_cast<std::int64_t>(start_us);
      cycle.next_us = static_cast<std::int64_t>(next_us);
      // In the cycle after the server woke late (an xrun) the server's
      // clock has it begin when it woke, past the moment it had foreseen
      // for the next: the cycle spans one period from its start, and what
      // is due after that waits, instead of going out at once.
      if (cycle.next_us <= cycle.start_us && period_us > 0.0f) {
        cycle.next_us = cycle.start_us + static_cast<std::int64_t>(std::lround(period_us));
      }
    }
    const auto reserve = [buffer](std::uint32_t frame, std::size_t size) {
      return jack_midi_event_reserve(buffer, frame, size);
    };
    // A message the cycle cannot take at all is told of on the reporting
    // thread; a full record of those (a flood of them) keeps the count.
    const auto dropped = [self](const MessageRing::Head& head) {
      const auto size = static_cast<std::uint32_t>(head.size);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&size);
      if (!self->dropped_.push(head.due_us, std::span(bytes, sizeof size), head.song_sec)) {
        self->dropped_unrecorded_.fetch_add(1, std::memory_order_relaxed);
      }
      self->wake_.release();
    };
    bool wrote = false;
    const std::uint32_t floor = write_due_rt(self->now_, cycle, 0, wrote, reserve, dropped);
    write_due_rt(self->timed_, cycle, floor, wrote, reserve, dropped);
    self->cycles_.fetch_add(1, std::memory_order_release);
    return 0;
  }

  // Logs each message the cycles dropped, with the song time of its cue:
  // nothing the output accepted is lost without a word.
  void report_dropped() {
    for (;;) {
      wake_.acquire();
      const bool last = stopping_.load(std::memory_order_acquire);
      std::string destination;
      {
        std::lock_guard lock(destination_mutex_);
        destination = destination_;
      }
      while (const auto head = dropped_.front()) {
        std::uint32_t size = 0;
        dropped_.copy_front(reinterpret_cast<std::uint8_t*>(&size));
        dropped_.pop();
        core::log::error("midi", dropped_text(destination, size, head->song_sec));
      }
      if (const std::uint64_t unrecorded = dropped_unrecorded_.exchange(0, std::memory_order_relaxed)) {
        core::log::error("midi", std::to_string(unrecorded) + " more MIDI messages to " + destination +
                                     " dropped: they never fit a JACK cycle's buffer");
      }
      if (last) return;
    }
  }

  // The latency from the port to where its messages are played, as the
  // server worked it out for the graph now.
  static void latency_changed(jack_latency_callback_mode_t mode, void* arg) {
    if (mode != JackPlaybackLatency) return;
    auto* self = static_cast<JackOutput*>(arg);
    jack_port_t* port = self->port_.load(std::memory_order_acquire);
    if (port == nullptr) return;
    jack_latency_range_t range{};
    jack_port_get_latency_range(port, JackPlaybackLatency, &range);
    self->latency_frames_.store(std::min(range.max, kLongestLatencyFrames), std::memory_order_relaxed);
  }

  std::string destination_now() {
    std::lock_guard lock(destination_mutex_);
    return destination_;
  }

  jack_client_t* client_;
  std::mutex changed_mutex_;       // the notification thread calls changed_
  std::function<void()> changed_;  // guarded by changed_mutex_
  std::atomic<jack_port_t*> port_{nullptr};
  std::atomic<jack_nframes_t> latency_frames_{0};
  std::atomic<std::uint64_t> cycles_{0};  // process callbacks that have ended
  bool active_ = false;
  MessageRing now_{kRingBytes};
  MessageRing timed_{kRingBytes};
  // From the cycles to the reporting thread: what they dropped.
  MessageRing dropped_{kDroppedRingBytes};
  std::atomic<std::uint64_t> dropped_unrecorded_{0};
  std::counting_semaphore<> wake_{0};
  std::atomic<bool> stopping_{false};
  std::mutex destination_mutex_;
  std::string destination_;  // guarded by destination_mutex_
  core::JoinableThread reports_;
};

// The input on JACK: a client of its own whose process callback copies each
// event, one packet, into a ring, and a thread of its own ("tessaro-midi-in")
// that hands the packets on in order, so the server's cycle never waits for
// what is done with them. Packets keep their bounds: what a packet means to
// the input filter depends on them.
// Thread-safe: no (one owner), except what the two threads do inside.
class JackInput {
 public:
  using PacketHandler = InputClient::PacketHandler;

  // Takes over a client that join_run opened.
  static std::unique_ptr<JackInput> create(jack_client_t* client) {
    return std::unique_ptr<JackInput>(new JackInput(client));
  }
  // Never runs: an input is kept for the next (`make_idle`) or left behind
  // with its run (`stop_delivery`), and its client is never closed.
  ~JackInput() = default;
  JackInput(const JackInput&) = delete;
  JackInput& operator=(const JackInput&) = delete;

  // MIDI outputs of the graph, in the server's order.
  std::vector<std::string> sources() { return jack_midi_ports(client_, JackPortIsOutput); }

  // Registers the port, starts the delivery and connects `name` to it;
  // `handler` gets every packet from then on. Once per client.
  Opened open(std::string_view name, PacketHandler handler, std::string& why) {
    const std::vector<std::string> listed = sources();
    if (std::find(listed.begin(), listed.end(), name) == listed.end()) return Opened::not_found;
    jack_port_t* port = jack_port_register(client_, "tessaro-input", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (port == nullptr) {
      why = "the port could not be registered";
      return Opened::failed;
    }
    port_.store(port, std::memory_order_release);
    handler_ = std::move(handler);
    auto thread = core::spawn_joinable("tessaro-midi-in", 0, [this] { deliver(); });
    if (!thread) {
      why = thread.error();
      return Opened::failed;
    }
    delivery_ = std::move(*thread);
    if (jack_activate(client_) != 0) {
      why = "the client could not be activated";
      return Opened::failed;
    }
    active_ = true;
    const std::string source(name);
    const int connected = jack_connect(client_, source.c_str(), jack_port_name(port));
    if (connected != 0 && connected != EEXIST) {
      why = "the connection was refused (" + std::to_string(connected) + ")";
      return Opened::not_connected;
    }
    return Opened::ok;
  }

  // Ends the delivery thread; packets not yet handed on are dropped.
  void stop_delivery() {
    if (!delivery_.joinable()) return;
    stopping_.store(true, std::memory_order_release);
    wake_.release();
    delivery_.join();
  }

  // Ends what runs of an input of a server that has gone.
  void leave() { stop_delivery(); }

  // Makes the input as it was made, to be kept for the next one: its
  // cycles stopped, its port and its delivery gone, nothing waiting.
  void make_idle() {
    if (active_) jack_deactivate(client_);
    active_ = false;
    if (jack_port_t* port = port_.exchange(nullptr, std::memory_order_acq_rel)) jack_port_unregister(client_, port);
    stop_delivery();
    stopping_.store(false, std::memory_order_release);
    // Neither the cycles nor the delivery take from the ring now.
    while (ring_.front()) ring_.pop();
    handler_ = nullptr;
  }

 private:
  explicit JackInput(jack_client_t* client) : client_(client) {
    jack_set_process_callback(client_, &JackInput::process_rt, this);
  }

  static int process_rt(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackInput*>(arg);
    jack_port_t* port = self->port_.load(std::memory_order_acquire);
    if (port == nullptr) return 0;
    void* buffer = jack_port_get_buffer(port, frames);
    if (buffer == nullptr) return 0;
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    if (count == 0) return 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event{};
      if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) continue;
      // A full ring drops the packet: the delivery is far behind.
      (void)self->ring_.push(kDueNow, std::span<const std::uint8_t>(event.buffer, event.size));
    }
    self->wake_.release();
    return 0;
  }

  void deliver() {
    std::vector<std::uint8_t> packet;
    for (;;) {
      wake_.acquire();
      if (stopping_.load(std::memory_order_acquire)) return;
      while (const auto head = ring_.front()) {
        packet.resize(head->size);
        ring_.copy_front(packet.data());
        ring_.pop();
        handler_(packet);
      }
    }
  }

  jack_client_t* client_;
  bool active_ = false;
  std::atomic<jack_port_t*> port_{nullptr};
  PacketHandler handler_;  // set before the client is activated
  MessageRing ring_{kRingBytes};
  std::counting_semaphore<> wake_{0};
  std::atomic<bool> stopping_{false};
  core::JoinableThread delivery_;
};

}  // namespace

struct OutputClient::Impl {
  std::shared_ptr<ServerRun> run;  // null off JACK
  ErrorTrap trap;
  std::unique_ptr<RtMidiOut> port;  // off JACK
  std::unique_ptr<JackOutput> jack;  // on JACK
};

OutputClient::OutputClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputClient::~OutputClient() {
  if (!impl_ || !impl_->jack) return;
  if (!run_alive(impl_->run)) {
    impl_->jack->stop_reports();
    leave_behind(std::shared_ptr<Impl>(impl_.release(), [](Impl*) {}));
    return;
  }
  impl_->jack->make_idle();
  kept_clients<JackOutput>().keep(std::move(impl_->run), std::move(impl_->jack));
}

core::Result<std::unique_ptr<OutputClient>> OutputClient::create() {
  auto impl = std::make_unique<Impl>();
  TS_TRY(joined, join_run<JackOutput>("orvenda"));
  impl->run = std::move(joined.run);
  if (impl->run) {
    impl->jack = std::move(joined.jack);
  } else {
    TS_TRY(port, open_client<RtMidiOut>("orvenda", impl->trap));
    impl->port = std::move(port);
  }
  return std::unique_ptr<OutputClient>(new OutputClient(std::move(impl)));
}

bool OutputClient::alive() const { return run_alive(impl_->run); }

bool OutputClient::confirm_alive() { return !impl_->run || confirm(*impl_->run); }

void OutputClient::watch(std::function<void()> changed) {
  if (impl_->jack) impl_->jack->watch(std::move(changed));
}

bool OutputClient::connected() {
  if (!impl_->jack) return true;
  return alive() && impl_->jack->connected();
}

bool OutputClient::reconnect() {
  if (!impl_->jack) return true;
  return alive() && impl_->jack->reconnect();
}

double OutputClient::handoff_ms() const {
  const std::shared_ptr<ServerRun>& run = impl_->run;
  if (!run || !run_alive(run)) return 0.0;
  const jack_nframes_t period = jack_get_buffer_size(run->watch);
  const jack_nframes_t rate = jack_get_sample_rate(run->watch);
  if (period == 0 || rate == 0) return 0.0;
  return 500.0 * static_cast<double>(period) / static_cast<double>(rate);
}

double OutputClient::lead_ms() const {
  if (!impl_->jack || !alive()) return 0.0;
  return impl_->jack->lead_ms();
}

void OutputClient::finish_immediate() {
  if (impl_->jack && alive()) impl_->jack->finish_immediate();
}

bool OutputClient::timed_waiting() const { return impl_->jack && alive() && impl_->jack->timed_waiting(); }

void OutputClient::close_port() {
  if (!alive()) return;
  if (impl_->jack) {
    impl_->jack->close_port();
    return;
  }
  try {
    impl_->port->closePort();
  } catch (const std::exception&) {
  }
}

Retirer::Retirer() = default;

Retirer::~Retirer() {
  std::unique_ptr<core::Executor> executor;
  double last = 0.0;
  {
    std::lock_guard lock(mutex_);
    executor = std::move(executor_);
    last = last_free_ms_;
  }
  if (!executor) return;
  // Timers run in the order of their moments: once this one has run, every
  // client retired before it has been freed.
  std::promise<void> freed;
  executor->at(last + 1.0, [&freed] { freed.set_value(); });
  freed.get_future().wait();
}

void Retirer::retire(std::unique_ptr<OutputClient> client) {
  if (!client) return;
  if (!client->alive()) return;  // its destructor leaves it behind
  // What was sent at once goes out before the caller goes on (and before
  // anything sent through a port opened in its place).
  client->finish_immediate();
  std::shared_ptr<OutputClient> closing(std::move(client));
  std::lock_guard lock(mutex_);
  if (!executor_) executor_ = std::make_unique<core::Executor>("tessaro-midi-rm", core::process_clock());
  const double now = executor_->clock().now_ms();
  // Timed messages go out at their moments, none later than this.
  const double give_up = closing->timed_waiting() ? now + kTimedCloseMs : now;
  last_free_ms_ = std::max(last_free_ms_, give_up + kFreeDelayMs);
  close_when_written(*executor_, std::move(closing), now, give_up);
}

void Retirer::close_when_written(core::Executor& executor, std::shared_ptr<OutputClient> client, double at,
                                 double give_up) {
  executor.at(at, [&executor, client = std::move(client), give_up]() mutable {
    const double now = executor.clock().now_ms();
    if (client->timed_waiting() && now + kTimedPollMs <= give_up) {
      close_when_written(executor, std::move(client), now + kTimedPollMs, give_up);
      return;
    }
    client->close_port();
    executor.at(now + kFreeDelayMs, [client = std::move(client)]() mutable { client.reset(); });
  });
}

std::vector<std::string> OutputClient::destinations() {
  if (impl_->jack) return alive() ? impl_->jack->destinations() : std::vector<std::string>();
  return port_names(*impl_->port);
}

core::Result<void> OutputClient::open(std::string_view name) {
  if (impl_->jack) {
    std::string why;
    const Opened opened = alive() ? impl_->jack->open(name, why) : Opened::failed;
    if (opened == Opened::ok) return {};
    if (opened == Opened::not_found) return core::fail("port not found: " + std::string(name));
    core::log::warn("midi", "output port to " + std::string(name) + ": " + (why.empty() ? "server gone" : why));
    return core::fail("error creating MIDI output port");
  }
  switch (open_by_name(*impl_->port, name, "orvenda-out", impl_->trap)) {
    case Opened::ok:
      return {};
    case Opened::not_found:
      return core::fail("port not found: " + std::string(name));
    case Opened::failed:
    case Opened::not_connected:
      break;
  }
  core::log::warn("midi", "output port to " + std::string(name) + ": " + impl_->trap.last);
  return core::fail("error creating MIDI output port");
}

bool OutputClient::send(std::span<const std::uint8_t> bytes) {
  // A JACK client queues the message for the server's next cycle, which a
  // stopped server never runs: the send reaches nobody.
  if (!alive()) return false;
  if (impl_->jack) return impl_->jack->send(bytes, std::nullopt, kNoSongTime);
  impl_->trap.reset();
  try {
    impl_->port->sendMessage(bytes.data(), bytes.size());
  } catch (const std::exception&) {
    return false;
  }
  return impl_->trap.count == 0;
}

bool OutputClient::send_at(std::span<const std::uint8_t> bytes, double at_ms, double song_sec) {
  if (!impl_->jack) return send(bytes);
  if (!alive()) return false;
  return impl_->jack->send(bytes, at_ms, song_sec);
}

struct InputClient::Impl {
  std::shared_ptr<ServerRun> run;  // null off JACK
  // Declared before the port so that it outlives it: the port's thread
  // calls the handler until the port is closed.
  PacketHandler handler;
  // Published before the port opens and read first by every callback: the
  // layer's thread then sees the handler and all it refers to complete.
  std::atomic<bool> ready{false};
  ErrorTrap trap;
  std::unique_ptr<RtMidiIn> port;    // off JACK
  std::unique_ptr<JackInput> jack;   // on JACK
};

InputClient::InputClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InputClient::~InputClient() {
  if (impl_ && !run_alive(impl_->run)) {
    if (impl_->jack) impl_->jack->stop_delivery();
    leave_behind(std::shared_ptr<Impl>(impl_.release(), [](Impl*) {}));
    return;
  }
  if (impl_ && impl_->jack) {
    impl_->jack->make_idle();
    kept_clients<JackInput>().keep(std::move(impl_->run), std::move(impl_->jack));
    return;
  }
  if (impl_ && impl_->port) {
    try {
      impl_->port->closePort();
    } catch (const std::exception&) {
    }
    impl_->port.reset();
  }
}

core::Result<std::unique_ptr<InputClient>> InputClient::create() {
  auto impl = std::make_unique<Impl>();
  TS_TRY(joined, join_run<JackInput>("tessaro-input"));
  impl->run = std::move(joined.run);
  if (impl->run) {
    impl->jack = std::move(joined.jack);
    return std::unique_ptr<InputClient>(new InputClient(std::move(impl)));
  }
  TS_TRY(port, open_client<RtMidiIn>("tessaro-input", impl->trap));
  // sysex, timing clock with time code, active sensing
  port->ignoreTypes(true, true, true);
  impl->port = std::move(port);
  return std::unique_ptr<InputClient>(new InputClient(std::move(impl)));
}

std::vector<std::string> InputClient::sources() {
  if (impl_->jack) return alive() ? impl_->jack->sources() : std::vector<std::string>();
  return port_names(*impl_->port);
}

bool InputClient::alive() const { return run_alive(impl_->run); }

bool InputClient::confirm_alive() { return !impl_->run || confirm(*impl_->run); }

core::Result<void> InputClient::open(std::string_view name, PacketHandler handler) {
  if (impl_->jack) {
    std::string why;
    const Opened opened = alive() ? impl_->jack->open(name, std::move(handler), why) : Opened::failed;
    switch (opened) {
      case Opened::ok:
        return {};
      case Opened::not_found:
        return core::fail("input port not found: " + std::string(name));
      case Opened::failed:
      case Opened::not_connected:
        break;
    }
    core::log::warn("midi", "input port from " + std::string(name) + ": " + (why.empty() ? "server gone" : why));
    return core::fail(opened == Opened::not_connected ? "error connecting MIDI input port"
                                                      : "error creating MIDI input port");
  }
  impl_->handler = std::move(handler);
  impl_->ready.store(true, std::memory_order_release);
  try {
    impl_->port->setCallback(
        [](double, std::vector<unsigned char>* packet, void* user) {
          const auto* impl = static_cast<const Impl*>(user);
          if (!impl->ready.load(std::memory_order_acquire)) return;
          if (packet != nullptr && !packet->empty()) impl->handler(*packet);
        },
        impl_.get());
  } catch (const std::exception&) {
    return core::fail("error creating MIDI input port");
  }
  switch (open_by_name(*impl_->port, name, "tessaro-input", impl_->trap)) {
    case Opened::ok:
      return {};
    case Opened::not_found:
      return core::fail("input port not found: " + std::string(name));
    case Opened::failed:
    case Opened::not_connected:
      break;
  }
  // The layer names what failed only in its text: a refused connection
  // mentions it, everything else is the port itself.
  core::log::warn("midi", "input port from " + std::string(name) + ": " + impl_->trap.last);
  const bool connecting = impl_->trap.last.find("connect") != std::string::npos;
  return core::fail(connecting ? "error connecting MIDI input port" : "error creating MIDI input port");
}

}  // namespace midi::port_layer
