#pragma once
// A MIDI peer on the JACK server for the port tests: a device the program
// sends to (a virtual input that records every packet) or one it listens to
// (a virtual output that sends the packets a test gives it).
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/event_sink.hpp"
#include "support/midi/jack_turn.hpp"

namespace midi_test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Every test process talks to JACK, also where an ALSA sequencer exists.
inline void use_jack() { ::setenv("TESSARO_MIDI_API", "jack", 1); }

// A client name no other test or process uses, so JACK keeps it as given.
inline std::string unique_client(std::string_view role) {
  static std::atomic<int> counter{0};
  return "tt" + std::to_string(::getpid()) + "-" + std::string(role) + std::to_string(++counter);
}

// Whether a JACK server answers; the message says how to start one.
inline bool jack_running() {
  struct Trap {
    bool failed = false;
  } trap;
  try {
    RtMidiOut probe(RtMidi::UNIX_JACK, "tessaro-probe");
    probe.setErrorCallback([](RtMidiError::Type, const std::string&, void* t) { static_cast<Trap*>(t)->failed = true; },
                           &trap);
    (void)probe.getPortCount();
  } catch (const std::exception&) {
    return false;
  }
  return !trap.failed;
}
inline constexpr const char* kNoJack =
    "no JACK server is running: these tests need one "
    "(`jackd --no-realtime -d dummy -r 48000 -p 256`; `make test` starts it)";

// A destination device: records each packet it receives.
class Receiver {
 public:
  // `client`: the device's client name (default: one of its own); a device
  // made again under the same name after a server restart is "the same".
  explicit Receiver(std::string client = unique_client("rx")) : client_(std::move(client)), in_(RtMidi::UNIX_JACK, client_) {
    in_.ignoreTypes(false, false, false);
    in_.setCallback(
        [](double, std::vector<unsigned char>* m, void* self) {
          auto* r = static_cast<Receiver*>(self);
          std::lock_guard lock(r->mutex_);
          r->got_.emplace_back(m->begin(), m->end());
          r->changed_.notify_all();
        },
        this);
    in_.openVirtualPort("in");
  }
  ~Receiver() { in_.closePort(); }
  std::string name() const { return client_ + ":in"; }

  // The packets received once `count` arrived or `limit` passed.
  std::vector<Bytes> wait_for(std::size_t count, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return got_.size() >= count; });
    return got_;
  }
  // Lets anything still travelling arrive, then answers all packets.
  std::vector<Bytes> settle() {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  std::string client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> got_;
  // Last, so that it goes first: the client's thread runs the callback
  // above until the client is closed.
  RtMidiIn in_;
};

// A source device: sends each packet as one JACK event.
class Sender {
 public:
  explicit Sender(std::string client = unique_client("tx")) : client_(std::move(client)), out_(RtMidi::UNIX_JACK, client_) {
    out_.openVirtualPort("out");
  }
  // RtMidi's JACK output frees its queue before closing its client: close
  // the port and let a running cycle finish first (as the port layer does).
  ~Sender() {
    out_.closePort();
    std::this_thread::sleep_for(200ms);
  }
  std::string name() const { return client_ + ":out"; }
  void send(const Bytes& packet) { out_.sendMessage(packet.data(), packet.size()); }

 private:
  std::string client_;
  RtMidiOut out_;
};

// Looks every millisecond until `done()` holds, at most `limit`; answers
// whether it held.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = 10s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs `work` on a thread of its own and waits for it at most `limit`. A
// wait that runs out is a JACK client call that never returns, which leaves
// the process nothing to end cleanly: it ends here, saying what hung.
template <class Work>
void finish_within(std::chrono::seconds limit, const char* what, Work&& work) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread worker([&] {
    work();
    done.set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not end within %lld s: a JACK client call never returned\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  worker.join();
}

// Waits until the server's graph connects the port named `port` with a
// port whose own name (after the client's) is `peer`, at most `limit`:
// the server makes a connection part of the graph at the start of a cycle
// after the call, and from that cycle on it carries messages. Answers
// whether it did.
inline bool wait_for_connection(const std::string& port, std::string_view peer,
                                std::chrono::milliseconds limit = 10s) {
  jack_status_t status{};
  jack_client_t* probe = jack_client_open(unique_client("graph").c_str(), JackNoStartServer, &status);
  if (probe == nullptr) return false;
  const std::string suffix = ":" + std::string(peer);
  const bool seen = wait_until(
      [&] {
        jack_port_t* own = jack_port_by_name(probe, port.c_str());
        if (own == nullptr) return false;
        const char** connections = jack_port_get_all_connections(probe, own);
        if (connections == nullptr) return false;
        bool found = false;
        for (const char** other = connections; *other != nullptr; ++other) {
          const std::string_view name(*other);
          found = found || (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix);
        }
        jack_free(static_cast<void*>(connections));
        return found;
      },
      limit);
  jack_client_close(probe);
  return seen;
}

// What the program's output and input ports are called in the graph.
inline constexpr std::string_view kOutputPort = "orvenda-out";
inline constexpr std::string_view kInputPort = "tessaro-input";

// Waits for the connection of each port a sync's reply says is connected:
// `peer` is kOutputPort after an output sync (the device's input is
// connected from it), kInputPort after an input sync. Answers whether each
// was seen.
inline bool wait_for_connections(const nlohmann::ordered_json& reply, std::string_view peer) {
  if (!reply.is_array()) return true;
  bool all = true;
  for (const auto& status : reply) {
    if (status.value("connected", false)) all = wait_for_connection(status.value("portName", ""), peer) && all;
  }
  return all;
}

// Records the events the program emits.
class RecordingSink : public core::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    changed_.notify_all();
  }
  void channel_send(std::uint32_t, std::uint64_t, const nlohmann::ordered_json&) override {}

  std::vector<Event> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 3s, [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<Event> settle() {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace midi_test
