#pragma once

namespace midi {

// MIDI state: open output and input connections. Registered at start-up
// behind one lock, with no connection open.
class MidiCore {
 public:
  MidiCore() = default;
};

}  // namespace midi
