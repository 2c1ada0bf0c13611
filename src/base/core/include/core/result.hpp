#pragma once
#include <expected>
#include <string>

namespace core {

// Every fallible operation answers a value or one error text; commands pass
// that text to the interface unchanged.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace core

// Propagates the error of a Result-valued expression, else binds its value.
#define TS_CONCAT_INNER(a, b) a##b
#define TS_CONCAT(a, b) TS_CONCAT_INNER(a, b)
#define TS_TRY(var, expr)                                        \
  auto TS_CONCAT(ts_try_, __LINE__) = (expr);                    \
  if (!TS_CONCAT(ts_try_, __LINE__))                             \
    return std::unexpected(std::move(TS_CONCAT(ts_try_, __LINE__).error())); \
  auto var = std::move(*TS_CONCAT(ts_try_, __LINE__))
