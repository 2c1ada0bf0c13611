#include "dataio/download.hpp"

#include <sys/stat.h>

#include <optional>

#include "cloud_download/next_hop.hpp"
#include "detail/file_util.hpp"
#include "detail/http.hpp"
#include "detail/sha256.hpp"
#include "detail/temp_file.hpp"
#include "storage.hpp"
#include "dataio/text_files.hpp"

namespace dataio {

namespace {

constexpr int kMaxRequests = 6;
constexpr std::string_view kNoConnection = "Не удалось подключиться к облаку. Проверьте соединение.";

std::string too_large(const DownloadRequest& request) {
  if (request.size_bytes)
    return "облако прислало больше данных, чем заявлено для " + request.file_name + " (" +
           std::to_string(*request.size_bytes) + " байт)";
  return "файл " + request.file_name + " больше предела загрузки (" +
         std::to_string(kUndeclaredDownloadCeiling >> 30) + " ГБ)";
}

std::string too_short(const DownloadRequest& request, std::uint64_t received, std::uint64_t stated) {
  return "облако прислало меньше данных, чем заявлено для " + request.file_name + " (" + std::to_string(received) +
         " из " + std::to_string(stated) + " байт)";
}

// One request and what came back; the body, when the status is a success,
// goes straight through the hash into the temporary file, up to the limit.
struct Exchange {
  const DownloadRequest* request = nullptr;
  CURL* handle = nullptr;
  detail::ResponseHead head;
  std::optional<detail::TempFile> temp;
  detail::Sha256* hash = nullptr;
  std::uint64_t limit = kUndeclaredDownloadCeiling;
  std::uint64_t received = 0;
  std::optional<std::string> local_error;  // our own failure inside a callback

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& exchange = *static_cast<Exchange*>(self);
    const size_t length = size * count;
    if (!exchange.head.feed(std::string_view(data, length), exchange.handle)) return length;
    // The head is complete. Anything but a success ends the transfer here:
    // a redirect's or a refusal's body is never read.
    if (exchange.head.status < 200 || exchange.head.status > 299) return 0;
    // A length announced past the limit ends the call before any byte is kept.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(exchange.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<std::uint64_t>(announced) > exchange.limit) {
      exchange.local_error = too_large(*exchange.request);
      return 0;
    }
    auto temp = detail::TempFile::create(exchange.request->folder);
    if (!temp) {
      exchange.local_error = temp.error();
      return 0;
    }
    exchange.temp.emplace(std::move(*temp));
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto& exchange = *static_cast<Exchange*>(self);
    const size_t length = size * count;
    if (!exchange.temp) return 0;
    if (length > exchange.limit - exchange.received) {
      exchange.local_error = too_large(*exchange.request);
      return 0;
    }
    exchange.received += length;
    exchange.hash->update(data, length);
    if (auto written = exchange.temp->write_all(std::string_view(data, length)); !written) {
      exchange.local_error = written.error();
      return 0;
    }
    return length;
  }
};

// What the musician reads when the body of a success breaks off: the
// program's own words, never the HTTP client's. A body short of a length
// stated for it (by the registry, or else by the server) says how short.
std::string body_failure(const DownloadRequest& request, const Exchange& exchange, CURLcode code) {
  if (code == CURLE_OPERATION_TIMEDOUT) return "облако перестало присылать данные файла " + request.file_name;
  std::optional<std::uint64_t> stated = request.size_bytes;
  curl_off_t announced = -1;
  if (!stated && curl_easy_getinfo(exchange.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
      announced >= 0) {
    stated = static_cast<std::uint64_t>(announced);
  }
  if (stated && exchange.received < *stated) return too_short(request, exchange.received, *stated);
  return "облако оборвало передачу файла " + request.file_name;
}

}  // namespace

core::Result<std::string> download_audio_to_folder(const DownloadRequest& request) {
  TS_TRY(start, storage_url(request.url));
  if (auto name = audio_name(request.file_name); !name) return core::fail(name.error());
  if (auto made = detail::create_dir_all(request.folder); !made) {
    return core::fail(request.folder + ": " + made.error());
  }
  const std::string target = detail::join(request.folder, request.file_name);
  const std::string reply = detail::lossy_utf8(target);
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) {
    if (request.checksum.empty()) return reply;
    TS_TRY(digest, file_checksum(target));
    if (detail::equal_ignoring_ascii_case(digest.checksum, request.checksum)) return reply;
    return core::fail("В медиатеке уже есть другой файл «" + request.file_name +
                      "». Выберите отдельную папку для получения репертуара");
  }

  TS_TRY(client, detail::new_client());
  CURL* curl = client.get();
  Address current = std::move(start);
  bool send_authorization = !request.authorization.empty();
  detail::Sha256 hash;
  Exchange exchange;
  exchange.request = &request;
  exchange.handle = curl;
  exchange.limit = request.size_bytes.value_or(kUndeclaredDownloadCeiling);
  exchange.hash = &hash;
  for (int round = 1;; ++round) {
    if (send_authorization && !detail::valid_header_value(request.authorization)) {
      return core::fail(std::string(kNoConnection));
    }
    detail::HeaderList headers;
    if (send_authorization) {
      if (auto added = detail::append_header(headers, "Authorization", request.authorization); !added) {
        return core::fail(std::string(kNoConnection));
      }
    }
    const std::string url = current.href();
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    set(CURLOPT_HEADERDATA, &exchange);
    set(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    set(CURLOPT_WRITEDATA, &exchange);
    // A server that stops sending would otherwise hold the call, and the
    // interface waiting on it, forever.
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, detail::stall_seconds());
    if (rc != CURLE_OK) return core::fail(curl_easy_strerror(rc));

    exchange.head = {};
    rc = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (exchange.local_error) return core::fail(*exchange.local_error);
    if (!exchange.head.complete) {
      // A refusal stays one even when the rest of its head is garbled.
      if (exchange.head.opened_status >= 400) {
        return core::fail("облако отказало: " + detail::status_text(exchange.head.opened_status));
      }
      return core::fail(std::string(kNoConnection));
    }
    const int status = exchange.head.status;
    if (status >= 300 && status <= 399) {
      if (!exchange.head.location || !exchange.head.location_usable) {
        return core::fail("Облако вернуло перенаправление без адреса.");
      }
      TS_TRY(hop, cloud_download::next_hop(current, *exchange.head.location, send_authorization));
      if (round == kMaxRequests) return core::fail("Облако отправило слишком много перенаправлений.");
      current = std::move(hop.address);
      send_authorization = hop.send_authorization;
      continue;
    }
    if (status < 200 || status > 299) return core::fail("облако отказало: " + detail::status_text(status));
    if (rc != CURLE_OK) return core::fail(body_failure(request, exchange, rc));
    break;
  }

  // A body that ends early (the server closed the connection, having
  // announced no length) is not the registry's file, whatever its checksum.
  if (request.size_bytes && exchange.received < *request.size_bytes) {
    return core::fail(too_short(request, exchange.received, *request.size_bytes));
  }
  detail::TempFile& temp = *exchange.temp;
  const std::string digest = hash.hex();
  if (!request.checksum.empty() && !detail::equal_ignoring_ascii_case(digest, request.checksum)) {
    return core::fail("контрольная сумма " + request.file_name + " не совпала");
  }
  if (auto synced = temp.sync(); !synced) return core::fail(synced.error());
  if (auto renamed = temp.replace(target); !renamed) return core::fail(renamed.error());
  return reply;
}

}  // namespace dataio
