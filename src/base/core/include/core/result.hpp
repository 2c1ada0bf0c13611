#pragma once
#include <string>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace core {
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
}  // namespace core
#else
#include "core/expected_fallback.hpp"
#endif

namespace core {

// Every fallible operation answers a value or one error text; commands pass
// that text to the interface unchanged.
template <class T>
using Result = Expected<T, std::string>;

inline Unexpected<std::string> fail(std::string text) { return Unexpected<std::string>(std::move(text)); }

}  // namespace core

// Propagates the error of a Result-valued expression, else binds its value.
#define TS_CONCAT_INNER(a, b) a##b
#define TS_CONCAT(a, b) TS_CONCAT_INNER(a, b)
#define TS_TRY(var, expr)                                        \
  auto TS_CONCAT(ts_try_, __LINE__) = (expr);                    \
  if (!TS_CONCAT(ts_try_, __LINE__))                             \
    return ::core::fail(std::move(TS_CONCAT(ts_try_, __LINE__).error())); \
  auto var = std::move(*TS_CONCAT(ts_try_, __LINE__))
