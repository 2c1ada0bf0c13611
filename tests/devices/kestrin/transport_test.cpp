// The request transport against a scripted host on the real port: framing,
// size limit, deadlines, reconnection and asynchronous preparation.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "core/log.hpp"
#include "fakes/kestrin_host/fake_host.hpp"
#include "host_socket.hpp"
#include "kestrin/kestrin_core.hpp"
#include "support/kestrin/preparing_host.hpp"

namespace {

using namespace kestrin_test;
using namespace std::chrono_literals;
using kestrin::KestrinResponse;
using kestrin::ManagedCore;

Json command(std::string name) {
  Json out = Json::object();
  out["command"] = std::move(name);
  return out;
}

Json prepare_request() {
  Json out = command("prepare");
  out["targetId"] = "rack-1";
  out["program"] = 5;
  out["ccs"] = Json::array();
  return out;
}

Answer async_status(std::uint32_t version = 3) {
  return Answer::ok({{"protocolVersion", version}, {"capabilities", {"stagedBanks", "asyncPreparation"}}});
}

// A reply line of exactly `size` bytes.
std::string reply_of_size(std::size_t size) {
  const std::string head = R"({"ok":true,"hostVersion":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'v') + tail;
}

class TransportTest : public ::testing::Test {
 protected:
  ManagedCore core_;
  SleepAdvancedClock clock_;

  std::string exchange_error(const Json& request) {
    auto held = kestrin::lock_core(core_);
    EXPECT_TRUE(held);
    auto reply = kestrin::send_request(*held, request);
    EXPECT_FALSE(reply);
    return reply ? std::string() : reply.error();
  }
  bool connected() { return kestrin::lock_core(core_)->connected(); }
  std::optional<bool> async_preparation() { return kestrin::lock_core(core_)->async_preparation(); }
};

TEST_F(TransportTest, JoinsARepliesPieces) {
  FakeHost host([&](const Json&) {
    return Answer{{R"({"ok":tr)", R"(ue,"hostVe)", "rsion\":\"one\"}\n"}, 0ms, 30ms};
  });
  auto reply = kestrin::request(core_, command("control"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->host_version, "one");
  EXPECT_EQ(host.connections(), 1);
}

// What the host sends after its answer and before the next request, whole
// lines or pieces of one: some request may have taken a line that was not
// its reply, so the next request is not sent on that connection. Nothing
// of it went out, so it goes once on a new connection, "status" or not.
TEST_F(TransportTest, WhatArrivesUnaskedBeforeARequestEndsTheConnection) {
  struct Case {
    std::string_view what;
    std::vector<std::string> unasked;  // sent after the first answer
    std::vector<std::string> rest;     // would follow once the next request came
  };
  const Case cases[] = {
      {"a whole line", {R"({"ok":true})" "\n"}, {}},
      {"a line begun", {R"({"o)", R"(k":tr)"}, {R"(ue})" "\n"}},
      {"a line and the start of another", {R"({"ok":true})" "\n" R"({"ok")", R"(:true})"}, {"\n"}},
  };
  for (const auto& c : cases) {
    for (const char* next : {"control", "status"}) {
      SCOPED_TRACE(std::string(c.what) + ", then " + next);
      ManagedCore core;
      std::atomic<int> n{0};
      FakeHost host([&](const Json& request) {
        if (n++ == 0) {
          Answer a = async_status();
          a.before_next = c.rest;
          return a;
        }
        return request["command"] == "status" ? Answer::ok({{"protocolVersion", 3}, {"hostVersion", "fresh"}})
                                              : Answer::line(R"({"ok":false,"error":"target rack-1 is busy"})");
      });
      ASSERT_TRUE(kestrin::request(core, kestrin_test::status_request()));
      for (const auto& piece : c.unasked) host.send_unasked(piece);
      if (std::string_view(next) == "status") {
        auto status = kestrin::request(core, kestrin_test::status_request());
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->host_version, "fresh");
        EXPECT_EQ(host.commands(), (std::vector<std::string>{"status", "status"}));
      } else {
        auto control = kestrin::request(core, command("control"));
        ASSERT_FALSE(control);
        EXPECT_EQ(control.error(), "target rack-1 is busy");
        EXPECT_TRUE(kestrin::lock_core(core)->connected());
        // A new connection, whose host has told nothing yet.
        EXPECT_EQ(kestrin::lock_core(core)->async_preparation(), std::nullopt);
        EXPECT_EQ(host.commands(), (std::vector<std::string>{"status", "control"}));
      }
      EXPECT_EQ(host.connections(), 2);
    }
  }
}

// The request a stray line kept back is sent once more, not again and
// again: when the new connection fails too, both texts are told.
TEST_F(TransportTest, ARequestKeptBackByAStrayLineIsSentOnceMore) {
  FakeHost host([&](const Json&) { return Answer::ok({{"protocolVersion", 3}}); });
  ASSERT_TRUE(kestrin::request(core_, command("control")));
  host.send_unasked(R"({"ok":true})" "\n");
  host.stop_listening();
  auto control = kestrin::request(core_, command("control"));
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error(),
            "Quorrel sent a reply that no request asked for; reconnect failed: Quorrel is not running");
  EXPECT_FALSE(connected());
  EXPECT_EQ(host.commands(), std::vector<std::string>{"control"});
}

