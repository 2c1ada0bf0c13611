#include "midi/midi_core.hpp"
#include "core/json.hpp"

#include <mutex>
#include <set>

#include "core/clock.hpp"
#include "core/executor.hpp"
#include "input_budget.hpp"
#include "input_splitter.hpp"
#include "port_layer.hpp"
#include "timed_ring.hpp"

namespace midi {

// An open input: the layer's client with its port, and what its handler
// needs. The client goes first on destruction, so no packet arrives after.
struct InputConnection {
  std::unique_ptr<port_layer::InputClient> client;
};

// What the outputs' server notifications reach: a look at the outputs is
// set on the MIDI state's executor, one at a time, a moment later (the
// server tells of one change in several notifications). The notifications
// come on the layer's threads, which must not wait for the MIDI state.
// Closed when the state goes. Thread-safe: yes.
struct OutputWatch : std::enable_shared_from_this<OutputWatch> {
  std::mutex mutex;
  SharedMidi* state = nullptr;          // guarded by mutex; none once closed
  core::Executor* executor = nullptr;   // guarded by mutex; none once closed
  bool set = false;                     // guarded by mutex: a look is set

  void request(double after_ms) {
    std::lock_guard lock(mutex);
    if (executor == nullptr || set) return;
    set = true;
    executor->after(after_ms, [self = shared_from_this()] {
      SharedMidi* target = nullptr;
      {
        std::lock_guard inner(self->mutex);
        self->set = false;
        target = self->state;
      }
      if (target != nullptr) self->look(*target);
    });
  }
  void look(SharedMidi& target);
  void close() {
    std::lock_guard lock(mutex);
    state = nullptr;
    executor = nullptr;
  }
};

namespace {

core::Result<std::unique_ptr<port_layer::InputClient>> input_client() {
  return port_layer::InputClient::create();
}

// What one input port's callback owns: nothing shared with other ports and
// nothing that needs the MIDI state's lock, so input flows during a sync.
// Its budget holds what the port hands the page to what the page can take
// in, so a flood on one port neither stalls the page nor crowds out another.
struct InputHandler {
  InputHandler(core::Executor& timers, const std::string& name, const EventEmitter& emit)
      : budget(timers, name, [emit, name](std::span<const std::uint8_t> message, std::uint64_t stamp) {
          emit_input_message(emit, name, stamp, message);
        }) {}

  InputSplitter splitter;
  InputBudget budget;

