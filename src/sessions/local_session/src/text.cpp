/*
 * Walks text with one strict UTF-8 decoder that answers either a character or the length of a bad
 * stretch, so each walk moves forward even through broken input. The callers differ in how they
 * treat bad bytes: valid_utf8 rejects them, utf8_lossy replaces them, without_invisible drops
 * them, and trimming and splitting keep them as part of a word. display_name chains the filtering,
 * trimming and cutting steps; lowercase leaves the work to GLib.
 */
#include "text.hpp"

#include <glib.h>

#include <cstdint>
#include <optional>

namespace local_session::text {

namespace {

// A decoded character has a length of 1 to 4 and bad 0; a failure has length 0 and bad 1 to 3, so
// one of the two is a usable step.
struct Decoded {
  char32_t value = 0;
  std::size_t length = 0;  // 0: invalid at this position (length of the bad part in `bad`)
  std::size_t bad = 1;
};

// Plain char may be signed; the cast lets bytes from 0x80 up compare as 128 to 255.
std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// One scalar value at `i`, or the length of the maximal invalid subpart there.
Decoded decode(std::string_view s, std::size_t i) {
  const std::uint8_t b0 = byte_at(s, i);
  if (b0 < 0x80) return {b0, 1, 0};
  std::size_t need = 0;
  char32_t value = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms. C3 A9 gives 3, then 3
  // shifted by six bits plus 0x29, which is U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0Fu;
    // The narrower second-byte range shuts out overlong forms after E0 and surrogates after ED;
    // below, F0 and F4 likewise bar overlong forms and values past U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, 1};
  }
  std::size_t j = 1;
  for (; j <= need; ++j) {
    if (i + j >= s.size()) return {0, 0, j};
    const std::uint8_t b = byte_at(s, i + j);
    const std::uint8_t low = j == 1 ? lo : 0x80;
    const std::uint8_t high = j == 1 ? hi : 0xBF;
    // The offending byte is not counted as bad, since it may start a character: in E2 41 only E2
    // is skipped and the letter A is read next.
    if (b < low || b > high) return {0, 0, j};
    value = (value << 6) | (b & 0x3Fu);
  }
  return {value, need + 1, 0};
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Characters that show as nothing although Unicode calls them neither white
// space nor ignorable: a name made of them, or ending in them, looks like
// another name.
bool blank(char32_t c) { return is_white(c) || c == 0x2800 || c == 0x1D159; }

bool invisible(char32_t c) {
  // Tab and newline are control characters, so they are removed and not turned into spaces: two
  // words parted only by a tab run together.
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      break;
  }
  // The rest of Unicode's default-ignorable characters: those that are not
  // format characters, and those not yet assigned (a newer system may draw
  // them as nothing).
  return c == 0x034F || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 || c == 0x3164 || c == 0xFFA0 ||
         (c >= 0x180B && c <= 0x180F) || (c >= 0x2060 && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0xE0000 && c <= 0xE0FFF);
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode(bytes, i);
    if (d.length == 0) return false;
    i += d.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode(bytes, i);
    if (d.length == 0) {
      out += "\xEF\xBF\xBD";
      i += d.bad;
    } else {
      out.append(bytes.substr(i, d.length));
      i += d.length;
    }
  }
  return out;
}

namespace {

std::string_view trim_if(std::string_view text, bool (*cut)(char32_t)) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode(text, begin);
    if (d.length == 0 || !cut(d.value)) break;
    begin += d.length;
  }
  // The end is found by walking forward and remembering where the last kept character stopped. For
  // " a b " begin is 1 and end is 4, giving "a b"; text that is all cut away gives an empty view.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const Decoded d = decode(text, i);
    const std::size_t step = d.length == 0 ? d.bad : d.length;
    if (d.length == 0 || !cut(d.value)) end = i + step;
    i += step;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string_view trim(std::string_view text) { return trim_if(text, is_white); }

std::string_view trim_blank(std::string_view text) { return trim_if(text, blank); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::optional<std::size_t> start;
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode(text, i);
    const std::size_t step = d.length == 0 ? d.bad : d.length;
    const bool white = d.length != 0 && is_white(d.value);
    // A word is stored only when white space follows an open one, so runs of spaces produce no
    // empty words. The views point into the caller's text, which must outlive them.
    if (white && start) {
      words.push_back(text.substr(*start, i - *start));
      start.reset();
    } else if (!white && !start) {
      start = i;
    }
    i += step;
  }
  if (start) words.push_back(text.substr(*start));
  return words;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    const Decoded d = decode(text, i);
    // A bad stretch counts as one character, and the cut never falls inside a valid sequence.
    i += d.length == 0 ? d.bad : d.length;
  }
  return std::string(text.substr(0, i));
}

std::string without_invisible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (d.length == 0) {
      i += d.bad;
      continue;
    }
    if (!invisible(d.value)) out.append(text.substr(i, d.length));
    i += d.length;
  }
  return out;
}

std::string display_name(std::string_view name) {
  const std::string visible = without_invisible(name);
  // Trimming first keeps leading blanks from using up the limit. If the 32nd character is a space,
  // the cut leaves it at the end and the second trim removes it, giving 31.
  return std::string(trim_blank(first_chars(trim_blank(visible), kMaxNameChars)));
}

std::string lowercase(std::string_view text) {
  // The length is passed because a string_view need not end in a zero byte. The result belongs to
  // this function and is copied before it is freed.
  gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = lower != nullptr ? lower : std::string(text);
  g_free(lower);
  return out;
}

}  // namespace local_session::text
