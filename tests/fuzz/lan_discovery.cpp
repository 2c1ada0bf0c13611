// The datagrams of a room's discovery, which anybody on the network may
// send: the master's reading of a request, the joiner's reading of a reply,
// and the master's budgets of requests over the senders and moments the
// input names. The first line of the input is the room's code; each later
// line is one datagram, whose first two bytes pick its sender (one of 2048
// addresses) and how far time moves before it comes.
#include <algorithm>
#include <map>
#include <string>

#include "discovery.hpp"
#include "fuzz_check.hpp"
#include "text.hpp"

namespace {

namespace ls = local_session;

struct Seen {
  double first_ms = 0;
  double through = 0;
  double last_guess_ms = -1e300;  // its last request for anything but the room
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
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const auto byte = [&](std::size_t at) { return at < line.size() ? static_cast<std::uint8_t>(line[at]) : 0u; };
    const std::uint32_t sender = (127u << 24) | byte(0) | ((byte(1) & 0x7u) << 8);
    now += (byte(1) >> 3) * 40.0;
    const std::string_view datagram = line.substr(std::min<std::size_t>(2, line.size())).substr(0, ls::kDatagramBytes);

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

    // The budgets, however the requests come: a sender gets through at most
    // its burst and one a second after; senders that asked for anything
    // else within ten minutes get through together at most the guessers'
    // burst and ten a second; the answerer remembers a bounded number.
    Seen& seen = senders.try_emplace(sender, Seen{now}).first->second;
    if (!request) seen.last_guess_ms = now;
    const bool guesser = now - seen.last_guess_ms < ls::kGuesserMemoryMs;
    if (limit.admit(sender, request, now)) {
      ++seen.through;
      if (guesser) ++guessers_through;
    }
    FUZZ_CHECK(seen.through <= ls::kSenderRequestBurst + (now - seen.first_ms) * ls::kSenderRequestsPerSecond / 1000,
               "one sender gets no more than its budget");
    FUZZ_CHECK(guessers_through <= ls::kGuessBurst + now * ls::kGuessesPerSecond / 1000,
               "guessers get no more than their shared budget");
    FUZZ_CHECK(limit.senders() <= ls::kMaxRequestSenders, "the answerer remembers a bounded number of senders");
  }
  return 0;
}
