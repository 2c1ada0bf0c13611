// What a storage server and the hosts its redirects lead to send, through the
// real download: libcurl against two servers on 127.0.0.1 that answer each
// request as the input scripts it. A download keeps a file only when the last
// answer was a success whose body is exactly the stated size (and checksum),
// a refusal is answered as that refusal, no temporary file outlives a call,
// and an Authorization header never leaves the first origin. The redirect
// rules and the file names are also read on their own, line by line.
//
// The input, in pieces separated by a 0x1e byte:
//   first piece   byte 0: bit 0 an authorization, bit 1 a stated size (bytes
//                 1-2, little-endian), bit 2 a checksum (of the last scripted
//                 body; bit 3 spoils it). The rest, line by line: a storage
//                 address and redirect targets, and file names.
//   each further piece, the answer to one request in turn:
//     'R' then the bytes to send as they are, or
//     status (a byte picking from kStatuses), framing (a byte, kFraming),
//     location (a byte, kLocation), extras (bit 0: a header line that reads
//     as a status line; bit 1: an interim 100 head first), then the body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "address.hpp"
#include "cloud_download/next_hop.hpp"
#include "dataio/download.hpp"
#include "dataio/library.hpp"
#include "dataio/test_hooks.hpp"
#include "detail/file_util.hpp"
#include "detail/http.hpp"
#include "detail/sha256.hpp"
#include "fuzz_check.hpp"
#include "storage.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolder = "/library/audio";
constexpr std::string_view kNoConnection = "Не удалось подключиться к облаку. Проверьте соединение.";

constexpr std::array<int, 20> kStatuses = {200, 201, 204, 206, 299, 300, 301, 302, 303, 304,
                                           307, 308, 399, 400, 403, 404, 410, 500, 503, 599};
enum class Framing { exact, unsized, chunked, longer_length, shorter_length, count };
enum class Location { none, same_origin, other_host, other_port, from_body, count };

// ---------------------------------------------------------------- the scripted servers

struct Scripted {
  bool raw = false;
  std::string bytes;  // raw: sent as they are
  int status = 200;
  Framing framing = Framing::exact;
  Location location = Location::none;
  bool status_header = false;
  bool interim = false;
  std::string body;

  // The body the client can take in: what a 2xx answer delivers.
  std::string delivered() const {
    if (status == 204) return {};  // no content, whatever follows
    return framing == Framing::shorter_length ? body.substr(0, body.size() / 2) : body;
  }
  // Whether the answer is what the fields say: a Location taken from the
  // body may hold line ends or other bytes that make another head of it.
  bool as_scripted() const {
    if (raw) return false;
    if (location != Location::from_body) return true;
    return std::all_of(body.begin(), body.end(), [](char c) { return c == '\t' || (c >= 32 && c < 127); });
  }
};

struct Served {
  std::uint16_t port;
  std::string host;
  bool authorization;
  std::size_t answer;  // index into the script, or npos when none was left
};

class Servers {
 public:
  Servers() {
    for (auto& listener : listeners_) {
      listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      FUZZ_CHECK(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "a port to serve on");
      socklen_t length = sizeof address;
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
      listener.port = ntohs(address.sin_port);
      FUZZ_CHECK(::listen(listener.fd, 16) == 0, "a port to serve on");
      std::thread([this, &listener] { serve(listener); }).detach();
    }
  }

  std::uint16_t port(int which) const { return listeners_[static_cast<std::size_t>(which)].port; }

  void script(std::vector<Scripted> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    served_.clear();
  }
  // The requests served, once there is one (each is noted before its
  // answer goes out, but a client that gave up at once may return before
  // the server took its connection); none when none came within `limit`.
  std::vector<Served> served(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    served_changed_.wait_for(lock, limit, [this] { return !served_.empty(); });
    return served_;
  }
  const std::vector<Scripted>& answers() const { return answers_; }  // between calls only

