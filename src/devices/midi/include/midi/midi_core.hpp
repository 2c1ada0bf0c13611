#pragma once
// The MIDI state: the output and input ports the interface asked to be open,
// keyed by the name it asked for. One per process, behind one lock that is
// used even after a holder failed (a MIDI state is never "poisoned").
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "core/poison_mutex.hpp"
#include "core/result.hpp"
#include "records/midi_output_message.hpp"

namespace core {
class Executor;
}

namespace midi {

namespace port_layer {
class OutputClient;
class Retirer;
}
struct InputConnection;
struct OutputWatch;

class MidiCore;
using SharedMidi = core::PoisonMutex<MidiCore>;

// One element of a port sync's reply: {portName, connected, error}.
struct MidiPortStatus {
  std::string port_name;
  bool connected = false;
  std::optional<std::string> error;  // null when connected
};
core::json::Json to_json(const MidiPortStatus& status);
core::json::Json to_json(const std::vector<MidiPortStatus>& statuses);

// Broadcasts one event to the interface; a failure to emit is ignored.
using EventEmitter = std::function<void(std::string_view event, const core::json::Json& payload)>;

class MidiCore {
 public:
  MidiCore();
  ~MidiCore();
  MidiCore(const MidiCore&) = delete;
  MidiCore& operator=(const MidiCore&) = delete;

  // Sends one message as one packet at once to an open output: "MIDI port
  // not connected: " and the name (also while its destination is out of the
  // graph); "error sending MIDI message to port" when
  // the layer refuses it or the MIDI server it was opened on has gone (the
  // connection is then dropped). Takes the lock for this one packet.
  // Thread-safe: yes. Real-time safe: no.
  static core::Result<void> send(SharedMidi& state, std::string_view port_name,
                                 std::span<const std::uint8_t> bytes);
  // Encodes and sends the messages in order, one `send` each; the first
  // failure stops the list. Thread-safe: yes. Real-time safe: no.
  static core::Result<void> send_messages(SharedMidi& state, std::string_view port_name,
                                          std::span<const MidiOutputMessage> messages);
  // As `send_messages`, each message to be played at `at_ms` on the
  // monotonic clock (core::monotonic_ms_rt): on JACK written at the frame
  // of that moment, when handed over `lead_ms` ahead; at once when it is
  // late, and off JACK. `song_sec`: the song time of the cue the messages
  // belong to, logged with any of them that the output accepted but could
  // not deliver. Thread-safe: yes. Real-time safe: no.
  static core::Result<void> send_messages_at(SharedMidi& state, std::string_view port_name,
                                             std::span<const MidiOutputMessage> messages, double at_ms,
                                             std::optional<double> song_sec = std::nullopt);

  // How long a message sent now to an open output waits, on average,
  // before the MIDI layer hands it on, in ms (half a JACK period; 0 where
  // messages go out at once, or when the port is not open). Takes the lock.
  // Thread-safe: yes. Real-time safe: no.
  static double handoff_ms(SharedMidi& state, std::string_view port_name);
  // How long ahead of its moment a timed message to an open output is to be
  // handed over (a JACK period and a little more; 0 where messages cannot
  // be timed, or when the port is not open), in ms. Takes the lock.
  // Thread-safe: yes. Real-time safe: no.
  static double lead_ms(SharedMidi& state, std::string_view port_name);

  // Reconciles the open outputs with the requested names (`reopen` closes
  // them all first, and an output whose MIDI server has gone is closed and
  // opened again); one status per distinct name, in order. An open output
  // whose destination left the graph stays open and reads not connected
  // (with no error text) until a destination of its name is back: it is
  // connected again as soon as the server tells of it. Each change of an
  // open output's connection that the server tells of goes out through
  // `emit` (the latest sync's) as "midi-output-status", {portName,
  // connected, error: null}. Holds the lock throughout. Thread-safe: yes.
  // Real-time safe: no.
  static std::vector<MidiPortStatus> sync_ports(SharedMidi& state, const std::vector<std::string>& port_names,
                                                bool reopen, EventEmitter emit = {});
  // The same for inputs; their messages go out through `emit` as
  // "midi-input-message", each port held to a budget of what the page can
  // take in (input_budget.hpp: notes, program changes and presses kept,
  // the values only the latest of matters merged while they wait).
  // Thread-safe: yes. Real-time safe: no.
  static std::vector<MidiPortStatus> sync_input_ports(SharedMidi& state, const std::vector<std::string>& port_names,
                                                      EventEmitter emit);

 private:
  friend struct OutputWatch;
  using Outputs = std::map<std::string, std::unique_ptr<port_layer::OutputClient>>;
  // Removes an output and hands its client to the retirer.
  Outputs::iterator close_output(Outputs::iterator it);
  // One message now (none) or at its moment.
  static core::Result<void> send_one(SharedMidi& state, std::string_view port_name,
                                     std::span<const std::uint8_t> bytes, std::optional<double> at_ms,
                                     std::optional<double> song_sec);
  // The executor below, made at the first sync.
  core::Executor& events();
  // Looks at every open output after the server told of a change: connects
  // again what can be, tells of each output whose connection changed.
  static void check_outputs(SharedMidi& state);

  // First in, last out: it frees the clients of the outputs below.
  std::unique_ptr<port_layer::Retirer> retirer_;
  Outputs outputs_;
  // Whether each open output was connected when it opened or when the
  // interface was last told of it: a look tells only of a change.
  std::map<std::string, bool, std::less<>> told_;
  EventEmitter output_emit_;  // the last sync's
  // Between the outputs' server notifications and this state; closed first
  // on destruction, so that nothing is set on the executor after.
  std::shared_ptr<OutputWatch> watch_;
  // Where the inputs' budgets hand on what waited and the outputs' changes
  // are looked at; made at the first sync and gone before the outputs and
  // after the inputs, which use it until they go.
  std::unique_ptr<core::Executor> events_;
  std::map<std::string, std::unique_ptr<InputConnection>> inputs_;
};

// Display names of the system's destinations / sources, in the layer's order
// (duplicates kept): "MIDI support could not be initialized" when no client
// can be made. Neither touches the MIDI state. Thread-safe: yes.
core::Result<std::vector<std::string>> list_ports();
core::Result<std::vector<std::string>> list_input_ports();

// The input handler's action for one delivered message: the payload
// {portName, timestamp, data} under "midi-input-message". Thread-safe: yes.
void emit_input_message(const EventEmitter& emit, std::string_view port_name, std::uint64_t timestamp_us,
                        std::span<const std::uint8_t> bytes);

// Microseconds of the host clock (the monotonic clock under the engine
// clock) that input messages are stamped with. Thread-safe: yes.
std::uint64_t host_time_us();

}  // namespace midi
