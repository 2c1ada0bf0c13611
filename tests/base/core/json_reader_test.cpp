// The typed reader: every text checked here reaches the interface verbatim.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace json = core::json;
using core::Result;
using json::Json;

// Test-only records, shaped like the playback and group records.
struct TestStem {
  std::string id;
  std::string path;
  bool enabled = false;
  double volume = 0;
  double offset_ms = 0;
  // Stays as it is when the input names no output, which is how the tests tell a default from a
  // value that was read.
  std::string output_id = "output-1";
};

// Mixes the four kinds of field a record can have, so absent, null and short array input can be
// compared field by field.
struct TestSong {
  std::uint32_t entry_index = 0;
  bool barrier = false;
  std::optional<std::string> plan_id;
  std::string track_id;
  std::optional<double> duration = 0.5;  // an absent optional still ends up empty
};

// The type limits each field to 0 to 255 and nothing narrower. A value of 128 therefore reads
// without error; a tighter MIDI range is not the reader's business.
struct TestCc {
  std::uint8_t channel = 0, controller = 0, value = 0;
};
struct TestPc {
  std::uint8_t channel = 0, program = 0;
};
struct TestSysex {
  std::vector<std::uint8_t> data;
};
using TestMessage = std::variant<TestCc, TestPc, TestSysex>;

struct TestBatch {
  std::string port;
  std::vector<TestMessage> messages;
};

// Carries no data, which covers a variant whose array form is the tag alone.
struct RouteNone {};
struct RouteMidi {
  std::string port;
};
using TestRoute = std::variant<RouteNone, RouteMidi>;

enum class TestVerb { play, stop };
// Has a single name so that the error text for a list of one can be checked.
enum class TestKind { transport };
// The type field can only read as transport, so an object with another type is refused by this
// record.
struct TestTransport {
  TestKind type = TestKind::transport;
  double position = 0;
};
using TestAction = std::variant<TestVerb, TestTransport>;

