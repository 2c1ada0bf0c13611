/*
 * Carries the UDP exchange by which a joiner finds a room's master, for both ends. discover_master
 * sends a request to the targets built from the interface list and takes the first reply that
 * names its code; answer_discovery passes each IPv4 datagram through RequestLimit and replies only
 * to those naming its room. Both coroutines keep at most one receive pending, held in a shared
 * Receipt whose handler wakes a Notifier, and look at the token and the Receipt again after each
 * wake.
 */
#include "discovery.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

#include "core/log.hpp"
#include "core/os_error.hpp"
#include "text.hpp"

namespace local_session {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

bool usable_address(std::uint32_t a) {
  if ((a >> 24) == 127) return false;                // 127.0.0.0/8
  if ((a >> 16) == 0xA9FE) return false;             // 169.254.0.0/16
  if (a == 0) return false;                          // 0.0.0.0
  if ((a >> 28) == 0xE) return false;                // 224.0.0.0/4
  // A /15 leaves out the lowest bit of the second octet, so 198.18 (0xC612) and 198.19 (0xC613)
  // both shift to 0x6309 and are refused.
  if ((a >> 17) == (0xC612u >> 1)) return false;     // 198.18.0.0/15
  return true;
}

std::vector<std::uint32_t> broadcasts_of(const std::vector<platform::InterfaceAddress>& interfaces) {
  std::vector<std::uint32_t> out;
  for (const auto& entry : interfaces) {
    if (usable_address(entry.address) && entry.broadcast) out.push_back(*entry.broadcast);
  }
  return out;
}

std::vector<std::string> addresses_of(const std::vector<platform::InterfaceAddress>& interfaces, std::uint16_t port) {
  std::vector<std::string> out;
  for (const auto& entry : interfaces) {
    if (!usable_address(entry.address)) continue;
    out.push_back(asio::ip::address_v4(entry.address).to_string() + ":" + std::to_string(port));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<udp::endpoint> discovery_targets(const std::vector<std::uint32_t>& broadcasts, std::uint16_t port,
                                             bool limited_broadcast) {
  std::vector<udp::endpoint> out;
  auto add = [&](std::uint32_t address) {
    udp::endpoint target(asio::ip::address_v4(address), port);
    if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
  };
  for (std::uint32_t b : broadcasts) add(b);
  if (limited_broadcast) add(0xFFFFFFFFu);
  add(0x7F000001u);
  return out;
}

bool asks_for_room(std::string_view datagram, std::string_view code) {
  const std::string decoded = text::utf8_lossy(datagram);
  // The match is exact once trimmed: a second space before the code fails here, while
  // session_reply_port splits on any run of white space.
  return text::trim(decoded) == "TS_DISCOVER " + std::string(code);
}

std::optional<std::uint16_t> session_reply_port(std::string_view datagram, std::string_view code) {
  const std::string decoded = text::utf8_lossy(datagram);
  const auto words = text::split_whitespace(decoded);
  if (words.size() != 3 || words[0] != "TS_SESSION" || words[1] != code) return std::nullopt;
  std::string_view digits = words[2];
  // One leading plus is allowed: "+5000" gives 5000, but "++5000" fails the digit check below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars reports a value too large for 16 bits, so "65535" passes and "65536" gives none.
  // "0" passes as port 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

std::vector<std::uint32_t> interface_broadcasts(const LocalSessionState::Core& core) {
  auto listed = core.interfaces();
  if (!listed) {
    core::log::warn("local_session", "LAN interface enumeration failed: " + listed.error());
    // With no broadcasts the search still goes on, since discovery_targets adds loopback itself.
    return {};
  }
  return broadcasts_of(*listed);
}

std::vector<std::string> local_addresses(const LocalSessionState::Core& core, std::uint16_t port) {
  auto listed = core.interfaces();
  if (!listed) return {};
  return addresses_of(*listed, port);
}

// Each remembered sender sits in exactly one of the two lists, and index_ holds its iterator.
// Splicing keeps list iterators valid, so moving a sender never requires touching the index.
RequestLimit::Senders::iterator RequestLimit::find_or_make(std::uint32_t sender, double now_ms) {
  if (auto found = index_.find(sender); found != index_.end()) {
    const auto it = found->second;
    Senders& list = it->answered ? answered_ : unanswered_;
    // Moving the sender to the back keeps the front as the one heard longest ago, which is what
    // eviction takes.
    list.splice(list.end(), list, it);
    return it;
  }
  if (index_.size() >= kMaxRequestSenders) {
    // A full table costs the senders never answered first, the one heard
    // longest ago; a sender answered goes only when nobody else is left.
    Senders& list = unanswered_.empty() ? answered_ : unanswered_;
    const Sender& gone = list.front();
    if (!gone.answered) suspect_until_ = std::max(suspect_until_, gone.guessed_ms + kGuesserMemoryMs);
    // The index entry goes first, because gone refers into the list node that pop_front destroys.
    index_.erase(gone.address);
    list.pop_front();
  }
  Sender fresh{sender, RateBudget(kSenderRequestBurst, kSenderRequestsPerSecond, now_ms)};
  // A guesser forgotten may come back as this sender: it is taken for one
  // for as long as the forgotten guesses would have been remembered.
  if (now_ms < suspect_until_) fresh.guessed_ms = suspect_until_ - kGuesserMemoryMs;
  unanswered_.push_back(fresh);
  const auto it = std::prev(unanswered_.end());
  index_.emplace(sender, it);
  return it;
}

bool RequestLimit::admit(std::uint32_t sender, bool names_room, double now_ms) {
  const auto it = find_or_make(sender, now_ms);
  Sender& s = *it;
  // Recorded before any budget is spent, so even a refused guess marks its sender.
  if (!names_room) s.guessed_ms = now_ms;
  // The sender's own budget comes first: a sender that has used it up is turned away here and
  // cannot drain the budget shared by guessers.
  if (!s.budget.spend(now_ms)) return false;
  // Answering a sender that has been answered tells it nothing it does not
  // know.
  if (s.answered) return true;
  const bool guesser = now_ms - s.guessed_ms < kGuesserMemoryMs;
  if (guesser && !guesses_.spend(now_ms)) return false;
  if (names_room) {
    s.answered = true;
    // The iterator in index_ stays good across the splice. The flag and the list must change
    // together, since find_or_make picks the list by the flag.
    answered_.splice(answered_.end(), unanswered_, it);
  }
  return true;
}

namespace {

// One datagram being received, shared with its completion handler.
struct Receipt {
  std::array<char, kDatagramBytes> bytes{};
  udp::endpoint from;
  bool done = false;
  boost::system::error_code error;
  std::size_t size = 0;
};

// The handler owns a share of the receipt and of the notifier, so the buffer and endpoint being
// written to outlive a coroutine that ends while the receive is pending.
std::shared_ptr<Receipt> start_receive(udp::socket& socket, const std::shared_ptr<async::Notifier>& wake) {
  auto receipt = std::make_shared<Receipt>();
  socket.async_receive_from(asio::buffer(receipt->bytes), receipt->from,
                            [receipt, wake](const boost::system::error_code& error, std::size_t size) {
                              receipt->done = true;
                              receipt->error = error;
                              receipt->size = size;
                              wake->notify();
                            });
  return receipt;
}

std::string system_text(const boost::system::error_code& error) {
  return error.category() == boost::system::system_category() ? core::os_error_text(error.value())
                                                              : error.message();
}

}  // namespace

async::awaitable<void> answer_discovery(core::Executor& executor, udp::socket socket,
                                        std::shared_ptr<async::CancelToken> token, std::string code,
                                        std::uint16_t port) {
  auto wake = async::Notifier::make(executor);
  token->watch(wake);
  const std::string reply = "TS_SESSION " + code + " " + std::to_string(port);
  RequestLimit limit(wake->now());
  std::shared_ptr<Receipt> receipt;
  for (;;) {
    if (token->cancelled()) break;
    if (!receipt) receipt = start_receive(socket, wake);
    if (receipt->done) {
      // Taking the receipt out leaves the slot empty, so the next turn of the loop starts a new
      // receive.
      const auto got = std::move(receipt);
      receipt.reset();
      // A failed receive is ignored; the answerer goes on. Every datagram
      // spends from its sender's budgets, whatever it says: guesses are
      // what a scan is made of.
      if (got->error || !got->from.address().is_v4()) continue;
      const bool names_room = asks_for_room(std::string_view(got->bytes.data(), got->size), code);
      // admit stands left of the && so that it also runs, and spends, for datagrams that name
      // another room.
      if (limit.admit(got->from.address().to_v4().to_uint(), names_room, wake->now()) && names_room) {
        // The send is not awaited; its handler holds the text until the send completes.
        auto text = std::make_shared<std::string>(reply);
        socket.async_send_to(asio::buffer(*text), got->from, [text](const boost::system::error_code&, std::size_t) {});
      }
      continue;
    }
    // No deadline is needed: a receive is pending here, and its completion or a cancelled token
    // ends the wait.
    co_await wake->wait_until(async::kNever);
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

async::awaitable<core::Result<std::optional<tcp::endpoint>>> discover_master(
    LocalSessionState::Core& core, std::string code, std::shared_ptr<async::CancelToken> token) {
  core::Executor& executor = *core.executor;
  udp::socket socket(executor.context());
  boost::system::error_code error;
  socket.open(udp::v4(), error);
  // Port 0 lets the system choose a free port. Each step runs only if the one before succeeded, so
  // the first error is the one returned.
  if (!error) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
  // Without this option the system refuses sends to broadcast addresses.
  if (!error) socket.set_option(asio::socket_base::broadcast(true), error);
  if (error) co_return core::fail(system_text(error));

  const std::string request = "TS_DISCOVER " + code;
  const auto targets = discovery_targets(interface_broadcasts(core), core.options.discovery_port, core.options.limited_broadcast);
  auto wake = async::Notifier::make(executor);
  if (token) token->watch(wake);
  const double search_end = wake->now() + kDiscoveryTotalMs;
  std::optional<tcp::endpoint> found;
  // Kept outside the passes: a receive still pending when one pass ends serves the next, so a late
  // reply to an earlier request still counts.
  std::shared_ptr<Receipt> receipt;
  for (int pass = 0; pass < kDiscoveryPasses && !found; ++pass) {
    for (const auto& target : targets) {
      boost::system::error_code ignored;
      // A target that cannot be reached must not stop the sends to the others.
      socket.send_to(asio::buffer(request), target, 0, ignored);
    }
    // Three passes of 300 ms take 900 ms, within the 950 ms total; the cap matters only when
    // passes overrun.
    const double pass_end = std::min(wake->now() + kDiscoveryPassMs, search_end);
    while (!found) {
      if (token && token->cancelled()) break;
      if (!receipt) receipt = start_receive(socket, wake);
      if (receipt->done) {
        const auto got = std::move(receipt);
        receipt.reset();
        if (got->error) break;  // the pass ends early
        if (auto port = session_reply_port(std::string_view(got->bytes.data(), got->size), code)) {
          // The address is the one the reply came from; only the port is read from its text.
          found = tcp::endpoint(got->from.address(), *port);
        }
        continue;
      }
      // Checked only after a finished receive has been handled, so a reply already in hand is not
      // lost to the deadline.
      if (wake->now() >= pass_end) break;
      co_await wake->wait_until(pass_end);
    }
    // The break inside the wait loop leaves only that loop; this one keeps a cancelled search from
    // sending another pass.
    if (token && token->cancelled()) break;
  }
  socket.close(error);
  co_return found;
}

}  // namespace local_session