// A host that sends a stray line after the next request went out: that
// request takes it for its reply, unless the line cannot be one (a "status"
// reply always tells the protocol version). Its own reply then arrives
// unasked and ends the connection before another request goes out, so no
// later request takes the reply of an earlier one: the next goes out on a
// new connection. Real time: the second request must find the connection
// it follows.
TEST_F(TransportTest, AStrayLineAfterTheNextRequestWentOutMisleadsNoOtherRequest) {
  for (const char* second : {"status", "control"}) {
    SCOPED_TRACE(second);
    ManagedCore core;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Told by the requests received so far, which each connection records
    // on arrival: the retry on a new connection may be answered before the
    // first connection's thread has written the stray line.
    FakeHost host([&](const Json& request) {
      switch (host.lines().size()) {
        case 1: {
          Answer a = Answer::line(R"({"ok":false,"error":"first refused"})");
          a.before_next = {R"({"ok":true})" "\n"};
          return a;
        }
        case 2:
          // The second request's own reply, held back until the stray line
          // has been taken for it.
          released.wait();
          // A "status" has been asked again elsewhere by then.
          if (request["command"] == "status") return Answer{.close = true};
          return Answer::line(R"({"ok":false,"error":"second refused"})");
        default:
          return request["command"] == "status" ? Answer::ok({{"protocolVersion", 3}, {"hostVersion", "fresh"}})
                                                : Answer::ok({{"hostVersion", "third"}});
      }
    });
    auto first = kestrin::request(core, command("control"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "first refused");
    // The next request follows once the connection may carry it; sooner it
    // would go on a new connection, which no line of this one reaches.
    std::this_thread::sleep_for(kestrin::kQuietTime);
    if (std::string_view(second) == "status") {
      // The stray line is refused and "status" asked again on a new connection.
      auto status = kestrin::request(core, kestrin_test::status_request());
      release.set_value();
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(status->protocol_version, 3u);
      EXPECT_EQ(status->host_version, "fresh");
      EXPECT_EQ(host.connections(), 2);
      continue;
    }
    // Nothing tells this stray line from the reply it stands in for.
    (void)kestrin::request(core, command("control"));
    release.set_value();
    for (int waited = 0; host.answered() < 2 && waited < 5000; ++waited) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(host.answered(), 2);
    auto third = kestrin::request(core, command("control"));
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->host_version, "third");
    EXPECT_EQ(host.commands(), (std::vector<std::string>{"control", "control", "control"}));
    auto fourth = kestrin::request(core, command("control"));
    ASSERT_TRUE(fourth) << fourth.error();
    EXPECT_EQ(fourth->host_version, "third");
    // The third went on a new connection, the fourth, right behind it, on
    // another.
    EXPECT_EQ(host.connections(), 3);
  }
}

// Controls back to back to a host that answers each some time after it came
// in and once sends a line unasked, before a control's answer or after it.
// Nothing tells that line from an answer, so the request it meets may take
// it; but the next request, sent at once, goes out on a new connection,
// which the answer that request was owed never reaches, and every later one
// gets its own answer. The line meets the first request of a connection,
// or one sent after several; real time, since that is what is measured.
TEST(StrayLines, OneStrayLineMisleadsAtMostTheRequestItMeets) {
  for (const StrayTiming timing : kStrayTimings) {
    for (const int met : {0, 5}) {
      SCOPED_TRACE("answer " + std::to_string(timing.answer.count()) + " ms, stray " +
                   std::to_string(timing.stray.count()) + " ms, met by control " + std::to_string(met));
      ManagedCore core;
      FakeHost host(refusing_with_one_stray(timing, met));
      // Each control that did not get its own answer, and what it got.
      std::map<int, std::string> others;
      constexpr int kControls = 12;
      for (int value = 0; value < kControls; ++value) {
        auto reply = kestrin::request(core, control_request(value));
        if (auto other = not_its_own(value, reply); !other.empty()) others[value] = other;
      }
      // The one it met took the line, or failed when the line came with its answer.
      EXPECT_LE(others.size(), 1u) << ::testing::PrintToString(others);
      for (const auto& [value, other] : others)
        EXPECT_TRUE(other == "the stray line" || other == "Quorrel sent a reply that no request asked for") << other;
      std::vector<int> every(kControls);
      std::iota(every.begin(), every.end(), 0);
      EXPECT_EQ(control_values(host), every);
    }
  }
}

// When the connection may carry the next request, from what it saw of its
// last exchange (instants made up, nothing waits): half a second after that
// request went out, and only if its reply came within that time in an
// ordinary exchange.
TEST(QuietTime, AConnectionCarriesTheNextRequestHalfASecondAfterTheLastWhoseReplyCameWithinIt) {
  using kestrin::QuietTime;
  using Ns = std::chrono::nanoseconds;
  struct Case {
    std::string why;
    std::optional<Ns> answer;  // none: the request is still waiting
    bool ordinary;
    Ns next;  // after the request went out
    bool allows;
    std::string carried = {};  // the preparation the reply carried on
    std::string polls = {};    // the preparation the next request polls
  };
  const Case cases[] = {
      {"its reply may still come", 5ms, true, 500ms - 1ns, false},
      {"a reply owed would have come by now", 5ms, true, 500ms, true},
      {"a reply at the end of the quiet time", 500ms, true, 500ms, true},
      {"a reply after it: a stray may have come just before it, its own later still", 500ms + 1ns, true, 1h, false},
      {"a long command's answer comes when its work is done", 2ms, false, 1h, false},
      {"no reply yet", std::nullopt, true, 1h, false},
      // A preparation's answers carry its identity, and a line that does
      // not fails the poll that takes it.
      {"the next poll of the preparation the reply carried on", 5ms, true, 10ms, true, "p-1", "p-1"},
      {"a poll of it at the end of the quiet time", 500ms, true, 500ms, true, "p-1", "p-1"},
      {"a poll of another preparation", 5ms, true, 10ms, false, "p-1", "p-2"},
      {"a request that polls nothing", 5ms, true, 10ms, false, "p-1", ""},
      {"a poll after a reply that carried nothing on", 5ms, true, 10ms, false, "", "p-1"},
      {"a poll after a reply later than the quiet time", 500ms + 1ns, true, 1h, false, "p-1", "p-1"},
      {"a poll after a long command's answer", 2ms, false, 10ms, false, "p-1", "p-1"},
  };
  const QuietTime::Instant t0{};
  EXPECT_TRUE(QuietTime().allows(t0)) << "a new connection carries its first request";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    QuietTime quiet;
    quiet.sent(t0, c.ordinary);
    if (c.answer) {
      quiet.answered(t0 + *c.answer);
      quiet.carried_on(c.carried);
    }
    EXPECT_EQ(quiet.allows(t0 + c.next, c.polls), c.allows);
    // What came before says nothing once a later exchange went out.
    quiet.sent(t0 + 2h, true);
    quiet.answered(t0 + 2h + 1ms);
    EXPECT_FALSE(quiet.allows(t0 + 2h + 10ms, c.carried.empty() ? "p-1" : c.carried));
    EXPECT_TRUE(quiet.allows(t0 + 2h + 500ms));
  }
}

