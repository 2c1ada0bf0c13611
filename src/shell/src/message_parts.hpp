#pragma once
// Command messages, replies and page calls too large to pass between the
// page's process and this one in one piece. WebKit hands a large message over in a block of
// shared memory whose size counts against the process's file-size limit
// (RLIMIT_FSIZE, inherited by the page's process): a message past the limit
// is dropped without a word, and the page would wait for its answer for ever.
// Under such a limit the bridge passes larger messages in parts below it, in
// both directions, and the page's events and channel values too. Without one
// it still does so past kLargestPart: the main loop copies, reads and answers
// each piece in one go, and between pieces it takes the page's other
// commands. Internal to the shell.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace shell {

// No part is smaller: the page's bridge sends a message up to this size
// whole without asking for the part size.
inline constexpr std::size_t kSmallestPart = 1024;
// No part is larger, whatever the limit: a piece this size is copied out of
// the page's message and read in a few milliseconds.
inline constexpr std::size_t kLargestPart = std::size_t{512} << 10;
// The longest message (in UTF-16 code units, as the page counts) that may
// arrive whole: a part's text quoted in its message at most doubles, and
// the bridge sends anything longer than a part in parts. A longer one comes
// from a script that went around the bridge; it is refused unread.
inline constexpr std::size_t kLongestWholeMessage = 2 * kLargestPart + kSmallestPart;

// The part size for a file-size limit (the maximum of std::uint64_t for
// none): an eighth of it, since a part's text may double when quoted and
// double again as UTF-16, at least kSmallestPart and at most kLargestPart.
std::size_t part_size_for(std::uint64_t file_size_limit);

// The script that calls the page bridge's `function` (emit, channel) with
// `arguments`: the JSON values, comma-separated, as script_json writes them.
std::string page_call(std::string_view function, std::string_view arguments);

// The scripts that make a page call in pieces of at most part_size bytes of
// its arguments, in order: the page joins them and makes the call with the
// last. A script that fits, any other script and a part size of 0 stay one.
std::vector<std::string> page_call_parts(std::string script, std::size_t part_size);

// Thread-safe: no (the GTK main thread only).
class MessageParts {
 public:
  // incoming_limit: what messages still in parts may hold together.
  explicit MessageParts(std::size_t part_size = 0, std::size_t incoming_limit = kIncomingLimit)
      : part_size_(part_size), incoming_limit_(incoming_limit) {}

  static constexpr std::size_t kIncomingLimit = std::size_t{256} << 20;

  std::size_t part_size() const { return part_size_; }
  // The limit may change while the program runs (prlimit on its process):
  // replies from then on are cut to the new size.
  void set_part_size(std::size_t part_size) { part_size_ = part_size; }

  // The next piece of command message `transfer`, in order. Answers the
  // whole text once its last piece is in, nothing before. Errors: "command
  // message too large" (messages in parts past the incoming limit together,
  // with those still being read) and "too many command messages in parts"
  // (past 16 at once); either forgets the transfer.
  core::Result<std::optional<std::string>> add(std::uint64_t transfer, std::string_view text, bool last);
  // A whole message add() answered counts against the incoming limit until
  // its reader is done with it and says so here, with its size.
  void done_reading(std::size_t bytes);

  // A reply text as it goes to the page: unchanged when it fits one part;
  // else {"more":N,"text":"<its first part>"}, the rest held for the page to
  // fetch. The text is ASCII (script_json), so any cut is safe.
  std::string reply(std::string text);
  // The next part of held reply N: {"more":N,"text":"…"}, or {"text":"…"}
  // for the last. Error: "no such reply in parts". At most 16 replies are
  // held; a newer one lets the oldest go.
  core::Result<std::string> more(std::uint64_t id);

  // Everything held goes: the page that would have asked for it went away.
  // (Messages still being read keep their room until they are done.)
  void clear();

  // What counts against the incoming limit now.
  std::size_t incoming_bytes() const { return incoming_bytes_ + reading_bytes_; }

 private:
  struct HeldReply {
    std::uint64_t id;
    std::string text;
    std::size_t sent = 0;  // bytes of text already given out
  };
  std::string next_part(HeldReply& held);

  std::size_t part_size_;
  std::size_t incoming_limit_;
  std::size_t incoming_bytes_ = 0;  // held in incoming_
  std::size_t reading_bytes_ = 0;   // whole messages handed out, not yet read
  std::map<std::uint64_t, std::string> incoming_;
  std::deque<HeldReply> held_;  // oldest first
  std::uint64_t next_reply_ = 1;
};

// What one of the bridge's own messages ("plugin:bridge|part_size", "|part"
// and "|more", by `command`) comes to, answered from `parts`.
struct BridgeOutcome {
  // The answer, unless one of the two below is set.
  core::Result<nlohmann::ordered_json> answer = nlohmann::ordered_json(nullptr);
  // The next part of a held reply: the answer's text as it goes to the page.
  std::optional<std::string> reply_part;
  // A command message now whole (its room held in `parts` until read): the
  // caller reads it, calls done_reading, and answers with its command.
  std::optional<std::string> whole;
};
BridgeOutcome bridge_message(MessageParts& parts, std::string_view command,
                             std::optional<nlohmann::ordered_json> args);

}  // namespace shell
