/*
 * Prepares libcurl handles, builds and checks request headers, and reads response heads.
 * new_client hands out a handle with its options already set, and append_header grows a list owned
 * by a smart pointer. ResponseHead::feed takes header lines one by one and keeps its place between
 * calls in its own fields. It must get the lines in order, because the line that ends an interim
 * head makes the next one count as a status line. The handle given to it must be the one doing the
 * transfer, since the status is asked of that handle.
 */
#include "detail/http.hpp"

#include <sys/socket.h>

#include <mutex>
#include <utility>


namespace dataio {

namespace detail {

namespace {

bool is_tchar(char c) {
  // Plain ASCII ranges, so the answer does not depend on the locale as isalnum would.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (char t : std::string_view("!#$%&'*+-.^_`|~")) {
    if (c == t) return true;
  }
  return false;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The line's own CR LF can only stand at the end, so those two are stripped here and not at the
  // front.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Adding 32 turns "A" (65) into "a" (97); bytes outside A-Z are compared as they are.
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Gives null for a status without a phrase in the list; status_text then writes its placeholder.
const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

// libcurl calls this once a socket exists and before it connects. The answer is OK whatever
// setsockopt returns, so a refused size does not stop the transfer.
int set_send_buffer(void*, curl_socket_t socket, curlsocktype) {
  const int bytes = send_buffer();
  if (bytes > 0) ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  return CURL_SOCKOPT_OK;
}

}  // namespace

core::Result<Curl> new_client() {
  static std::once_flag global_init;
  static CURLcode init_result = CURLE_OK;
  // Runs once per process, even with several threads asking for their first client. The result is
  // kept, so a failed start is reported to later callers as well.
  std::call_once(global_init, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) return core::fail(curl_easy_strerror(init_result));
  Curl handle(curl_easy_init());
  if (!handle) return core::fail("failed to initialise the HTTP client");
  CURL* h = handle.get();
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    // After the first failure the remaining options are skipped and rc keeps that code, so one
    // test after the last option covers them all.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Behind a proxy the tunnel's own "200 Connection established" must not be
  // taken for the storage's answer.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (send_buffer() > 0) set(CURLOPT_SOCKOPTFUNCTION, &set_send_buffer);
  const std::string ca_file = hooked_ca_file();
  // Clearing the directory as well keeps certificates from the default one out. libcurl copies
  // string options, so ca_file may end with this function.
  if (!ca_file.empty()) {
    set(CURLOPT_CAINFO, ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (rc != CURLE_OK) return core::fail(curl_easy_strerror(rc));
  return handle;
}

core::Result<void> append_header(HeaderList& list, std::string_view name, std::string_view value) {
  std::string line(name);
  if (value.empty()) {
    line += ';';
  } else {
    line += ": ";
    line.append(value);
  }
  // On failure the old list is untouched and still owned by the caller's pointer. On success the
  // result is normally the same first node as before, so the pointer must let go before it takes
  // the result: reset alone would free the very nodes it is given.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return core::fail("out of memory while building the request");
  (void)list.release();
  list.reset(grown);
  return {};
}

std::string status_text(int status) {
  const char* phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase != nullptr ? phrase : "<unknown status code>");
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (char c : value) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
    // refused as control characters.
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

bool ResponseHead::feed(std::string_view line, CURL* handle) {
  // libcurl reads the status line itself (three digits, or the response
  // fails) before it hands the line over: its answer is the one to act on.
  const auto client_status = [handle] {
    // libcurl writes this value through a pointer to long, so a narrower variable would be
    // overrun.
    long code = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
    return static_cast<int>(code);
  };
  if (at_status_line_) {
    // A head of its own after an interim (1xx) one: what came before is gone.
    at_status_line_ = false;
    location.reset();
    location_usable = true;
    // Set as soon as the head opens, while status waits for its end. A 403 head that breaks off
    // midway, with no interim head before it, leaves opened_status 403, status 0 and complete
    // false.
    opened_status = client_status();
    return false;
  }
  // libcurl ends a head at any line that starts with a carriage return or a
  // line feed ("\r\r\n" too) and goes on with the body or stops sending:
  // the head ends there for this reader as well.
  if (!line.empty() && (line.front() == '\r' || line.front() == '\n')) {
    status = client_status();
    // An interim head only prepares for the next one: for 100 followed by 200, the first blank
    // line answers false and the second true.
    if (status >= 100 && status < 200) {
      at_status_line_ = true;
      return false;
    }
    complete = true;
    return true;
  }
  const auto colon = line.find(':');
  // The first Location in a head wins; later ones are passed over.
  if (colon == std::string_view::npos || location) return false;
  if (!iequals(line.substr(0, colon), "location")) return false;
  const std::string_view value = trim(line.substr(colon + 1));
  // Checked after trimming, so the line's own CR LF does not count against the value. An unusable
  // value is still stored, which keeps it distinct from an absent one.
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) location_usable = false;
  }
  location = std::string(value);
  return false;
}

std::string client_error(CURLcode code, const char* buffer) {
  // A null or empty buffer falls back on libcurl's general text for the code.
  if (buffer != nullptr && buffer[0] != '\0') return buffer;
  return curl_easy_strerror(code);
}

}  // namespace detail
}  // namespace dataio