// A host on virtual time, as an exchange sees it: each request is answered
// the time the test gives it after it arrives, and a stray line comes when
// the test says, after the request it names arrives. Requests are told by
// their number ("request 7"); a connection given up loses what it still had
// to bring.
class TimedHost final : public kestrin::HostStream {
 public:
  using Ns = std::chrono::nanoseconds;
  std::vector<Ns> answer_after;  // by request, in order; the last for the rest
  std::function<Ns(int request)> answer_for;  // instead, when set
  std::map<int, Ns> stray_after;
  std::vector<Ns> sent_at;
  std::vector<int> received;  // the number of each request line received
  int connections = 1;

  Instant now() const override { return Instant{} + now_; }
  core::Result<void> set_receive_timeout(std::chrono::microseconds) override { return {}; }
  core::Result<void> send_all(std::string_view bytes) override {
    const std::string request(bytes.substr(0, bytes.size() - 1));
    const int n = std::stoi(request.substr(request.find(' ') + 1));
    sent_at.push_back(now_);
    received.push_back(n);
    const Ns answer = answer_for ? answer_for(n)
                                 : answer_after[std::min<std::size_t>(static_cast<std::size_t>(n), answer_after.size() - 1)];
    due_.emplace(now_ + answer, "answer to " + request + "\n");
    if (auto stray = stray_after.find(n); stray != stray_after.end()) {
      due_.emplace(now_ + stray->second, "stray\n");
      stray_after.erase(stray);  // once, even if the request goes out again
    }
    return {};
  }
  core::Result<platform::TcpClient::Received> receive(std::span<char> buffer, Ns wait) override {
    if (due_.empty() || due_.begin()->first > now_ + wait) {
      now_ += wait;
      return platform::TcpClient::Received{0, true};
    }
    auto line = due_.extract(due_.begin());
    now_ = std::max(now_, line.key());
    const std::size_t n = line.mapped().copy(buffer.data(), buffer.size());
    return platform::TcpClient::Received{n, false};
  }
  // The client gives the connection up and opens another.
  void reconnect() {
    due_.clear();
    ++connections;
  }
  void idle(Ns time) { now_ += time; }

 private:
  Ns now_{};
  std::multimap<Ns, std::string> due_;
};

std::vector<std::chrono::nanoseconds> gaps(const std::vector<std::chrono::nanoseconds>& sent_at) {
  std::vector<std::chrono::nanoseconds> out;
  for (std::size_t i = 1; i < sent_at.size(); ++i) out.push_back(sent_at[i] - sent_at[i - 1]);
  return out;
}

core::Expected<std::string, kestrin::ExchangeError> exchange(TimedHost& host, kestrin::QuietTime& quiet, int request) {
  return kestrin::exchange(host, quiet, "request " + std::to_string(request) + "\n", kestrin::kReplyTime, true);
}

// One request as the transport sends it, on virtual time: one that did not
// go out (a stray line came before it, or the connection may not carry it)
// goes once more on a new connection; any other failure gives the
// connection up. What the request got: its reply line or the failure's text.
std::string send_as_the_transport(TimedHost& host, kestrin::QuietTime& quiet, int request) {
  auto reply = exchange(host, quiet, request);
  if (!reply && reply.error().unsent) {
    host.reconnect();
    quiet = {};
    reply = exchange(host, quiet, request);
  }
  if (!reply) {
    host.reconnect();
    quiet = {};
    return reply.error().text;
  }
  return *reply;
}

