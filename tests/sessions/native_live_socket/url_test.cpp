/*
 * Runs socket_target over a table of URLs and checks either the rewritten address or the exact
 * refusal text. One parameterized test serves every row, and the row's accepted flag decides which
 * side of the returned result is read. The accepted rows pin how the query string is rewritten,
 * the refused ones pin four texts: unparsable URL, unacceptable endpoint, missing room code and
 * malformed room code. Texts and addresses are compared whole, so a reworded refusal or a
 * reordered parameter fails here.
 */
#include <gtest/gtest.h>

#include "native_live_socket/url.hpp"

namespace native_live_socket {
namespace {

struct UrlCase {
  const char* url;
  const char* connected;  // the address connected to, or the refusal text
  bool accepted;
};

class SocketUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(SocketUrl, AcceptsOrRefusesWithItsText) {
  const UrlCase& c = GetParam();
  auto target = socket_target(c.url);
  if (c.accepted) {
    // The ASSERT leaves the test before the next line would dereference a result that holds no
    // target. The streamed error() is evaluated only on failure, when there is an error to read.
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->url, c.connected);
  } else {
    ASSERT_FALSE(target) << target->url;
    EXPECT_EQ(target.error(), c.connected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SocketUrl,
    testing::Values(
        UrlCase{"wss://group.example/live-sessions/ws?code=123456",
                "wss://group.example/live-sessions/ws?code=123456&queue_failure_protocol=1&start_protocol=4", true},
        UrlCase{"wss://group.example/api/live-sessions/ws?start_protocol=2&name=A+B%21&code=123456&queue_failure_protocol=9&x=1",
                "wss://group.example/api/live-sessions/ws?name=A+B%21&code=123456&x=1&queue_failure_protocol=1&start_protocol=4",
                true},
        UrlCase{"ws://localhost:8080/live-sessions/ws?code=000000",
                "ws://localhost:8080/live-sessions/ws?code=000000&queue_failure_protocol=1&start_protocol=4", true},
        UrlCase{"ws://127.0.0.1/live-sessions/ws?code=000000",
                "ws://127.0.0.1/live-sessions/ws?code=000000&queue_failure_protocol=1&start_protocol=4", true},
        UrlCase{"ws://[::1]:9/live-sessions/ws?code=000000",
                "ws://[::1]:9/live-sessions/ws?code=000000&queue_failure_protocol=1&start_protocol=4", true},
        UrlCase{"wss://h/live-sessions/ws?code=%31%32%33%34%35%36",
                "wss://h/live-sessions/ws?code=123456&queue_failure_protocol=1&start_protocol=4", true},
        UrlCase{"wss://h/live-sessions/ws?code=123456&code=abc",
                "wss://h/live-sessions/ws?code=123456&code=abc&queue_failure_protocol=1&start_protocol=4", true},
        UrlCase{"not a url", "invalid group socket URL", false},
        UrlCase{"/live-sessions/ws?code=123456", "invalid group socket URL", false},
        UrlCase{"ws://group.example/live-sessions/ws?code=123456", "invalid group socket endpoint", false},
        UrlCase{"ws://127.0.0.2/live-sessions/ws?code=123456", "invalid group socket endpoint", false},
        UrlCase{"https://group.example/live-sessions/ws?code=123456", "invalid group socket endpoint", false},
        UrlCase{"wss://user@group.example/live-sessions/ws?code=123456", "invalid group socket endpoint", false},
        UrlCase{"wss://:secret@group.example/live-sessions/ws?code=123456", "invalid group socket endpoint", false},
        UrlCase{"wss://group.example/live-sessions/ws?code=123456#top", "invalid group socket endpoint", false},
        UrlCase{"wss://group.example/live-sessions/wss?code=123456", "invalid group socket endpoint", false},
        UrlCase{"wss://group.example/live-sessions/ws", "missing room code", false},
        UrlCase{"wss://group.example/live-sessions/ws?room=123456", "missing room code", false},
        UrlCase{"wss://group.example/live-sessions/ws?code=12345", "invalid room code", false},
        UrlCase{"wss://group.example/live-sessions/ws?code=1234567", "invalid room code", false},
        UrlCase{"wss://group.example/live-sessions/ws?code=12345a", "invalid room code", false},
        UrlCase{"wss://group.example/live-sessions/ws?code=%EF%BC%91%EF%BC%92", "invalid room code", false}));

}  // namespace
}  // namespace native_live_socket
