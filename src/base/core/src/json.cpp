/*
 * Parses JSON text into a tree, writes trees back as text, and reads them into typed values with
 * uniform error texts. Parsing feeds DomBuilder, which keeps repeated keys so that later readers
 * can refuse them; dump walks a tree with its own stack. The typed side starts from read_tag and
 * read_fields, which match variants and fields, and the Reader specialisations, which check single
 * values. Failures there are worded by describe and the small text helpers, with long input
 * shortened by excerpt. Nesting is held to kMaxDepth both while parsing and when a Json is copied
 * out.
 */
#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "core/json_record.hpp"
#include "json_tree.hpp"

namespace core::json {

namespace {

// Three bytes in UTF-8; describe subtracts this size to take the mark off again.
constexpr std::string_view kCutMark = "…";

// Builds the value like nlohmann's DOM parser, except that an object member
// is appended even when its key is already there.
class DomBuilder {
 public:
  // Complete only when sax_parse returned true; after a failure it holds the part built so far,
  // and error says why.
  Json root;
  std::string error;

  // Each handler's result tells the parser whether to go on. Since place returns the address of a
  // stored value, the scalar handlers return true unless they refuse the value themselves.
  bool null() { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return place(Json(v)) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return place(Json(v)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)) != nullptr; }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    // JSON has no spelling for infinity or NaN, so such a number stops the parse. The error quotes
    // the source text, as the converted value no longer shows what was written.
    if (!std::isfinite(v)) {
      error = "number out of range: " + excerpt(text);
      return false;
    }
    return place(Json(v)) != nullptr;
  }
  bool string(Json::string_t& v) { return place(Json(std::move(v))) != nullptr; }
  bool binary(Json::binary_t&) {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  // The key waits here until its value arrives. For a nested object, place uses it up when the
  // container is attached, before the first inner key overwrites it.
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception& ex) {
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    std::string_view what = ex.what();
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos)
      what.remove_prefix(end + 2);
    // The token the parser stopped in may be most of the text (a string
    // without its closing quote): only its start is quoted.
    constexpr std::string_view kLastRead = "; last read: '";
    if (const auto at = what.find(kLastRead); at != what.npos && what.ends_with('\'')) {
      // The range starts after the opening quote and leaves out the closing one, which is put back
      // after the excerpt, so a cut token still ends in a quote.
      const std::size_t from = at + kLastRead.size();
      error = std::string(what.substr(0, from)) + excerpt(what.substr(from, what.size() - from - 1)) + "'";
    } else {
      error = excerpt(what, 256);
    }
    return false;
  }

 private:
  std::vector<Json*> open_;  // containers being filled, innermost last
  std::string key_;

  // Pointers into a parent stay valid: a parent gets no new member while one
  // of its children is still open.
  Json* place(Json&& v) {
    // With no container open, the value is the document itself.
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& members = top.get_ref<Json::object_t&>();
    // Appending without a lookup is what keeps a repeated key: {"a":1,"a":2} becomes two members,
    // and duplicate checks elsewhere depend on seeing both.
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool open(Json&& container) {
    // Checked before the container is attached: kMaxDepth containers may be open at once, and the
    // next one fails. Closing one makes room again, so only nesting counts, not the number of
    // containers.
    if (open_.size() >= kMaxDepth) {
      error = too_deep();
      return false;
    }
    // The stack must hold the address of the node inside the tree, which place returns; the
    // argument itself is moved from and gone after this call.
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
};

void append_uint(std::string& out, std::uint64_t v) {
  // The largest value takes 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t v) {
  // The longest text is the minimum, 19 digits and a sign, which fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // Positions past the end read as 0, which is no continuation byte, so a sequence cut off by the
  // end of the text yields 0 without an out-of-bounds read.
  auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [&](std::size_t k) { return (at(k) & 0xC0u) == 0x80u; };
  unsigned c = at(0);
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
    // encode a surrogate, which UTF-8 forbids.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF, the last code point.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The output is valid UTF-8 whatever bytes come in, with quotes, backslashes and control
// characters escaped.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else if (std::size_t n = utf8_length(s, i); n > 0) {
          // The whole sequence is copied and skipped at once; continue bypasses the ++i below,
          // which would otherwise step one byte too far.
          out.append(s.substr(i, n));
          i += n;
          continue;
        } else {
          // Just one byte is skipped, so each bad byte gets its own mark: E2 82 at the end of a
          // text gives two.
          out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
        }
    }
    ++i;
  }
  out += '"';
}