// Hosts whose answer times change from request to request and over time,
// up to half a second (or slower, where the line taken came later than
// that too), and that send stray lines: requests back to back,
// or after a pause, on one client. A stray line may be taken by the request
// it meets, and by no other; every request reaches the host once. Each row
// is printed with how many requests got what was not theirs.
TEST(QuietTime, AStrayLineMisleadsAtMostTheRequestItMeetsWhateverTheHostsTimes) {
  using Ns = std::chrono::nanoseconds;
  struct Pattern {
    std::string what;
    std::function<Ns(int)> answer;
    std::map<int, Ns> strays;
  };
  const std::vector<Pattern> patterns = {
      {"5 ms, then 40 ms from request 20, a stray 1 ms after it", [](int n) { return n < 20 ? Ns(5ms) : Ns(40ms); },
       {{20, 1ms}}},
      {"5 ms, then 31 ms from request 20, a stray 1 ms after it", [](int n) { return n < 20 ? Ns(5ms) : Ns(31ms); },
       {{20, 1ms}}},
      {"5 ms, then 35 ms from request 20, a stray 1 ms after it", [](int n) { return n < 20 ? Ns(5ms) : Ns(35ms); },
       {{20, 1ms}}},
      {"5 ms with one 31 ms answer in ten, a stray 1 ms after one", [](int n) { return n % 10 == 9 ? Ns(31ms) : Ns(5ms); },
       {{19, 1ms}}},
      {"2 ms, slowing to 25 ms at a stray 2 ms after request 20", [](int n) { return n < 20 ? Ns(2ms) : Ns(25ms); },
       {{20, 2ms}}},
      {"2 ms, slowing to 499 ms at a stray 2 ms after request 20", [](int n) { return n < 20 ? Ns(2ms) : Ns(499ms); },
       {{20, 2ms}}},
      {"5 ms, slowing to 40 ms at a stray when its answer was due", [](int n) { return n < 20 ? Ns(5ms) : Ns(40ms); },
       {{20, 5ms}}},
      {"status in 2 ms and prepare in 80 ms, a stray 1 ms after a prepare",
       [](int n) { return n % 2 == 0 ? Ns(2ms) : Ns(80ms); }, {{21, 1ms}}},
      {"5 ms, 60 ms from request 10, 5 ms again from 30, a stray at each change",
       [](int n) { return n >= 10 && n < 30 ? Ns(60ms) : Ns(5ms); }, {{10, 1ms}, {30, 1ms}}},
      {"5 ms, then 1.3 s from request 20, a stray 600 ms after it",
       [](int n) { return n < 20 ? Ns(5ms) : Ns(1300ms); }, {{20, 600ms}}},
      {"answers all over the ceiling's range, a stray every seventh request",
       [](int n) { return Ns(std::chrono::milliseconds((n * 137) % 500)); },
       {{3, 0ms}, {10, 2ms}, {17, 30ms}, {24, 1ms}, {31, 250ms}, {38, 5ms}}},
  };
  constexpr int kRequests = 40;
  for (const Pattern& p : patterns) {
    for (const Ns pause : {Ns(0), Ns(250ms), Ns(600ms)}) {
      SCOPED_TRACE(p.what + ", " + ::testing::PrintToString(pause) + " between requests");
      TimedHost host;
      host.answer_for = p.answer;
      host.stray_after = p.strays;
      kestrin::QuietTime quiet;
      std::map<int, std::string> others;
      for (int request = 0; request < kRequests; ++request) {
        if (request > 0) host.idle(pause);
        const std::string got = send_as_the_transport(host, quiet, request);
        if (got != "answer to request " + std::to_string(request)) others[request] = got;
      }
      std::printf("[ misled   ] %-72s pause %3lld ms: %2zu of %d\n", p.what.c_str(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()),
                  others.size(), kRequests);
      EXPECT_LE(others.size(), p.strays.size()) << ::testing::PrintToString(others);
      for (const auto& [request, got] : others) {
        EXPECT_TRUE(p.strays.contains(request)) << request << " met no stray line but got " << got;
        EXPECT_TRUE(got == "stray" || got == kestrin::kUnaskedReplyText) << request << ": " << got;
      }
      std::vector<int> every(kRequests);
      std::iota(every.begin(), every.end(), 0);
      EXPECT_EQ(host.received, every);
    }
  }
}

// Requests back to back to a host whose answers vary: each goes out as soon
// as the answer before it came, on a new connection; one that follows half
// a second of quiet goes on the connection it finds.
TEST(QuietTime, RequestsBackToBackGoOutAtOnceOnNewConnections) {
  TimedHost host;
  host.answer_after = {12ms, 5ms, 8ms, 5ms, 14ms, 6ms, 5ms};
  kestrin::QuietTime quiet;
  for (int request = 0; request < 7; ++request)
    EXPECT_EQ(send_as_the_transport(host, quiet, request), "answer to request " + std::to_string(request));
  EXPECT_EQ(gaps(host.sent_at), (std::vector<std::chrono::nanoseconds>{12ms, 5ms, 8ms, 5ms, 14ms, 6ms}));
  EXPECT_EQ(host.connections, 7);
  host.idle(500ms - 5ms);
  EXPECT_EQ(send_as_the_transport(host, quiet, 7), "answer to request 7");
  EXPECT_EQ(host.connections, 7);
  EXPECT_EQ(host.sent_at.back() - host.sent_at[6], 500ms);
}

// A stray line comes after a request went out, and that request's own
// answer comes later, up to half a second after it went out. The request
// takes the stray line. A request that follows at once is not sent on that
// connection; one that follows half a second later finds the answer there
// unasked and is not sent either (it goes on a new connection).
TEST(QuietTime, TheAnswerALineTakenForItCameUnaskedIsFoundBeforeTheNextRequest) {
  using Ns = std::chrono::nanoseconds;
  for (const Ns stray : {0ms, 1ms, 4ms, 28ms}) {
    for (const Ns late : {Ns(29ms), Ns(40ms), Ns(499ms), Ns(500ms)}) {
      for (const bool at_once : {true, false}) {
        SCOPED_TRACE("stray " + ::testing::PrintToString(stray) + ", answer " + ::testing::PrintToString(late) +
                     (at_once ? ", next at once" : ", next after the quiet time"));
        TimedHost host;
        host.answer_for = [&](int n) { return n == 3 ? late : Ns(5ms); };
        host.stray_after = {{3, stray}};
        kestrin::QuietTime quiet;
        for (int request = 0; request < 3; ++request) {
          host.idle(500ms);
          auto reply = exchange(host, quiet, request);
          ASSERT_TRUE(reply) << reply.error().text;
          EXPECT_EQ(*reply, "answer to request " + std::to_string(request));
        }
        host.idle(500ms);
        auto misled = exchange(host, quiet, 3);
        ASSERT_TRUE(misled) << misled.error().text;
        EXPECT_EQ(*misled, "stray");
        if (!at_once) host.idle(500ms - stray);
        auto next = exchange(host, quiet, 4);
        ASSERT_FALSE(next) << *next;
        EXPECT_EQ(next.error().text, at_once ? kestrin::kQuietNotOverText : kestrin::kUnaskedReplyText);
        EXPECT_TRUE(next.error().unsent);
        EXPECT_EQ(next.error().renew, at_once);
        EXPECT_EQ(host.sent_at.size(), 4u);
      }
    }
  }
}

