#pragma once
// The MIDI port layer over RtMidi: named clients, one port each, destinations
// and sources by the display name the layer reports. Only this module uses it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace midi::port_layer {

// The longest message one send can carry: JACK output queues a message with
// a 4-byte length in a 16 KiB ring (one byte of it never used), and a longer
// one is dropped without a word, so it is refused before it gets there.
inline constexpr std::size_t kMaxMessageBytes = 16379;

// A client named "orvenda" that may open one output port, "orvenda-out".
// Thread-safe: no (callers serialise through the MIDI state's lock).
class OutputClient {
 public:
  // "MIDI support could not be initialized" when the layer has no client.
  static core::Result<std::unique_ptr<OutputClient>> create();
  ~OutputClient();

  // Display names of the destinations in the layer's order; unreadable
  // names are left out, duplicates kept.
  std::vector<std::string> destinations();
  // Connects to the first destination named `name`: "port not found: "
  // and the name, or "error creating MIDI output port".
  core::Result<void> open(std::string_view name);
  // Sends one message at once; false when the layer refused it.
  bool send(std::span<const std::uint8_t> bytes);

 private:
  struct Impl;
  explicit OutputClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A client named "tessaro-input" with the input filter, that may open one
// input port, "tessaro-input". Thread-safe: no.
class InputClient {
 public:
  // Called on the layer's own thread with each packet as received.
  using PacketHandler = std::function<void(std::span<const std::uint8_t> packet)>;

  static core::Result<std::unique_ptr<InputClient>> create();
  ~InputClient();  // closes the port first, so the handler is no longer called

  std::vector<std::string> sources();
  // "input port not found: " and the name, "error creating MIDI input port"
  // or "error connecting MIDI input port".
  core::Result<void> open(std::string_view name, PacketHandler handler);

 private:
  struct Impl;
  explicit InputClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace midi::port_layer
