#pragma once
// The MIDI port layer over RtMidi: named clients, one port each, destinations
// and sources by the display name the layer reports. Only this module uses it.
//
// On JACK the server can stop (and start again) under open clients. Calling
// into a client whose server has gone can bring the process down inside the
// library, so every client knows the run of the server it was made on and is
// never touched again once that run has ended: such a client is left behind
// (a few hundred bytes per server stop) instead of being closed. No client is
// closed while its server runs either: one that goes is kept, stopped and
// without ports, and the next client of its kind is that one (closing a
// client can leave the library's shared lock held for ever, see
// port_layer.cpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace core {
class Executor;
}

namespace midi::port_layer {

struct ServerRun;

// The longest message one send can carry, the same on every MIDI server
// (it once was what the port library's JACK queue took in one piece); a
// longer one is refused before it gets anywhere.
inline constexpr std::size_t kMaxMessageBytes = 16379;

// A client named "orvenda" that may open one output port, "orvenda-out".
// On JACK it is a client of this module's own that writes each message in
// the server's cycle at the frame of the moment it is due; elsewhere the
// port library sends at once.
// Thread-safe: no (callers serialise through the MIDI state's lock), except
// `alive`, `handoff_ms` and `lead_ms`.
class OutputClient {
 public:
  // "MIDI support could not be initialized" when the layer has no client.
  static core::Result<std::unique_ptr<OutputClient>> create();
  // Stops the client and keeps it for the next output at once; a client
  // whose server has gone is left as it is. An open port should go through
  // `Retirer` instead.
  ~OutputClient();

  // Display names of the destinations in the layer's order; unreadable
  // names are left out, duplicates kept.
  std::vector<std::string> destinations();
  // Connects to the first destination named `name`: "port not found: "
  // and the name, or "error creating MIDI output port".
  core::Result<void> open(std::string_view name);
  // Sends one message at once; false when the layer refused it or its
  // server has gone (the message could reach nobody).
  bool send(std::span<const std::uint8_t> bytes);
  // Sends one message so that it is played at `at_ms` on the monotonic
  // clock (core::monotonic_ms_rt): on JACK it is written at the frame of
  // that moment in the cycle it falls in, or at once when it is already
  // late; handed over at least `lead_ms` ahead it is on time. Off JACK the
  // same as `send`. Messages of one client keep their order among timed
  // ones; an immediate one never waits behind a timed one. `song_sec`, the
  // song time of the cue the message belongs to (NaN: none), is logged
  // with it should a cycle be unable to take it.
  bool send_at(std::span<const std::uint8_t> bytes, double at_ms, double song_sec);
  // Whether the server the client was made on still runs (always on ALSA),
  // as far as its notice of an end has come: it comes on a thread of the
  // library's a moment after the server went. Thread-safe: yes.
  bool alive() const;
  // The same, asked of the server itself with a request to it and back, so
  // that a server that went a moment ago is gone here. Thread-safe: yes.
  bool confirm_alive();
  // `changed` is called whenever the MIDI server tells of something that
  // may part the port from its destination or bring the two together (on
  // JACK; the layer tells nothing elsewhere). It runs on a thread of the
  // layer's that must not wait for the MIDI state's lock or call into the
  // layer. Before `open`.
  void watch(std::function<void()> changed);
  // Whether the open port reaches its destination now. On JACK a
  // destination that left the graph (its client ended) is not reached,
  // even after a port of its name came back, until `reconnect`; elsewhere
  // an open port counts as connected (a send to a vanished one fails).
  bool connected();
  // Connects the port to its destination by name again when it is there;
  // answers `connected()`.
  bool reconnect();
  // How long a message sent now waits, on average, before the layer hands
  // it on, in ms: JACK takes what was queued at the start of its next
  // cycle, so half a period; ALSA sends at once, so 0. Thread-safe: yes.
  double handoff_ms() const;
  // How long before its moment a timed message should be handed over to be
  // written at its frame: a JACK period, a margin for the sender's wake-up,
  // and the latency JACK reports downstream of the port; 0 where messages
  // cannot be timed. Thread-safe: yes.
  double lead_ms() const;
  // Returns once the messages sent at once have been written (on JACK, in
  // a cycle that has ended; at most half a second when the server stalls).
  void finish_immediate();
  // Whether timed messages still wait for their moment. Thread-safe: yes.
  bool timed_waiting() const;
  // Closes the port, so that the server's cycles stop using the client.
  void close_port();

 private:
  struct Impl;
  explicit OutputClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Closes output clients without losing what they accepted, and frees them a
// moment after their port was closed, so that the layer's own threads are
// done with a client before it goes. Messages sent at once are written
// before `retire` returns; timed ones at their moments, before the port
// closes. The closing and freeing run on a thread of the retirer's own
// ("tessaro-midi-rm"), started at the first retirement, so the caller (who
// may hold the MIDI lock) waits only for the messages sent at once.
// Thread-safe: yes.
class Retirer {
 public:
  Retirer();
  // Closes and frees what still waits (each at its moment) and joins the
  // thread.
  ~Retirer();
  Retirer(const Retirer&) = delete;
  Retirer& operator=(const Retirer&) = delete;

  void retire(std::unique_ptr<OutputClient> client);

 private:
  // Closes the client's port at `at`, or later while timed messages wait
  // and `give_up` has not come; frees it a moment after.
  static void close_when_written(core::Executor& executor, std::shared_ptr<OutputClient> client, double at,
                                 double give_up);

  std::mutex mutex_;
  std::unique_ptr<core::Executor> executor_;  // guarded by mutex_
  double last_free_ms_ = 0.0;                  // guarded by mutex_
};

// A client named "tessaro-input" that may open one input port,
// "tessaro-input", and hands on every packet the port receives. On JACK it
// is a client of this module's own, whose packets keep their bounds; off
// JACK the port library's, with its filter for system-exclusive data,
// time code, clock and active sensing. Thread-safe: no.
class InputClient {
 public:
  // Called on a thread of the layer's with each packet as received, in
  // order.
  using PacketHandler = std::function<void(std::span<const std::uint8_t> packet)>;

  static core::Result<std::unique_ptr<InputClient>> create();
  // Closes the port first, so the handler is no longer called, and keeps
  // the client for the next input; a client whose server has gone is left
  // as it is (its server calls nothing more).
  ~InputClient();

  std::vector<std::string> sources();
  // As for outputs. Thread-safe: yes.
  bool alive() const;
  bool confirm_alive();
  // "input port not found: " and the name, "error creating MIDI input port"
  // or "error connecting MIDI input port".
  core::Result<void> open(std::string_view name, PacketHandler handler);

 private:
  struct Impl;
  explicit InputClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace midi::port_layer
