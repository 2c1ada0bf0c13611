#pragma once
// JSON text in and out, and the typed reader every module reads its records
// with. The reader's error texts reach the interface word for word, so they
// are built in one place (json.cpp) and nowhere else.
//
// A type becomes readable by specialising `Reader<T>` with
//   static Result<T> read(const Json& value);
// Records and enums are declared with the helpers of json_record.hpp.

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace core::json {

// How deeply arrays and objects may nest in any JSON the program takes in.
// Every text from outside (bridge calls, companion-host replies, peers and
// servers) goes through `parse`, which refuses deeper text without recursing;
// `Reader<Json>` refuses a deeper value however it was built. Past that
// point nothing can make a walk over a value run out of stack.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON value. Repeated object keys are all kept, in order, so that
// a record reader can refuse them. Text nested deeper than kMaxDepth is
// refused with `too_deep()`. Thread-safe: yes.
Result<Json> parse(std::string_view text);

// "JSON nested deeper than 128 levels".
std::string too_deep();

// Whether no array or object in `value` lies deeper than kMaxDepth levels
// (a scalar is 0 levels, `[]` is 1). Iterative. Thread-safe: yes.
bool within_max_depth(const Json& value);

// Compact JSON text. Floats that are not finite are written as null; invalid
// UTF-8 in strings is replaced by U+FFFD so the output is always valid JSON.
// Iterative, so any depth is written. Thread-safe: yes.
std::string dump(const Json& value);

// The number, or null when it is not finite (as the interface reads it).
Json finite_or_null(double value);

// What a message about a text from outside quotes of it: at most its first
// `max_bytes` bytes, cut before a character, with "…" after when cut. A
// refusal never repeats a whole argument back: a 20 MB string would make a
// 20 MB answer.
inline constexpr std::size_t kExcerptBytes = 64;
std::string excerpt(std::string_view text, std::size_t max_bytes = kExcerptBytes);

// Texts shared by all readers; other modules use them for readers written by
// hand so their texts match. A string is quoted as its excerpt.
std::string float_text(double value);  // "1.0", "2.5", "1e20", "1e-7"
std::string describe(const Json& value);  // "integer `5`", "string \"a\"", "map"
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view found,
                            std::span<const std::string_view> names);

// Reads a variant name (a JSON string among `names`); answers its index.
Result<std::size_t> read_variant_name(const Json& value,
                                      std::span<const std::string_view> names);

#define TS_JSON_SCALAR_READER(T) \
  template <>                    \
  struct Reader<T> {             \
    static Result<T> read(const Json& value); \
  }
TS_JSON_SCALAR_READER(std::string);
TS_JSON_SCALAR_READER(bool);
TS_JSON_SCALAR_READER(double);
TS_JSON_SCALAR_READER(float);
TS_JSON_SCALAR_READER(std::uint8_t);
TS_JSON_SCALAR_READER(std::uint16_t);
TS_JSON_SCALAR_READER(std::uint32_t);
TS_JSON_SCALAR_READER(std::uint64_t);
TS_JSON_SCALAR_READER(std::int32_t);
TS_JSON_SCALAR_READER(std::int64_t);
// Any value, unchanged; repeated keys collapse to the last value (at the
// first key's place), as any other JSON consumer would see them.
TS_JSON_SCALAR_READER(Json);
#undef TS_JSON_SCALAR_READER

// Writers of the values records are made of. Floats that are not finite are
// written as null, as the interface and every peer read them.
template <>
struct Writer<std::string> {
  static Json write(const std::string& value) { return Json(value); }
};
template <>
struct Writer<bool> {
  static Json write(bool value) { return Json(value); }
};
template <>
struct Writer<double> {
  static Json write(double value) { return finite_or_null(value); }
};
template <>
struct Writer<float> {
  static Json write(float value) { return finite_or_null(static_cast<double>(value)); }
};
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
struct Writer<T> {
  static Json write(T value) { return Json(value); }
};
// Any value, as it stands.
template <>
struct Writer<Json> {
  static Json write(const Json& value) { return value; }
};

template <class T>
struct Writer<std::optional<T>> {
  static Json write(const std::optional<T>& value) {
    return value ? Writer<T>::write(*value) : Json(nullptr);
  }
};

template <class T>
struct Writer<std::vector<T>> {
  static Json write(const std::vector<T>& value) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(value.size());
    for (const T& item : value) items.push_back(Writer<T>::write(item));
    return out;
  }
};

template <class T>
Json write(const T& value) {
  return Writer<T>::write(value);
}

template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& value) {
    if (value.is_null()) return std::optional<T>();
    TS_TRY(inner, Reader<T>::read(value));
    return std::optional<T>(std::move(inner));
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& value) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& element : value) {
      TS_TRY(item, Reader<T>::read(element));
      out.push_back(std::move(item));
    }
    return out;
  }
};

template <class T>
struct Reader<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Json& value) {
    if (!value.is_object()) return fail(invalid_type(value, "a map"));
    std::map<std::string, T> out;
    for (const auto& [key, element] : value.get_ref<const Json::object_t&>()) {
      TS_TRY(item, Reader<T>::read(element));
      out.insert_or_assign(key, std::move(item));
    }
    return out;
  }
};

}  // namespace core::json
