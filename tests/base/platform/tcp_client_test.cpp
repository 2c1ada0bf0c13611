// The TCP client against real loopback peers: connecting, the system's texts,
// whole sends, and reads that end by data, by the peer closing or by time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "platform/tcp_client.hpp"

namespace {

using namespace std::chrono_literals;
using platform::TcpClient;

// A listening socket on 127.0.0.1 and a port of the system's choosing.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  // Closes the listener, so that the port refuses from now on.
  void close() {
    ::close(fd_);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::string receive_all(TcpClient& client, std::chrono::milliseconds wait) {
  std::string out;
  std::array<char, 4> buffer;
  for (;;) {
    auto got = client.receive(buffer, wait);
    if (!got || got->bytes == 0) return out;
    out.append(buffer.data(), got->bytes);
  }
}

TEST(TcpClient, ConnectsAndRefusesWithTheSystemsText) {
  Listener listener;
  auto client = TcpClient::connect("127.0.0.1", listener.port(), 500ms);
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE(client->is_open());
  ASSERT_TRUE(client->set_send_timeout(300ms));
  ASSERT_TRUE(client->set_receive_timeout(1us));
  ASSERT_TRUE(client->set_no_delay(true));
  client->close();
  EXPECT_FALSE(client->is_open());

  listener.close();
  auto refused = TcpClient::connect("127.0.0.1", listener.port(), 500ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Connection refused (os error 111)");
  auto bad = TcpClient::connect("localhost", 1, 500ms);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid IPv4 address: localhost");
}

TEST(TcpClient, SendsWholeBuffersAndReadsUntilThePeerCloses) {
  Listener listener;
  auto client = TcpClient::connect("127.0.0.1", listener.port(), 500ms);
  ASSERT_TRUE(client) << client.error();
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);

  // More than the socket buffers hold at once, so the send is done in parts.
  const std::string big(4 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    std::array<char, 65536> chunk;
    while (received.size() < big.size()) {
      const ssize_t n = ::recv(peer, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      received.append(chunk.data(), static_cast<std::size_t>(n));
    }
  });
  ASSERT_TRUE(client->send_all(big));
  reader.join();
  EXPECT_EQ(received.size(), big.size());

  ASSERT_EQ(::send(peer, "hello\nrest", 10, 0), 10);
  ::shutdown(peer, SHUT_WR);
  EXPECT_EQ(receive_all(*client, 1s), "hello\nrest");
  std::array<char, 8> buffer;
  auto end = client->receive(buffer, 1s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->closed());
  ::close(peer);
}

TEST(TcpClient, AReadEndsWhenItsTimeRunsOutAndASendToAGonePeerFails) {
  Listener listener;
  auto client = TcpClient::connect("127.0.0.1", listener.port(), 500ms);
  ASSERT_TRUE(client) << client.error();
  const int peer = listener.accept();
  std::array<char, 8> buffer;
  const auto start = std::chrono::steady_clock::now();
  auto silent = client->receive(buffer, 30ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(silent) << silent.error();
  EXPECT_TRUE(silent->timed_out);
  EXPECT_FALSE(silent->closed());
  EXPECT_GE(waited, 30ms);

  // Bytes that are there are read at once, whatever the socket time-out.
  ASSERT_TRUE(client->set_receive_timeout(1us));
  ASSERT_EQ(::send(peer, "x", 1, 0), 1);
  auto one = client->receive(buffer, 1s);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->bytes, 1u);

  // The peer is gone: sending fails with a text and never raises SIGPIPE.
  ::close(peer);
  std::this_thread::sleep_for(20ms);
  core::Result<void> sent;
  for (int i = 0; i < 100 && sent; ++i) sent = client->send_all(std::string(65536, 'y'));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error() == "Broken pipe (os error 32)" || sent.error() == "Connection reset by peer (os error 104)")
      << sent.error();
}

}  // namespace
