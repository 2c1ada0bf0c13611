// Boost.URL follows RFC 3986; the browser rules that differ (dropped tabs and
// line breaks, backslashes, extra slashes after the scheme, short and hex IPv4
// forms, IPv6 written shortest, lower-case names, default ports) are applied
// around it here.
#include "address.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace dataio {

namespace {

namespace urls = boost::urls;

// Decides which rules an address gets. These schemes have their authority read by read_authority
// and an empty path turned into "/"; other schemes go to Boost.URL as they are, after
// encode_loose.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// No value for a scheme without a known default. read_authority uses this to drop a redundant port
// and effective_port to put it back, so both must agree on the same table.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ASCII only and independent of the locale; bytes from 0x80 up pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leading and trailing controls and blanks go; tabs and line breaks anywhere.
std::string cleaned(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  for (char c : text.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The scheme in front of the first ":", if the text starts with one.
std::optional<std::string> scheme_of(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return lowered(text.substr(0, i));
    // A character no scheme may hold, met before any ":", makes the text relative: "a/b:c" stops
    // at "/" and has no scheme.
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// Bytes a browser would percent-encode instead of refusing.
std::string encode_loose(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // "%" is not in this list, so escapes already in the text are kept and not encoded twice. A
    // space becomes "%20".
    const bool escape = u >= 0x80 || u < 0x20 || u == 0x7F || c == ' ' || c == '"' || c == '<' || c == '>' ||
                        c == '`' || c == '{' || c == '}' || c == '|' || c == '^' || c == '\\';
    if (escape) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Answers 0 to 15, or -1 for a character that is no hex digit; callers test the sign before using
// the value.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes one pass only, so "%2541" gives "%41". A "%" without two hex digits after it stays as it
// is, and special_host then refuses it through forbidden_in_domain.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, 0x hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // The prefix is cut off before the digits are read, so a bare "0x" counts as 0. A lone "0" is
  // too short for either prefix and is read as decimal.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_value(c);
    // hex_value takes a to f for any radix, so the digit is checked against the radix here: "08"
    // is refused because 8 is no octal digit.
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Tests before multiplying, so the sum below cannot wrap round to a small number that would
    // pass as valid. Once at the maximum, the value stays there for the remaining digits.
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(radix)) {
      value = UINT64_MAX;  // far above any valid part; refused below
      continue;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Answers at least one part, even for an empty host, so callers may use back(). The views point
// into the caller's text and must not outlive it.
std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed: "1.2.3.4." has four parts. Empty parts elsewhere stay, and
  // ipv4_number refuses them.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// True means the host must be a valid IPv4 address or be refused; it can no longer pass as a name.
bool ends_in_number(std::string_view host) {
  const auto parts = dot_parts(host);
  const std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  // The plain digit test is needed beside ipv4_number: "09" is no valid octal number, yet a host
  // ending in it has to reach ipv4_host and fail there.
  return digits || ipv4_number(last).has_value();
}

core::Result<std::string> ipv4_host(std::string_view host) {
  const auto parts = dot_parts(host);
  if (parts.size() > 4) return core::fail("IPv4 address with too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return core::fail("IPv4 address part is not a number");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return core::fail("IPv4 address part out of range");
  }
  // The last part fills all bytes the earlier ones leave. With "127.1" there are two parts, so
  // spare is 3 and the last part must be below 256^3 = 16777216.
  const std::size_t spare = 5 - numbers.size();
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < spare; ++i) limit *= 256;
  if (numbers.back() >= limit) return core::fail("IPv4 address out of range");
  std::uint64_t value = numbers.back();
  // The first part goes to the top byte, the next one below it. For "127.1" this is 1 + (127 <<
  // 24), which prints as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
         std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

// Writes the one bracketed, lower-case form of the address, without leading zeros, so that hosts
// can be compared as strings.
std::string ipv6_text(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The first longest run of at least two zero pieces becomes "::".
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
    // Starting from a length of 1, the strict comparison passes over single zero pieces and keeps
    // the earlier of two equally long runs.
    if (j - i > best_length) best = i, best_length = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // After an earlier piece its own ":" is already written, so one more completes the "::";
      // only a run at the very start writes both. Seven zeros and a 1 give "[::1]".
      out += i == 0 ? "::" : ":";
      // The loop's own ++i takes the last step past the run.
      i += best_length - 1;
      continue;
    }
    std::string piece;
    unsigned value = pieces[static_cast<std::size_t>(i)];
    do {
      piece.insert(piece.begin(), kHex[value & 15]);
      value >>= 4;
    } while (value != 0);
    out += piece;
    if (i < 7) out += ':';
  }
  out += ']';
  return out;
}

// Applied to the decoded host, so a "%" here is either a broken escape or one that was itself
// encoded.
bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7F || c == '%') return true;
  for (char f : std::string_view("#/:<>?@[\\]^|")) {
    if (c == static_cast<unsigned char>(f)) return true;
  }
  return false;
}

// Decoding comes before the checks, so an escaped delimiter such as "%2F" is refused like a plain
// "/". Lower-casing comes before the number test, whose result picks between IPv4 and a name.
core::Result<std::string> special_host(std::string_view encoded) {
  const std::string decoded = percent_decoded(encoded);
  if (decoded.empty()) return core::fail("empty host");
  std::string host;
  for (char c : decoded) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Names outside ASCII would need IDNA; storage hosts never use them.
    if (u >= 0x80) return core::fail("host outside ASCII");
    if (forbidden_in_domain(u)) return core::fail("forbidden character in host");
    host += lower(c);
  }
  if (ends_in_number(host)) return ipv4_host(host);
  return host;
}