// Which answers let the next poll of preparation "p" follow at once: its
// prepare's, pending with its identity, and a poll's with the identity it
// asked about, each saying `ok` within the quiet time of an ordinary
// exchange. A cancel ends the preparation, and a refusal or another
// identity ends the chain.
TEST(QuietTime, APreparationIsCarriedOnByItsOwnAnswersOnly) {
  struct Case {
    Json request;
    std::string answer;
    bool carries_on;
  };
  auto long_command = [](std::string name, bool async) {
    Json out = command(std::move(name));
    if (async) out["async"] = true;
    return out;
  };
  const Json poll{{"command", "preparationStatus"}, {"requestId", "p"}};
  const std::string pending = R"({"ok":true,"pending":true,"requestId":"p"})";
  const Case cases[] = {
      {long_command("prepare", true), pending, true},
      {long_command("loadBank", true), pending, true},
      {long_command("stageBank", true), pending, true},
      {long_command("prepare", true), R"({"ok":true,"prepared":true,"requestId":"p"})", false},
      {long_command("prepare", true), R"({"ok":false,"pending":true,"requestId":"p"})", false},
      {long_command("prepare", false), pending, false},
      {command("activate"), pending, false},
      {poll, pending, true},
      {poll, R"({"ok":true,"pending":true,"requestId":"q"})", false},
      {poll, R"({"ok":false,"pending":true,"requestId":"p"})", false},
      {Json{{"command", "cancelPreparation"}, {"requestId", "p"}}, R"({"ok":true,"requestId":"p"})", false},
      {kestrin_test::status_request(), R"({"ok":true,"protocolVersion":3,"requestId":"p"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::json::dump(c.request) + " answered " + c.answer);
    PreparingHost host;
    host.answer_after = 2ms;
    host.answer_line = c.answer;
    kestrin::QuietTime quiet;
    ASSERT_TRUE(kestrin::exchange_request(host, quiet, c.request, true));
    host.idle(kestrin::kPollPeriod);
    EXPECT_EQ(quiet.allows(host.now(), "p"), c.carries_on);
    EXPECT_FALSE(quiet.allows(host.now(), "q"));
  }
}

// A preparation of twenty polls, followed on its connection, meets a stray
// line: between two polls it is found before the next, which goes once on
// a new connection; taken by a poll, it fails the preparation when it says
// `ok` without the identity and ends it with its text when it refuses; when
// it repeats the identity each later poll takes the answer of the one
// before it, at most one behind. A status between two polls renews the
// connection and ends the chain, and the next poll goes on a new connection
// too. Then a status at once and one half a second later, outside the
// chain: each gets its own answer. Virtual time; the host answers in 5 ms,
// or in 30 ms, after the next poll went out, where it says so.
TEST(QuietTime, AStrayLineDuringAPreparationMisleadsAtMostThePollItMeets) {
  using Ns = std::chrono::nanoseconds;
  struct Case {
    std::string what;
    std::optional<std::pair<Ns, std::string>> stray;  // after the sixth poll arrives
    Ns answer_after;
    bool per_connection;
    bool status_between;  // before the sixth poll
    std::string outcome;  // "prepared", or the failure's text
    int connections;
    int polls;  // that reached the host
  };
  // Each stray line names itself in `hostVersion`.
  auto stray = [](Ns after, std::string members) {
    return std::pair{after, "{" + members + R"(,"hostVersion":"stray"})"};
  };
  const std::string ok = R"("ok":true)";
  const std::string repeated = R"("ok":true,"pending":true,"requestId":"p")";
  const Case cases[] = {
      {"no stray line", std::nullopt, 5ms, false, false, "prepared", 1, 20},
      {"no stray line, a host that keeps it per connection", std::nullopt, 5ms, true, false, "prepared", 1, 20},
      {"a stray line between two polls", stray(8ms, ok), 5ms, false, false, "prepared", 2, 20},
      {"a stray line between two polls, a host that keeps it per connection", stray(8ms, ok), 5ms, true, false,
       "unknown requestId", 2, 7},
      {"a stray saying ok without an identity", stray(1ms, ok), 5ms, false, false,
       "Quorrel preparation identity changed", 1, 6},
      {"a stray with another identity", stray(1ms, R"("ok":true,"pending":true,"requestId":"q")"), 5ms, false, false,
       "Quorrel preparation identity changed", 1, 6},
      {"a stray refusal", stray(1ms, R"("ok":false,"error":"stray refusal")"), 5ms, false, false, "stray refusal", 1,
       6},
      {"a stray refusal still pending", stray(1ms, R"("ok":false,"pending":true,"requestId":"p")"), 5ms, false,
       false, "prepared", 2, 20},
      {"a stray refusal still pending, its poll's answer after the next poll",
       stray(1ms, R"("ok":false,"pending":true,"requestId":"p")"), 30ms, false, false, "prepared", 2, 20},
      {"a stray repeating the identity, found before the next poll", stray(1ms, repeated), 5ms, false, false,
       "prepared", 2, 20},
      {"a stray repeating the identity, its poll's answer after the next poll", stray(1ms, repeated), 30ms, false,
       false, "prepared", 1, 21},
      {"a status between two polls", std::nullopt, 5ms, false, true, "prepared", 3, 20},
      {"a status between two polls, a host that keeps it per connection", std::nullopt, 5ms, true, true,
       "unknown requestId", 3, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PreparingHost host;
    host.answer_after = c.answer_after;
    host.per_connection = c.per_connection;
    // The prepare is request 0 and the sixth poll request 6.
    if (c.stray) host.stray_after(6, c.stray->first, c.stray->second);
    kestrin::QuietTime quiet;
    std::map<int, std::string> took;
    auto status = [&] {
      auto reply = send_as_the_transport(host, quiet, kestrin_test::status_request());
      ASSERT_TRUE(reply) << reply.error();
      took[static_cast<int>(host.received.size()) - 1] = reply->host_version;
    };
    auto prepared = prepare_as_the_transport(host, quiet, prepare_request(), took, [&](int poll) {
      if (c.status_between && poll == 5) status();
    });
    if (c.outcome == "prepared") {
      ASSERT_TRUE(prepared) << prepared.error();
      EXPECT_TRUE(prepared->prepared);
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), c.outcome);
    }
    EXPECT_EQ(host.connections, c.connections);
    // Every request reached the host once.
    const auto polls = std::count(host.received.begin(), host.received.end(), "preparationStatus");
    EXPECT_EQ(static_cast<std::size_t>(polls) + 1u + (c.status_between ? 1u : 0u), host.received.size());
    EXPECT_EQ(polls, c.polls);
    // Outside the chain, at once and after the quiet time.
    const std::size_t chain = host.received.size();
    status();
    host.idle(kestrin::kQuietTime);
    status();
    for (const auto& [request, got] : took) {
      const std::string own = "answer " + std::to_string(request);
      if (static_cast<std::size_t>(request) >= chain) {
        EXPECT_EQ(got, own) << "request " << request << " outside the chain";
      } else if (got != own) {
        // The poll that met the line took it, and each later one the
        // answer of the one before.
        const bool met = got == "stray" && request == 6;
        const bool one_behind = request > 6 && got == "answer " + std::to_string(request - 1);
        EXPECT_TRUE(met || one_behind) << "request " << request << " took " << got;
      }
    }
  }
}

