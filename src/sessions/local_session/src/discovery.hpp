#pragma once
// Finding a room's master on the local network: a joiner broadcasts
// "TS_DISCOVER {code}" to every usable interface broadcast address, the
// limited broadcast address and the loopback address; the master answers
// "TS_SESSION {code} {port}" for as long as its room is open.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "local_session/async.hpp"
#include "core/result.hpp"
#include "platform/network_interfaces.hpp"
#include "rate_budget.hpp"
#include "session_core.hpp"

namespace local_session {

inline constexpr std::size_t kDatagramBytes = 128;
inline constexpr int kDiscoveryPasses = 3;
inline constexpr double kDiscoveryPassMs = 300;
inline constexpr double kDiscoveryTotalMs = 950;

// Not loopback, link-local, unspecified, multicast or the benchmark range.
bool usable_address(std::uint32_t address);
// Broadcast addresses of usable interface addresses, in listed order
// (duplicates kept).
std::vector<std::uint32_t> broadcasts_of(const std::vector<platform::InterfaceAddress>& interfaces);
// "a.b.c.d:port" of every usable address, sorted as text, each once.
std::vector<std::string> addresses_of(const std::vector<platform::InterfaceAddress>& interfaces, std::uint16_t port);
// The interface broadcasts, then 255.255.255.255, then 127.0.0.1, each once.
std::vector<boost::asio::ip::udp::endpoint> discovery_targets(const std::vector<std::uint32_t>& broadcasts,
                                                             std::uint16_t port, bool limited_broadcast = true);

// Whether a request datagram asks for this room (white space around it is
// allowed).
bool asks_for_room(std::string_view datagram, std::string_view code);
// The port of a reply that names this room; none for anything else.
std::optional<std::uint16_t> session_reply_port(std::string_view datagram, std::string_view code);

// The machine's broadcast addresses; a failed listing is logged and empty.
std::vector<std::uint32_t> interface_broadcasts(const LocalSessionState::Core& core);
// The addresses a musician can type on another device.
std::vector<std::string> local_addresses(const LocalSessionState::Core& core, std::uint16_t port);

// How many discovery requests the master's answerer lets through. A search
// sends the room's code a few times (three passes, one datagram per
// broadcast address that reaches the master), so a real join needs a
// handful; a scan of the 10^6 six-digit codes needs them all, and all but
// one of them name another room.
// - Each sender address has a budget: a burst, then one a second.
// - A sender that has asked for another room (or for anything else) within
//   the last ten minutes is a guesser: its requests also draw on one budget
//   shared by all guessers, so that many addresses scan no faster than a
//   few. A sender that has only ever asked for this room never waits for
//   guessers: a join is answered at once, even during a scan.
// - A sender once answered knows the code: it never waits for guessers
//   again, and the answerer forgets it only when every sender it remembers
//   has been answered.
// What goes past a budget is not answered, even when it names the room. A
// scan then tries about 17 codes a second at most (10 through the shared
// budget, and one at each address it has not used for ten minutes, of
// which the answerer takes 4096 at a time): the whole space takes over 16
// hours, far longer than a set lasts.
inline constexpr double kSenderRequestBurst = 16;
inline constexpr double kSenderRequestsPerSecond = 1;
inline constexpr double kGuessBurst = 256;
inline constexpr double kGuessesPerSecond = 10;
inline constexpr double kGuesserMemoryMs = 10 * 60 * 1000.0;
// Senders remembered at once. A new one beyond them takes the place of the
// sender not answered that was heard longest ago. Once a guesser has been
// forgotten so, any sender might be one: until that guesser's memory would
// have ended, new senders are taken for guessers, so that more addresses
// than the answerer remembers buy a scan nothing. A device answered before
// still joins at once; a new one waits for the shared budget (or types the
// master's address).
inline constexpr std::size_t kMaxRequestSenders = 4096;

// The answerer's budgets, on one clock of milliseconds. Thread-safe: no.
class RequestLimit {
 public:
  explicit RequestLimit(double now_ms) : guesses_(kGuessBurst, kGuessesPerSecond, now_ms) {}
  RequestLimit(const RequestLimit&) = delete;  // the index points into its own lists
  RequestLimit& operator=(const RequestLimit&) = delete;
  // Whether a request from `sender` (an IPv4 address) gets through the
  // budgets, spending from them; `names_room` tells whether it asks for this
  // room. Only a request that names the room and gets through is answered.
  bool admit(std::uint32_t sender, bool names_room, double now_ms);
  std::size_t senders() const { return index_.size(); }

 private:
  struct Sender {
    std::uint32_t address = 0;
    RateBudget budget;
    double guessed_ms = -1e300;  // its last guess, or the latest one it may have made
    bool answered = false;
  };
  using Senders = std::list<Sender>;  // least recently heard first
  Senders::iterator find_or_make(std::uint32_t sender, double now_ms);

  RateBudget guesses_;
  Senders unanswered_;
  Senders answered_;
  std::unordered_map<std::uint32_t, Senders::iterator> index_;
  // Until when a sender heard for the first time may be a forgotten guesser.
  double suspect_until_ = -1e300;
};

// The master's answerer, until the token is cancelled.
async::awaitable<void> answer_discovery(core::Executor& executor, boost::asio::ip::udp::socket socket,
                                        std::shared_ptr<async::CancelToken> token, std::string code,
                                        std::uint16_t port);

// Searches the room; the master's address, none when nobody answered, or the
// system's text when the search could not start. Ends early (none) when the
// token, if any, is cancelled.
async::awaitable<core::Result<std::optional<boost::asio::ip::tcp::endpoint>>> discover_master(
    LocalSessionState::Core& core, std::string code, std::shared_ptr<async::CancelToken> token);

}  // namespace local_session
