/*
 * Serves HTTP on a loopback port, plain or over TLS with a certificate made on the spot. One
 * thread accepts, and each connection gets a thread that reads a single request, records it, asks
 * the handler for a response and sends it whole, cut short, slowly or not at all as the response
 * says. mutex_ guards the records, the open sockets and the threads; stopping_ ends the loops that
 * would otherwise hold up the destructor. The handler runs on the connections' threads, so it may
 * be called by several at once.
 */
#include "fakes/http_server/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace dataio_test {

namespace {

// Folds ASCII letters alone, whatever the locale: 'A' (65) becomes 'a' (97).
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The certificate stands as both issuer and subject, since it signs itself. Its public key must be
// set before this is called for the key identifier, which is a hash of that key.
void add_extension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) throw std::runtime_error("certificate extension");
  // The certificate takes a copy, placed last, so the extension is still ours to free.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// Reads and writes one connection, plain or TLS.
struct Stream {
  // Neither the descriptor nor the TLS state is owned here; finish in serve() releases both.
  int fd;
  SSL* ssl = nullptr;
  // Zero or less means the end, a failure or a time limit reached, for both kinds of connection.
  long read(char* out, std::size_t size) {
    if (ssl != nullptr) return SSL_read(ssl, out, static_cast<int>(size));
    return ::recv(fd, out, size, 0);
  }
  // Goes on after a partial send until all bytes are out; false means the connection failed and
  // some may be missing.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const long sent = ssl != nullptr ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                                       : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
};

}  // namespace

std::vector<std::string> HttpRequest::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) out.push_back(value);
  }
  return out;
}

