// The datagrams of a room's discovery, which anybody on the network may
// send: the master's reading of a request, the joiner's reading of a reply,
// and the master's budgets of requests over the senders and moments the
// input names. The first line of the input is the room's code; each later
// line is one datagram after three bytes that say who sends it and when:
//   byte 0, and bits 0-4 of byte 1: its sender, one of 8192 addresses (twice
//           as many as the answerer remembers);
//   bits 5-7 of byte 1: how far time moves before it comes (kSteps);
//   byte 2: below 128 it comes once; from 128 on it is a flood, the same
//           datagram from 64 to 8192 consecutive addresses at one moment
//           (floods of 20,000 datagrams in all; past them, once).
#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "discovery.hpp"
#include "fuzz_check.hpp"
#include "text.hpp"

namespace {

namespace ls = local_session;

constexpr std::uint32_t kAddresses = 8192;
constexpr std::uint32_t kFloodsAtMost = 20'000;
constexpr std::array<double, 8> kSteps = {0, 1, 10, 100, 300, 1000, 10'000, 60'000};

struct Seen {
  double window_ms = 0;           // since when its own budget is counted
  double through = 0;             // requests through since then
  double last_ms = -1e300;        // its last request
  double last_guess_ms = -1e300;  // its last request for anything but the room
  bool answered = false;          // a request for the room got through
  std::uint64_t crowded_at = 0;   // `crowded` at its last request
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = fuzz::pieces(fuzz::text(data, size));
  const std::string code(lines[0].substr(0, 32));
  const bool code_is_a_word = ls::text::valid_utf8(code) && !code.empty() &&
                              ls::text::split_whitespace(code) == std::vector<std::string_view>{code};

  // What the program itself sends is read back as sent.
  if (code_is_a_word) {
    FUZZ_CHECK(ls::asks_for_room("TS_DISCOVER " + code, code), "a request for the room is answered");
    FUZZ_CHECK(ls::session_reply_port("TS_SESSION " + code + " 47000", code) == 47000, "a reply names its port");
    FUZZ_CHECK(!ls::asks_for_room("TS_DISCOVER " + code + "0", code), "a request for another room is not");
  }

  double now = 0;
  ls::RequestLimit limit(now);
  std::map<std::uint32_t, Seen> senders;
  double guessers_through = 0;
  std::size_t answered = 0;     // senders answered so far
  std::uint64_t crowded = 0;    // requests that came while the answerer's memory was full
  std::uint32_t flooded = 0;    // datagrams of floods so far
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const auto byte = [&](std::size_t at) { return at < line.size() ? static_cast<std::uint8_t>(line[at]) : 0u; };
    const std::uint32_t first = byte(0) | ((byte(1) & 0x1Fu) << 8);
    now += kSteps[byte(1) >> 5];
    std::uint32_t copies = byte(2) < 128 ? 1 : (byte(2) - 127) * 64;
    if (copies > 1 && flooded + copies > kFloodsAtMost) copies = 1;
    if (copies > 1) flooded += copies;
    const std::string_view datagram = line.substr(std::min<std::size_t>(3, line.size())).substr(0, ls::kDatagramBytes);

    // The readers.
    const bool request = ls::asks_for_room(datagram, code);
    const auto port = ls::session_reply_port(datagram, code);
    FUZZ_CHECK(!(request && port), "no datagram is both a request and a reply");
    if (port) {
      FUZZ_CHECK(ls::session_reply_port("TS_SESSION " + code + " " + std::to_string(*port), code) == port,
                 "a reply's port reads back");
      FUZZ_CHECK(!ls::session_reply_port(datagram, code + "x"), "a reply names one room");
    }
    if (request) {
      const std::string decoded = ls::text::utf8_lossy(datagram);
      FUZZ_CHECK(decoded.find(code) != std::string::npos, "a request names the room");
    }

    // The budgets, however the requests come.
    for (std::uint32_t copy = 0; copy < copies; ++copy) {
      const std::uint32_t sender = (10u << 24) | ((first + copy) % kAddresses);
      const bool full = limit.senders() >= ls::kMaxRequestSenders;
      const bool new_sender = senders.find(sender) == senders.end();
      Seen& seen = senders[sender];
      // No answered sender is forgotten while others are there to go.
      const bool remembered = seen.answered && answered < ls::kMaxRequestSenders;
      // Anyone else may have been forgotten since its last request, once
      // the memory was full; it then comes back with its budget whole.
      if (new_sender || (!remembered && seen.crowded_at != crowded)) {
        seen.window_ms = now;
        seen.through = 0;
      }
      if (!request) seen.last_guess_ms = now;
      const bool guesser = now - seen.last_guess_ms < ls::kGuesserMemoryMs;
      const bool honest = seen.answered && seen.last_guess_ms < -1e299;
      const bool rested = now - seen.last_ms >= 1000;
      seen.last_ms = now;
      const bool through = limit.admit(sender, request, now);
      if (full) ++crowded;
      seen.crowded_at = crowded;
      if (through) {
        ++seen.through;
        if (guesser && !seen.answered) ++guessers_through;
        if (request && !seen.answered) {
          seen.answered = true;
          ++answered;
        }
      }
      // A sender gets through at most its burst and one a second after;
      // senders not yet answered that asked for anything else within ten
      // minutes get through together at most the guessers' burst and ten a
      // second; the answerer remembers a bounded number.
      FUZZ_CHECK(seen.through <= ls::kSenderRequestBurst + (now - seen.window_ms) * ls::kSenderRequestsPerSecond / 1000,
                 "one sender gets no more than its budget");
      FUZZ_CHECK(guessers_through <= ls::kGuessBurst + now * ls::kGuessesPerSecond / 1000,
                 "guessers get no more than their shared budget");
      FUZZ_CHECK(limit.senders() <= ls::kMaxRequestSenders, "the answerer remembers a bounded number of senders");
      // However many forged senders fill the answerer's memory, a device
      // it answered before, that never asked for anything else, is answered
      // within its own budget; and until the memory was ever full, a new
      // device asking for the room is answered at once.
      if (request && honest && remembered && rested) {
        FUZZ_CHECK(through, "an answered sender within its budget is answered");
      }
      if (request && new_sender && senders.size() <= ls::kMaxRequestSenders) {
        FUZZ_CHECK(through, "a new sender asking for the room is answered at once");
      }
    }
  }
  return 0;
}