void append_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: append_int(out, v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: append_uint(out, v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // A tree built in code can hold infinity or NaN, which JSON cannot express.
      out += std::isfinite(d) ? float_text(d) : "null";
      return;
    }
    case Json::value_t::string: append_quoted(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::binary: out += v.dump(); return;
    // Arrays and objects never get here from append_json, which opens them itself; the cases
    // complete the switch.
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; return;
  }
}

// Depth first with a stack of open containers instead of recursion.
void append_json(std::string& out, const Json& root) {
  // A container whose opening bracket is written, with the index of the item or member to write
  // next.
  struct Open {
    const Json* container;
    std::size_t next;
  };
  std::vector<Open> open;
  auto begin = [&](const Json& v) {
    if (v.is_array()) {
      out += '[';
      open.push_back({&v, 0});
    } else if (v.is_object()) {
      out += '{';
      open.push_back({&v, 0});
    } else {
      append_scalar(out, v);
    }
  };
  begin(root);
  while (!open.empty()) {
    const Json& container = *open.back().container;
    // The index is taken and advanced before begin is called, because begin may grow the stack and
    // move its entries. The container reference survives that, since it refers to the tree and not
    // to the stack.
    const std::size_t index = open.back().next++;
    if (container.is_array()) {
      const auto& items = container.get_ref<const Json::array_t&>();
      // Reached at once for an empty container, which gives [] without a comma.
      if (index == items.size()) {
        out += ']';
        open.pop_back();
        continue;
      }
      if (index > 0) out += ',';
      begin(items[index]);
    } else {
      const auto& members = container.get_ref<const Json::object_t&>();
      if (index == members.size()) {
        out += '}';
        open.pop_back();
        continue;
      }
      // Members are written as stored, so a repeated key appears repeatedly in the text.
      if (index > 0) out += ',';
      const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(index));
      append_quoted(out, member.first);
      out += ':';
      begin(member.second);
    }
  }
}

// A repeated key keeps the place of its first appearance and the value of
// its last, as any other JSON consumer would see the object.
std::vector<detail::MemberRef> without_repeated_keys(const Json& object) {
  // For example {"a":1,"b":2,"a":3} gives a with 3, then b with 2. The result points into the
  // object, which must outlive it and stay unchanged.
  const auto& members = object.get_ref<const Json::object_t&>();
  std::vector<detail::MemberRef> out;
  out.reserve(members.size());
  std::unordered_map<std::string_view, std::size_t> place;
  for (const auto& [key, value] : members) {
    // The size of out is the position a new key is about to take; for a known key try_emplace
    // changes nothing and hands back the earlier position.
    auto [it, inserted] = place.try_emplace(key, out.size());
    if (inserted)
      out.emplace_back(&key, &value);
    else
      out[it->second].second = &value;
  }
  return out;
}

template <class U>
Result<U> read_unsigned(const Json& v, std::string_view expected) {
  constexpr std::uint64_t max = std::numeric_limits<U>::max();
  // This test comes first because is_number_integer is true for unsigned numbers as well. For u8,
  // 255 passes, 256 is an invalid value, and 1.0 is an invalid type, since floats are not
  // converted.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > max) return fail(invalid_value(v, expected));
    return static_cast<U>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) {
    std::int64_t x = v.get<std::int64_t>();
    // The sign is tested before the cast: -1 would turn into the largest 64-bit number and pass
    // the limit check for u64.
    if (x < 0 || static_cast<std::uint64_t>(x) > max) return fail(invalid_value(v, expected));
    return static_cast<U>(x);
  }
  return fail(invalid_type(v, expected));
}

template <class S>
Result<S> read_signed(const Json& v, std::string_view expected) {
  constexpr std::int64_t min = std::numeric_limits<S>::min();
  constexpr std::int64_t max = std::numeric_limits<S>::max();
  if (v.is_number_unsigned()) {
    // Compared as unsigned, because a number above the signed 64-bit maximum would turn negative
    // if it were converted first.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(max)) return fail(invalid_value(v, expected));
    return static_cast<S>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) {
    std::int64_t x = v.get<std::int64_t>();
    if (x < min || x > max) return fail(invalid_value(v, expected));
    return static_cast<S>(x);
  }
  return fail(invalid_type(v, expected));
}