// Of repeated headers, the first one received wins.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  auto values = all(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// Makes a self-signed certificate with a fresh key, writes it to pem_path, and the key to key_path
// unless that is empty, then keeps both in a server context.
TestCertificate::TestCertificate(const std::string& pem_path, const std::string& key_path, const std::string& host)
    : pem_path_(pem_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  if (key == nullptr || certificate == nullptr) throw std::runtime_error("certificate key");
  // Versions count from zero, so 2 means X.509 version 3, the one that has extensions.
  X509_set_version(certificate, 2);
  // Derived from the process id, 701 for process 100, so certificates made in different processes
  // get different serials.
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(::getpid()) * 7 + 1);
  // Starting an hour back leaves room for a clock that is a little behind; the end is a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                             -1, 0);
  // The same name as issuer and subject, together with CA:TRUE below, lets a client load this one
  // certificate as its trusted root.
  X509_set_issuer_name(certificate, name);
  add_extension(certificate, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(certificate, NID_key_usage, "critical,keyCertSign,digitalSignature");
  add_extension(certificate, NID_subject_key_identifier, "hash");
  // Clients check the host against these names, so localhost also gets its numeric address for
  // URLs that use 127.0.0.1.
  const std::string names = host == "localhost" ? "DNS:localhost,IP:127.0.0.1" : "DNS:" + host;
  add_extension(certificate, NID_subject_alt_name, names.c_str());
  if (X509_sign(certificate, key, EVP_sha256()) == 0) throw std::runtime_error("certificate signature");

  FILE* file = std::fopen(pem_path.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("certificate file");
  PEM_write_X509(file, certificate);
  std::fclose(file);
  if (!key_path.empty()) {
    FILE* key_file = std::fopen(key_path.c_str(), "w");
    if (key_file == nullptr) throw std::runtime_error("key file");
    PEM_write_PrivateKey(key_file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(key_file);
  }

  // The context holds its own references to the certificate and key, which is why both can be
  // freed right after.
  context_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(context_, certificate);
  SSL_CTX_use_PrivateKey(context_, key);
  X509_free(certificate);
  EVP_PKEY_free(key);
}

TestCertificate::~TestCertificate() { SSL_CTX_free(context_); }

// The socket listens before the constructor returns, so a client can connect at once. The
// certificate is kept by pointer and must outlive the server.
TestServer::TestServer(Handler handler, const TestCertificate* tls, std::optional<EarlyAnswer> early)
    : handler_(std::move(handler)), tls_(tls), early_(early) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (early_) {
    // Inherited by every accepted connection; a set size also stops the
    // kernel from growing the buffer while the body streams in.
    const int size = 64 * 1024;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free one; getsockname below finds out which.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("test server cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the acceptor is joined first so that no connection can be added, then the
// open sockets are shut down to wake blocked reads, then their threads are joined.
TestServer::~TestServer() {
  {
    // Set under the lock so that wait_stopping cannot miss the notification between its check and
    // its sleep.
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_changed_.notify_all();
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Taken out and joined without the lock, since each connection needs mutex_ to finish.
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection.join();
}

// A pause the destructor can cut short: true once the server is stopping, false when the whole
// pause has passed.
bool TestServer::wait_stopping(std::chrono::milliseconds pause) {
  std::unique_lock lock(stop_mutex_);
  return stop_changed_.wait_for(lock, pause, [this] { return stopping_.load(); });
}

std::string TestServer::url(std::string_view path, std::string_view host) const {
  return std::string(tls_ != nullptr ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
         std::string(path);
}

std::vector<HttpRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Returns when no connection is open, which is also the case before the first one has been
// accepted.
void TestServer::wait_served() const {
  std::unique_lock lock(mutex_);
  served_.wait(lock, [this] { return open_fds_.empty(); });
}

void TestServer::accept_loop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 20 ms limit bounds how long the loop takes to notice stopping_; a bare accept would
    // block until another client came.
    if (::poll(&waiting, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(int fd) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that has gone
  // must fail the write, not raise SIGPIPE in the whole test.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // Ten seconds without data end a read, so a client that stops sending cannot hold the thread for
  // good.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Stream stream{fd};
  // Every way out of serve goes through here. The descriptor leaves the list and is closed under
  // one lock; otherwise the destructor could shut down a number already given to another socket.
  const auto finish = [&] {
    if (stream.ssl != nullptr) {
      SSL_shutdown(stream.ssl);
      SSL_free(stream.ssl);
    }
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
    served_.notify_all();
  };
  if (tls_ != nullptr) {
    stream.ssl = SSL_new(tls_->server_context());
    SSL_set_fd(stream.ssl, fd);
    if (SSL_accept(stream.ssl) != 1) {
      ERR_clear_error();
      return finish();
    }
  }
  std::string data;
  char buffer[65536];
  std::size_t head_end;
  // The head may come in several reads, and the last of them may already hold the start of the
  // body.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const long got = stream.read(buffer, sizeof buffer);
    if (got <= 0) return finish();
    data.append(buffer, static_cast<std::size_t>(got));
  }
  HttpRequest request;
  const std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto space = first.find(' ');
  request.method = first.substr(0, space);
  // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3 and
  // 6, which leaves the 2 characters "/a".
  request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
  // The head was cut before its blank line, so its last header has no line end; the search then
  // gives npos, which ends the loop.
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  // Without a Content-Length no further body is read, and the record holds just what came along
  // with the head.
  std::size_t length = 0;
  if (auto declared = request.header("Content-Length")) length = std::stoull(*declared);
  request.body = data.substr(head_end + 4);
  // `wanted` is the body's total size, not an amount to add, so a later call carries on where an
  // earlier one stopped.
  const auto read_body = [&](std::size_t wanted) {
    while (request.body.size() < wanted) {
      // An orderly close returns 0 without setting errno; a leftover EAGAIN would make it look
      // like a timeout.
      errno = 0;
      const long got = stream.read(buffer, sizeof buffer);
      if (got <= 0) {
        request.body_timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
        break;
      }
      request.body.append(buffer, static_cast<std::size_t>(got));
    }
  };
  // An early answer waits for part of the body only: with 1000 bytes declared and after_body_bytes
  // at 100, reading stops once 100 are there.
  read_body(early_ ? std::min(length, early_->after_body_bytes) : length);
  std::size_t recorded;
  {
    std::lock_guard lock(mutex_);
    // An index, not a reference: other connections may grow the vector and move its elements
    // meanwhile.
    recorded = requests_.size();
    requests_.push_back(request);
  }
  // Called after the request is recorded and without the lock, so a slow handler does not hold up
  // other connections.
  const HttpResponse response = handler_(request);
  if (early_) {
    if (response.raw) {
      stream.write(*response.raw);
    } else {
      std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
      for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
      stream.write(out + "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n" + response.body);
    }
    // The answer is already out; now the rest of the body is taken in and the record made before
    // the handler ran is brought up to date.
    if (early_->read_rest) {
      read_body(length);
      std::lock_guard lock(mutex_);
      requests_[recorded].body = request.body;
      requests_[recorded].body_timed_out = request.body_timed_out;
    }
    return finish();
  }
  // Sends nothing and keeps the connection open until the server stops, so the client has to give
  // up by itself.
  if (response.silent) {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return finish();
  }
 if (response.raw) {
    stream.write(*response.raw);
    return finish();
  }
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  // No length is declared, so the close marks the end of the body. A body of 1000 bytes with 3
  // copies sends 3000 without ever holding them all in memory.
  if (response.unsized_copies > 0) {
    if (!stream.write(out + "Connection: close\r\n\r\n")) return finish();
    for (std::size_t copy = 0; copy < response.unsized_copies && !stopping_; ++copy) {
      if (!stream.write(response.body)) break;
    }
    return finish();
  }
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
  // Declares the full length but sends a part and then hangs: a body of 10 bytes with stall_after
  // at 4 promises 10 and delivers 4.
  if (response.stall_after) {
    stream.write(out + response.body.substr(0, *response.stall_after));
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return finish();
  }
  // One byte per pause, so 5 bytes at 100 ms take about half a second; a stopping server or a
  // failed write breaks it off.
  if (response.drip_every) {
    if (!stream.write(out)) return finish();
    for (const char byte : response.body) {
      if (!stream.write(std::string_view(&byte, 1)) || wait_stopping(*response.drip_every)) break;
    }
    return finish();
  }
  stream.write(out + response.body);
  return finish();
}

}  // namespace dataio_test
