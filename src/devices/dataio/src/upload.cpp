#include "dataio/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "detail/file_util.hpp"
#include "detail/http.hpp"
#include "storage.hpp"

namespace dataio {

namespace {

constexpr std::size_t kPiece = 1'048'576;

bool is_content_length(std::string_view name) {
  constexpr std::string_view kName = "content-length";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
    if (c != kName[i]) return false;
  }
  return true;
}

struct Body {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t read_total = 0;  // bytes taken from the file
  std::uint64_t sent = 0;        // saturating sum reported to the interface
  std::vector<char> buffer;
  std::size_t position = 0, filled = 0;
  const ProgressSink* on_progress = nullptr;
  std::optional<std::string> read_error;
  CURL* handle = nullptr;
  detail::ResponseHead head;
  // The message of the piece that completes the file waits until the
  // exchange is over and the client has sent the whole body: a send that
  // breaks off after the last read never shows the file as gone.
  bool last_step_held = false;
  // The transfer was ended here because the answer was settled (a refusal,
  // or a success with the whole body sent); the client then reports the
  // callback's stop, not a fault.
  bool settled = false;

  ~Body() {
    if (fd >= 0) ::close(fd);
  }

  std::uint64_t uploaded() const {
    curl_off_t count = 0;
    if (curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &count) != CURLE_OK || count < 0) return 0;
    return static_cast<std::uint64_t>(count);
  }
  bool sent_whole() const { return read_total == size && uploaded() == size; }
  void report() const { (*on_progress)(UploadProgress{sent, size}); }
  void release_last_step() {
    if (last_step_held && sent_whole()) {
      last_step_held = false;
      report();
    }
  }

  static size_t on_read(char* out, size_t size, size_t count, void* self) {
    auto& body = *static_cast<Body*>(self);
    if (body.position == body.filled) {
      if (body.read_total >= body.size) return 0;
      // Never more than was announced in Content-Length, even if the file grew.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, body.size - body.read_total));
      ssize_t got;
      do {
        got = ::read(body.fd, body.buffer.data(), want);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        body.read_error = detail::os_error(errno);
        return CURL_READFUNC_ABORT;
      }
      if (got == 0) return 0;  // the file shrank: the client reports the short body
      body.position = 0;
      body.filled = static_cast<std::size_t>(got);
      body.read_total += static_cast<std::uint64_t>(got);
      const std::uint64_t piece = static_cast<std::uint64_t>(got);
      body.sent = body.sent > std::numeric_limits<std::uint64_t>::max() - piece
                      ? std::numeric_limits<std::uint64_t>::max()
                      : body.sent + piece;
      if (body.read_total == body.size) {
        body.last_step_held = true;
      } else {
        body.report();
      }
    }
    const std::size_t take = std::min(size * count, body.filled - body.position);
    std::memcpy(out, body.buffer.data() + body.position, take);
    body.position += take;
    return take;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& body = *static_cast<Body*>(self);
    const size_t length = size * count;
    if (!body.head.feed(std::string_view(data, length), body.handle)) return length;
    // A refusal stands however much of the body went. A success stands only
    // once the whole body has followed it: a storage may answer early and
    // still read on, or answer and drop the connection with the file half
    // sent. Until then the client goes on sending.
    const bool success = body.head.status >= 200 && body.head.status <= 299;
    if (success && !body.sent_whole()) return length;
    body.settled = true;
    return 0;
  }

  // The reply's body is never kept. It is read through only after a success
  // that came before the whole request body: that exchange must end cleanly
  // for the early word to stand.
  static size_t on_response_body(char*, size_t size, size_t count, void*) { return size * count; }
};

// The connection was up and the exchange broke in the middle (the storage
// reset or closed it), as opposed to never reaching the storage.
bool broke_off(CURLcode code) {
  return code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING ||
         code == CURLE_PARTIAL_FILE;
}

// The program's words for an exchange that broke off: how far the file got,
// or that the body went whole and the answer did not.
std::string broken_off(const Body& body) {
  const std::uint64_t uploaded = body.uploaded();
  if (uploaded < body.size) {
    return "хранилище недоступно: передача файла оборвалась (отправлено " + std::to_string(uploaded) + " из " +
           std::to_string(body.size) + " байт)";
  }
  return "хранилище недоступно: ответ хранилища оборвался";
}

}  // namespace

core::Result<void> upload_file(const std::string& path, const std::string& url,
                               const std::map<std::string, std::string>& headers,
                               const ProgressSink& on_progress) {
  TS_TRY(address, storage_url(url));
  const auto path_error = [&](std::string text) { return core::fail(path + ": " + text); };
  if (detail::has_nul(path)) return path_error(std::string(detail::kNulInPath));
  Body body;
  body.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (body.fd < 0) return path_error(detail::os_error(errno));
  struct stat info {};
  if (::fstat(body.fd, &info) != 0) return path_error(detail::os_error(errno));
  body.size = static_cast<std::uint64_t>(info.st_size);
  body.on_progress = &on_progress;
  on_progress(UploadProgress{0, body.size});

  TS_TRY(client, detail::new_client());
  CURL* curl = client.get();
  body.handle = curl;
  // libcurl writes Content-Length from the announced size; its automatic
  // "Expect: 100-continue" is switched off so the request is exactly the
  // PUT, the length and the caller's headers.
  // ("Expect:" with nothing after the colon removes libcurl's own header.)
  detail::HeaderList list(curl_slist_append(nullptr, "Expect:"));
  if (!list) return core::fail("out of memory while building the request");
  for (const auto& [name, value] : headers) {
    if (!detail::valid_header_name(name)) return core::fail("хранилище запросило неверный заголовок: " + name);
    if (!detail::valid_header_value(value)) return core::fail("хранилище запросило неверное значение заголовка");
    // A second Content-Length would leave the request's length ambiguous to
    // every server and proxy on the way.
    if (is_content_length(name)) return core::fail("хранилище запросило неверный заголовок: " + name);
    if (auto added = detail::append_header(list, name, value); !added) return core::fail(added.error());
  }

  body.buffer.resize(kPiece);
  const std::string target = address.href();
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_URL, target.c_str());
  set(CURLOPT_UPLOAD, 1L);
  set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size));
  set(CURLOPT_READFUNCTION, &Body::on_read);
  set(CURLOPT_READDATA, &body);
  set(CURLOPT_HEADERFUNCTION, &Body::on_header);
  set(CURLOPT_HEADERDATA, &body);
  set(CURLOPT_WRITEFUNCTION, &Body::on_response_body);
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_ERRORBUFFER, error_buffer);
  if (rc != CURLE_OK) return core::fail(curl_easy_strerror(rc));

  rc = curl_easy_perform(curl);
  // Whatever the answer, a body that went out whole shows as gone.
  body.release_last_step();
  if (body.read_error) return core::fail("хранилище недоступно: " + *body.read_error);
  if (!body.head.complete) {
    // The status is the client's own reading of the status line: a refusal
    // stays one however its head goes on, even with a line that reads as a
    // success.
    const int opened = body.head.opened_status;
    if (opened >= 300) return core::fail("хранилище отказало: " + detail::status_text(opened));
    if (broke_off(rc)) return core::fail(broken_off(body));
    return core::fail("хранилище недоступно: " + detail::client_error(rc, error_buffer));
  }
  const int status = body.head.status;
  if (status < 200 || status > 299) return core::fail("хранилище отказало: " + detail::status_text(status));
  const bool done = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && body.settled);
  if (!done || !body.sent_whole()) return core::fail(broken_off(body));
  return {};
}

}  // namespace dataio
