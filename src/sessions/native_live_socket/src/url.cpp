/*
 * Checks a group socket URL and rebuilds it with the protocol parameters this client speaks.
 * socket_target parses the text, lets through only an accepted scheme, host and path, then splits
 * the query into decoded pairs. It takes the room code from those pairs, encodes them again and
 * returns the new URL together with the code. Decoding and encoding both follow the form rules, so
 * a value keeps its meaning on the way through.
 */
#include "native_live_socket/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <utility>
#include <vector>

namespace native_live_socket {
namespace {

using Pair = std::pair<std::string, std::string>;

// Returns -1 for a character that is no hex digit, which is why form_decode tests for >= 0 before
// it combines two of them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: '+' is a space, a broken
// percent sequence stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a literal '+'. Skipping the two digits keeps them from being
      // copied as text.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its name or value. Order and
// duplicates are kept and empty items dropped: "a=1&&b" gives ("a", "1") and ("b", ""). Only the
// first '=' separates, so "k=x=y" has the value "x=y".
std::vector<Pair> form_pairs(std::string_view query) {
  std::vector<Pair> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the last item would be read forever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(item), std::string{});
    } else {
      pairs.emplace_back(form_decode(item.substr(0, eq)), form_decode(item.substr(eq + 1)));
    }
  }
  return pairs;
}

void form_encode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // char may be signed: a negative value is invalid for isalnum and would index kHex out of
    // range. '/' is 0x2F and becomes "%2F".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address() == boost::urls::ipv4_address::loopback();
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address() == boost::urls::ipv6_address::loopback();
    case boost::urls::host_type::name:
      return lower(url.encoded_host()) == "localhost";
    default:
      return false;
  }
}

}  // namespace

core::Result<SocketTarget> socket_target(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return core::fail("invalid group socket URL");
  }
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  const std::string scheme(url.scheme());
  const bool allowed_scheme = scheme == "wss" || (scheme == "ws" && loopback_host(url));
  if (!allowed_scheme || !url.encoded_user().empty() || !url.encoded_password().empty() || url.has_fragment() ||
      !std::string_view(url.encoded_path()).ends_with("/live-sessions/ws")) {
    return core::fail("invalid group socket endpoint");
  }
  const auto pairs = url.has_query() ? form_pairs(url.encoded_query()) : std::vector<Pair>{};
  const Pair* code = nullptr;
  for (const auto& pair : pairs) {
    if (pair.first == "code") {
      code = &pair;
      break;
    }
  }
  if (code == nullptr) return core::fail("missing room code");
  const std::string& digits = code->second;
  if (digits.size() != 6) return core::fail("invalid room code");
  // The code stays text, so leading zeros survive: "004217" is returned as it is.
  for (const char c : digits) {
    if (c < '0' || c > '9') return core::fail("invalid room code");
  }
  std::string query;
  auto append = [&query](std::string_view name, std::string_view value) {
    if (!query.empty()) query.push_back('&');
    form_encode(query, name);
    query.push_back('=');
    form_encode(query, value);
  };
  for (const auto& [name, value] : pairs) {
    // The caller's values are dropped so that each name appears once, with the values below:
    // "code=123456&start_protocol=3" becomes
    // "code=123456&queue_failure_protocol=1&start_protocol=4".
    if (name == "start_protocol" || name == "queue_failure_protocol") continue;
    append(name, value);
  }
  append("queue_failure_protocol", "1");
  append("start_protocol", "4");
  url.set_encoded_query(query);
  return SocketTarget{std::string(url.buffer()), digits};
}

}  // namespace native_live_socket
