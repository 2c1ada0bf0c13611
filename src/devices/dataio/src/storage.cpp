/*
 * Checks a storage link and a file name before they are used, answering with a fixed message on
 * refusal. Links are parsed first and then judged by scheme, host and credentials. Names are
 * decoded into code points first, so that the character rules see whole characters instead of
 * bytes.
 */
#include "storage.hpp"

#include <array>
#include <cstdint>

namespace dataio {

namespace {

constexpr std::string_view kBadUrl = "Неверная ссылка хранилища";
constexpr std::string_view kNeedsHttps = "Хранилище должно использовать HTTPS";
constexpr std::string_view kBadName = "Облако вернуло небезопасное имя файла";

// Decodes UTF-8 into code points; false when the bytes are not UTF-8.
bool code_points(std::string_view text, std::u32string& out) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    // Masks off the length bits of the lead byte. For D0 96 the length is 2, the mask 0x1F leaves
    // 0x10, and the next byte adds 0x16, giving 0x416.
    char32_t value = static_cast<char32_t>(length == 1 ? lead : lead & (0x7F >> length));
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = value << 6 | (next & 0x3F);
    }
    out.push_back(value);
    i += length;
  }
  return true;
}

// Device names that Windows reserves, in either letter case: "com1" matches, "COM0" and "COM10" do
// not.
bool reserved_device(std::string_view base) {
  std::string upper(base);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL"}) {
    if (upper == name) return true;
  }
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    return upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

}  // namespace

core::Result<Address> storage_url(std::string_view text) {
  auto address = parse_address(text);
  if (!address) return core::fail(std::string(kBadUrl));
  const bool secure = address->scheme == "https" || (address->scheme == "http" && is_loopback_host(*address));
  if (!secure || address->has_credentials()) return core::fail(std::string(kNeedsHttps));
  return std::move(*address);
}

core::Result<void> audio_name(std::string_view name) {
  std::u32string chars;
  if (name.empty() || !code_points(name, chars)) return core::fail(std::string(kBadName));
  for (char32_t c : chars) {
    // The range 0x7F to 0x9F must be tested on code points: the letter 0x416 contains the byte
    // 0x96 and would be refused by a byte test.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == ':' || c == '\\') {
      return core::fail(std::string(kBadName));
    }
  }
  // Windows drops a trailing space or dot, which would change the name. This also refuses "." and
  // "..".
  if (chars.back() == ' ' || chars.back() == '.') return core::fail(std::string(kBadName));
  // Cut at the first dot, since an extension does not free a reserved name: "con.tar.wav" is
  // tested as "con".
  const std::string_view base = name.substr(0, name.find('.'));
  if (!base.empty() && reserved_device(base)) return core::fail(std::string(kBadName));
  return {};
}

}  // namespace dataio