  void on_packet(std::span<const std::uint8_t> packet) {
    // The layer gives no host time for a packet, so it is stamped on arrival;
    // all of its messages share the stamp.
    const std::uint64_t stamp = host_time_us();
    splitter.feed(packet, [&](std::span<const std::uint8_t> message) { budget.offer(message, stamp); });
  }
};

std::vector<std::string> distinct_in_order(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const auto& name : names) {
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

MidiPortStatus connected(const std::string& name) { return {name, true, std::nullopt}; }
MidiPortStatus failed(const std::string& name, std::string text) { return {name, false, std::move(text)}; }

// A notification is looked into this long after it came, so that the
// several of one change (one per open output's client) make one look.
constexpr double kSettleMs = 20.0;

}  // namespace

MidiCore::MidiCore()
    : retirer_(std::make_unique<port_layer::Retirer>()), watch_(std::make_shared<OutputWatch>()) {}

MidiCore::~MidiCore() {
  watch_->close();
  inputs_.clear();
  events_.reset();  // a look under way ends first
  for (auto it = outputs_.begin(); it != outputs_.end();) it = close_output(it);
}

MidiCore::Outputs::iterator MidiCore::close_output(Outputs::iterator it) {
  told_.erase(it->first);
  retirer_->retire(std::move(it->second));
  return outputs_.erase(it);
}

core::Executor& MidiCore::events() {
  if (!events_) events_ = std::make_unique<core::Executor>("tessaro-midi-ev", core::process_clock());
  return *events_;
}

void OutputWatch::look(SharedMidi& target) { MidiCore::check_outputs(target); }

void MidiCore::check_outputs(SharedMidi& state) {
  std::vector<MidiPortStatus> changed;
  EventEmitter emit;
  {
    auto guard = state.lock_ignoring_poison();
    for (auto& [name, client] : guard->outputs_) {
      if (!client->alive()) continue;  // its server has gone: the next sync opens it again
      const bool now = client->reconnect();
      auto told = guard->told_.find(name);
      if (told == guard->told_.end() || told->second == now) continue;
      told->second = now;
      changed.push_back({name, now, std::nullopt});
    }
    emit = guard->output_emit_;
  }
  for (const auto& status : changed) {
    if (!emit) break;
    try {
      emit("midi-output-status", to_json(status));
    } catch (...) {
      // The next sync tells the same.
    }
  }
}

core::json::Json to_json(const MidiPortStatus& status) {
  core::json::Json out = core::json::Json::object();
  out["portName"] = status.port_name;
  out["connected"] = status.connected;
  out["error"] = status.error ? core::json::Json(*status.error) : core::json::Json(nullptr);
  return out;
}

core::json::Json to_json(const std::vector<MidiPortStatus>& statuses) {
  core::json::Json out = core::json::Json::array();
  for (const auto& status : statuses) out.push_back(to_json(status));
  return out;
}

core::Result<void> MidiCore::send(SharedMidi& state, std::string_view port_name,
                                  std::span<const std::uint8_t> bytes) {
  return send_one(state, port_name, bytes, std::nullopt, std::nullopt);
}

core::Result<void> MidiCore::send_one(SharedMidi& state, std::string_view port_name,
                                      std::span<const std::uint8_t> bytes, std::optional<double> at_ms,
                                      std::optional<double> song_sec) {
  if (bytes.size() > port_layer::kMaxMessageBytes) {
    return core::fail("MIDI message too long: " + std::to_string(bytes.size()) + " bytes, at most " +
                      std::to_string(port_layer::kMaxMessageBytes));
  }
  auto guard = state.lock_ignoring_poison();
  auto& outputs = guard->outputs_;
  const auto found = outputs.find(std::string(port_name));
  // An output whose destination left the graph stays open to be connected
  // again when it is back; meanwhile what it is sent would reach nobody.
  if (found == outputs.end() || (found->second->alive() && !found->second->connected())) {
    return core::fail("MIDI port not connected: " + std::string(port_name));
  }
  const bool sent = at_ms ? found->second->send_at(bytes, *at_ms, song_sec.value_or(port_layer::kNoSongTime))
                          : found->second->send(bytes);
  if (!sent) {
    guard->close_output(found);
    return core::fail("error sending MIDI message to port");
  }
  return {};
}

double MidiCore::handoff_ms(SharedMidi& state, std::string_view port_name) {
  auto guard = state.lock_ignoring_poison();
  const auto found = guard->outputs_.find(std::string(port_name));
  return found == guard->outputs_.end() ? 0.0 : found->second->handoff_ms();
}

double MidiCore::lead_ms(SharedMidi& state, std::string_view port_name) {
  auto guard = state.lock_ignoring_poison();
  const auto found = guard->outputs_.find(std::string(port_name));
  return found == guard->outputs_.end() ? 0.0 : found->second->lead_ms();
}

core::Result<void> MidiCore::send_messages(SharedMidi& state, std::string_view port_name,
                                           std::span<const MidiOutputMessage> messages) {
  for (const auto& message : messages) {
    TS_TRY(bytes, encode(message));
    if (auto sent = send(state, port_name, bytes); !sent) return sent;
  }
  return {};
}

core::Result<void> MidiCore::send_messages_at(SharedMidi& state, std::string_view port_name,
                                              std::span<const MidiOutputMessage> messages, double at_ms,
                                              std::optional<double> song_sec) {
  for (const auto& message : messages) {
    TS_TRY(bytes, encode(message));
    if (auto sent = send_one(state, port_name, bytes, at_ms, song_sec); !sent) return sent;
  }
  return {};
}

std::vector<MidiPortStatus> MidiCore::sync_ports(SharedMidi& state, const std::vector<std::string>& port_names,
                                                 bool reopen, EventEmitter emit) {
  const std::set<std::string> requested(port_names.begin(), port_names.end());
  auto guard = state.lock_ignoring_poison();
  if (emit) guard->output_emit_ = std::move(emit);
  {
    std::lock_guard lock(guard->watch_->mutex);
    guard->watch_->state = &state;
    guard->watch_->executor = &guard->events();
  }
  auto& outputs = guard->outputs_;
  for (auto it = outputs.begin(); it != outputs.end();) {
    // The server is asked, also for an output about to close: a sync says
    // how the ports are now when their server went a moment ago and its
    // notice has not come yet, and what it closes is not flushed to a
    // server that is gone.
    const bool alive = it->second->confirm_alive();
    const bool keep = alive && !reopen && !requested.empty() && requested.contains(it->first);
    it = keep ? std::next(it) : guard->close_output(it);
  }
  std::vector<MidiPortStatus> reply;
  for (const auto& name : distinct_in_order(port_names)) {
    if (const auto open = outputs.find(name); open != outputs.end()) {
      // Its destination may have left the graph (it is connected again as
      // soon as the server tells it is back).
      reply.push_back(open->second->connected() ? connected(name) : MidiPortStatus{name, false, std::nullopt});
      continue;
    }
    auto client = port_layer::OutputClient::create();
    if (!client) {
      reply.push_back(failed(name, client.error()));
      continue;
    }
    (*client)->watch([watch = std::weak_ptr<OutputWatch>(guard->watch_)] {
      if (auto alive = watch.lock()) alive->request(kSettleMs);
    });
    if (auto opened = (*client)->open(name); !opened) {
      reply.push_back(failed(name, opened.error()));
      continue;
    }
    outputs.emplace(name, std::move(*client));  // not there: looked up above
    guard->told_.insert_or_assign(name, true);
    reply.push_back(connected(name));
  }
  return reply;
}

std::vector<MidiPortStatus> MidiCore::sync_input_ports(SharedMidi& state,
                                                       const std::vector<std::string>& port_names,
                                                       EventEmitter emit) {
  std::vector<MidiPortStatus> reply;
  auto lister = input_client();
  if (!lister) {
    for (const auto& name : port_names) reply.push_back(failed(name, lister.error()));
    return reply;
  }
  const auto listed = (*lister)->sources();
  const std::set<std::string> sources(listed.begin(), listed.end());
  const std::set<std::string> requested(port_names.begin(), port_names.end());

  auto guard = state.lock_ignoring_poison();
  auto& inputs = guard->inputs_;
  for (auto it = inputs.begin(); it != inputs.end();) {
    // As for outputs: an input whose server went is left as it is.
    const bool alive = it->second->client->confirm_alive();
    const bool keep = alive && !requested.empty() && requested.contains(it->first) && sources.contains(it->first);
    it = keep ? std::next(it) : inputs.erase(it);
  }
  for (const auto& name : distinct_in_order(port_names)) {
    if (!sources.contains(name)) {
      reply.push_back(failed(name, "MIDI input port is unavailable"));
      continue;
    }
    if (inputs.contains(name)) {
      reply.push_back(connected(name));
      continue;
    }
    auto client = input_client();
    if (!client) {
      reply.push_back(failed(name, client.error()));
      continue;
    }
    auto handler = std::make_shared<InputHandler>(guard->events(), name, emit);
    auto opened = (*client)->open(name, [handler](std::span<const std::uint8_t> packet) {
      handler->on_packet(packet);
    });
    if (!opened) {
      reply.push_back(failed(name, opened.error()));
      continue;
    }
    auto connection = std::make_unique<InputConnection>();
    connection->client = std::move(*client);
    inputs.insert_or_assign(name, std::move(connection));
    reply.push_back(connected(name));
  }
  return reply;
}

core::Result<std::vector<std::string>> list_ports() {
  TS_TRY(client, port_layer::OutputClient::create());
  return client->destinations();
}

core::Result<std::vector<std::string>> list_input_ports() {
  TS_TRY(client, input_client());
  return client->sources();
}

void emit_input_message(const EventEmitter& emit, std::string_view port_name, std::uint64_t timestamp_us,
                        std::span<const std::uint8_t> bytes) {
  if (!emit) return;
  core::json::Json payload = core::json::Json::object();
  payload["portName"] = std::string(port_name);
  payload["timestamp"] = timestamp_us;
  core::json::Json data = core::json::Json::array();
  for (const std::uint8_t byte : bytes) data.push_back(byte);
  payload["data"] = std::move(data);
  try {
    emit("midi-input-message", payload);
  } catch (...) {
    // A lost event loses only this message; input keeps flowing.
  }
}

std::uint64_t host_time_us() {
  const double ms = core::monotonic_ms_rt();
  return ms > 0.0 ? static_cast<std::uint64_t>(ms * 1000.0) : 0;
}

}  // namespace midi