// Gives "struct Name", or "struct variant Enum::Name" when the shape belongs to an enum.
std::string struct_text(const RecordShape& shape) {
  std::string out = "struct ";
  if (!shape.enum_name.empty()) {
    out += "variant ";
    out += shape.enum_name;
    out += "::";
  }
  out += shape.name;
  return out;
}

std::string count_text(std::size_t n, std::string_view tail) {
  std::string out = std::to_string(n);
  out += n == 1 ? " element" : " elements";
  out += tail;
  return out;
}

}  // namespace

Result<Json> parse(std::string_view text) {
  try {
    DomBuilder builder;
    // The parser wants the entire text to be one value, so anything but whitespace after it is an
    // error too.
    if (!Json::sax_parse(text.begin(), text.end(), &builder))
      return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    // A member of a local is not moved implicitly; without std::move the whole tree would be
    // copied.
    return std::move(builder.root);
  } catch (const std::exception& e) {
    return fail("invalid JSON: " + excerpt(e.what(), 256));
  }
}

std::string too_deep() { return "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels"; }

// Applies the limit of DomBuilder::open to trees that may not come from the parser. The depth
// stored with a value is the number of containers around it, so a container at depth d is level d
// + 1, and scalars need no check. The explicit stack keeps deep input from exhausting the call
// stack.
bool within_max_depth(const Json& value) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    // Copied, not referenced, since pop_back destroys the entry.
    const auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > kMaxDepth) return false;
    if (v->is_array()) {
      for (const Json& item : v->get_ref<const Json::array_t&>()) pending.emplace_back(&item, depth + 1);
    } else {
      for (const auto& member : v->get_ref<const Json::object_t&>()) pending.emplace_back(&member.second, depth + 1);
    }
  }
  return true;
}

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