// The form of a reply that no answer to its request has.
TEST(ReplyForm, AStatusReplyThatSaysOkTellsTheProtocolVersion) {
  struct Case {
    std::string_view line;
    std::string_view request;
    bool readable;
  };
  const Case cases[] = {
      {R"({"ok":true})", "status", false},
      {"[true]", "status", false},
      {R"({"ok":true,"protocolVersion":0})", "status", true},
      {"[true,2]", "status", true},
      // A refusal is a refusal whatever else it says.
      {R"({"ok":false,"error":"warming up"})", "status", true},
      {R"({"ok":true})", "control", true},
      {"[true]", "prepare", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " for " + std::string(c.request));
    auto reply = kestrin::read_reply(c.line, command(std::string(c.request)));
    EXPECT_EQ(reply.has_value(), c.readable);
    if (!reply) {
      EXPECT_EQ(reply.error(), "invalid Quorrel response: missing field `protocolVersion`");
    }
  }
}

// Two lines for one request: one of them was not asked for, and nothing
// tells which, so neither answers it and the connection starts afresh.
TEST_F(TransportTest, TwoLinesForOneRequestAnswerNeither) {
  const std::string refused = R"({"ok":false,"error":"refused"})" "\n";
  // A line that fills a whole read, so the second is found only behind it.
  const std::string filling = reply_of_size(4096 - 1) + "\n";
  int n = 0;
  FakeHost host([&](const Json&) {
    switch (n++) {
      case 0: return Answer{{"{\"ok\":true}\n" + refused}};
      case 1: return Answer{{filling + refused}};
      default: return Answer::ok({{"hostVersion", "fresh"}});
    }
  });
  for (const char* where : {"in the same read", "behind a line that fills the read"}) {
    SCOPED_TRACE(where);
    auto reply = kestrin::request(core_, command("control"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Quorrel sent a reply that no request asked for");
    EXPECT_FALSE(connected());
  }
  auto reply = kestrin::request(core_, command("control"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->host_version, "fresh");
  EXPECT_EQ(host.connections(), 3);
}

TEST_F(TransportTest, AcceptsAReplyLineOfExactlyTheLimitAndRefusesOneByteMore) {
  int n = 0;
  FakeHost host([&](const Json&) { return Answer::line(reply_of_size(n++ == 0 ? 262'144 : 262'145)); });
  auto fits = kestrin::request(core_, command("control"));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->host_version.size(), 262'144u - 28u);
  EXPECT_EQ(exchange_error(command("control")), "Quorrel response is too large");
  EXPECT_FALSE(connected());
}

TEST_F(TransportTest, UnreadableRepliesFailTheExchangeAndDropTheConnection) {
  struct Case {
    std::string line;
    std::string error_start;
  };
  const Case cases[] = {
      {"", "invalid Quorrel response: "},
      {" \t\r", "invalid Quorrel response: "},
      {"garbage", "invalid Quorrel response: "},
      {R"({"ok":true,"ok":false})", "invalid Quorrel response: duplicate field `ok`"},
      {R"({"ok":true,"programA":256})", "invalid Quorrel response: invalid value: integer `256`"},
      {"[]", "invalid Quorrel response: invalid length 0"},
      // Refused by the reader's nesting limit, without recursing into it.
      {R"({"ok":true,"targets":)" + std::string(100'000, '['),
       "invalid Quorrel response: JSON nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::atomic<bool> first{true};
    FakeHost host([&](const Json&) {
      return first.exchange(false) ? async_status() : Answer::line(c.line);
    });
    {
      auto held = kestrin::lock_core(core_);
      ASSERT_TRUE(kestrin::send_request(*held, kestrin_test::status_request()));
      EXPECT_EQ(held->async_preparation(), true);
    }
    const std::string error = exchange_error(command("control"));
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    EXPECT_FALSE(connected());
    EXPECT_EQ(async_preparation(), std::nullopt);
  }
}

TEST_F(TransportTest, NoHostMeansNotRunningAndStatusTriesOnceMore) {
  EXPECT_EQ(exchange_error(command("control")), "Quorrel is not running");
  EXPECT_EQ(exchange_error(kestrin_test::status_request()),
            "Quorrel is not running; reconnect failed: Quorrel is not running");
  auto prepare = kestrin::request(core_, prepare_request(), clock_);
  ASSERT_FALSE(prepare);
  EXPECT_EQ(prepare.error(), "Quorrel is not running; reconnect failed: Quorrel is not running");
}

TEST_F(TransportTest, StatusRecoversOnAFreshConnectionAfterTheHostClosedTheOldOne) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestrin-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  core::log::init({.dir = dir, .product_file = "Tessaro.log", .second_file = "tessaro.log", .to_stdout = false});
  int n = 0;
  FakeHost host([&](const Json&) {
    Answer a = Answer::ok({{"protocolVersion", 3}, {"instanceId", "i" + std::to_string(n)}});
    a.close = n++ == 0;
    return a;
  });
  ASSERT_TRUE(kestrin::request(core_, kestrin_test::status_request()));
  std::this_thread::sleep_for(50ms);
  auto again = kestrin::request(core_, kestrin_test::status_request());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->instance_id, "i1");
  EXPECT_EQ(host.connections(), 2);

  // The closed connection surfaces on the next exchange; a command other than
  // "status" is not retried.
  n = 0;
  std::this_thread::sleep_for(50ms);
  auto held = kestrin::lock_core(core_);
  ASSERT_TRUE(kestrin::send_request(*held, command("control")));  // n=0: answered, then closed
  std::this_thread::sleep_for(50ms);
  auto lost = kestrin::send_request(*held, command("control"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "Quorrel connection closed");
  held->unlock();

  core::log::flush();
  std::ifstream in(dir / "tessaro.log");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("Quorrel command status failed: Quorrel connection closed"), std::string::npos) << log;
  EXPECT_NE(log.find("Quorrel command control failed: Quorrel connection closed"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

TEST_F(TransportTest, AStatusReplyDecidesWhetherLongCommandsGoOutAsynchronously) {
  for (std::uint32_t version : {3u, 2u}) {
    SCOPED_TRACE(version);
    ManagedCore core;
    FakeHost host([&](const Json& request) {
      if (request["command"] == "status") return async_status(version);
      return Answer::ok({{"prepared", true}, {"protocolVersion", 3}});
    });
    auto reply = kestrin::request(core, prepare_request());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->prepared);
    auto lines = host.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"command":"status"})");
    EXPECT_EQ(lines[1], version == 3 ? R"({"async":true,"ccs":[],"command":"prepare","program":5,"targetId":"rack-1"})"
                                     : R"({"ccs":[],"command":"prepare","program":5,"targetId":"rack-1"})");
    // Known now: the next long command asks no status first.
    ASSERT_TRUE(kestrin::request(core, prepare_request()));
    EXPECT_EQ(host.lines().size(), 3u);
  }
}

TEST_F(TransportTest, ARefusedStatusBeforeALongCommandStopsIt) {
  for (const char* error : {"warming up", ""}) {
    ManagedCore core;
    FakeHost host([&](const Json&) {
      Json reply = Json::object();
      reply["ok"] = false;
      reply["error"] = error;
      return Answer::json(reply);
    });
    auto reply = kestrin::request(core, prepare_request());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), *error ? error : "Quorrel rejected the bank command");
    EXPECT_EQ(host.commands(), std::vector<std::string>{"status"});
    EXPECT_TRUE(kestrin::lock_core(core)->connected());
  }
}

TEST_F(TransportTest, PollsAPendingPreparationUntilItIsDone) {
  int polls = 0;
  FakeHost host([&](const Json& request) {
    const auto name = request["command"].get<std::string>();
    if (name == "status") return async_status();
    if (name == "prepare") return Answer::ok({{"pending", true}, {"requestId", "p-1"}});
    ++polls;
    return Answer::ok({{"pending", polls < 3}, {"requestId", "p-1"}, {"prepared", polls >= 3}});
  });
  auto reply = kestrin::request(core_, prepare_request(), clock_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->prepared);
  auto lines = host.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], R"({"command":"preparationStatus","requestId":"p-1"})");
  EXPECT_EQ(lines[4], lines[2]);
}

