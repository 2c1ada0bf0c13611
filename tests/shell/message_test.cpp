// The command messages any page script can post to the bridge's handler,
// read before the name is looked up: depth-bounded, and every malformed
// shape refused with a clear text instead of taking the process down.
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "message.hpp"

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CommandMessage, TextNestedTooDeepIsRefusedForAnyName) {
  const std::string deep_texts[] = {
      R"({"name":"path_exists","args":{"path":)" + nested(120'000) + "}}",
      R"({"name":"no_such_command","args":)" + nested(120'000) + "}",
      R"({"name":"plugin:app|name","args":)" + nested(129) + "}",
      // Never closed: refused where it passes the limit, not at the end.
      R"({"name":"automation_emit","args":{"payload":)" + std::string(1'000'000, '['),
      // Deep before the name is even seen.
      R"({"args":)" + nested(120'000) + R"(,"name":"path_exists"})",
  };
  for (const auto& text : deep_texts) {
    SCOPED_TRACE(text.substr(0, 60));
    auto message = shell::parse_command_message(text);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error(), "invalid command message: JSON nested deeper than 128 levels");
  }
}

TEST(CommandMessage, ReadsNameAndArgumentsWithinTheLimit) {
  // The whole message may nest 128 levels: its object and the argument
  // object take two of them.
  auto deep = shell::parse_command_message(R"({"name":"automation_emit","args":{"payload":)" + nested(126) + "}}");
  ASSERT_TRUE(deep.has_value()) << deep.error();
  EXPECT_EQ(deep->name, "automation_emit");
  ASSERT_TRUE(deep->args.has_value());
  EXPECT_EQ(core::json::dump(*deep->args), R"({"payload":)" + nested(126) + "}");

  auto no_args = shell::parse_command_message(R"({"name":"audio_play"})");
  ASSERT_TRUE(no_args.has_value()) << no_args.error();
  EXPECT_EQ(core::json::dump(*no_args->args), "{}");

  // Raw bytes: the arguments are not JSON at all.
  for (const char* text : {R"({"name":"save_text","raw":true,"args":{"path":"x"}})", R"({"raw":true,"name":"a"})"}) {
    auto raw = shell::parse_command_message(text);
    ASSERT_TRUE(raw.has_value()) << raw.error();
    EXPECT_FALSE(raw->args.has_value()) << text;
  }
  auto not_raw = shell::parse_command_message(R"({"name":"read_text","raw":false,"args":{"path":"/"}})");
  ASSERT_TRUE(not_raw.has_value()) << not_raw.error();
  EXPECT_EQ(core::json::dump(*not_raw->args), R"({"path":"/"})");
}

TEST(CommandMessage, MalformedShapesAreRefused) {
  const char* invalid[] = {
      R"({"args":{}})",                                                  // no name
      R"({"name":7,"args":{}})",                                         // name not a text
      R"({"name":"path_exists","raw":1})",                               // raw not a boolean
      R"({"name":"path_exists","name":"read_text","args":{"path":"/"}})",  // which name was meant?
      R"({"name":"path_exists","args":{},"args":{"path":"/"}})",
      R"({"name":"path_exists","raw":false,"raw":true})",
      "[1,2]",
      R"("path_exists")",
      "null",
  };
  for (const char* text : invalid) {
    auto message = shell::parse_command_message(text);
    ASSERT_FALSE(message.has_value()) << text;
    EXPECT_EQ(message.error(), "invalid command message") << text;
  }
  for (const char* text : {R"({"name":)", "", "{\"name\":\"a\"} trailing", "{\"name\":\"\xff\"}"}) {
    auto message = shell::parse_command_message(text);
    ASSERT_FALSE(message.has_value()) << text;
    EXPECT_TRUE(message.error().starts_with("invalid command message: ")) << text << ": " << message.error();
  }
}

}  // namespace
