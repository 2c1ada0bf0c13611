// The companion host's side of the connection: the reply lines, and the
// stream they come on. A reply line and the bank records the interface and
// scheduled blocks carry: whatever reads is written and read back the same.
// The stream, as the host may send it around one request (before it, in
// pieces, all at once, late, closed, failing): the framing is held to a
// model of its rules written apart from it, and the line it yields to the
// reading of the request's reply. A session of requests to a host that
// sends stray lines among its answers, at times that change: no request
// takes another's answer.
#include <algorithm>
#include <deque>
#include <map>
#include <optional>

#include "fuzz_check.hpp"
#include "host_socket.hpp"
#include "kestrin/kestrin_core.hpp"
#include "records/kestrin_records.hpp"
#include "records/kestrin_response.hpp"
#include "support/kestrin/preparing_host.hpp"

namespace {

using Received = platform::TcpClient::Received;
using Json = core::json::Json;

void check_line(std::string_view line) {
  auto reply = kestrin::read_response(line);
  if (reply) {
    const core::json::Json written = kestrin::write_response(*reply);
    auto again = kestrin::read_response(core::json::dump(written));
    FUZZ_CHECK(again.has_value(), "a written reply reads back");
    FUZZ_CHECK(kestrin::write_response(*again) == written, "a written reply reads back the same");
  } else {
    FUZZ_CHECK(!reply.error().empty(), "a refused reply says why");
  }
  auto value = core::json::parse(line);
  if (!value) return;
  fuzz::check_round_trip<kestrin::KestrinResponse>(*value, "reply record");
  fuzz::check_round_trip<kestrin::KesControl>(*value, "control");
  fuzz::check_round_trip<kestrin::KesBankSlot>(*value, "bank slot");
  fuzz::check_round_trip<std::vector<kestrin::KesBankSlot>>(*value, "bank slots");
  fuzz::check_round_trip<kestrin::ScheduledPedalboardBank>(*value, "scheduled bank");
}

// What the host does, as one read sees it.
struct Event {
  enum Kind { bytes, silent, closed, failed } kind = bytes;
  std::string data;      // for bytes
  std::size_t taken = 0;  // of data, by earlier reads
  bool arrived = true;    // there for a read that does not wait
};

constexpr std::string_view kReadFailure = "Connection reset by peer (os error 104)";

// The host's side as a script: each read takes what the next event brings.
class ScriptedStream final : public kestrin::HostStream {
 public:
  std::deque<Event> events;

  // The framing alone measures no time: every wait of it is an hour.
  Instant now() const override { return Instant{}; }
  core::Result<void> send_all(std::string_view) override { return {}; }