// A preparation the host runs for two hundred polls, started by each long
// command: on a host that knows a preparation on any connection, and on one
// that knows it only on the connection that started it (a poll on another
// gets its "unknown requestId"). The polls follow on the connection the
// prepare went out on, so the preparation takes that one connection and
// gets its prepared answer, whether the host's status was asked half a
// second before or just before it (then the prepare goes on a new one).
TEST_F(TransportTest, APreparationIsFollowedOnTheConnectionThatStartedIt) {
  constexpr int kPolls = 200;
  for (const char* long_command : {"prepare", "loadBank", "stageBank"}) {
    for (const bool per_connection : {false, true}) {
      for (const bool status_asked_before : {true, false}) {
        SCOPED_TRACE(std::string(long_command) + (per_connection ? ", a host that keeps it per connection" : "") +
                     (status_asked_before ? ", status asked half a second before" : ", status asked first"));
        ManagedCore core;
        std::mutex mutex;
        std::map<std::string, int> started;  // each preparation's connection
        int polls = 0;
        FakeHost host([&](const Json& request, int connection) {
          std::lock_guard lock(mutex);
          const auto name = request["command"].get<std::string>();
          if (name == "status") return async_status();
          if (name == long_command) {
            const std::string id = "prep-" + std::to_string(started.size());
            started[id] = connection;
            return Answer::ok({{"pending", true}, {"requestId", id}});
          }
          const auto id = request.value("requestId", "");
          if (!started.contains(id) || (per_connection && started[id] != connection))
            return Answer::line(R"({"ok":false,"error":"unknown requestId"})");
          ++polls;
          return Answer::ok({{"pending", polls < kPolls}, {"requestId", id}, {"prepared", polls >= kPolls}});
        });
        if (status_asked_before) {
          ASSERT_TRUE(kestrin::request(core, kestrin_test::status_request()));
          std::this_thread::sleep_for(kestrin::kQuietTime);
        }
        auto reply = kestrin::request(core, command(long_command), clock_);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(reply->prepared);
        std::lock_guard lock(mutex);
        EXPECT_EQ(polls, kPolls);
        EXPECT_EQ(host.connections(), status_asked_before ? 1 : 2);
      }
    }
  }
}

