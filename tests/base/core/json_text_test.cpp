// JSON text in and out: parsing keeps repeated keys and refuses what the
// readers must never see; dumping is compact and always valid JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json.hpp"
#include "core/json_sorted.hpp"
#include "support/failure.hpp"

namespace json = core::json;
using json::Json;

// Repeated keys must survive at the top level and inside a nested object, so the same key appears
// twice at both depths.
TEST(JsonParse, KeepsRepeatedKeysInOrder) {
  auto v = json::parse(R"({"a":1,"b":{"x":1,"x":2},"a":3})");
  ASSERT_TRUE(v) << v.error();
  // Three entries, because both "a" members count. A container that merged equal keys would report
  // 2 and lose either 1 or 3.
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ(json::dump(*v), R"({"a":1,"b":{"x":1,"x":2},"a":3})");
}

TEST(JsonParse, NumberKinds) {
  struct Case {
    const char* text;
    Json::value_t type;
  };
  // The kind follows from spelling and range. Digits without a sign are unsigned, a minus makes
  // them a signed integer, and a point or exponent makes a float even for a whole value such as
  // 2.0. Integers that do not fit fall back to float: 18446744073709551615 is 2^64 - 1 and still
  // fits, one more does not; -9223372036854775808 is -2^63 and fits, one less does not.
  const Case cases[] = {
      {"5", Json::value_t::number_unsigned},
      {"-5", Json::value_t::number_integer},
      {"2.0", Json::value_t::number_float},
      {"1e3", Json::value_t::number_float},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", Json::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
}

TEST(JsonParse, BadTextGivesAnErrorText) {
  // Beside plain syntax errors, the list holds a byte that is never valid in UTF-8 (0xff), numbers
  // beyond the range of a double (1e400 and -1e400), and NaN, which JSON has no literal for.
  const char* cases[] = {"", "{", "[1,]", R"({"a":1} x)", "nul", "\"\xff\"", "{\"a\" 1}", "1e400", "-1e400", "[NaN]"};
  for (const char* text : cases) {
    auto v = json::parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_FALSE(v.error().empty()) << text;
    // The JSON library starts its exception texts with a bracketed tag. Callers of parse must get
    // the text without that tag.
    EXPECT_FALSE(v.error().starts_with("[json.exception")) << v.error();
  }
  // Column 4 is the closing bracket in [1,] counted from 1. The exact wording is pinned, so a
  // change in the library's text or in how the tag is removed shows up here.
  EXPECT_EQ(failure_of(json::parse("[1,]")),
            "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected '[', "
            "'{', or a literal");
}

// A refusal quotes at most the start of what it refuses: a message of 20 MB
// must not come back as a 20 MB answer.
TEST(JsonParse, ARefusalQuotesOnlyTheStartOfALongText) {
  const std::string many(1'000'000, 'x');
  const std::string start(64, 'x');
  // The text is one quote and 1,000,000 letters, so its end is found at column 1,000,002. The
  // quoted part is 64 bytes, the opening quote included, which leaves room for 63 letters.
  EXPECT_EQ(failure_of(json::parse("\"" + many)),
            "parse error at line 1, column 1000002: syntax error while parsing value - invalid string: missing "
            "closing quote; last read: '\"" + start.substr(0, 63) + "…'");
  const std::string zeros(400, '0');
  const std::string overflow = failure_of(json::parse("1" + zeros));
  EXPECT_TRUE(overflow.starts_with("number overflow parsing '1000")) << overflow;
  // A library message is held to 256 bytes plus the ellipsis. Here the 25 bytes before the digits
  // and the 401 digits themselves already pass that. The ellipsis is measured with size() because
  // it takes three bytes in UTF-8.
  EXPECT_EQ(overflow.size(), 256 + std::string("…").size());
  auto long_string = json::parse("\"" + many + "\"");
  ASSERT_TRUE(long_string);
  EXPECT_EQ(json::invalid_type(*long_string, "f64"), "invalid type: string \"" + start + "…\", expected f64");
  // Cut before a character, never inside one; a short text stays whole.
  EXPECT_EQ(json::excerpt(std::string(63, 'a') + "жж"), std::string(63, 'a') + "…");
  // The budget is 64 bytes, and ж takes two. After 62 letters the first ж ends exactly at 64 and
  // is kept; after 63 it would end at 65, so it is dropped whole.
  EXPECT_EQ(json::excerpt(std::string(62, 'a') + "жж"), std::string(62, 'a') + "ж…");
  // 60 + 2 + 2 is exactly 64 bytes, so nothing is cut and no ellipsis is added.
  EXPECT_EQ(json::excerpt(std::string(60, 'a') + "жж"), std::string(60, 'a') + "жж");
  // A quote inside the text counts as one plain byte: 63 letters and the first quote fill the 64
  // bytes, and the second quote and the b are dropped.
  EXPECT_EQ(json::excerpt(std::string(63, 'a') + "\"\"" + "b"), std::string(63, 'a') + "\"…");
}

TEST(JsonParse, NestingIsBounded) {
  // Builds all openers followed by all closers, so the text is balanced and only its depth can be
  // the reason for a refusal.
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(json::parse(nested(128, '[', ']')));
  // 128 levels are accepted and 129 are not, so the limit itself is still allowed.
  EXPECT_EQ(failure_of(json::parse(nested(129, '[', ']'))), "JSON nested deeper than 128 levels");
  // Far too deep for any recursive walk: refused, never a crash.
  EXPECT_EQ(failure_of(json::parse(std::string(1'000'000, '['))), "JSON nested deeper than 128 levels");
  EXPECT_EQ(failure_of(json::parse(nested(100'000, '[', ']'))), "JSON nested deeper than 128 levels");
  std::string objects;
  // 129 objects, each the only member of the one around it, with the number 1 at the centre: one
  // level too many. Objects must hit the same limit as arrays.
  for (int i = 0; i < 129; ++i) objects += R"({"a":)";
  objects += "1";
  objects.append(129, '}');
  EXPECT_EQ(failure_of(json::parse(objects)), "JSON nested deeper than 128 levels");
  // The limit counts containers, whatever mix of them.
  EXPECT_TRUE(json::parse(R"({"a":)" + nested(127, '[', ']') + "}"));
  // The object is a level too: 1 + 127 arrays gives the allowed 128, while 1 + 128 gives 129.
  EXPECT_FALSE(json::parse(R"({"a":)" + nested(128, '[', ']') + "}"));
}

// A value nested `depth` arrays deep around `inner`, built without recursion.
Json nested_value(std::size_t depth, Json inner) {
  // Depth 0 returns inner unchanged. Each pass wraps the value built so far in a new one-element
  // array.
  Json v = std::move(inner);
  for (std::size_t i = 0; i < depth; ++i) {
    Json wrapper = Json::array();
    // Moving matters here: a copy at each level would duplicate the whole nest again and again,
    // which at 100,000 levels is far too much work.
    wrapper.push_back(std::move(v));
    v = std::move(wrapper);
  }
  return v;
}

// Values built in the program are not bounded by the parser: the walkers over
// them (the any-value reader, dump, the sorted copy) recurse into nothing.
TEST(JsonDepth, DeepValuesAreWalkedWithoutRecursion) {
  // A scalar is no container and adds no level, so nested_value(128, 1) is exactly 128 deep.
  EXPECT_TRUE(json::within_max_depth(Json(1)));
  EXPECT_TRUE(json::within_max_depth(nested_value(128, 1)));
  EXPECT_FALSE(json::within_max_depth(nested_value(129, 1)));
  Json object = Json::object();
  // The outer object, 126 arrays and the empty object at the centre make 128 levels. An empty
  // container counts as a level as well.
  object["a"] = nested_value(126, Json::object());
  EXPECT_TRUE(json::within_max_depth(object));
  // The object and 128 arrays make 129 levels. Member "a" is still within the limit, so one branch
  // that is too deep is enough to refuse the whole value.
  object["b"] = nested_value(128, 1);
  EXPECT_FALSE(json::within_max_depth(object));

  Json inner = Json::object();
  // "z" goes in before "a" so that the insertion order kept by dump differs from the order
  // json::sorted gives.
  inner["z"] = 1;
  inner["a"] = 2;
  const Json deep = nested_value(100'000, inner);
  // The free-form argument reader refuses it with a clear text.
  auto read = json::read<Json>(deep);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "JSON nested deeper than 128 levels");
  // This object is only one level over the limit, so the reader draws the line at the same depth
  // and with the same text as the parser.
  auto read_in_object = json::read<Json>(object);
  ASSERT_FALSE(read_in_object);
  EXPECT_EQ(read_in_object.error(), "JSON nested deeper than 128 levels");

  const std::string text = json::dump(deep);
  // dump and sorted have no depth limit of their own. Comparing inside EXPECT_TRUE keeps a
  // mismatch from printing two strings of 200,000 characters.
  EXPECT_TRUE(text == std::string(100'000, '[') + R"({"z":1,"a":2})" + std::string(100'000, ']'));
  const std::string sorted = json::dump(json::sorted(deep));
  EXPECT_TRUE(sorted == std::string(100'000, '[') + R"({"a":2,"z":1})" + std::string(100'000, ']'));
  // Text that dump writes can therefore be refused by parse when the value is deeper than 128
  // levels.
  EXPECT_EQ(failure_of(json::parse(text)), "JSON nested deeper than 128 levels");
}

TEST(JsonDump, CompactWithKeyOrderAndFloatForm) {
  auto v = json::parse(R"({ "z" : [1, -2, 2.5, 1.0, 1e20, 1e-7, "x\ny\u0001\"\\"], "a" : null, "m" : true, "é" : "ж" })");
  ASSERT_TRUE(v) << v.error();
  // Spaces between tokens go, keys stay in input order, and letters beyond ASCII are written as
  // they are, while the control character stays an escape. 1.0 keeps its point, so it reads back
  // as a float and not as an integer.
  EXPECT_EQ(json::dump(*v), R"({"z":[1,-2,2.5,1.0,1e20,1e-7,"x\ny\u0001\"\\"],"a":null,"m":true,"é":"ж"})");
  auto again = json::parse(json::dump(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

TEST(JsonDump, NonFiniteFloatsAreNull) {
  Json v = Json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), 0.5});
  // JSON has no spelling for NaN or the infinities. Writing null keeps the text parseable, but the
  // reader can no longer tell which of them it was.
  EXPECT_EQ(json::dump(v), "[null,null,null,0.5]");
  Json o = Json::object();
  o["rate"] = std::nan("");
  EXPECT_EQ(json::dump(o), R"({"rate":null})");
}

TEST(JsonDump, InvalidUtf8IsReplaced) {
  // The literal is split because a hex escape takes in each hex digit that follows, and b is one.
  // The final 0xc3 opens a two-byte character that never ends.
  Json v = std::string("a\xff" "b\xc3");
  const std::string text = json::dump(v);
  // EF BF BD is U+FFFD, the replacement character, written once for each of the two bad bytes.
  EXPECT_EQ(text, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  EXPECT_TRUE(json::parse(text));
}

TEST(JsonFloatText, ShortestFormWithPointOrExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // The text is the shortest that reads back as the same double, always with a point or an
  // exponent. The rows mark where the form changes: 1e15 is written in full and 1e16 with an
  // exponent; 0.00001 and 0.000012 are written in full and 1e-6 with an exponent. Negative zero
  // keeps its sign, and the last two rows are the smallest and largest positive doubles.
  const Case cases[] = {
      {1.0, "1.0"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {-9.223372036854776e18, "-9.223372036854776e18"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::float_text(c.value), c.text);
}