 private:
  struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
  };

  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  static std::string header(std::string_view head, std::string_view name) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
      at += 2;
      const std::size_t end = head.find("\r\n", at);
      const std::string_view line = head.substr(at, end - at);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
    }
    return "\x01";  // absent
  }

  std::string response(const Scripted& answer) const {
    if (answer.raw) return answer.bytes;
    std::string out;
    if (answer.interim) out += "HTTP/1.1 100 Continue\r\n\r\n";
    out += "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
    if (answer.status_header) out += "HTTP/1.1 200 OK\r\n";
    out += "Connection: close\r\n";  // each request on a connection of its own
    switch (answer.location) {
      case Location::none: break;
      case Location::same_origin: out += "Location: /next\r\n"; break;
      case Location::other_host: out += "Location: http://localhost:" + std::to_string(port(0)) + "/x\r\n"; break;
      case Location::other_port: out += "Location: http://127.0.0.1:" + std::to_string(port(1)) + "/x\r\n"; break;
      case Location::from_body: out += "Location: " + answer.body + "\r\n"; break;
      case Location::count: break;
    }
    const std::string& body = answer.body;
    switch (answer.framing) {
      case Framing::exact:
      case Framing::count: out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; break;
      case Framing::unsized: out += "\r\n" + body; break;
      case Framing::chunked: {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        const std::size_t half = body.size() / 2;
        for (const std::string_view chunk : {std::string_view(body).substr(0, half), std::string_view(body).substr(half)}) {
          if (chunk.empty()) continue;
          char size[24];
          std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
          out += size;
          out.append(chunk);
          out += "\r\n";
        }
        out += "0\r\n\r\n";
        break;
      }
      case Framing::longer_length: out += "Content-Length: " + std::to_string(body.size() + 7) + "\r\n\r\n" + body; break;
      case Framing::shorter_length:
        out += "Content-Length: " + std::to_string(body.size() / 2) + "\r\n\r\n" + body;
        break;
    }
    return out;
  }

  void serve(Listener& listener) {
    for (;;) {
      const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65'536) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      std::string bytes;
      {
        std::lock_guard lock(mutex_);
        const std::size_t index = served_.size();
        const std::string authorization = header(head, "Authorization");
        served_.push_back({listener.port, header(head, "Host"), authorization != "\x01",
                           index < answers_.size() ? index : std::string::npos});
        if (index < answers_.size()) bytes = response(answers_[index]);
        served_changed_.notify_all();
      }
      send_all(fd, bytes);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  std::array<Listener, 2> listeners_;
  std::mutex mutex_;
  std::condition_variable served_changed_;
  std::vector<Scripted> answers_;
  std::vector<Served> served_;
};

std::string sha256(std::string_view bytes) {
  dataio::detail::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.hex();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Scripted scripted(std::string_view piece) {
  Scripted answer;
  if (!piece.empty() && piece[0] == 'R') {
    answer.raw = true;
    answer.bytes = std::string(piece.substr(1));
    return answer;
  }
  const auto byte = [&](std::size_t at) { return at < piece.size() ? static_cast<unsigned char>(piece[at]) : 0u; };
  answer.status = kStatuses[byte(0) % kStatuses.size()];
  answer.framing = static_cast<Framing>(byte(1) % static_cast<unsigned>(Framing::count));
  answer.location = static_cast<Location>(byte(2) % static_cast<unsigned>(Location::count));
  answer.status_header = (byte(3) & 1u) != 0;
  answer.interim = (byte(3) & 2u) != 0;
  answer.body = piece.size() > 4 ? std::string(piece.substr(4)) : std::string();
  return answer;
}

// The real download against the servers, as the input scripts them.
void download(std::string_view first, const std::vector<std::string_view>& answers) {
  static Servers* const servers = [] {
    dataio::test_hooks::set_stall_seconds(1);
    return new Servers();
  }();
  static const fs::path folder = fs::temp_directory_path() / ("tessaro-fuzz-download-" + std::to_string(::getpid()));
  fs::remove_all(folder);

  const auto byte = [&](std::size_t at) { return at < first.size() ? static_cast<unsigned char>(first[at]) : 0u; };
  const unsigned flags = byte(0);
  std::vector<Scripted> script;
  for (std::string_view piece : answers) script.push_back(scripted(piece));
  dataio::DownloadRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(servers->port(0)) + "/file";
  request.authorization = (flags & 1u) != 0 ? "Bearer t0ken" : "";
  request.folder = folder.string();
  request.file_name = "take.wav";
  if ((flags & 2u) != 0) request.size_bytes = byte(1) | (byte(2) << 8);
  if ((flags & 4u) != 0) {
    request.checksum = sha256(script.empty() ? std::string() : script.back().delivered());
    if ((flags & 8u) != 0) request.checksum[0] = request.checksum[0] == '0' ? '1' : '0';
  }
  servers->script(script);

  const auto result = dataio::download_audio_to_folder(request);
  // Every download asks the first server at least once.
  const auto served = servers->served(fuzz::kServerWait);
  if (served.empty()) fuzz::server_unreached(servers->port(0), false, result ? "success" : result.error());
  const fs::path target = folder / request.file_name;

  // Never a temporary file left, and a file only on success.
  std::vector<std::string> names;
  if (fs::exists(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  }
  if (result) {
    FUZZ_CHECK(names == std::vector<std::string>{request.file_name}, "a success keeps the file and nothing else");
  } else {
    FUZZ_CHECK(names.empty(), "a failure keeps nothing");
  }

  FUZZ_CHECK(served.size() <= 6, "at most six requests");
  bool left = false;
  for (const Served& one : served) {
    left = left || one.port != servers->port(0) || one.host != "127.0.0.1:" + std::to_string(servers->port(0));
    FUZZ_CHECK(!one.authorization || (!request.authorization.empty() && !left),
               "Authorization goes only to the first origin, and not again once the download left it");
  }

  std::string file;
  if (result) {
    file = read_file(target);
    if (request.size_bytes) FUZZ_CHECK(file.size() == *request.size_bytes, "a kept file is the size stated");
    if (!request.checksum.empty()) FUZZ_CHECK(sha256(file) == request.checksum, "a kept file has its checksum");
  }
  if (served.back().answer == std::string::npos) {
    FUZZ_CHECK(!result, "no answer is no file");
    return;
  }
  const Scripted& last = script[served.back().answer];
  if (!last.as_scripted()) return;  // anything goes, within the rules above
  const bool success = last.status >= 200 && last.status <= 299;
  if (last.status >= 400) {
    FUZZ_CHECK(!result && result.error() == "облако отказало: " + dataio::detail::status_text(last.status),
               "a refusal is answered as that refusal");
  } else if (!success) {
    FUZZ_CHECK(!result, "a redirect not followed is no file");
  } else if (last.status_header) {
    FUZZ_CHECK(!result && result.error() == kNoConnection, "a success with a garbled head is not taken");
  } else if (last.framing == Framing::longer_length && last.status != 204) {  // a 204 has no body to cut
    // The connection closes seven bytes short of the length announced: the
    // musician reads how short, against the size the registry states, or
    // else against the server's length.
    const std::string& name = request.file_name;
    const std::uint64_t announced = last.body.size() + 7;
    if (request.size_bytes && announced > *request.size_bytes) {
      FUZZ_CHECK(!result && result.error() == "облако прислало больше данных, чем заявлено для " + name + " (" +
                                                  std::to_string(*request.size_bytes) + " байт)",
                 "a length announced past the stated size is refused");
    } else {
      FUZZ_CHECK(!result && result.error() == "облако прислало меньше данных, чем заявлено для " + name + " (" +
                                                  std::to_string(last.body.size()) + " из " +
                                                  std::to_string(request.size_bytes.value_or(announced)) + " байт)",
                 "a body cut short of its announced length is refused in the program's own words");
    }
  } else {
    const std::string body = last.delivered();
    const std::string& name = request.file_name;
    if (request.size_bytes && body.size() > *request.size_bytes) {
      FUZZ_CHECK(!result && result.error() == "облако прислало больше данных, чем заявлено для " + name + " (" +
                                                  std::to_string(*request.size_bytes) + " байт)",
                 "a body past the stated size is refused");
    } else if (request.size_bytes && body.size() < *request.size_bytes) {
      FUZZ_CHECK(!result && result.error() == "облако прислало меньше данных, чем заявлено для " + name + " (" +
                                                  std::to_string(body.size()) + " из " +
                                                  std::to_string(*request.size_bytes) + " байт)",
                 "a body short of the stated size is refused");
    } else if (!request.checksum.empty() && sha256(body) != request.checksum) {
      FUZZ_CHECK(!result && result.error() == "контрольная сумма " + name + " не совпала",
                 "a body of another checksum is refused");
    } else {
      FUZZ_CHECK(result.has_value(), "a whole body is kept");
      FUZZ_CHECK(file == body, "the kept file is the body");
    }
  }
}

// ---------------------------------------------------------------- addresses and names, as text

void check_address(const dataio::Address& address) {
  const std::string href = address.href();
  auto again = dataio::parse_address(href);
  FUZZ_CHECK(again.has_value(), "a written address reads back");
  FUZZ_CHECK(again->href() == href, "a written address reads back the same");
  FUZZ_CHECK(dataio::same_origin(*again, address), "a written address keeps its origin");
}

void check_name(std::string_view name) {
  if (!dataio::audio_name(name)) return;
  const fs::path target = fs::path(dataio::detail::join(kFolder, name)).lexically_normal();
  FUZZ_CHECK(target.parent_path() == fs::path(kFolder), "an accepted name stays inside its folder");
  FUZZ_CHECK(target.filename() == fs::path(std::string(name)).filename(), "a name is one file");
}

void check_texts(const std::vector<std::string_view>& lines) {
  // A redirect chain: the first line is the address the interface asked
  // for, each later one where the last hop sent the download.
  auto first = dataio::storage_url(lines[0]);
  if (first) {
    FUZZ_CHECK(!first->has_credentials(), "a storage address carries no credentials");
    check_address(*first);
    dataio::Address current = *first;
    bool authorized = true;
    bool left_origin = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto hop = dataio::cloud_download::next_hop(current, lines[i], authorized);
      if (!hop) break;
      check_address(hop->address);
      left_origin = left_origin || !dataio::same_origin(hop->address, *first);
      FUZZ_CHECK(!hop->send_authorization || !left_origin, "Authorization never leaves the first origin");
      FUZZ_CHECK(!hop->send_authorization || authorized, "Authorization once dropped never comes back");
      authorized = hop->send_authorization;
      current = hop->address;
    }
  }
  // File names: of a download, and of the library's search and imports.
  std::vector<std::string> names;
  for (std::string_view line : lines) {
    check_name(line);
    names.emplace_back(line);
    check_name(dataio::import_name(std::string(line), 2));
  }
  for (const auto& wanted : dataio::wanted_names(names)) {
    const fs::path target = fs::path(dataio::detail::join(kFolder, wanted)).lexically_normal();
    FUZZ_CHECK(target.parent_path() == fs::path(kFolder), "a wanted name stays inside its folder");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::pieces(fuzz::text(data, size), '\x1e');
  const std::string_view first = pieces[0];
  check_texts(fuzz::pieces(first.size() > 3 ? first.substr(3) : std::string_view()));
  download(first, std::vector<std::string_view>(pieces.begin() + 1, pieces.end()));
  return 0;
}