bool dot_segment(std::string_view segment) {
  return segment == "." || lowered(segment) == "%2e";
}

bool double_dot_segment(std::string_view segment) {
  const std::string s = lowered(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Walks the segments with a stack: ".." drops the one before it, and at the root it drops nothing.
// "/a/b/../c" gives "/a/c". A path that does not start with "/" is returned unchanged.
std::string without_dot_segments(std::string_view path) {
  if (!path.starts_with('/')) return std::string(path);
  std::vector<std::string_view> out;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment = path.substr(start, last ? std::string_view::npos : slash - start);
    if (double_dot_segment(segment)) {
      if (!out.empty()) out.pop_back();
      // A dot segment at the end names a directory, so an empty segment is added to keep the
      // closing slash: "/a/b/.." gives "/a/".
      if (last) out.push_back("");
    } else if (dot_segment(segment)) {
      if (last) out.push_back("");
    } else {
      out.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string result;
  for (auto segment : out) {
    result += '/';
    result.append(segment);
  }
  return result.empty() ? "/" : result;
}

// Path and query of a parsed reference; dot segments removed.
void take_path_and_query(const urls::url_view_base& url, bool special, Address& out) {
  out.path = without_dot_segments(std::string_view(url.encoded_path()));
  if (special && out.path.empty()) out.path = "/";
  // In resolve_address `out` starts as a copy of the base, whose query must not survive when the
  // resolved address has none. An empty query after "?" is still kept as present.
  out.query.reset();
  if (url.has_query()) out.query = std::string(url.encoded_query());
}

// The authority of a special address ("user:pass@host:port") is read here
// rather than by Boost.URL: its IPv4 grammar takes "127.0.0.1" out of
// "127.0.0.1.example.com" and leaves the rest to the path.
core::Result<void> read_authority(std::string_view authority, Address& out) {
  // The last "@" ends the user information, so an earlier one stays part of it. The first ":"
  // inside then splits name and password, which lets a password hold further colons. Both stay
  // percent-encoded.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    out.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) out.password = std::string(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  bool has_port = false;
  // Brackets are handled first because the colons inside an IPv6 address would otherwise be taken
  // for the port separator.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return core::fail("unclosed IPv6 address");
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return core::fail("text after an IPv6 address");
      port = after.substr(1);
      has_port = true;
    }
    const std::string inside(host.substr(1, host.size() - 2));
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, inside.c_str(), bytes.data()) != 1) return core::fail("invalid IPv6 address");
    out.host = ipv6_text(bytes);
  } else {
    // Only the last ":" can start a port. With "a:b:80" the host is "a:b", which special_host
    // refuses because of its colon.
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
    TS_TRY(name, special_host(host));
    out.host = std::move(name);
  }
  // "host:" with nothing after the colon counts as having no port.
  if (has_port && !port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return core::fail("port is not a number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so the value is at most 65535 * 10 + 9 before it is refused and
      // cannot overflow, however long the text is.
      if (value > 65535) return core::fail("port out of range");
    }
    if (default_port(out.scheme) != value) out.port = static_cast<std::uint16_t>(value);
  }
  return {};
}

