#pragma once
// The JSON value type and the reader's entry point without the JSON
// library's full header: for public headers that only name them. Sources
// that build, walk or read values include "core/json.hpp".
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace core::json {

using Json = nlohmann::ordered_json;

// Specialised per readable type; see core/json.hpp and core/json_record.hpp.
template <class T>
struct Reader;

// Specialised per writable type, with `static Json write(const T&)`; records
// write from the same declared field list they are read by.
template <class T>
struct Writer;

template <class T>
Result<T> read(const Json& value) {
  return Reader<T>::read(value);
}

}  // namespace core::json

// Declares the reader and the writer of a record whose shape (json_record.hpp)
// lives in a source file. Use at global scope, outside any namespace.
#define TS_JSON_RECORD(T)                                  \
  template <>                                              \
  struct core::json::Reader<T> {                           \
    static core::Result<T> read(const core::json::Json& value); \
  };                                                       \
  template <>                                              \
  struct core::json::Writer<T> {                           \
    static core::json::Json write(const T& value);         \
  }
