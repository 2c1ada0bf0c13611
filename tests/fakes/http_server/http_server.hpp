#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the transfer tests, plain or TLS
// with a certificate made at test time. It records every request it reads
// and answers with what the test's handler returns.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace dataio_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  // The server gave up waiting for more of the body (10 s of silence): the
  // client had stopped sending without closing the connection.
  bool body_timed_out = false;
  // Values of a header, by name without regard to case.
  std::vector<std::string> all(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string reason = "OK";
  Headers headers;  // written as given (raw bytes allowed)
  std::string body;
  // Sends the head (announcing the whole body) and this many body bytes,
  // then keeps the connection open and silent until the server stops.
  std::optional<std::size_t> stall_after;
  // Reads the request and never answers until the server stops.
  bool silent = false;
  // Sends the head (announcing the whole body), then the body one byte at a
  // time with this pause after each: a peer that is slow but never stalls.
  std::optional<std::chrono::milliseconds> drip_every;
  // Written as they are in place of the head and body, then the connection
  // closes: a response no well-behaved server would send.
  std::optional<std::string> raw;
  // Sends the head without a length, then `body` this many times, then
  // closes: a source that says nothing of its size (0: the usual response).
  std::size_t unsized_copies = 0;
};

// A self-signed certificate for "localhost" and 127.0.0.1, written as a PEM
// file that the client can be told to trust; its key too when a second path
// is given, for servers that run in another process.
class TestCertificate {
 public:
  // A self-signed authority that is also the server's certificate, issued
  // for `host` ("localhost" also covers 127.0.0.1).
  explicit TestCertificate(const std::string& pem_path, const std::string& key_path = {},
                           const std::string& host = "localhost");
  ~TestCertificate();
  const std::string& pem_path() const { return pem_path_; }
  SSL_CTX* server_context() const { return context_; }

 private:
  std::string pem_path_;
  SSL_CTX* context_ = nullptr;
};

// A server that answers before it has the whole request body: the handler
// is called once this many bytes of the body have arrived (or the body has
// ended), and its answer written; then the server reads the rest of the body
// when `read_rest`, or closes with the rest unread, which resets the
// connection. The recorded body is what was read. Its receive buffer is kept
// small, so a client cannot park much of a large body in the kernel.
struct EarlyAnswer {
  std::size_t after_body_bytes = 0;
  bool read_rest = false;
};

class TestServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  explicit TestServer(Handler handler, const TestCertificate* tls = nullptr,
                      std::optional<EarlyAnswer> early = std::nullopt);
  ~TestServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/path" (or https, or another host name).
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
  std::vector<HttpRequest> requests() const;
  // Waits until every connection accepted so far has been served and closed
  // (a server answering early may still be reading when the client is done).
  void wait_served() const;

 private:
  void accept_loop();
  void serve(int fd);
  // Waits up to `pause`; true when the server is stopping.
  bool wait_stopping(std::chrono::milliseconds pause);

  Handler handler_;
  const TestCertificate* tls_;
  std::optional<EarlyAnswer> early_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable served_;
  std::vector<HttpRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
};

}  // namespace dataio_test
