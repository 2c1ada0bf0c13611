#pragma once
// What the download and the upload share around libcurl. Internal to dataio.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dataio::detail {

// Default: under 1 byte per second for this long ends a download.
inline constexpr long kDefaultStallSeconds = 60;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// A handle with redirects off, only http and https, no signals, and the
// test hooks' certificate bundle when one is set. Error: the client's text.
core::Result<Curl> new_client();

// Adds "Name: value" (or "Name;" for an empty value, which libcurl would
// otherwise read as "remove this header").
core::Result<void> append_header(HeaderList& list, std::string_view name, std::string_view value);

// What the test hooks set (test_hooks.hpp): a certificate bundle to trust
// instead of the system's ("" for the system's), the stall limit, and the
// kernel's send buffer (0 for the system's).
std::string hooked_ca_file();
long stall_seconds();
int send_buffer();

// "404 Not Found"; "599 <unknown status code>" without a standard phrase.
std::string status_text(int status);

// Header names are tokens; values hold no control characters but tab.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// What arrives in a response head, one header line at a time. The status is
// the HTTP client's own reading of the status line: a header line that looks
// like one (a server may send "HTTP/1.1 200: x" inside a 404) is only a header.
struct ResponseHead {
  int status = 0;
  bool complete = false;           // the final (non-1xx) head has ended
  // The status of the head being read, once the client has read its status
  // line: a head that breaks off after a refusal's status line is still that
  // refusal, whatever line broke it.
  int opened_status = 0;
  std::optional<std::string> location;
  bool location_usable = true;     // false when it holds bytes other than tab and 32-126

  // Feeds one line as libcurl hands it over to `handle`'s header callback;
  // answers true at the end of the final head.
  bool feed(std::string_view line, CURL* handle);

 private:
  bool at_status_line_ = true;  // the next line opens a head
};

// The client's own text for a failed transfer.
std::string client_error(CURLcode code, const char* buffer);

}  // namespace dataio::detail