// Expects text that cleaned() has been through. Special schemes are split by hand and only their
// path and query go through Boost.URL; others are parsed by it whole.
core::Result<Address> parse_absolute(std::string text) {
  auto scheme = scheme_of(text);
  if (!scheme) return core::fail("not an absolute address");
  Address out;
  out.scheme = *scheme;
  if (is_special(*scheme)) {
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    std::string_view rest = std::string_view(text).substr(scheme->size() + 1);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const std::string encoded = encode_loose(rest);
    // The authority ends at the first "/", "?" or "#". Without one, the whole rest is authority
    // and the tail below is just the placeholder address.
    const auto end = encoded.find_first_of("/?#");
    const std::string_view authority = std::string_view(encoded).substr(0, end);
    if (auto read = read_authority(authority, out); !read) return core::fail(read.error());
    // Boost.URL checks the rest under a placeholder host.
    const std::string tail = *scheme + "://h" + (end == std::string::npos ? "" : encoded.substr(end));
    auto parsed = urls::parse_uri(tail);
    if (!parsed) return core::fail(parsed.error().message());
    take_path_and_query(*parsed, true, out);
    return out;
  }
  const std::string encoded = encode_loose(text);
  auto parsed = urls::parse_uri(encoded);
  if (!parsed) return core::fail(parsed.error().message());
  const urls::url_view& url = *parsed;
  // An address such as "mailto:x" has no authority, and its host stays unset. With an authority
  // the host is set even when empty, which makes href write the "//" again.
  if (url.has_authority()) {
    out.username = std::string(url.encoded_user());
    if (url.has_password()) out.password = std::string(url.encoded_password());
    out.host = lowered(std::string_view(url.encoded_host()));
    if (url.has_port() && !url.port().empty()) {
      const auto number = url.port_number();
      // port_number answers 0 also for a number that does not fit, so 0 is accepted only when the
      // text is really "0".
      if (number == 0 && url.port() != "0") return core::fail("port out of range");
      out.port = number;
    }
  }
  take_path_and_query(url, false, out);
  return out;
}

}  // namespace

std::optional<std::uint16_t> Address::effective_port() const {
  if (port) return port;
  return default_port(scheme);
}

// Joins the stored parts as they are, without encoding again, since they are kept in encoded form.
// A fragment does not appear, because parsing does not keep one.
std::string Address::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  return out;
}

// Exceptions thrown while parsing are turned into a failed result, so callers have one way of
// failure to handle.
core::Result<Address> parse_address(std::string_view text) {
  try {
    return parse_absolute(cleaned(text));
  } catch (const std::exception& error) {
    return core::fail(error.what());
  }
}

// Sorts the reference into three cases: one with its own scheme, one that starts with "//" and
// brings its own host, and one that only changes path and query. The first two go to
// parse_absolute, and their answer may lie on another origin than the base.
core::Result<Address> resolve_address(const Address& base, std::string_view reference) try {
  std::string text = cleaned(reference);
  const auto scheme = scheme_of(text);
  const bool special = scheme ? is_special(*scheme) : is_special(base.scheme);
  if (special) {
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
  }
  if (scheme) {
    const std::string rest = text.substr(scheme->size() + 1);
    // "http:path" under an http base is relative, as in browsers.
    if (!(special && *scheme == base.scheme && !rest.starts_with("//"))) return parse_absolute(text);
    text = rest;
    // With the scheme cut off, a rest such as "a:b" would be read as scheme "a" again. The "./" in
    // front prevents that and disappears when dot segments are removed.
    const auto colon = text.find(':');
    if (colon != std::string::npos && text.find_first_of("/?#") > colon) text = "./" + text;
  }
  if (text.starts_with("//")) return parse_absolute(base.scheme + ":" + text);
  // A reference without an authority keeps the base's; only the path and
  // query are resolved, under a placeholder host.
  std::string base_text = base.scheme + "://h" + base.path;
  // The base's query matters for an empty reference, which keeps it; a reference with a path or a
  // query of its own replaces it.
  if (base.query) base_text += "?" + *base.query;
  const std::string encoded = encode_loose(text);  // views below refer into these texts
  auto parsed_base = urls::parse_uri(base_text);
  if (!parsed_base) return core::fail(parsed_base.error().message());
  auto parsed = urls::parse_uri_reference(encoded);
  if (!parsed) return core::fail(parsed.error().message());
  urls::url resolved;
  auto done = urls::resolve(*parsed_base, *parsed, resolved);
  if (!done) return core::fail(done.error().message());
  // Scheme, credentials, host and port come from the base. The placeholder host in `resolved` is
  // not copied, because only its path and query are taken.
  Address out = base;
  take_path_and_query(resolved, is_special(base.scheme), out);
  return out;
} catch (const std::exception& error) {
  return core::fail(error.what());
}

bool is_loopback_host(const Address& address) {
  if (!address.host) return false;
  std::string_view host = *address.host;
  if (host == "localhost") return true;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  const std::string text(host);
  unsigned char bytes[16] = {};
  // Accepts only the full dotted form. Short and hex spellings under a special scheme have already
  // been rewritten to it by ipv4_host.
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] == 127;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ::inet_pton(AF_INET6, text.c_str(), bytes) == 1 && std::equal(bytes, bytes + 16, kLoopback6);
}

// Compares the effective ports, so a stated default port equals a missing one. The plain string
// comparison of hosts relies on parsing having brought them to one spelling. Credentials, path and
// query play no part.
bool same_origin(const Address& a, const Address& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

}  // namespace dataio
