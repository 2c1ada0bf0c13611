#pragma once
// Texts that arrive from the network or the interface: UTF-8 checks, the
// lossy decoding of datagrams, Unicode white space, cutting names to a number
// of characters and the case-blind order of names. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace local_session::text {

bool valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

// White space is Unicode's White_Space property. The input is valid UTF-8.
std::string_view trim(std::string_view text);
// The same, also cutting characters that show as nothing but are no white
// space to Unicode (the braille blank U+2800, the null notehead U+1D159).
std::string_view trim_blank(std::string_view text);
std::vector<std::string_view> split_whitespace(std::string_view text);

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

// Valid UTF-8 text without what a reader cannot see or that rearranges what
// follows: control characters, format characters (bidirectional overrides
// and isolates, zero-width marks, the byte-order mark), line and paragraph
// separators, variation selectors, the blank fillers of Hangul and the
// other characters Unicode says to ignore when nothing can show them.
std::string without_invisible(std::string_view text);

// A member's name as a room shows it: without invisible marks, trimmed of
// white space and blanks, cut to kMaxNameChars characters and trimmed again
// (so that the cut leaves no blank end). Names are compared in this form.
inline constexpr std::size_t kMaxNameChars = 32;
std::string display_name(std::string_view name);

// Full Unicode lower-casing of valid UTF-8 text.
std::string lowercase(std::string_view text);

}  // namespace local_session::text
