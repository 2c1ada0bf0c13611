#pragma once
// Turns the packets an input port receives into complete messages, status
// byte first, and drops the kinds the interface never wants: system-exclusive
// data, time-code quarter frames, timing clock and active sensing.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace midi {

// One per input connection; keeps the state that spans packets (a sysex that
// goes on in the next packet). A sysex is dropped from its first byte to the
// end of its packet; unless that packet ends with 0xF7, every later packet is
// dropped whole up to and including the next one that ends with 0xF7.
// Thread-safe: no (one port's delivery thread).
class InputSplitter {
 public:
  using Deliver = std::function<void(std::span<const std::uint8_t> message)>;

  // Calls `deliver` once per complete message of the packet, in order.
  // Real-time safe: no.
  void feed(std::span<const std::uint8_t> packet, const Deliver& deliver);

 private:
  bool in_sysex_ = false;                // a sysex goes on in the next packet
  std::vector<std::uint8_t> pending_;    // the message being gathered
  std::size_t expected_ = 0;             // its full length
};

}  // namespace midi