namespace core::json {


// The order of the fields in a shape matters twice. It gives each field its place in the array
// form, and it decides which absent required field is named first. Moving a line here changes both
// the accepted input and the error texts.
template <>
struct Reader<TestStem> {
  static constexpr auto shape = record<TestStem>(
      "TestStem", required("id", &TestStem::id), required("path", &TestStem::path),
      required("enabled", &TestStem::enabled), required("volume", &TestStem::volume),
      defaulted("offsetMs", &TestStem::offset_ms), defaulted("outputId", &TestStem::output_id));
  static Result<TestStem> read(const Json& v) { return shape.read(v); }
};

template <>
struct Reader<TestSong> {
  // The kinds differ in what may be left out. An absent key is fine for all but the required
  // fields. In the array form, barrier and planId may run out, but duration must have its element,
  // even if that is null.
  static constexpr auto shape = record<TestSong>(
      "TestSong", required("entryIndex", &TestSong::entry_index), defaulted("barrier", &TestSong::barrier),
      optional_default("planId", &TestSong::plan_id), required("trackId", &TestSong::track_id),
      optional("duration", &TestSong::duration));
  static Result<TestSong> read(const Json& v) { return shape.read(v); }
};

template <>
struct Reader<TestMessage> {
  // The lower-case names are the tags matched in the input, while Cc, Pc and Sysex appear only in
  // error texts such as TestMessage::Cc. Field places in the array form are counted after the tag.
  static constexpr auto shape = tagged_enum<TestMessage>(
      "TestMessage", "kind",
      variant("cc", record<TestCc>("Cc", required("channel", &TestCc::channel),
                                   required("controller", &TestCc::controller), required("value", &TestCc::value))),
      variant("pc", record<TestPc>("Pc", required("channel", &TestPc::channel), required("program", &TestPc::program))),
      variant("sysex", record<TestSysex>("Sysex", required("data", &TestSysex::data))));
  static Result<TestMessage> read(const Json& v) { return shape.read(v); }
};

// The specializations have to be declared before anything makes the compiler instantiate the
// general template for the same type, so the reader of the messages stands above the reader of the
// batch that holds them.
template <>
struct Reader<TestBatch> {
  // The key is portName although the member is port; input and error texts know only the key.
  static constexpr auto shape = record<TestBatch>("TestBatch", required("portName", &TestBatch::port),
                                                  required("messages", &TestBatch::messages));
  static Result<TestBatch> read(const Json& v) { return shape.read(v); }
};

template <>
struct Reader<TestRoute> {
  // The none variant lists no fields, so extra keys in an object are ignored, while an extra
  // element in an array is one too many.
  static constexpr auto shape =
      tagged_enum<TestRoute>("TestRoute", "kind", variant("none", record<RouteNone>("None")),
                             variant("midi", record<RouteMidi>("Midi", required("portName", &RouteMidi::port))));
  static Result<TestRoute> read(const Json& v) { return shape.read(v); }
};

template <>
struct Reader<TestVerb> {
  // Names match exactly, capitals included, and the error text lists them in the order given here.
  static constexpr auto shape = string_enum<TestVerb>({{"play", TestVerb::play}, {"stop", TestVerb::stop}});
  static Result<TestVerb> read(const Json& v) { return shape.read(v); }
};

template <>
struct Reader<TestKind> {
  static constexpr auto shape = string_enum<TestKind>({{"transport", TestKind::transport}});
  static Result<TestKind> read(const Json& v) { return shape.read(v); }
};

template <>
struct Reader<TestTransport> {
  // Although type has an initial value in the struct, it is required here. Without it any object
  // with a position would pass as a transport action.
  static constexpr auto shape = record<TestTransport>("TestTransport", required("type", &TestTransport::type),
                                                      required("position", &TestTransport::position));
  static Result<TestTransport> read(const Json& v) { return shape.read(v); }
};

template <>
struct Reader<TestAction> {
  // The alternatives are tried from left to right and the first that reads wins. A string can only
  // be a verb and an object only a transport, so the two do not compete. When both fail, their own
  // texts are dropped for one general text.
  static Result<TestAction> read(const Json& v) { return read_untagged<TestAction, TestVerb, TestTransport>(v, "TestAction"); }
};
}  // namespace core::json

namespace {

// Parses and reads in one go. The prefix keeps a syntax error apart from a reader's text, so a
// mistyped input in a table cannot pass for an expected refusal. Parsing has to let repeated keys
// through, since it is the record reader that reports them.
template <class T>
Result<T> read_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return core::fail("parse: " + v.error());
  return json::read<T>(*v);
}

// "ok" or the reader's text, so tables can hold both outcomes.
template <class T>
std::string outcome(std::string_view text) {
  auto r = read_text<T>(text);
  return r ? "ok" : r.error();
}

// The check is a plain function pointer with the same signature for every type read, so one table
// can mix rows for strings, numbers and containers.
struct Case {
  std::string (*check)(std::string_view);
  const char* json;
  const char* expected;
};

// A failed row does not stop the ones after it, and its input is printed because the table gives
// rows no names.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.check(c.json), c.expected) << "input: " << c.json;
}

// Short names for the instantiations keep the tables readable; each one picks the type its rows
// are read as.
constexpr auto str = &outcome<std::string>;
constexpr auto boolean = &outcome<bool>;
constexpr auto f64 = &outcome<double>;
constexpr auto f32 = &outcome<float>;
constexpr auto u8 = &outcome<std::uint8_t>;
constexpr auto u16 = &outcome<std::uint16_t>;
constexpr auto u32 = &outcome<std::uint32_t>;
constexpr auto u64 = &outcome<std::uint64_t>;
constexpr auto i32 = &outcome<std::int32_t>;
constexpr auto i64 = &outcome<std::int64_t>;

