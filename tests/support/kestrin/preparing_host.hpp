#pragma once
// A companion host on virtual time that runs preparations, as the exchanges
// of the transport see it, and the transport's rules for sending a request
// and following a preparation over it. For tests and fuzz targets that need
// a host whose every line and moment they choose.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "host_socket.hpp"
#include "kestrin/kestrin_core.hpp"

namespace kestrin_test {

// Every answer names in `hostVersion` the request it answers ("answer 7": the
// eighth request line the host received). A prepare is answered pending as
// preparation `next_id`, and each poll of it pending until the `done`th; a
// cancel ends it. Each answer comes `answer_after` after its request arrives,
// as that value was then; lines sent unasked come when the caller says, after
// the request they follow arrives. The host may know a preparation only on
// the connection that started it (a poll on another gets "unknown
// requestId"). A connection given up loses what it still had to bring.
class PreparingHost final : public kestrin::HostStream {
 public:
  using Ns = std::chrono::nanoseconds;
  Ns answer_after = std::chrono::milliseconds(5);
  std::string next_id = "p";
  int done = 20;
  bool per_connection = false;
  std::string answer_line;           // when set, the answer to every request
  std::vector<std::string> received;  // each request's command, in order
  std::vector<Ns> answer_times;       // and the time its answer took
  std::vector<std::string> answers;   // and the answer, without its line feed
  int connections = 1;

  // `line` comes `after` the request numbered `request` arrives.
  void stray_after(int request, Ns after, std::string line) {
    strays_.emplace(request, std::pair{after, std::move(line)});
  }

  Instant now() const override { return Instant{} + now_; }
  core::Result<void> set_receive_timeout(std::chrono::microseconds) override { return {}; }
  core::Result<void> send_all(std::string_view bytes) override {
    const core::json::Json request = *core::json::parse(bytes.substr(0, bytes.size() - 1));
    const int n = static_cast<int>(received.size());
    received.push_back(request.value("command", ""));
    answer_times.push_back(answer_after);
    core::json::Json answer = answer_line.empty() ? answer_to(request) : *core::json::parse(answer_line);
    answer["hostVersion"] = "answer " + std::to_string(n);
    answers.push_back(core::json::dump(answer));
    due_.emplace(now_ + answer_after, answers.back() + "\n");
    auto [first, last] = strays_.equal_range(n);
    for (auto it = first; it != last; ++it) due_.emplace(now_ + it->second.first, it->second.second + "\n");
    strays_.erase(first, last);
    return {};
  }
  core::Result<platform::TcpClient::Received> receive(std::span<char> buffer, Ns wait) override {
    if (due_.empty() || due_.begin()->first > now_ + wait) {
      now_ += wait;
      return platform::TcpClient::Received{0, true};
    }
    auto line = due_.begin();
    now_ = std::max(now_, line->first);
    const std::size_t n = line->second.copy(buffer.data(), buffer.size(), taken_);
    taken_ += n;
    if (taken_ == line->second.size()) {
      due_.erase(line);
      taken_ = 0;
    }
    return platform::TcpClient::Received{n, false};
  }
  void reconnect() {
    due_.clear();
    taken_ = 0;
    ++connections;
  }
  void idle(Ns time) { now_ += time; }

 private:
  core::json::Json answer_to(const core::json::Json& request) {
    const std::string name = request.value("command", "");
    core::json::Json out = core::json::Json::object();
    out["ok"] = true;
    if (name == "status") {
      out["protocolVersion"] = 3;
      out["capabilities"] = core::json::Json::array({"asyncPreparation"});
    } else if (kestrin::is_long_command(request)) {
      id_ = next_id;
      started_on_ = connections;
      polls_ = 0;
      out["pending"] = true;
      out["requestId"] = id_;
    } else if (name == "preparationStatus" || name == "cancelPreparation") {
      if (request.value("requestId", "") != id_ || (per_connection && started_on_ != connections))
        return core::json::Json{{"ok", false}, {"error", "unknown requestId"}};
      out["requestId"] = id_;
      if (name == "cancelPreparation") {
        id_.clear();
      } else {
        ++polls_;
        out["pending"] = polls_ < done;
        out["prepared"] = polls_ >= done;
      }
    }
    return out;
  }

  Ns now_{};
  std::multimap<Ns, std::string> due_;  // lines due at one moment come as they were written
  std::size_t taken_ = 0;               // of the first due line, by earlier reads
  std::multimap<int, std::pair<Ns, std::string>> strays_;
  std::string id_;
  int started_on_ = 0;
  int polls_ = 0;
};

// One request as the transport sends it: once more on a new connection when
// the connection may not carry it yet, and once more when it did not go out
// or was a "status"; a failure gives the connection up.
inline core::Result<kestrin::KestrinResponse> send_as_the_transport(PreparingHost& host, kestrin::QuietTime& quiet,
                                                                   const core::json::Json& request) {
  auto attempt = [&] {
    auto reply = kestrin::exchange_request(host, quiet, request, true);
    if (!reply && reply.error().renew) {
      host.reconnect();
      quiet = {};
      reply = kestrin::exchange_request(host, quiet, request, true);
    }
    return reply;
  };
  auto first = attempt();
  if (first) return std::move(*first);
  host.reconnect();
  quiet = {};
  if (request.value("command", "") != "status" && !first.error().unsent)
    return core::fail(std::move(first.error().text));
  auto second = attempt();
  if (second) return std::move(*second);
  host.reconnect();
  quiet = {};
  return core::fail(kestrin::reconnect_failed_error(first.error().text, second.error().text));
}

// A preparation as the request procedure follows it: the prepare (sent
// asynchronously), then a poll 10 ms after each answer until it ends, the
// identity checked, and the `ok` rule at the end. `before_poll` may send
// other requests, or move the time on, before each poll. `took`: the answer
// each of the preparation's requests got, by the host's number of it.
inline core::Result<kestrin::KestrinResponse> prepare_as_the_transport(
    PreparingHost& host, kestrin::QuietTime& quiet, core::json::Json prepare, std::map<int, std::string>& took,
    const std::function<void(int poll)>& before_poll = {}) {
  auto send = [&](const core::json::Json& request) {
    auto reply = send_as_the_transport(host, quiet, request);
    if (reply) took[static_cast<int>(host.received.size()) - 1] = reply->host_version;
    return reply;
  };
  prepare["async"] = true;
  TS_TRY(reply, send(prepare));
  const std::string id = reply.request_id;
  for (int poll = 0; reply.pending; ++poll) {
    host.idle(kestrin::kPollPeriod);
    if (before_poll) before_poll(poll);
    TS_TRY(polled, send(core::json::Json{{"command", "preparationStatus"}, {"requestId", id}}));
    if (polled.ok && polled.request_id != id) return core::fail(std::string("Quorrel preparation identity changed"));
    reply = std::move(polled);
  }
  if (!reply.ok) return core::fail(reply.error.empty() ? std::string("Quorrel rejected the command") : reply.error);
  return reply;
}

}  // namespace kestrin_test
