// What a storage server answers to an upload, through the real upload:
// libcurl against a server on 127.0.0.1 that answers as the input scripts
// it, after the whole request or before the body is in. The status acted on
// is the one on the status line, whatever the rest of the head says: an
// answer at 300 or above is refused as that status, a success whose head
// breaks is no success, a success's head with a send cut short is never a
// success, and nothing else is taken for one. A success means the server
// read the file whole; progress never runs past the bytes read, reaches
// the file's size once the whole file went out, and never for a send cut
// short.
//
// The input, in pieces separated by a 0x1e byte:
//   first piece   the file's content.
//   second piece  the answer:
//     'R' then the bytes to send as they are, or
//     a status (a byte picking from kStatuses), extras (a byte: bit 0 an
//     interim 100 head first; bit 1 a header line that reads as a status
//     line with a colon, "HTTP/1.1 200: x"; bit 2 a whole status line of a
//     success among the headers; bit 3 a bare status line of a success
//     ending the head; bit 4 the head cut off before its end), then header
//     lines of the input's own, each a piece of the rest up to a line end,
//     and a body that is never read.
//   third piece   when the server answers (absent: after the whole request):
//     a byte, 1 to answer early and close with the rest of the body unread,
//     2 to answer early and read on to the end of the body (others: after
//     the whole request), and a byte: the body bytes read before the answer,
//     in KiB. An early answer makes the file the content repeated to 1 MiB,
//     which the server's small receive buffer and the client's small send
//     buffer cannot take in while the server does not read, so a server
//     that closes early always cuts the send short.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "dataio/test_hooks.hpp"
#include "dataio/upload.hpp"
#include "detail/http.hpp"
#include "fuzz_check.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::array<int, 20> kStatuses = {200, 201, 202, 204, 206, 299, 300, 301, 302, 304,
                                           307, 308, 399, 400, 403, 404, 413, 500, 503, 599};
constexpr std::string_view kRefused = "хранилище отказало: ";
constexpr std::string_view kUnavailable = "хранилище недоступно: ";
constexpr std::size_t kEarlyFile = 1'048'576;
constexpr std::size_t kMaxBody = 2 * kEarlyFile;

enum class When { kAfterRequest, kEarlyThenClose, kEarlyThenReadOn };

// Bodies are copied with memcpy into buffers of their own: a megabyte moved
// through std::string goes byte by byte under the fuzzer's instrumentation.
struct Received {
  std::string head;
  std::unique_ptr<char[]> body;
  std::size_t body_size = 0;
};

class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Inherited by every accepted connection: a server that stops reading
    // holds little of the body in the kernel.
    const int receive_buffer = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "a port to serve on");
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    FUZZ_CHECK(::listen(fd_, 16) == 0, "a port to serve on");
    std::thread([this] { serve(); }).detach();
  }

  std::uint16_t port() const { return port_; }
  void script(std::string answer, When when, std::size_t read_before) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    when_ = when;
    read_before_ = read_before;
    received_.clear();
    connected_ = false;
  }
  // What the server read, once it is done with the connection (a server
  // that answered early may still be reading when the client returns);
  // nothing when that took longer than `limit`.
  std::optional<std::vector<Received>> received(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!served_.wait_for(lock, limit, [this] { return !received_.empty(); })) return std::nullopt;
    return std::move(received_);
  }
  // Whether a connection came since the last script.
  bool connected() {
    std::lock_guard lock(mutex_);
    return connected_;
  }

 private:
  static std::size_t content_length(std::string_view head) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
      at += 2;
      constexpr std::string_view kName = "content-length:";
      if (head.size() - at < kName.size()) break;
      bool same = true;
      for (std::size_t i = 0; i < kName.size(); ++i) same = same && std::tolower(head[at + i]) == kName[i];
      if (same) return std::strtoull(std::string(head.substr(at + kName.size(), 24)).c_str(), nullptr, 10);
    }
    return 0;
  }

  void serve() {
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string answer;
      When when;
      std::size_t read_before;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
        when = when_;
        read_before = read_before_;
        connected_ = true;
      }
      static char buffer[65536];
      std::size_t filled = 0;
      const char* end = nullptr;
      while (filled < sizeof buffer) {
        const ssize_t got = ::recv(fd, buffer + filled, sizeof buffer - filled, 0);
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
        end = static_cast<const char*>(::memmem(buffer, filled, "\r\n\r\n", 4));
        if (end != nullptr) break;
      }
      Received request;
      std::size_t wanted = 0;
      const auto read_body = [&](std::size_t up_to) {
        while (request.body_size < up_to) {
          const ssize_t got = ::recv(fd, request.body.get() + request.body_size, up_to - request.body_size, 0);
          if (got <= 0) break;
          request.body_size += static_cast<std::size_t>(got);
        }
      };
      if (end != nullptr) {
        const std::size_t head_size = static_cast<std::size_t>(end - buffer) + 4;
        request.head.assign(buffer, head_size);
        // The client announces what it sends; more than that is not read.
        const std::size_t past_head = filled - head_size;
        wanted = std::max(std::min(content_length(request.head), kMaxBody), past_head);
        request.body.reset(new char[wanted]);
        std::memcpy(request.body.get(), buffer + head_size, past_head);
        request.body_size = past_head;
        read_body(when == When::kAfterRequest ? wanted : std::min(wanted, read_before));
      }
      std::string_view rest = answer;
      while (!rest.empty()) {
        const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
      }
      if (when == When::kEarlyThenReadOn) read_body(wanted);
      // After an early answer that reads no further, the unread rest makes
      // the close a reset.
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(request));
      served_.notify_all();
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable served_;
  std::string answer_;
  When when_ = When::kAfterRequest;
  std::size_t read_before_ = 0;
  std::vector<Received> received_;
  bool connected_ = false;
};