// The texts separate two failures. A value of the wrong kind is an invalid type, while an integer
// outside the range is an invalid value. A number written with a point or exponent is never an
// integer, even if whole: 2.0 is refused for u32, and 1e3 is shown as 1000.0. The other way round,
// 5 is accepted as f64. Integers beyond 64 bits arrive as floating point, so 18446744073709551616,
// one above the u64 maximum, gets a type error instead of a range error.
TEST(JsonReader, ScalarTexts) {
  run({
      {str, R"("abc")", "ok"},
      {str, "null", "invalid type: null, expected a string"},
      {str, "true", "invalid type: boolean `true`, expected a string"},
      {str, "5", "invalid type: integer `5`, expected a string"},
      {str, "-1", "invalid type: integer `-1`, expected a string"},
      {str, "2.5", "invalid type: floating point `2.5`, expected a string"},
      {str, "[]", "invalid type: sequence, expected a string"},
      {str, "{}", "invalid type: map, expected a string"},
      {boolean, "false", "ok"},
      {boolean, "0", "invalid type: integer `0`, expected a boolean"},
      {boolean, "1", "invalid type: integer `1`, expected a boolean"},
      {boolean, R"("true")", R"(invalid type: string "true", expected a boolean)"},
      {boolean, "null", "invalid type: null, expected a boolean"},
      {f64, "5", "ok"},
      {f64, "-5", "ok"},
      {f64, "1e300", "ok"},
      {f64, R"("5")", R"(invalid type: string "5", expected f64)"},
      {f64, "null", "invalid type: null, expected f64"},
      {f64, "false", "invalid type: boolean `false`, expected f64"},
      {f32, "[1]", "invalid type: sequence, expected f32"},
      {u8, "255", "ok"},
      {u8, "256", "invalid value: integer `256`, expected u8"},
      {u8, "-1", "invalid value: integer `-1`, expected u8"},
      {u8, "1.5", "invalid type: floating point `1.5`, expected u8"},
      {u8, R"("a\"b")", R"(invalid type: string "a\"b", expected u8)"},
      {u8, R"("x\ny")", R"(invalid type: string "x\ny", expected u8)"},
      {u16, "65535", "ok"},
      {u16, "65536", "invalid value: integer `65536`, expected u16"},
      {u32, "4294967295", "ok"},
      {u32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {u32, "-1", "invalid value: integer `-1`, expected u32"},
      {u32, "2.0", "invalid type: floating point `2.0`, expected u32"},
      {u32, "1e3", "invalid type: floating point `1000.0`, expected u32"},
      {u32, R"("7")", R"(invalid type: string "7", expected u32)"},
      {u32, "null", "invalid type: null, expected u32"},
      {u64, "18446744073709551615", "ok"},
      {u64, "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {u64, "-1", "invalid value: integer `-1`, expected u64"},
      {i32, "-2147483648", "ok"},
      {i32, "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {i32, "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {i32, "0.5", "invalid type: floating point `0.5`, expected i32"},
      {i64, "-9223372036854775808", "ok"},
      {i64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {i64, "-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
  });
}

TEST(JsonReader, ScalarValues) {
  EXPECT_EQ(*read_text<std::uint8_t>("255"), 255);
  // The largest and the smallest 64-bit values must come back exactly. A detour through double
  // would round this one to 2 to the power of 64.
  EXPECT_EQ(*read_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(*read_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*read_text<double>("7"), 7.0);
  EXPECT_EQ(*read_text<double>("-7"), -7.0);
  // A quarter has an exact binary form, so comparing with plain equality is sound.
  EXPECT_EQ(*read_text<float>("0.25"), 0.25f);
  // The input is a raw literal, so its escape is decoded by the JSON parser. In the expected text
  // the compiler decodes it, and the two must agree.
  EXPECT_EQ(*read_text<std::string>(R"("ж\u00e9")"), "ж\u00e9");
}

// Reading stops at the first bad element: in [1,300,-1] the text names 300 and says nothing of -1.
// The element's own text comes out unchanged, without an index or key to show where it stood.
TEST(JsonReader, Containers) {
  run({
      {&outcome<std::vector<std::uint8_t>>, "[1,2,255]", "ok"},
      {&outcome<std::vector<std::uint8_t>>, "[1,300,-1]", "invalid value: integer `300`, expected u8"},
      {&outcome<std::vector<std::uint8_t>>, "{}", "invalid type: map, expected a sequence"},
      {&outcome<std::vector<std::uint8_t>>, "null", "invalid type: null, expected a sequence"},
      {&outcome<std::vector<std::vector<double>>>, "[[1],[2,\"x\"]]", R"(invalid type: string "x", expected f64)"},
      {&outcome<std::optional<std::uint32_t>>, "null", "ok"},
      {&outcome<std::optional<std::uint32_t>>, R"("x")", R"(invalid type: string "x", expected u32)"},
      {&outcome<std::map<std::string, std::uint32_t>>, R"({"a":1})", "ok"},
      {&outcome<std::map<std::string, std::uint32_t>>, "[]", "invalid type: sequence, expected a map"},
      {&outcome<std::map<std::string, std::uint32_t>>, R"({"a":true})", "invalid type: boolean `true`, expected u32"},
  });
  // Null gives an empty optional; anything else is handed to the reader of the inner type, whose
  // text then names u32 and not an optional.
  EXPECT_EQ(*read_text<std::optional<std::uint32_t>>("null"), std::nullopt);
  EXPECT_EQ(*read_text<std::optional<std::uint32_t>>("5"), 5u);
  // A repeated key in a map is no error, unlike a repeated field of a record. The last value
  // stays, so b ends as 3.
  auto m = read_text<std::map<std::string, std::uint32_t>>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, std::uint32_t>{{"a", 2}, {"b", 3}}));
}

// Reading as plain JSON and writing it out again must give the same text, including key order and
// the way numbers are written.
TEST(JsonReader, AnyValueIsKeptButRepeatedKeysCollapse) {
  for (const char* text : {"null", "5", "2.5", R"("s")", R"([1,{"a":[]}])", R"({"song":{"x":1},"y":[true]})"}) {
    auto v = read_text<Json>(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(json::dump(*v), text);
  }
  // Last value wins, at the first key's place, as for any other JSON reader.
  auto v = read_text<Json>(R"({"a":1,"b":[{"x":1,"x":2}],"a":3})");
  // The collapse reaches nested objects too: x inside the list keeps its 2, and a takes the later
  // 3 while staying ahead of b.
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v), R"({"a":3,"b":[{"x":2}]})");
  EXPECT_EQ((*v)["a"], 3);
}

// Shared name for the rows below, each of which reads its input as a TestStem.
constexpr auto stem = &outcome<TestStem>;

// A record reads from an object or from an array in field order. In an array, TestStem needs its
// first four elements and may leave out the last two, yet the text speaks of 6, the full number of
// fields. Null does not count as absent for a defaulted field in either form. Too many elements
// give a different text from too few. Unknown keys are skipped, even when they are repeated.
TEST(JsonRecord, ObjectAndArrayFormTexts) {
  run({
      {stem, "5", "invalid type: integer `5`, expected struct TestStem"},
      {stem, "null", "invalid type: null, expected struct TestStem"},
      {stem, R"("id")", R"(invalid type: string "id", expected struct TestStem)"},
      {stem, R"({"id":"a","path":"p","enabled":true,"volume":1,"title":{"any":[]}})", "ok"},
      {stem, R"({"path":"p","enabled":true,"volume":1})", "missing field `id`"},
      // The first absent required field in field order, not key order.
      {stem, R"({"volume":1,"id":"a"})", "missing field `path`"},
      // Keys are exact: other capitals are unknown keys.
      {stem, R"({"ID":"a","path":"p","enabled":true,"volume":1})", "missing field `id`"},
      {stem, R"({"id":"a","path":"p","enabled":true,"volume":1,"outputId":null})",
       "invalid type: null, expected a string"},
      {stem, R"({"id":"a","path":"p","enabled":true,"volume":1,"offsetMs":"0"})",
       R"(invalid type: string "0", expected f64)"},
      // Repeats are found before the repeated value is looked at.
      {stem, R"({"id":"a","path":"p","id":5})", "duplicate field `id`"},
      {stem, R"({"x":1,"x":2,"id":"a","path":"p","enabled":true,"volume":1})", "ok"},
      // The first bad value ends the reading, before any missing field.
      {stem, R"({"enabled":1,"volume":"x"})", "invalid type: integer `1`, expected a boolean"},
      {stem, R"(["a","p",true,1])", "ok"},
      {stem, R"(["a","p",true,1,0,"o"])", "ok"},
      {stem, "[]", "invalid length 0, expected struct TestStem with 6 elements"},
      {stem, R"(["a","p",true])", "invalid length 3, expected struct TestStem with 6 elements"},
      {stem, R"(["a","p",true,1,0,"o",7])", "invalid length 7, expected fewer elements in array"},
      {stem, R"(["a","p",true,1,null])", "invalid type: null, expected f64"},
      {stem, R"(["a","p",1,1])", "invalid type: integer `1`, expected a boolean"},
  });
}

// Default values come from the member initializers of the struct, here 0 and output-1, and not
// from the shape.
TEST(JsonRecord, DefaultsAndGivenValues) {
  struct StemCase {
    const char* json;
    double offset_ms;
    const char* output_id;
  };
  // The rows cover both forms. The third gives five of the six elements, so the offset is taken as
  // 12 and the output keeps its default.
  const StemCase cases[] = {
      {R"({"id":"a","path":"p","enabled":true,"volume":0.5})", 0, "output-1"},
      {R"(["a","p",true,0.5])", 0, "output-1"},
      {R"(["a","p",true,0.5,12])", 12, "output-1"},
      {R"({"outputId":"o2","id":"a","path":"p","enabled":true,"volume":0.5,"offsetMs":-3.5})", -3.5, "o2"},
  };
  for (const auto& c : cases) {
    auto s = read_text<TestStem>(c.json);
    // Ends the test on a failed read, since the lines below use the record.
    ASSERT_TRUE(s) << c.json << ": " << s.error();
    EXPECT_EQ(s->id, "a");
    EXPECT_EQ(s->path, "p");
    EXPECT_TRUE(s->enabled);
    EXPECT_EQ(s->volume, 0.5);
    EXPECT_EQ(s->offset_ms, c.offset_ms) << c.json;
    EXPECT_EQ(s->output_id, c.output_id) << c.json;
  }
}

// Null empties an optional field but is refused for a defaulted one. The array [1] shows how the
// count is made: barrier at place 1 and planId at place 2 may run out, then trackId at place 3 may
// not, so the text says length 3 although a single element was given.
TEST(JsonRecord, OptionalAgainstDefaulted) {
  constexpr auto song = &outcome<TestSong>;
  run({
      {song, R"({"entryIndex":1,"trackId":"t","planId":null,"duration":null})", "ok"},
      {song, R"({"entryIndex":1,"trackId":"t","barrier":null})", "invalid type: null, expected a boolean"},
      {song, R"({"entryIndex":2.0,"trackId":"t"})", "invalid type: floating point `2.0`, expected u32"},
      {song, R"({"entryIndex":-1,"trackId":"t"})", "invalid value: integer `-1`, expected u32"},
      {song, R"({"entryIndex":1,"TrackId":"t"})", "missing field `trackId`"},
      {song, R"([1,true,null,"t",null])", "ok"},
      // An optional field still needs its element in the array form.
      {song, R"([1,true,"p","t"])", "invalid length 4, expected struct TestSong with 5 elements"},
      // Defaulted fields in the middle may run out, the required one after them may not; the count
      // is the position of the field that had no element.
      {song, "[1]", "invalid length 3, expected struct TestSong with 5 elements"},
  });
  // The keys come in another order than the fields and the three that may be absent are left out.
  auto s = read_text<TestSong>(R"({"trackId":"t","entryIndex":7})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->entry_index, 7u);
  EXPECT_FALSE(s->barrier);
  EXPECT_EQ(s->plan_id, std::nullopt);
  // The member starts at 0.5, so an empty value here shows that the reader cleared it instead of
  // leaving the initializer.
  EXPECT_EQ(s->duration, std::nullopt);
  // Gives every place in the array a value, with types that differ from one field to the next, so
  // a shifted place would fail to read.
  s = read_text<TestSong>(R"([7,true,"plan","t",1.5])");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->barrier);
  EXPECT_EQ(s->plan_id, "plan");
  EXPECT_EQ(s->duration, 1.5);
}

// The tag is not counted: with sysex alone the length is 0, and with two lists after it the length
// is 2. The word element loses its plural when the variant has one field, both for too few and for
// too many.
TEST(JsonRecord, SingleFieldCountIsSingular) {
  EXPECT_EQ(outcome<TestMessage>(R"(["sysex"])"),
            "invalid length 0, expected struct variant TestMessage::Sysex with 1 element");
  EXPECT_EQ(outcome<TestMessage>(R"(["sysex",[1],[2]])"), "invalid length 2, expected 1 element in sequence");
}

// The tag decides first, wherever it stands among the keys. An unknown tag is therefore reported
// even if a bad channel comes before it, and a known one lets the bad channel through to its own
// text. In the array form the tag must be the first element and lengths count what follows it, so
// ["cc",0,7] has length 2 of 3. Two known names are joined by "or"; three are listed after "one
// of".
TEST(JsonTaggedEnum, Texts) {
  constexpr auto msg = &outcome<TestMessage>;
  constexpr auto route = &outcome<TestRoute>;
  run({
      {msg, R"({"kind":"cc","channel":0,"controller":7,"value":128})", "ok"},
      {msg, R"({"channel":0,"program":5})", "missing field `kind`"},
      {msg, R"({"kind":"PC","channel":0,"program":5})", "unknown variant `PC`, expected one of `cc`, `pc`, `sysex`"},
      {msg, R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {msg, R"({"kind":null,"channel":0})", "invalid type: null, expected variant identifier"},
      {msg, R"({"kind":"pc","channel":0,"kind":"pc","program":5})", "duplicate field `kind`"},
      // The tag is looked at before the variant's fields.
      {msg, R"({"channel":"x","kind":"pc"})", R"(invalid type: string "x", expected u8)"},
      {msg, R"({"program":1,"channel":"x","kind":"nope"})", "unknown variant `nope`, expected one of `cc`, `pc`, `sysex`"},
      {msg, R"({"kind":"pc","channel":0})", "missing field `program`"},
      {msg, R"({"kind":"pc","channel":0,"program":5,"channel":1})", "duplicate field `channel`"},
      {msg, R"({"kind":"cc","channel":0,"controller":7,"value":256})", "invalid value: integer `256`, expected u8"},
      {msg, R"({"kind":"sysex","data":[240,1,247]})", "ok"},
      {msg, R"({"kind":"sysex","data":"F0F7"})", R"(invalid type: string "F0F7", expected a sequence)"},
      {msg, R"(["cc",0,7,100])", "ok"},
      {msg, R"(["cc",0,7])", "invalid length 2, expected struct variant TestMessage::Cc with 3 elements"},
      {msg, R"(["cc",0,7,100,1])", "invalid length 4, expected 3 elements in sequence"},
      {msg, "[]", "missing field `kind`"},
      {msg, R"(["CC",0,7,100])", "unknown variant `CC`, expected one of `cc`, `pc`, `sysex`"},
      {msg, "[1,0,7,100]", "invalid type: integer `1`, expected variant identifier"},
      {msg, R"("cc")", R"(invalid type: string "cc", expected internally tagged enum TestMessage)"},
      {msg, "null", "invalid type: null, expected internally tagged enum TestMessage"},
      {route, R"({"kind":"none","portName":5,"messages":{}})", "ok"},
      {route, R"(["none"])", "ok"},
      {route, R"(["none",1])", "invalid length 1, expected 0 elements in sequence"},
      {route, R"({"kind":"Midi"})", "unknown variant `Midi`, expected `none` or `midi`"},
      {route, R"({"kind":"midi"})", "missing field `portName`"},
  });
}

// The tables above only tell success from failure. Here the values are checked, so that a field
// read into the wrong member would show.
TEST(JsonTaggedEnum, ReadsTheNamedVariant) {
  auto m = read_text<TestMessage>(R"(["cc",0,7,100])");
  ASSERT_TRUE(m);
  // Gives null if another variant was read, which the next check catches before the pointer is
  // used.
  const auto* cc = std::get_if<TestCc>(&*m);
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->channel, 0);
  EXPECT_EQ(cc->controller, 7);
  EXPECT_EQ(cc->value, 100);
  // The tag stands between the fields, so the program has to be kept until the variant is known.
  m = read_text<TestMessage>(R"({"program":9,"kind":"pc","channel":2})");
  ASSERT_TRUE(m);
  ASSERT_TRUE(std::holds_alternative<TestPc>(*m));
  EXPECT_EQ(std::get<TestPc>(*m).program, 9);
  auto r = read_text<TestRoute>(R"({"portName":"Out","kind":"midi"})");
  ASSERT_TRUE(r);
  // The key portName ends up in the member port, with the tag coming last in the input.
  EXPECT_EQ(std::get<RouteMidi>(*r).port, "Out");
}

// A failure deep inside a batch comes out with the text a lone u8 would give, with nothing added
// by the list, the variant or the batch around it. The first input also mixes both forms, an array
// message followed by an object message in one list.
TEST(JsonTaggedEnum, NestedFailurePassesThroughUnchanged) {
  EXPECT_EQ(outcome<TestBatch>(R"({"portName":"p","messages":[["pc",0,1],{"kind":"cc","channel":0,"controller":7,"value":-3}]})"),
            "invalid value: integer `-3`, expected u8");
  // The first batch is complete with an empty message list. The second has its port only, so the
  // count is 1 of 2 and belongs to that batch, not to the outer list.
  EXPECT_EQ(outcome<std::vector<TestBatch>>(R"([["p",[]],["q"]])"),
            "invalid length 1, expected struct TestBatch with 2 elements");
}

// A string enum is given as a bare string only; an object with the name as its key is refused as a
// map. The wording for the known names follows their number, a single name standing alone and two
// joined by "or".
TEST(JsonStringEnum, Texts) {
  run({
      {&outcome<TestVerb>, R"("stop")", "ok"},
      {&outcome<TestVerb>, R"("Play")", "unknown variant `Play`, expected `play` or `stop`"},
      {&outcome<TestVerb>, "1", "invalid type: integer `1`, expected variant identifier"},
      {&outcome<TestVerb>, R"({"play":null})", "invalid type: map, expected variant identifier"},
      {&outcome<TestKind>, R"("state")", "unknown variant `state`, expected `transport`"},
  });
  EXPECT_EQ(*read_text<TestVerb>(R"("stop")"), TestVerb::stop);
}

// Whatever goes wrong inside an alternative is hidden. The object without a position would give a
// missing field text if read as a transport record, but here it gets the same general text as null
// or an unknown verb.
TEST(JsonUntaggedEnum, FirstReadingAlternativeWins) {
  constexpr auto action = &outcome<TestAction>;
  run({
      {action, R"("pause")", "data did not match any variant of untagged enum TestAction"},
      {action, R"({"type":"transport"})", "data did not match any variant of untagged enum TestAction"},
      {action, "null", "data did not match any variant of untagged enum TestAction"},
  });
  auto a = read_text<TestAction>(R"("play")");
  ASSERT_TRUE(a);
  // Asking the variant for the wrong alternative throws, so this line also checks which one was
  // chosen.
  EXPECT_EQ(std::get<TestVerb>(*a), TestVerb::play);
  // The verb reader refuses an object, so the second alternative gets its turn.
  a = read_text<TestAction>(R"({"type":"transport","position":12.5})");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<TestTransport>(*a).position, 12.5);
}

}  // namespace
