// The bridge's own messages that carry a command message, a reply, an event
// or a channel value in parts, as a page script may send them in any order:
// pieces of a message come back together exactly as sent, what is held
// together never passes its limit, a reply fetched part by part is the reply,
// and a page call cut into scripts is the call again once the page joins them.
//
// One line of the input is one step:
//   {...}            a message as a page script posts it, read and routed
//   p T L text       a part of transfer T (a digit), the last when L is 1
//   r N F text       a reply of text repeated N (a byte) times; fetched
//                    to its end when F is 1, else left held
//   m I              "more" of held reply I (a digit)
//   d                the oldest whole message has been read
//   s N              the part size becomes N (a byte, at least 1)
//   c                the page went away
//   e text           an event carrying text, cut as the page gets it
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/call_args.hpp"
#include "fuzz_check.hpp"
#include "message.hpp"
#include "message_parts.hpp"

namespace {

using core::json::Json;

constexpr std::size_t kLimit = 4096;
constexpr std::string_view kBridge = "plugin:bridge|";

struct Model {
  shell::MessageParts parts{16, kLimit};
  std::map<std::uint64_t, std::string> open;  // what each transfer holds
  std::deque<std::size_t> reading;            // sizes of whole messages not yet read

  std::size_t held() const {
    std::size_t bytes = 0;
    for (const auto& [transfer, text] : open) bytes += text.size();
    for (std::size_t size : reading) bytes += size;
    return bytes;
  }
};

// Fetches a reply given out in parts to its end, as the page's bridge does.
void fetch_all(Model& model, std::string_view first, const std::string& whole) {
  auto answer = core::json::parse(first);
  FUZZ_CHECK(answer.has_value() && answer->is_object(), "a reply in parts is an object");
  std::string joined;
  for (;;) {
    FUZZ_CHECK(answer->contains("text") && (*answer)["text"].is_string(), "a reply part has its text");
    const std::string& text = (*answer)["text"].get_ref<const std::string&>();
    FUZZ_CHECK(text.size() <= model.parts.part_size(), "a reply part is at most the part size");
    joined += text;
    if (!answer->contains("more")) break;
    auto next = shell::bridge_message(model.parts, "more", Json{{"id", (*answer)["more"]}});
    FUZZ_CHECK(next.reply_part.has_value(), "a reply being fetched is held");
    answer = core::json::parse(*next.reply_part);
    FUZZ_CHECK(answer.has_value() && answer->is_object(), "a reply part is an object");
  }
  FUZZ_CHECK(joined == whole, "a reply fetched part by part is the reply");
}

// A part message, read with the same reader the bridge uses, against what
// the bridge made of it.
void check_part(Model& model, const std::optional<Json>& args, const shell::BridgeOutcome& outcome) {
  static const std::vector<std::string> keys{"transfer", "text", "last"};
  const core::CallArgs call("part", args, keys);
  auto transfer = call.required<std::uint64_t>("transfer");
  auto text = transfer ? call.required<std::string>("text") : core::Result<std::string>(core::fail(""));
  auto last = text ? call.required<bool>("last") : core::Result<bool>(core::fail(""));
  if (!last) {
    FUZZ_CHECK(!outcome.whole && !outcome.answer, "a part that does not read is refused");
    return;
  }
  if (outcome.whole) {
    FUZZ_CHECK(*last, "only a last part makes a message whole");
    FUZZ_CHECK(*outcome.whole == model.open[*transfer] + *text, "a whole message is its parts in order");
    model.open.erase(*transfer);
    model.reading.push_back(outcome.whole->size());
  } else if (outcome.answer) {
    FUZZ_CHECK(!*last, "a last part that is taken makes its message whole");
    model.open[*transfer] += *text;
  } else if (outcome.answer.error() == "command message too large") {
    model.open.erase(*transfer);
  } else {
    FUZZ_CHECK(outcome.answer.error() == "too many command messages in parts", "a part is refused for a reason");
    FUZZ_CHECK(!model.open.contains(*transfer), "an open message always takes its next part");
  }
}

void route(Model& model, std::string_view text) {
  auto message = shell::parse_command_message(text);
  if (!message || !message->name.starts_with(kBridge)) return;
  const std::string command = message->name.substr(kBridge.size());
  const auto args = message->args;
  auto outcome = shell::bridge_message(model.parts, command, message->args);
  if (command == "part") return check_part(model, args, outcome);
  FUZZ_CHECK(!outcome.whole, "only a part makes a message whole");
  if (command == "part_size") {
    FUZZ_CHECK(outcome.answer && *outcome.answer == Json(model.parts.part_size()), "the part size is told");
  } else if (command == "more") {
    if (!outcome.reply_part) return;
    auto answer = core::json::parse(*outcome.reply_part);
    FUZZ_CHECK(answer.has_value() && answer->is_object() && answer->contains("text") && (*answer)["text"].is_string() &&
                   (*answer)["text"].get_ref<const std::string&>().size() <= model.parts.part_size(),
               "a reply part is its text, at most the part size");
  } else {
    FUZZ_CHECK(!outcome.answer && outcome.answer.error().ends_with(" is not implemented") &&
                   outcome.answer.error().size() <= 100,
               "another bridge message is refused, quoting at most the start of its name");
  }
}

// As the shell writes replies and page calls: ASCII JSON.
std::string ascii(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

std::uint64_t digit(std::string_view line, std::size_t at) {
  return line.size() > at ? static_cast<std::uint64_t>(static_cast<unsigned char>(line[at]) % 10) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Model model;
  for (std::string_view line : fuzz::pieces(fuzz::text(data, size))) {
    if (line.empty()) continue;
    const std::string_view rest = line.size() > 3 ? line.substr(3) : std::string_view();
    switch (line[0]) {
      case '{': route(model, line); break;
      case 'p': {
        Json args{{"transfer", digit(line, 1)}, {"text", std::string(rest)}, {"last", digit(line, 2) % 2 == 1}};
        route(model, core::json::dump(Json{{"name", "plugin:bridge|part"}, {"args", std::move(args)}}));
        break;
      }
      case 'r': {
        const std::size_t times = line.size() > 1 ? static_cast<unsigned char>(line[1]) : 1;
        std::string value;
        // At most a few hundred parts: more would only slow the run.
        const std::size_t most = std::min<std::size_t>(65'536, model.parts.part_size() * 256);
        for (std::size_t i = 0; i < times && value.size() < most; ++i) value += rest;
        const std::string text = ascii(Json{{"ok", value}});  // as the shell answers
        const std::string first = model.parts.reply(text);
        if (text.size() <= model.parts.part_size()) {
          FUZZ_CHECK(first == text, "a reply that fits goes as it is");
        } else if (digit(line, 2) % 2 == 1) {
          fetch_all(model, first, text);
        }
        break;
      }
      case 'm': {
        auto outcome = shell::bridge_message(model.parts, "more", Json{{"id", digit(line, 1)}});
        FUZZ_CHECK(outcome.reply_part || outcome.answer.error() == "no such reply in parts", "more of a held reply");
        break;
      }
      case 'd':
        if (!model.reading.empty()) {
          model.parts.done_reading(model.reading.front());
          model.reading.pop_front();
        }
        break;
      case 's':
        model.parts.set_part_size(std::max<std::size_t>(line.size() > 1 ? static_cast<unsigned char>(line[1]) : 1, 1));
        break;
      case 'c':
        model.parts.clear();
        model.open.clear();
        break;
      case 'e': {
        const std::string_view payload = rest.substr(0, model.parts.part_size() * 256);
        const std::string arguments = ascii(Json("tessaro://x")) + "," + ascii(Json(std::string(payload)));
        const auto scripts = shell::page_call_parts(shell::page_call("emit", arguments), model.parts.part_size());
        constexpr std::string_view kWhole = "window.__TESSARO_INTERNALS__.emit(";
        constexpr std::string_view kPart = "window.__TESSARO_INTERNALS__.part(";
        const auto inside = [](const std::string& script, std::string_view head) {
          return script.substr(head.size(), script.size() - head.size() - 1);
        };
        std::string joined;
        if (scripts.size() == 1 && scripts[0].starts_with(kWhole)) {
          FUZZ_CHECK(scripts[0].size() <= model.parts.part_size(), "only a page call that fits goes whole");
          joined = inside(scripts[0], kWhole);
        } else {
          for (std::size_t i = 0; i < scripts.size(); ++i) {
            FUZZ_CHECK(scripts[i].starts_with(kPart) && scripts[i].ends_with(")"), "a page call in parts is parts");
            auto call = core::json::parse("[" + inside(scripts[i], kPart) + "]");
            FUZZ_CHECK(call.has_value() && call->is_array() && !call->empty() && (*call)[0].is_string(),
                       "a part carries its piece");
            FUZZ_CHECK((*call)[0].get_ref<const std::string&>().size() <= model.parts.part_size(),
                       "a piece is at most the part size");
            FUZZ_CHECK((call->size() == 2) == (i + 1 == scripts.size()), "the last piece names the call");
            joined += (*call)[0].get_ref<const std::string&>();
          }
        }
        FUZZ_CHECK(joined == arguments, "the page joins the pieces into the call");
        break;
      }
      default: break;
    }
    FUZZ_CHECK(model.parts.incoming_bytes() <= kLimit, "what is held in parts stays within its limit");
    FUZZ_CHECK(model.parts.incoming_bytes() == model.held(), "what is held is what the parts brought");
  }
  return 0;
}
