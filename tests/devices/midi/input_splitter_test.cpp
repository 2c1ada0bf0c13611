// Splitting input packets into messages and the input filter, packet by
// packet, including state that carries from one packet to the next.
#include <gtest/gtest.h>

#include "input_splitter.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds the packets in order and returns the messages handed back as one flat list. Packet
// boundaries are lost, so a case checks what comes out and in which order, not which packet it
// came from.
std::vector<Bytes> split(const std::vector<Bytes>& packets) {
  // One splitter serves all packets of a call, because an open sysex must be remembered between
  // feeds. With {0xF0, 1, 2}, {0xB0, 7, 9}, {0xF7}, a fresh splitter per packet would let the
  // control change through. The next call starts with no sysex open.
  midi::InputSplitter splitter;
  std::vector<Bytes> out;
  for (const auto& packet : packets) {
    // Copies the bytes, so the result doesn't depend on how long the span stays valid. Callback
    // order is kept: 0x90 0x3C 0xF8 0xFA 0x64 gives {0xFA} first, as the note is complete only at
    // 0x64.
    splitter.feed(packet, [&](std::span<const std::uint8_t> m) { out.emplace_back(m.begin(), m.end()); });
  }
  return out;
}

// A stray data byte costs the rest of its packet, but a new status costs only the unfinished
// message before it: 0xB0 1 2 3 0xC0 5 loses the program change, while 0x90 0x3C 0xB0 7 9 keeps
// the control change.
TEST(InputSplitter, SplitsFiltersAndDropsCutShortMessages) {
  struct Case {
    std::string_view what;
    std::vector<Bytes> packets;
    std::vector<Bytes> messages;
  } cases[] = {
      {"note on", {{0x92, 0x3C, 0x64}}, {{0x92, 0x3C, 0x64}}},
      {"two control changes in one packet", {{0xB0, 1, 2, 0xB0, 3, 4}}, {{0xB0, 1, 2}, {0xB0, 3, 4}}},
      {"lengths by status", {{0xC5, 9, 0xD0, 1, 0xE0, 0, 64, 0xF2, 1, 2, 0xF3, 4, 0xF6, 0xFA}},
       {{0xC5, 9}, {0xD0, 1}, {0xE0, 0, 64}, {0xF2, 1, 2}, {0xF3, 4}, {0xF6}, {0xFA}}},
      {"clock, sensing and quarter frame dropped", {{0xF8}, {0xFE}, {0xF1, 0x10}, {0xFC}}, {{0xFC}}},
      // A sysex: from its 0xF0 to the end of that packet, then every packet
      // after it up to and including one that ends with 0xF7.
      {"sysex in one packet dropped", {{0xF0, 1, 2, 0xF7}, {0x90, 1, 2}}, {{0x90, 1, 2}}},
      {"sysex across packets dropped", {{0xF0, 1}, {2, 3}, {4, 0xF7}, {0xC0, 5}}, {{0xC0, 5}}},
      {"an end byte inside the first packet does not end the sysex",
       {{0xF0, 1, 0xF7, 0x90, 0x40, 0x7F}, {0xC0, 5}, {0xB0, 7, 0xF7}, {0xC0, 6}}, {{0xC0, 6}}},
      {"messages before a sysex in its packet", {{0xC0, 4, 0xF0, 1, 0xF7}, {0xC0, 5}}, {{0xC0, 4}, {0xC0, 5}}},
      {"a message cut short by a sysex", {{0x90, 0x40, 0xF0, 1, 0xF7}}, {}},
      {"the packet with a sysex's end dropped whole", {{0xF0, 1, 2}, {3, 4}, {0x90, 0x40, 0x7F, 0xF7}, {0xC0, 5}},
       {{0xC0, 5}}},
      {"an end byte inside a later packet does not end the sysex",
       {{0xF0, 1}, {2, 0xF7, 0x90, 0x40, 0x7F}, {0xC0, 5}, {0xF7}, {0xC0, 6}}, {{0xC0, 6}}},
      {"a later packet that starts a sysex anew goes with the first",
       {{0xF0, 1}, {0xF0, 2}, {0xC0, 5, 0xF7}, {0xC0, 6}}, {{0xC0, 6}}},
      {"an empty packet inside a sysex ends nothing", {{0xF0, 1}, {}, {0xC0, 5}, {0xF7}, {0xC0, 6}}, {{0xC0, 6}}},
      {"real-time bytes inside a sysex dropped with it", {{0xF0, 1, 0xFA, 2}, {0xFA, 0xF7}, {0xFA}}, {{0xFA}}},
      {"a real-time byte ending the first packet is dropped with it", {{0xF0, 1, 0xF7, 0xFA}, {0xFA, 0xF7}, {0xFA}},
       {{0xFA}}},
      {"a lone sysex end", {{0xF7}, {0xC0, 5}}, {{0xF7}, {0xC0, 5}}},
      {"data where a status belongs ends the packet", {{0xB0, 1, 2, 3, 0xC0, 5}, {0xC0, 6}},
       {{0xB0, 1, 2}, {0xC0, 6}}},
      {"running status is not expanded", {{0x90, 1, 2, 3, 4}}, {{0x90, 1, 2}}},
      {"cut short at the end of a packet", {{0xC0, 5, 0x90, 0x3C}, {0x80, 0x3C, 0}}, {{0xC0, 5}, {0x80, 0x3C, 0}}},
      {"cut short by the next status", {{0x90, 0x3C, 0xB0, 7, 9}}, {{0xB0, 7, 9}}},
      {"real-time byte inside a message", {{0x90, 0x3C, 0xF8, 0xFA, 0x64}}, {{0xFA}, {0x90, 0x3C, 0x64}}},
      {"a sysex goes on until its end", {{0xF0, 1, 2}, {0xB0, 7, 9}, {0xF7}, {0xB0, 7, 10}}, {{0xB0, 7, 10}}},
      {"empty packet", {{}}, {}},
  };
  for (const auto& c : cases) {
    // Compares whole lists, so an extra message fails like a missing one. A failed row doesn't
    // stop the later ones, and its text tells which it was.
    EXPECT_EQ(split(c.packets), c.messages) << c.what;
  }
}

}  // namespace