  core::Result<void> set_receive_timeout(std::chrono::microseconds timeout) override {
    FUZZ_CHECK(timeout.count() >= 0, "a receive time-out is never negative");
    return {};
  }
  core::Result<Received> receive(std::span<char> buffer, std::chrono::nanoseconds wait) override {
    FUZZ_CHECK(!buffer.empty(), "a read has room");
    // A host that sends nothing more: every wait runs out.
    if (events.empty()) return Received{0, true};
    Event& next = events.front();
    if (!next.arrived && wait.count() == 0) return Received{0, true};
    switch (next.kind) {
      case Event::bytes: {
        const std::size_t n = std::min(buffer.size(), next.data.size() - next.taken);
        next.data.copy(buffer.data(), n, next.taken);
        next.taken += n;
        next.arrived = true;  // the rest of what came at once
        if (next.taken == next.data.size()) events.pop_front();
        return Received{n, false};
      }
      case Event::silent: events.pop_front(); return Received{0, true};
      case Event::closed: return Received{0, false};  // stays closed
      case Event::failed: events.pop_front(); return core::fail(std::string(kReadFailure));
    }
    return Received{0, true};
  }
};

// The rules of one exchange's framing: anything there before the request
// is unasked; the reply is the bytes up to the first line feed, at most
// 262,144 of them; a byte behind that line feed, in what came with it or
// already there after it, is unasked; a host that goes silent, closes or
// fails before the line feed fails the exchange with its own text.
core::Result<std::string> model(const std::string& before, const std::deque<Event>& after) {
  const std::string unasked(kestrin::kUnaskedReplyText);
  if (!before.empty()) return core::fail(unasked);
  std::string line;
  for (std::size_t i = 0; i < after.size(); ++i) {
    const Event& e = after[i];
    switch (e.kind) {
      case Event::silent: return core::fail(std::string("Quorrel response timed out"));
      case Event::closed: return core::fail(std::string("Quorrel connection closed"));
      case Event::failed: return core::fail("could not read Quorrel response: " + std::string(kReadFailure));
      case Event::bytes: break;
    }
    const std::size_t feed = e.data.find('\n');
    line.append(e.data, 0, feed);
    if (line.size() > kestrin::kMaxReplyLineBytes) return core::fail(std::string("Quorrel response is too large"));
    if (feed == std::string::npos) continue;
    if (feed + 1 < e.data.size()) return core::fail(unasked);
    const bool more_there = i + 1 < after.size() && after[i + 1].arrived && after[i + 1].kind == Event::bytes;
    if (more_there) return core::fail(unasked);
    return line;
  }
  return core::fail(std::string("Quorrel response timed out"));
}

// The reading of a reply line as the answer to a request: what the record
// reader refuses is refused in its words, and a "status" answer that says
// `ok` must tell the protocol version.
void check_reply(const std::string& line, bool status) {
  core::json::Json request = core::json::Json::object();
  request["command"] = status ? "status" : "control";
  auto reply = kestrin::read_reply(line, request);
  auto record = kestrin::read_response(line);
  if (!record) {
    FUZZ_CHECK(!reply, "an unreadable line is no reply");
    FUZZ_CHECK(reply.error() == kestrin::invalid_response_error(record.error()), "the reader's words are kept");
    return;
  }
  auto value = core::json::parse(line);
  FUZZ_CHECK(value.has_value(), "a readable reply is JSON");
  const bool tells_version = value->is_array() ? value->size() >= 2 : value->contains("protocolVersion");
  if (status && record->ok && !tells_version) {
    FUZZ_CHECK(!reply, "a status reply without its version is refused");
    return;
  }
  FUZZ_CHECK(reply.has_value(), "a readable reply of its request's form is taken");
  FUZZ_CHECK(kestrin::write_response(*reply) == kestrin::write_response(*record), "the reply is the line's");
}

// Enough for a reply line past its limit with more behind it.
constexpr std::size_t kMaxScriptBytes = kestrin::kMaxReplyLineBytes + 4 * kestrin::kReadChunkBytes;

// The stream's script, one byte per step (kind in the top three bits, a
// count in the low five): bytes given, one byte repeated (count + 1) x 4 KiB
// times, the request going out, a silent wait, the host closing, a failing
// read, a pause before the next event, a line given with its line feed.
void check_stream(std::span<const std::uint8_t> input) {
  const bool status = (input[0] & 1) != 0;
  input = input.subspan(1);
  std::string before;
  std::deque<Event> after;
  bool sent = false;
  bool pause = false;
  std::size_t total = 0;
  std::vector<Event> events;  // before the request goes out, or all of them
  auto add = [&](Event e) {
    if (e.kind == Event::bytes && e.data.empty()) return;
    total += e.data.size();
    e.arrived = !pause;
    pause = false;
    if (sent) {
      after.push_back(std::move(e));
    } else {
      events.push_back(std::move(e));
    }
  };
  for (std::size_t at = 0; at < input.size() && total < kMaxScriptBytes;) {
    const std::uint8_t step = input[at++];
    const std::size_t count = (step & 0x1F) + 1u;
    auto take = [&](std::size_t n) {
      n = std::min(n, input.size() - at);
      std::string out(reinterpret_cast<const char*>(input.data() + at), n);
      at += n;
      return out;
    };
    switch (step >> 5) {
      case 0: add({Event::bytes, take(count)}); break;
      case 1: {
        const std::string c = take(1);
        if (!c.empty()) add({Event::bytes, std::string(count * kestrin::kReadChunkBytes, c[0])});
        break;
      }
      case 2:
        if (!sent) {
          // What was there before the request: only bytes can be told.
          for (auto& e : events)
            if (e.kind == Event::bytes) before += e.data;
          events.clear();
          sent = true;
        }
        break;
      case 3: add({Event::silent}); break;
      case 4: add({Event::closed}); break;
      case 5: add({Event::failed}); break;
      case 6: pause = true; break;
      case 7: add({Event::bytes, take(count) + "\n"}); break;
    }
  }
  if (!sent) {
    for (auto& e : events) after.push_back(std::move(e));
  }

  ScriptedStream stream;
  const auto expected = model(before, after);
  if (!before.empty()) stream.events.push_back({Event::bytes, before});
  auto checked = kestrin::refuse_unasked(stream, std::chrono::nanoseconds(0));
  if (!checked) {
    FUZZ_CHECK(!expected && expected.error() == checked.error(), "the framing keeps its rules before a request");
    return;
  }
  stream.events = std::move(after);
  auto line = kestrin::read_reply_line(stream, std::chrono::hours(1));
  if (line) {
    FUZZ_CHECK(expected && *expected == *line, "the framing yields the reply line its rules give");
    FUZZ_CHECK(line->find('\n') == std::string::npos, "a reply line holds no line feed");
    check_reply(*line, status);
  } else {
    FUZZ_CHECK(!expected && expected.error() == line.error(), "the framing fails as its rules say");
  }
}


// A session: several requests, one after another as the transport sends
// them, to a host whose answer times change from request to request (some
// later than the client's quiet time) and that sends stray lines whenever
// the script says, on virtual time. Nothing in a line tells the transport
// whose it is, but the model knows: a request may take a stray line for its
// answer, and the answer to another request only if that answer came
// later than the quiet time and was owed to a request that took a stray
// line; every request reaches the host once.

using Ns = std::chrono::nanoseconds;
constexpr Ns ms(std::int64_t n) { return std::chrono::milliseconds(n); }

// The host's lines on their connections, on the time the transport waits on.
class ScriptedHost final : public kestrin::HostStream {
 public:
  Instant now() const override { return Instant{} + now_; }
  core::Result<void> set_receive_timeout(std::chrono::microseconds timeout) override {
    FUZZ_CHECK(timeout.count() >= 0, "a receive time-out is never negative");
    return {};
  }
  core::Result<void> send_all(std::string_view bytes) override {
    FUZZ_CHECK(!bytes.empty() && bytes.back() == '\n', "a request goes out as one line");
    const std::string request(bytes.substr(0, bytes.size() - 1));
    received.push_back(request);
    schedule(now_ + next_answer, "answer " + request.substr(request.find(' ') + 1));
    for (const Ns after : strays_for_next) schedule(now_ + after, "stray " + std::to_string(strays++));
    strays_for_next.clear();
    return {};
  }
  core::Result<Received> receive(std::span<char> buffer, Ns wait) override {
    FUZZ_CHECK(!buffer.empty(), "a read has room");
    FUZZ_CHECK(wait.count() >= 0, "a wait is never negative");
    auto next = std::min_element(lines_.begin(), lines_.end());
    if (next == lines_.end() || next->at > now_ + wait) {
      now_ += wait;
      return Received{0, true};
    }
    now_ = std::max(now_, next->at);
    const std::size_t n = std::min(buffer.size(), next->text.size() - next->taken);
    next->text.copy(buffer.data(), n, next->taken);
    next->taken += n;
    if (next->taken == next->text.size()) lines_.erase(next);
    return Received{n, false};
  }

