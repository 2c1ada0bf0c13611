#pragma once
// The error text of a result a test expects to fail. Reading error() of a
// result that holds a value is undefined behaviour (it has ended a whole test
// binary), so an unexpected success is recorded as a failure at the caller's
// line instead.
#include <gtest/gtest.h>

#include <source_location>
#include <string>

#include "core/result.hpp"

template <class T>
std::string failure_of(const core::Result<T>& result, std::source_location at = std::source_location::current()) {
  if (result) {
    ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << "expected a failure, but the call succeeded";
    return "(succeeded)";
  }
  return result.error();
}
