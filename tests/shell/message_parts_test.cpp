// Command messages and replies passed in parts under a file-size limit: the
// part size follows the limit, pieces come back together in order, a reply
// too large for one part is fetched part by part, what is held is bounded, and
// an event or channel value too large for one message reaches the page in parts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "message_parts.hpp"
#include "support/failure.hpp"

namespace {

TEST(MessageParts, PartSizeFollowsTheFileSizeLimit) {
  EXPECT_EQ(shell::part_size_for(100'000), 12'500u);
  EXPECT_EQ(shell::part_size_for(4'000), 1'024u);
  EXPECT_EQ(shell::part_size_for(0), 1'024u);
  // Without a limit, or one far beyond any message, a large message still
  // goes in parts: each is read without holding the main loop for long.
  EXPECT_EQ(shell::part_size_for(std::numeric_limits<std::uint64_t>::max()), shell::kLargestPart);
  EXPECT_EQ(shell::part_size_for(std::uint64_t{1} << 40), shell::kLargestPart);
}

TEST(MessageParts, PiecesComeBackTogetherInOrder) {
  shell::MessageParts parts(1024);
  auto first = parts.add(7, R"({"name":"save_)", false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->has_value());
  // Another message in parts at the same time keeps its own pieces.
  ASSERT_TRUE(parts.add(8, R"({"name":"read_text",)", false));
  ASSERT_TRUE(parts.add(7, R"(text","args":)", false));
  auto whole = parts.add(7, R"({"path":"/x","contents":"y"}})", true);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_TRUE(whole->has_value());
  EXPECT_EQ(**whole, R"({"name":"save_text","args":{"path":"/x","contents":"y"}})");
  auto other = parts.add(8, R"("args":{"path":"/x"}})", true);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(**other, R"({"name":"read_text","args":{"path":"/x"}})");
  // Once whole, a transfer is forgotten: its number starts a new message.
  auto again = parts.add(7, "z", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, "z");
}

TEST(MessageParts, WhatIsHeldIsBounded) {
  shell::MessageParts parts(1024);
  for (std::uint64_t i = 0; i < 16; ++i) ASSERT_TRUE(parts.add(i, "x", false));
  EXPECT_EQ(failure_of(parts.add(16, "x", false)), "too many command messages in parts");
  parts.clear();
  ASSERT_TRUE(parts.add(16, "x", false));

}

TEST(MessageParts, MessagesInPartsAreBoundedTogether) {
  shell::MessageParts parts(1024, 10'000);
  const std::string piece(4'000, 'a');
  ASSERT_TRUE(parts.add(1, piece, false));
  ASSERT_TRUE(parts.add(2, piece, false));
  EXPECT_EQ(failure_of(parts.add(1, piece, false)), "command message too large");
  // The failed message is forgotten with what it held: room for another.
  ASSERT_TRUE(parts.add(3, piece, false));
  auto fresh = parts.add(1, "b", true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(**fresh, "b");
  parts.done_reading(1);
  // A message that came together keeps its room while it is read, and gives
  // it back once read.
  auto done = parts.add(2, "c", true);
  ASSERT_TRUE(done);
  EXPECT_EQ(**done, piece + "c");
  EXPECT_EQ(parts.incoming_bytes(), 8'001u);
  EXPECT_EQ(failure_of(parts.add(4, piece, false)), "command message too large");
  parts.done_reading((*done)->size());
  ASSERT_TRUE(parts.add(4, piece, false));
  EXPECT_EQ(failure_of(parts.add(5, std::string(2'001, 'x'), true)), "command message too large");
  ASSERT_TRUE(parts.add(5, std::string(2'000, 'x'), true));
  // A page that goes away takes its pieces along, not what is being read.
  parts.clear();
  EXPECT_EQ(parts.incoming_bytes(), 2'000u);
  EXPECT_EQ(failure_of(parts.add(6, std::string(8'001, 'y'), true)), "command message too large");
  ASSERT_TRUE(parts.add(6, std::string(8'000, 'y'), true));
}

TEST(MessageParts, ALargeReplyIsFetchedPartByPart) {
  shell::MessageParts none;
  const std::string big = R"({"ok":")" + std::string(5000, 'q') + R"(\u00e9"})";
  EXPECT_EQ(none.reply(big), big);

  shell::MessageParts parts(1024);
  EXPECT_EQ(parts.reply(R"({"ok":null})"), R"({"ok":null})");
  auto answer = core::json::parse(parts.reply(big));
  ASSERT_TRUE(answer) << answer.error();
  std::string joined;
  std::size_t count = 1;
  while (true) {
    ASSERT_LE((*answer)["text"].get<std::string>().size(), 1024u);
    joined += (*answer)["text"].get<std::string>();
    if (!answer->contains("more")) break;
    auto next = parts.more((*answer)["more"].get<std::uint64_t>());
    ASSERT_TRUE(next) << next.error();
    answer = core::json::parse(*next);
    ASSERT_TRUE(answer) << answer.error();
    ++count;
  }
  EXPECT_EQ(joined, big);
  EXPECT_EQ(count, 5u);
  // Fetched to its end, it is held no longer.
  EXPECT_EQ(failure_of(parts.more(1)), "no such reply in parts");

  // A limit lifted while a reply is held: the rest comes in one piece.
  auto first = core::json::parse(parts.reply(big));
  ASSERT_TRUE(first) << first.error();
  parts.set_part_size(0);
  auto rest = parts.more((*first)["more"].get<std::uint64_t>());
  ASSERT_TRUE(rest) << rest.error();
  auto tail = core::json::parse(*rest);
  ASSERT_TRUE(tail) << tail.error();
  EXPECT_FALSE(tail->contains("more"));
  EXPECT_EQ((*first)["text"].get<std::string>() + (*tail)["text"].get<std::string>(), big);
  EXPECT_EQ(parts.reply(big), big);
}

TEST(MessageParts, HeldRepliesAreBoundedAndClearedWithThePage) {
  shell::MessageParts parts(1024);
  const std::string big(3000, 'r');
  for (int i = 0; i < 17; ++i) parts.reply(big);
  EXPECT_EQ(failure_of(parts.more(1)), "no such reply in parts");
  ASSERT_TRUE(parts.more(2));
  parts.clear();
  EXPECT_EQ(failure_of(parts.more(17)), "no such reply in parts");
}

}  // namespace

namespace {

// The arguments of each page call a script list makes, as JSON lists.
std::vector<nlohmann::ordered_json> calls_of(const std::vector<std::string>& scripts, std::string_view function) {
  const std::string head = "window.__TESSARO_INTERNALS__." + std::string(function) + "(";
  std::vector<nlohmann::ordered_json> calls;
  for (const auto& script : scripts) {
    EXPECT_TRUE(script.starts_with(head) && script.ends_with(")")) << script.substr(0, 80);
    auto args = core::json::parse("[" + script.substr(head.size(), script.size() - head.size() - 1) + "]");
    EXPECT_TRUE(args) << script.substr(0, 80);
    if (args) calls.push_back(std::move(*args));
  }
  return calls;
}

TEST(MessageParts, APageCallTooLargeGoesInPartsTheLastNamingTheCall) {
  const std::string payload = R"({"title":"\"Сцена\" \\ )" + std::string(5000, 'p') + R"("})";
  const std::string arguments = R"("tessaro://song",)" + core::json::parse(payload)->dump(-1, ' ', true);
  const std::string script = shell::page_call("emit", arguments);
  ASSERT_EQ(script, "window.__TESSARO_INTERNALS__.emit(" + arguments + ")");

  // What fits, no part size and a script of another form stay as they are.
  for (auto [text, size] : {std::pair{script, script.size()}, std::pair{script, std::size_t{0}},
                            std::pair{std::string("location.reload(") + std::string(3000, ' ') + ")", std::size_t{1024}}}) {
    EXPECT_EQ(shell::page_call_parts(text, size), std::vector<std::string>{text});
  }

  const auto parts = shell::page_call_parts(script, 1024);
  ASSERT_EQ(parts.size(), 5u);
  std::string joined;
  const auto calls = calls_of(parts, "part");
  ASSERT_EQ(calls.size(), parts.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const bool last = i + 1 == calls.size();
    ASSERT_EQ(calls[i].size(), last ? 2u : 1u) << i;
    EXPECT_LE(calls[i][0].get<std::string>().size(), 1024u);
    joined += calls[i][0].get<std::string>();
    if (last) {
      EXPECT_EQ(calls[i][1], "emit");
    }
    // Quoting may double a piece, never more: each part stays below the limit.
    EXPECT_LE(parts[i].size(), 2 * 1024u + 64u);
  }
  EXPECT_EQ(joined, arguments);
  auto values = core::json::parse("[" + joined + "]");
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ((*values)[1], *core::json::parse(payload));
}

}  // namespace