  // The connection is given up: what it still had to bring is lost.
  void reset() { lines_.clear(); }
  void idle(Ns time) { now_ += time; }

  Ns next_answer{};                 // for the next request line, from its arrival
  std::vector<Ns> strays_for_next;  // after the next request line arrives
  std::vector<std::string> received;
  int strays = 0;

 private:
  struct Line {
    Ns at;
    std::uint64_t order;  // lines due at one moment come as they were written
    std::string text;
    std::size_t taken = 0;
    bool operator<(const Line& other) const { return at != other.at ? at < other.at : order < other.order; }
  };
  void schedule(Ns at, std::string text) { lines_.push_back({at, written_++, std::move(text) + "\n"}); }

  Ns now_{};
  std::uint64_t written_ = 0;
  std::vector<Line> lines_;
};

// The session's script after its first byte: the host's usual answer time
// (1 to 64 ms), then steps of a kind (top two bits) and a count: a request,
// answered (count) ms later than usual, or for a count of 48 and more later
// than the quiet time (up to 1.1 s); a pause of (count + 1) x 16 ms before
// the next request; a stray line (count) x 8 ms after the next request
// arrives; one as soon as it arrives.
void check_session(std::span<const std::uint8_t> input) {
  if (input.size() < 2) return;
  const Ns usual = ms(1 + (input[1] & 0x3F));
  ScriptedHost host;
  kestrin::QuietTime quiet;
  const std::string unasked(kestrin::kUnaskedReplyText);
  auto give_up = [&] {
    host.reset();
    quiet = {};
  };
  std::vector<Ns> answer_time;  // by request
  std::vector<bool> took_stray;  // by request
  int requests = 0;
  int misled = 0;
  for (std::size_t at = 2; at < input.size() && requests < 256; ++at) {
    const std::uint8_t step = input[at];
    const int count = step & 0x3F;
    switch (step >> 6) {
      case 0: break;
      case 1: host.idle(ms(16 * (count + 1))); continue;
      case 2: host.strays_for_next.push_back(ms(8 * count)); continue;
      default: host.strays_for_next.push_back(Ns(0)); continue;
    }
    const int id = requests++;
    host.next_answer = count < 48 ? usual + ms(count) : kestrin::kQuietTime + ms(40 * (count - 47));
    answer_time.push_back(host.next_answer);
    took_stray.push_back(false);
    const std::string line = "request " + std::to_string(id) + "\n";
    auto reply = kestrin::exchange(host, quiet, line, kestrin::kReplyTime, true);
    if (!reply) {
      FUZZ_CHECK(reply.error().text == unasked || reply.error().renew,
                 "an exchange fails only for a stray line, or to go on a new connection");
      // As the transport does: a request that did not go out goes once on a
      // new connection.
      give_up();
      if (reply.error().unsent) {
        reply = kestrin::exchange(host, quiet, line, kestrin::kReplyTime, true);
        if (!reply) {
          FUZZ_CHECK(!reply.error().unsent, "a new connection carries its first request");
          FUZZ_CHECK(reply.error().text == unasked, "a host that answers fails an exchange only for a stray line");
          give_up();
        }
      }
    }
    if (reply) {
      if (reply->rfind("stray ", 0) == 0) {
        ++misled;
        took_stray[static_cast<std::size_t>(id)] = true;
      } else if (*reply != "answer " + std::to_string(id)) {
        const auto owner = static_cast<std::size_t>(std::stoi(reply->substr(reply->find(' ') + 1)));
        FUZZ_CHECK(owner < static_cast<std::size_t>(id), "an answer comes after its request");
        FUZZ_CHECK(answer_time[owner] > kestrin::kQuietTime, "no request takes the answer to another");
        FUZZ_CHECK(took_stray[owner], "a late answer is taken by another only after its request took a stray");
        ++misled;
        took_stray[static_cast<std::size_t>(id)] = true;  // its own answer is owed now too
      }
    }
    FUZZ_CHECK(host.received.size() == static_cast<std::size_t>(requests) && host.received.back() == line.substr(0, line.size() - 1),
               "every request reaches the host once");
  }
  if (std::all_of(answer_time.begin(), answer_time.end(), [](Ns t) { return t <= kestrin::kQuietTime; }))
    FUZZ_CHECK(misled <= host.strays, "a stray line misleads one request at most");
}


// A session with preparations: statuses and preparations, one after another
// as the transport makes them, to a host whose answer times change and that
// sends stray lines, some while a preparation is polled, on virtual time.
// A poll goes out at once on the connection that carried the preparation's
// last answer, so the model knows more of whose each line is: a poll may
// take a stray line, or the answer of an earlier request of its own
// preparation that a line not its own displaced, one behind that line,
// which carried the preparation on (a stray line, or an answer later than
// the quiet time, that repeated its identity or gave the prepare one); a
// stray line a poll takes that says `ok` without the identity fails the
// preparation with "Quorrel preparation identity changed", and one that
// refuses ends it with its text; nothing outside a preparation takes an
// answer of it (but, as the session above allows, an answer later than the
// quiet time to a request that took a stray line). A preparation that meets
// no stray line and no other request, answered within the quiet time, is
// polled on one connection, and a host that keeps a preparation per
// connection prepares it.

// The script after its first byte: the usual answer time (1 to 64 ms, low
// six bits) and whether the host keeps a preparation on the connection that
// started it only (top bit); then steps of a kind (top two bits) and a
// count: a status, answered (count) ms later than usual, or for a count of
// 48 and more later than the quiet time; a pause of (count + 1) x 16 ms
// before the next request; a stray line (count & 7) x 4 ms after the next
// request arrives, of the kind (count >> 3); outside a preparation, one that
// is done at its ((count & 15) + 1)th poll, its prepare answered
// (count >> 4) x 8 ms later than usual; during one, the next poll answered
// as a status would be. Before each poll the steps up to the next status or
// poll answer time are taken; a status then goes out before the poll.
// The kinds of stray line; half of them repeat the preparation's identity.
enum StrayKind { ok_bare, ok_other, refusal, refusal_pending, repeat, repeat_pending, repeat_more, repeat_done };

std::string stray_line(int kind, const std::string& id, int number) {
  const std::string tag = R"(,"hostVersion":"stray )" + std::to_string(number) + R"("})";
  switch (kind) {
    case ok_bare: return R"({"ok":true)" + tag;
    case ok_other: return R"({"ok":true,"pending":true,"requestId":"other")" + tag;
    case refusal: return R"({"ok":false,"error":"stray refusal")" + tag;
    case refusal_pending: return R"({"ok":false,"pending":true,"requestId":")" + id + "\"" + tag;
    case repeat_done: return R"({"ok":true,"prepared":true,"requestId":")" + id + "\"" + tag;
    default: return R"({"ok":true,"pending":true,"requestId":")" + id + "\"" + tag;
  }
}

