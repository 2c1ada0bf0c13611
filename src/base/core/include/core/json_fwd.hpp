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

template <class T>
Result<T> read(const Json& value) {
  return Reader<T>::read(value);
}

}  // namespace core::json