std::string dump(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

// The shortest digits that read back as the same double, laid out in plain
// notation for exponents -5..15 (with ".0" when whole) and as "de±x" outside.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = std::signbit(value) ? "-" : "";
  // Zero has no leading digit to lay out; the sign is kept, so negative zero reads "-0.0".
  if (value == 0) return out + "0.0";
  char buf[40];
  // Without a precision to_chars gives the shortest text that reads back exactly, such as 1.5e+03
  // for 1500. Below it is taken apart into the digits "15" and the exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, r.ptr);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but no plus.
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= value < 10^kk
  if (kk >= length && kk <= 16) {
    // Whole numbers: 1500 has digits "15" and kk 4, so two zeros follow, giving "1500.0".
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has "125" and kk 2, giving "12.5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions: 0.00125 has "125" and kk -2, so two zeros go after the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // All other sizes use an exponent: 1e16 has kk 17 and gives "1e16", while 0.0000015 has kk -5
    // and gives "1.5e-6".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      std::string out = "string ";
      const std::string quoted = excerpt(text);
      if (quoted.size() == text.size()) {
        append_quoted(out, text);
      } else {  // the mark of the cut stays outside the text's own escapes
        append_quoted(out, std::string_view(quoted).substr(0, quoted.size() - kCutMark.size()));
        // The text now ends in the closing quote, so the mark goes in just before it.
        out.insert(out.size() - 1, kCutMark);
      }
      return out;
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::null:
    case Json::value_t::discarded: break;
  }
  return "null";
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Byte max_bytes exists, as the text is longer than that. While it is a continuation byte the
  // cut would split a character, so the end moves back: "abcéx" cut at 4 gives "abc…". The mark
  // comes on top of max_bytes.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
  std::string out(text.substr(0, end));
  out += kCutMark;
  return out;
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// Two names read "expected `a` or `b`", three read "expected one of `a`, `b`, `c`". The found name
// comes from the input and is shortened; the expected ones are written whole.
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + excerpt(found) + "`, ";
  if (names.empty()) return out + "there are no variants";
  out += "expected ";
  if (names.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string no_untagged_match(std::string_view name) {
  return "data did not match any variant of untagged enum " + std::string(name);
}

// Answers the position in names, so their order must match what the caller does with the index.
// The comparison is exact, including case.
Result<std::size_t> read_variant_name(const Json& value, std::span<const std::string_view> names) {
  if (!value.is_string()) return fail(invalid_type(value, "variant identifier"));
  const auto& name = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return fail(unknown_variant(name, names));
}

Result<std::size_t> read_tag(const Json& value, std::string_view enum_name, std::string_view tag,
                             std::span<const std::string_view> names) {
  // In the array form the tag is the first element and the fields follow it, which read_fields
  // relies on when it skips one element.
  if (value.is_array()) {
    if (value.empty()) return fail(missing_field(tag));
    return read_variant_name(value.front(), names);
  }
  if (!value.is_object())
    return fail(invalid_type(value, "internally tagged enum " + std::string(enum_name)));
  std::optional<std::size_t> found;
  // The tag may stand anywhere among the members. The scan goes on after finding it, as a second
  // one must be refused; an unknown name in the first is reported before that.
  for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
    if (key != tag) continue;
    if (found) return fail(duplicate_field(tag));
    TS_TRY(index, read_variant_name(item, names));
    found = index;
  }
  if (!found) return fail(missing_field(tag));
  return *found;
}

// Matches members or elements to fields and passes each to read_field with its index. The caller
// supplies seen with at least one entry per field, all false at the start. A failure can come
// after some fields were already read, so the context may then be partly filled.
Result<void> read_fields(const Json& value, const RecordShape& shape, std::span<const FieldSlot> fields,
                         std::span<bool> seen, ReadFieldFn read_field, void* context) {
  const bool is_variant = !shape.enum_name.empty();
  if (value.is_object()) {
    for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
      // The tag is read by read_tag and is no field of the variant.
      if (is_variant && key == shape.tag) continue;
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      // Unknown keys are ignored, even when repeated; only a known field given twice fails.
      if (i == fields.size()) continue;
      if (seen[i]) return fail(duplicate_field(key));
      seen[i] = true;
      if (auto r = read_field(context, i, item); !r) return r;
    }
    // Checked after all members, so an error in a present field is reported before a missing one.
    // Fields that are not required may stay unseen.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].presence == Presence::required) return fail(missing_field(fields[i].key));
    return {};
  }
  if (value.is_array()) {
    const auto& items = value.get_ref<const Json::array_t&>();
    // A variant's elements follow its tag.
    const std::size_t first = is_variant ? 1 : 0;
    std::size_t next = first;
    // Elements fill the fields by position. Once they run out only defaulted fields may be left:
    // with three fields that are not, one element gives "invalid length 1, expected struct Name
    // with 3 elements".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (next < items.size()) {
        seen[i] = true;
        if (auto r = read_field(context, i, items[next++]); !r) return r;
      } else if (fields[i].presence != Presence::defaulted) {
        // The count is this field's position: the elements it needed before it.
        return fail(invalid_length(i, struct_text(shape) + " with " + count_text(fields.size(), "")));
      }
    }
    // Elements are left over. The tag is not counted for a variant: a tag and three elements for
    // two fields give "invalid length 3, expected 2 elements in sequence".
    if (next < items.size()) {
      if (is_variant)
        return fail(invalid_length(items.size() - first, count_text(next - first, " in sequence")));
      return fail(invalid_length(items.size(), "fewer elements in array"));
    }
    return {};
  }
  return fail(invalid_type(value, struct_text(shape)));
}

Result<std::string> Reader<std::string>::read(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get_ref<const std::string&>();
}

Result<bool> Reader<bool>::read(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<double> Reader<double>::read(const Json& v) {
  // Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<float> Reader<float>::read(const Json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f32"));
  return static_cast<float>(v.get<double>());
}

Result<std::uint8_t> Reader<std::uint8_t>::read(const Json& v) { return read_unsigned<std::uint8_t>(v, "u8"); }
Result<std::uint16_t> Reader<std::uint16_t>::read(const Json& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> Reader<std::uint32_t>::read(const Json& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> Reader<std::uint64_t>::read(const Json& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Result<std::int32_t> Reader<std::int32_t>::read(const Json& v) { return read_signed<std::int32_t>(v, "i32"); }
Result<std::int64_t> Reader<std::int64_t>::read(const Json& v) { return read_signed<std::int64_t>(v, "i64"); }

Result<Json> Reader<Json>::read(const Json& v) {
  // Depth is checked before anything is copied. The copy then takes each object's members from
  // without_repeated_keys, so here a repeated key is resolved to its last value instead of being
  // refused.
  if (!within_max_depth(v)) return fail(too_deep());
  return detail::copy_tree(v, without_repeated_keys);
}

}  // namespace core::json
