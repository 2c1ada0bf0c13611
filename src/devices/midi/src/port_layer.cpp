#include "port_layer.hpp"

#include <RtMidi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace midi::port_layer {
namespace {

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

enum class Opened { ok, not_found, failed };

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
// and tells of a missing server only through the error callback.
template <class Port>
core::Result<std::unique_ptr<Port>> open_client(const char* client_name, ErrorTrap& trap) {
  std::unique_ptr<Port> port;
  try {
    port = std::make_unique<Port>(chosen_api(), client_name);
    port->setErrorCallback(trap_error, &trap);
    trap.reset();
    (void)port->getPortCount();
  } catch (const std::exception&) {
    return core::fail("MIDI support could not be initialized");
  }
  if (trap.count > 0) return core::fail("MIDI support could not be initialized");
  return port;
}

}  // namespace

struct OutputClient::Impl {
  ErrorTrap trap;
  std::unique_ptr<RtMidiOut> port;
};

OutputClient::OutputClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputClient::~OutputClient() {
  if (!impl_ || !impl_->port) return;
  // RtMidi's JACK output frees its send queue before it closes its client,
  // while the server may still be running the client's callback on that
  // queue. Closing the port first keeps new cycles away from the queue; the
  // client itself goes a moment later, off the caller's thread (which may
  // hold the MIDI lock), once any cycle still running has finished.
  try {
    impl_->port->closePort();
  } catch (const std::exception&) {
  }
  std::shared_ptr<Impl> closing(std::move(impl_));
  auto released = core::spawn_detached("tessaro-midi-rm", 0, [closing]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    closing.reset();
  });
  if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

core::Result<std::unique_ptr<OutputClient>> OutputClient::create() {
  auto impl = std::make_unique<Impl>();
  TS_TRY(port, open_client<RtMidiOut>("orvenda", impl->trap));
  impl->port = std::move(port);
  return std::unique_ptr<OutputClient>(new OutputClient(std::move(impl)));
}

std::vector<std::string> OutputClient::destinations() { return port_names(*impl_->port); }

core::Result<void> OutputClient::open(std::string_view name) {
  switch (open_by_name(*impl_->port, name, "orvenda-out", impl_->trap)) {
    case Opened::ok:
      return {};
    case Opened::not_found:
      return core::fail("port not found: " + std::string(name));
    case Opened::failed:
      break;
  }
  core::log::warn("midi", "output port to " + std::string(name) + ": " + impl_->trap.last);
  return core::fail("error creating MIDI output port");
}

bool OutputClient::send(std::span<const std::uint8_t> bytes) {
  impl_->trap.reset();
  try {
    impl_->port->sendMessage(bytes.data(), bytes.size());
  } catch (const std::exception&) {
    return false;
  }
  return impl_->trap.count == 0;
}

struct InputClient::Impl {
  // Declared before the port so that it outlives it: the port's thread
  // calls the handler until the port is closed.
  PacketHandler handler;
  // Published before the port opens and read first by every callback: the
  // layer's thread then sees the handler and all it refers to complete.
  std::atomic<bool> ready{false};
  ErrorTrap trap;
  std::unique_ptr<RtMidiIn> port;
};

InputClient::InputClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InputClient::~InputClient() {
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
  TS_TRY(port, open_client<RtMidiIn>("tessaro-input", impl->trap));
  // sysex, timing clock with time code, active sensing
  port->ignoreTypes(true, true, true);
  impl->port = std::move(port);
  return std::unique_ptr<InputClient>(new InputClient(std::move(impl)));
}

std::vector<std::string> InputClient::sources() { return port_names(*impl_->port); }

core::Result<void> InputClient::open(std::string_view name, PacketHandler handler) {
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
      break;
  }
  // The layer names what failed only in its text: a refused connection
  // mentions it, everything else is the port itself.
  core::log::warn("midi", "input port from " + std::string(name) + ": " + impl_->trap.last);
  const bool connecting = impl_->trap.last.find("connect") != std::string::npos;
  return core::fail(connecting ? "error connecting MIDI input port" : "error creating MIDI input port");
}

}  // namespace midi::port_layer