TEST_F(TransportTest, PreparationIdentityMustBeUsableAndMustNotChange) {
  struct Case {
    std::string id;
    Json poll;  // the reply to the first poll
    std::string error;  // empty: success
  };
  const std::string id128(128, 'a');
  const Case cases[] = {
      {"", Json(), "Quorrel returned an invalid preparation identity"},
      {std::string(129, 'a'), Json(), "Quorrel returned an invalid preparation identity"},
      {id128, {{"ok", true}, {"requestId", id128}, {"prepared", true}}, ""},
      {"p", {{"ok", true}, {"requestId", "q"}}, "Quorrel preparation identity changed"},
      {"p", {{"ok", false}, {"requestId", "q"}, {"error", "gone"}}, "gone"},
      {"p", {{"ok", false}, {"requestId", "q"}}, "Quorrel rejected the command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ManagedCore core;
    FakeHost host([&](const Json& request) {
      const auto name = request["command"].get<std::string>();
      if (name == "activate") return Answer::ok({{"pending", true}, {"requestId", c.id}});
      return Answer::json(c.poll);
    });
    auto reply = kestrin::request(core, command("activate"), clock_);
    if (c.error.empty()) {
      EXPECT_TRUE(reply) << reply.error();
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.error);
    }
    const bool polled = !c.poll.is_null();
    EXPECT_EQ(host.lines().size(), polled ? 2u : 1u);
    EXPECT_TRUE(kestrin::lock_core(core)->connected());
  }
}

TEST_F(TransportTest, APreparationStillPendingAfterSixtySecondsIsCancelled) {
  FakeHost host([&](const Json& request) {
    const auto name = request["command"].get<std::string>();
    if (name == "status") return async_status();
    if (name == "preparationStatus") clock_.advance(7000);
    return Answer::ok({{"pending", true}, {"requestId", "slow"}});
  });
  auto reply = kestrin::request(core_, prepare_request(), clock_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Quorrel preparation timed out");
  auto lines = host.lines();
  EXPECT_EQ(lines.back(), R"({"command":"cancelPreparation","requestId":"slow"})");
  // Polls at 7 s steps: the one that would start at or after 60 s cancels.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), R"({"command":"preparationStatus","requestId":"slow"})"), 9);
  EXPECT_TRUE(connected());
}

TEST_F(TransportTest, TheLockIsBusyAfterOneSecondAndPoisonedAfterAFailedHolder) {
  {
    auto held = kestrin::lock_core(core_);
    ASSERT_TRUE(held);
    const double start = clock_.now_ms();
    auto other = std::async(std::launch::async, [&] { return kestrin::lock_core(core_, clock_); }).get();
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "Quorrel connection is busy; wait for the current command and retry");
    EXPECT_GE(clock_.now_ms() - start, 1000.0);
    EXPECT_LT(clock_.now_ms() - start, 1010.0);
  }
  try {
    auto held = kestrin::lock_core(core_);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto after = kestrin::lock_core(core_);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Quorrel connection lock is poisoned");
  auto reply = kestrin::request(core_, command("status"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Quorrel connection lock is poisoned");
}

TEST_F(TransportTest, ASilentHostTimesOutAfterTheReplyDeadline) {
  FakeHost host([&](const Json& request) {
    if (request["command"] == "status") return async_status();
    return Answer{{"{\"ok\":true}\n"}, 3700ms};
  });
  {
    auto held = kestrin::lock_core(core_);
    ASSERT_TRUE(kestrin::send_request(*held, kestrin_test::status_request()));
  }
  // Asynchronous now, so even "prepare" waits only the ordinary 3.5 s.
  const auto start = std::chrono::steady_clock::now();
  auto reply = kestrin::request(core_, prepare_request());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Quorrel response timed out");
  EXPECT_GE(waited, 3400ms);
  EXPECT_FALSE(connected());
  host.stop();
}

}  // namespace
