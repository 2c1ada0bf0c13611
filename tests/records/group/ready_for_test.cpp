// The readiness target a participant reports, read from every form a peer or
// the interface may send: an object, or an array of two or three elements.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "group/messages.hpp"

using core::json::Json;
using group::QueueReadyFor;

namespace {

struct Case {
  const char* text;
  std::optional<QueueReadyFor> expect;  // none: refused
  std::string error;                    // the refusal's text, when refused
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {R"({"planId":"p","entryId":"e"})", QueueReadyFor{"p", "e", std::nullopt}, ""},
      {R"({"planId":"p","entryId":"e","queuePrepared":true})", QueueReadyFor{"p", "e", true}, ""},
      {R"({"planId":"p","entryId":"e","queuePrepared":false})", QueueReadyFor{"p", "e", false}, ""},
      {R"({"planId":"p","entryId":"e","queuePrepared":null})", QueueReadyFor{"p", "e", std::nullopt}, ""},
      {R"({"planId":"p","entryId":"e","other":1})", QueueReadyFor{"p", "e", std::nullopt}, ""},
      {R"({"planId":"p","entryId":"e","planId":"q"})", std::nullopt, "duplicate field `planId`"},
      {R"({"planId":"p"})", std::nullopt, "missing field `entryId`"},
      {R"({"planId":"p","entryId":"e","queuePrepared":1})", std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
      {R"(["p","e"])", QueueReadyFor{"p", "e", std::nullopt}, ""},
      {R"(["p","e",true])", QueueReadyFor{"p", "e", true}, ""},
      {R"(["p","e",false])", QueueReadyFor{"p", "e", false}, ""},
      {R"(["p","e",null])", QueueReadyFor{"p", "e", std::nullopt}, ""},
      {R"([])", std::nullopt, "invalid length 0, expected struct QueueReadyFor with 3 elements"},
      {R"(["p"])", std::nullopt, "invalid length 1, expected struct QueueReadyFor with 3 elements"},
      {R"(["p","e",true,1])", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"(["p",7])", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"("p")", std::nullopt, "invalid type: string \"p\", expected struct QueueReadyFor"},
  };
  return table;
}

}  // namespace

// The shared reader, as the interface's command argument and a peer's
// readyFor member both use it.
TEST(QueueReadyForReader, ObjectAndArrayForms) {
  for (const auto& c : cases()) {
    auto value = core::json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    auto read = group::read_queue_ready_for(*value);
    if (c.expect) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.expect) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
}

// A joiner's ready line carries the same forms in its readyFor member; a
// refused target refuses the whole line.
TEST(QueueReadyForReader, InsideAReadyLine) {
  for (const auto& c : cases()) {
    const std::string line = std::string(R"({"type":"ready","ready":true,"readyFor":)") + c.text + "}";
    auto message = group::read_client_message(line);
    if (!c.expect) {
      EXPECT_FALSE(message) << line;
      continue;
    }
    ASSERT_TRUE(message) << line << ": " << message.error();
    const auto* ready = std::get_if<group::Ready>(&*message);
    ASSERT_NE(ready, nullptr) << line;
    EXPECT_EQ(ready->ready_for, c.expect) << line;
  }
}

// Written back as an object, queuePrepared only when set: a two-element
// report reaches the master in the same form as an object without it.
TEST(QueueReadyForReader, WrittenAsAnObject) {
  auto two = group::read_queue_ready_for(Json{"p", "e"});
  auto three = group::read_queue_ready_for(Json{"p", "e", true});
  ASSERT_TRUE(two);
  ASSERT_TRUE(three);
  EXPECT_EQ(core::json::dump(group::queue_ready_for_json(*two)), R"({"entryId":"e","planId":"p"})");
  EXPECT_EQ(core::json::dump(group::queue_ready_for_json(*three)),
            R"({"entryId":"e","planId":"p","queuePrepared":true})");
}