// The identity of the preparation a prepare's answer starts: the one it
// names when it is pending, whatever its `ok` (a refusal is told at the end).
std::string started_identity(const std::string& line) {
  auto value = core::json::parse(line);
  if (!value || !value->value("pending", false)) return {};
  return value->value("requestId", "");
}

// Whether a line carries the preparation `identity` on: `ok`, pending, and
// naming it.
bool carries_on(const std::string& line, const std::string& identity) {
  auto value = core::json::parse(line);
  return value && value->value("ok", false) && value->value("pending", false) && !identity.empty() &&
         value->value("requestId", "") == identity;
}

void check_preparations(std::span<const std::uint8_t> input) {
  if (input.size() < 2) return;
  const Ns usual = ms(1 + (input[1] & 0x3F));
  kestrin_test::PreparingHost host;
  host.per_connection = (input[1] & 0x80) != 0;
  kestrin::QuietTime quiet;
  std::vector<int> chain_of;         // by request: its preparation, or -1
  std::map<int, std::string> took;   // by request: the answer or stray line it took
  std::vector<std::string> stray_lines;  // by stray line
  std::vector<std::string> identities;  // each preparation's, as its prepare took it
  int preparations = 0;
  std::size_t at = 2;
  // A line by the name it carries: a stray line, or the answer to a request.
  auto line_of = [&](const std::string& name) {
    return name.rfind("stray ", 0) == 0 ? stray_lines[std::stoul(name.substr(6))]
                                        : host.answers[std::stoul(name.substr(7))];
  };
  auto late = [&](int count) { return count < 48 ? usual + ms(count) : kestrin::kQuietTime + ms(40 * (count - 47)); };
  auto next_stray = [&](int count, const std::string& id) {
    const int kind = count >> 3;
    stray_lines.push_back(stray_line(kind, id, static_cast<int>(stray_lines.size())));
    host.stray_after(static_cast<int>(host.received.size()), ms(4 * (count & 7)), stray_lines.back());
  };
  // Every request the host received since the last call belongs to `chain`.
  auto belong = [&](int chain) { chain_of.resize(host.received.size(), chain); };
  auto status = [&] {
    const std::size_t before = host.received.size();
    auto reply = kestrin_test::send_as_the_transport(host, quiet, Json{{"command", "status"}});
    FUZZ_CHECK(host.received.size() > before, "a status reaches the host");
    if (reply) took[static_cast<int>(host.received.size()) - 1] = reply->host_version;
    belong(-1);
  };

  while (at < input.size() && host.received.size() < 256) {
    const std::uint8_t step = input[at++];
    const int count = step & 0x3F;
    switch (step >> 6) {
      case 0: host.answer_after = late(count); status(); continue;
      case 1: host.idle(ms(16 * (count + 1))); continue;
      case 2: next_stray(count, "prep-" + std::to_string(preparations)); continue;
      default: break;
    }
    const int chain = preparations++;
    const std::string id = "prep-" + std::to_string(chain);
    host.next_id = id;
    host.done = (count & 15) + 1;
    host.answer_after = usual + ms(8 * (count >> 4));
    bool calm = stray_lines.empty();
    int connections_after_prepare = 0;
    std::map<int, std::string> chain_took;
    const std::size_t first = host.received.size();
    auto outcome = kestrin_test::prepare_as_the_transport(
        host, quiet, Json{{"command", "prepare"}, {"targetId", "rack-1"}}, chain_took, [&](int poll) {
          belong(chain);
          if (poll == 0) connections_after_prepare = host.connections;
          host.answer_after = usual;
          while (at < input.size()) {
            const std::uint8_t between = input[at++];
            const int n = between & 0x3F;
            const int kind = between >> 6;
            if (kind == 1) {
              host.idle(ms(16 * (n + 1)));
            } else if (kind == 2) {
              next_stray(n, id);
              calm = false;
            } else {
              if (kind == 0) {
                host.answer_after = late(n);
                status();
                host.answer_after = usual;
                calm = false;
              } else {
                host.answer_after = late(n);
                if (host.answer_after > kestrin::kQuietTime) calm = false;
              }
              break;
            }
          }
        });
    belong(chain);
    FUZZ_CHECK(host.received.size() > first, "a prepare reaches the host");
    // What the prepare took names the preparation: its answer, or a line
    // that was not.
    const auto prepared = chain_took.find(static_cast<int>(first));
    identities.push_back(prepared == chain_took.end() ? std::string() : started_identity(line_of(prepared->second)));
    took.insert(chain_took.begin(), chain_took.end());
    // A poll that takes a line saying `ok` without the preparation's
    // identity fails it, and one that takes a refusal no longer pending ends
    // it with its text, whoever sent the line; nothing of the preparation
    // goes out after either.
    const std::string& identity = identities.back();
    for (auto it = chain_took.upper_bound(static_cast<int>(first)); it != chain_took.end(); ++it) {
      const Json line = *core::json::parse(line_of(it->second));
      const bool last = std::next(it) == chain_took.end() && it->first + 1 == static_cast<int>(host.received.size());
      if (line.value("ok", false) && line.value("requestId", "") != identity)
        FUZZ_CHECK(last && !outcome && outcome.error() == "Quorrel preparation identity changed",
                   "a poll that takes a line without the identity fails the preparation");
      if (!line.value("ok", false) && !line.value("pending", false)) {
        const std::string text = line.value("error", "");
        FUZZ_CHECK(last && !outcome && outcome.error() == (text.empty() ? "Quorrel rejected the command" : text),
                   "a poll that takes a refusal ends the preparation with its text");
      }
    }
    if (calm && connections_after_prepare > 0) {
      FUZZ_CHECK(host.connections == connections_after_prepare, "a calm preparation is polled on one connection");
      if (host.answer_times[first] <= kestrin::kQuietTime)
        FUZZ_CHECK(outcome && outcome->prepared, "a calm preparation is prepared, wherever the host keeps it");
    }
  }

  // Whose answer each request took. One that took a line not its own
  // displaced its own answer; a request of a preparation that takes that
  // answer is one behind the line that first displaced an answer there.
  std::vector<bool> took_other(host.received.size(), false);
  std::map<std::size_t, std::string> first_displaced_by;  // by request that took a line not its own
  for (const auto& [request, got] : took) {
    const auto r = static_cast<std::size_t>(request);
    if (got.rfind("stray ", 0) == 0) {
      took_other[r] = true;
      first_displaced_by[r] = got;
      continue;
    }
    FUZZ_CHECK(got.rfind("answer ", 0) == 0, "every line the host sends is an answer or a stray");
    const auto owner = static_cast<std::size_t>(std::stoi(got.substr(7)));
    if (owner == r) continue;
    took_other[r] = true;
    first_displaced_by[r] = got;
    FUZZ_CHECK(owner < r, "an answer comes after its request");
    const bool late_owed = host.answer_times[owner] > kestrin::kQuietTime && took_other[owner];
    if (chain_of[r] >= 0 && chain_of[owner] == chain_of[r]) {
      const std::string& identity = identities[static_cast<std::size_t>(chain_of[r])];
      const auto displaced = first_displaced_by.find(owner);
      const bool carried = displaced != first_displaced_by.end() && carries_on(line_of(displaced->second), identity);
      if (displaced != first_displaced_by.end()) first_displaced_by[r] = displaced->second;
      FUZZ_CHECK(carried || late_owed,
                 "a poll takes another answer of its preparation only behind a line that carried it on");
    } else {
      FUZZ_CHECK(late_owed, "no request takes the answer to another, inside a preparation or out of it");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A first byte below 8 (never the start of a reply line) makes the rest a
  // script: 0 or 1 of one exchange's stream, 2 to 5 of a session, 6 and 7 of
  // a session with preparations; anything else is one reply line.
  if (size > 0 && data[0] < 2) {
    check_stream({data, size});
    return 0;
  }
  if (size > 0 && data[0] < 6) {
    check_session({data, size});
    return 0;
  }
  if (size > 0 && data[0] < 8) {
    check_preparations({data, size});
    return 0;
  }
  check_line(fuzz::text(data, size));
  return 0;
}