// The status of the first status line in the strict form every HTTP/1.1
// client reads the same way ("HTTP/1.1 404 Not Found"); 0 for anything else.
int strict_status(std::string_view answer) {
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  if (answer.substr(0, kVersion.size()) != kVersion) return 0;
  const std::size_t end = answer.find("\r\n");
  if (end == std::string_view::npos) return 0;
  const std::string_view line = answer.substr(kVersion.size(), end - kVersion.size());
  if (line.size() < 4 || line[3] != ' ') return 0;
  int status = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  for (char c : line.substr(4)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ')) return 0;
  }
  return status >= 100 && status <= 599 ? status : 0;
}

struct Answer {
  std::string bytes;
  int status = 0;          // the final head's status when scripted, else 0
  bool garbled = false;    // a success's head that no client takes whole
};

Answer scripted(std::string_view piece) {
  Answer answer;
  if (!piece.empty() && piece[0] == 'R') {
    answer.bytes = std::string(piece.substr(1));
    return answer;
  }
  const auto byte = [&](std::size_t at) { return at < piece.size() ? static_cast<unsigned char>(piece[at]) : 0u; };
  answer.status = kStatuses[byte(0) % kStatuses.size()];
  const unsigned extras = byte(1);
  std::string out;
  if ((extras & 1u) != 0) out += "HTTP/1.1 100 Continue\r\n\r\n";
  out += "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
  if ((extras & 2u) != 0) out += "HTTP/1.1 200: x\r\n";
  if ((extras & 4u) != 0) out += "HTTP/1.1 200 OK\r\n";
  // Header lines of the input's own: a name, a colon and printable bytes.
  std::string_view rest = piece.size() > 2 ? piece.substr(2) : std::string_view();
  const std::size_t cut = rest.find('\n');
  for (std::string_view line : fuzz::pieces(rest.substr(0, cut), '\r')) {
    std::string value;
    for (char c : line) {
      if (c >= 32 && c < 127) value += c;
    }
    out += "X-Scripted: " + value + "\r\n";
  }
  if ((extras & 8u) != 0) out += "HTTP/1.1 200 OK\r\n";
  out += "Connection: close\r\n";
  answer.garbled = (extras & (4u | 8u | 16u)) != 0;
  if ((extras & 16u) == 0) {
    out += "\r\n";
    if (cut != std::string_view::npos) out.append(rest.substr(cut + 1));
  }
  answer.bytes = std::move(out);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server* const server = [] {
    // A small send buffer: what the client can push to a server that stops
    // reading is a few hundred KiB, not the megabytes the kernel grows to.
    dataio::test_hooks::set_send_buffer(16 * 1024);
    return new Server();
  }();
  static const fs::path file = fs::temp_directory_path() / ("tessaro-fuzz-upload-" + std::to_string(::getpid()));

  const auto pieces = fuzz::pieces(fuzz::text(data, size), '\x1e');
  const std::string_view timing = pieces.size() > 2 ? pieces[2] : std::string_view();
  const unsigned mode = timing.empty() ? 0u : static_cast<unsigned char>(timing[0]);
  const When when = mode == 1 ? When::kEarlyThenClose : mode == 2 ? When::kEarlyThenReadOn : When::kAfterRequest;
  const std::size_t read_before = timing.size() > 1 ? static_cast<unsigned char>(timing[1]) * std::size_t{1024} : 0;
  std::string_view content = pieces[0];
  static const std::unique_ptr<char[]> early_file(new char[kEarlyFile]);
  if (when != When::kAfterRequest) {
    const std::string_view unit = content.empty() ? std::string_view("x") : content;
    std::size_t filled = std::min(unit.size(), kEarlyFile);
    std::memcpy(early_file.get(), unit.data(), filled);
    while (filled < kEarlyFile) {
      const std::size_t more = std::min(filled, kEarlyFile - filled);
      std::memcpy(early_file.get() + filled, early_file.get(), more);
      filled += more;
    }
    content = std::string_view(early_file.get(), kEarlyFile);
  }
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  const Answer answer = scripted(pieces.size() > 1 ? pieces[1] : std::string_view());
  server->script(answer.bytes, when, read_before);

  std::vector<dataio::UploadProgress> progress;
  const auto result = dataio::upload_file(file.string(), "http://127.0.0.1:" + std::to_string(server->port()) + "/put",
                                          {{"Content-Type", "audio/wav"}},
                                          [&](const dataio::UploadProgress& step) { progress.push_back(step); });
  const auto served = server->received(fuzz::kServerWait);
  if (!served) fuzz::server_unreached(server->port(), server->connected(), result ? "success" : result.error());
  const std::vector<Received>& received = *served;

  // Progress: first nothing sent, then never back and never past the file.
  FUZZ_CHECK(!progress.empty() && progress[0].sent_bytes == 0, "the first progress message sends nothing");
  for (std::size_t i = 0; i < progress.size(); ++i) {
    FUZZ_CHECK(progress[i].total_bytes == content.size(), "progress names the file's size");
    FUZZ_CHECK(progress[i].sent_bytes <= content.size(), "progress never runs past the file");
    if (i > 0) FUZZ_CHECK(progress[i].sent_bytes > progress[i - 1].sent_bytes, "each piece moves progress on");
  }
  FUZZ_CHECK(received.size() == 1, "one request, never a second");
  const bool whole = received[0].body_size == content.size() &&
                     std::memcmp(received[0].body.get(), content.data(), content.size()) == 0;
  const bool progress_ended = progress.back().sent_bytes == content.size();
  if (result) {
    FUZZ_CHECK(whole, "a success means the server read the file whole");
    FUZZ_CHECK(progress_ended, "a success's progress ends at the file's size");
  }
  if (when == When::kAfterRequest) {
    FUZZ_CHECK(whole, "the server gets the file whole");
    FUZZ_CHECK(progress_ended, "progress ends at the file's size once the file went out");
  }

  // Whatever comes back, the answer is one of the upload's own.
  if (!result) {
    const std::string& text = result.error();
    FUZZ_CHECK(text.starts_with(kRefused) || text.starts_with(kUnavailable), "a failure says the storage's part");
    FUZZ_CHECK(text.size() > kUnavailable.size(), "a failure says why");
  }
  if (when == When::kEarlyThenClose) {
    // The server stopped reading well before the end: what the client can
    // still push cannot hold the rest, so the send breaks off, whatever the
    // answer said. A refusal's head may be lost to the reset; never a
    // success, and never the file shown as gone.
    FUZZ_CHECK(!whole, "the server stopped reading before the end");
    FUZZ_CHECK(!result, "a success's head with a send cut short is never a success");
    FUZZ_CHECK(!progress_ended, "a send cut short never shows the file as gone");
    return 0;
  }
  // A status line read the same by every client decides, whatever follows.
  const int first = strict_status(answer.bytes);
  if (first >= 300) {
    FUZZ_CHECK(!result && result.error() == std::string(kRefused) + dataio::detail::status_text(first),
               "an answer at 300 or above is refused as its status line says");
  } else if (first >= 200) {
    FUZZ_CHECK(result || result.error().starts_with(kUnavailable), "a success's head is never a refusal");
  }
  // The scripted answers, whole or garbled.
  if (answer.status >= 300) {
    FUZZ_CHECK(!result && result.error() == std::string(kRefused) + dataio::detail::status_text(answer.status),
               "a refusal is refused as that status, however its head goes on");
  } else if (answer.status >= 200) {
    if (answer.garbled) {
      FUZZ_CHECK(!result && result.error().starts_with(kUnavailable), "a success whose head breaks is no success");
    } else if (when == When::kEarlyThenReadOn && answer.status == 204) {
      // A 204 has no body, and this one says the connection closes: the
      // exchange is over at its head, and the client sends no more.
      FUZZ_CHECK(result || result.error().starts_with(kUnavailable), "a success's head is never a refusal");
    } else {
      // Early or not: a server that reads the whole file and answers a
      // success has stored it.
      FUZZ_CHECK(result.has_value(), "a success is a success");
    }
  }
  return 0;
}
