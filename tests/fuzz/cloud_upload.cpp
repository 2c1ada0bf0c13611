// What a storage server answers to an upload, through the real upload:
// libcurl against a server on 127.0.0.1 that reads the whole request and
// then answers as the input scripts it. The status acted on is the one on
// the status line, whatever the rest of the head says: an answer at 300 or
// above is refused as that status, a success whose head breaks is no
// success, and nothing else is taken for one. The file's bytes reach the
// server whole, with progress that never runs past them.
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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "dataio/upload.hpp"
#include "detail/http.hpp"
#include "fuzz_check.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::array<int, 20> kStatuses = {200, 201, 202, 204, 206, 299, 300, 301, 302, 304,
                                           307, 308, 399, 400, 403, 404, 413, 500, 503, 599};
constexpr std::string_view kRefused = "хранилище отказало: ";
constexpr std::string_view kUnavailable = "хранилище недоступно: ";

struct Received {
  std::string head;
  std::string body;
};

class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  void script(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    received_.clear();
  }
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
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
      std::string bytes;
      char buffer[65536];
      std::size_t end = std::string::npos;
      while ((end = bytes.find("\r\n\r\n")) == std::string::npos && bytes.size() < 65'536) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
      }
      Received request;
      if (end != std::string::npos) {
        request.head = bytes.substr(0, end + 4);
        request.body = bytes.substr(end + 4);
        const std::size_t wanted = content_length(request.head);
        while (request.body.size() < wanted) {
          const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          request.body.append(buffer, static_cast<std::size_t>(got));
        }
      }
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(request);
        answer = answer_;
      }
      std::string_view rest = answer;
      while (!rest.empty()) {
        const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string answer_;
  std::vector<Received> received_;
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
  static Server* const server = new Server();
  static const fs::path file = fs::temp_directory_path() / ("tessaro-fuzz-upload-" + std::to_string(::getpid()));

  const auto pieces = fuzz::pieces(fuzz::text(data, size), '\x1e');
  const std::string content(pieces[0]);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  const Answer answer = scripted(pieces.size() > 1 ? pieces[1] : std::string_view());
  server->script(answer.bytes);

  std::vector<dataio::UploadProgress> progress;
  const auto result = dataio::upload_file(file.string(), "http://127.0.0.1:" + std::to_string(server->port()) + "/put",
                                          {{"Content-Type", "audio/wav"}},
                                          [&](const dataio::UploadProgress& step) { progress.push_back(step); });
  const auto received = server->received();

  // Progress: first nothing sent, then never back and never past the file.
  FUZZ_CHECK(!progress.empty() && progress[0].sent_bytes == 0, "the first progress message sends nothing");
  for (std::size_t i = 0; i < progress.size(); ++i) {
    FUZZ_CHECK(progress[i].total_bytes == content.size(), "progress names the file's size");
    FUZZ_CHECK(progress[i].sent_bytes <= content.size(), "progress never runs past the file");
    if (i > 0) FUZZ_CHECK(progress[i].sent_bytes > progress[i - 1].sent_bytes, "each piece moves progress on");
  }
  FUZZ_CHECK(received.size() == 1, "one request, never a second");
  FUZZ_CHECK(received[0].body == content, "the server gets the file whole");
  FUZZ_CHECK(progress.back().sent_bytes == content.size(), "progress ends at the file's size");

  // Whatever comes back, the answer is one of the upload's own.
  if (!result) {
    const std::string& text = result.error();
    FUZZ_CHECK(text.starts_with(kRefused) || text.starts_with(kUnavailable), "a failure says the storage's part");
    FUZZ_CHECK(text.size() > kUnavailable.size(), "a failure says why");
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
    } else {
      FUZZ_CHECK(result.has_value(), "a success is a success");
    }
  }
  return 0;
}
