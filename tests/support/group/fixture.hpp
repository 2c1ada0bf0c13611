#pragma once
// Golden vectors shared with the interface's tests (tests/fixtures/group).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json.hpp"

namespace group_test {

using core::json::Json;

inline Json load_fixture(const std::string& name) {
  const char* root = std::getenv("TESSARO_SOURCE_DIR");
  // Run outside ctest, the binary finds the fixtures from this header's
  // place (tests/support/group).
  const std::filesystem::path base = root ? std::filesystem::path(root) / "tests"
                                          : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  const std::filesystem::path path = base / "fixtures" / "group" / name;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto value = core::json::parse(text.str());
  return value ? *value : Json();
}

// An expectation either holds for both sides or is split into "native"/"web".
inline const Json& native_expectation(const Json& expect) {
  if (expect.is_object() && expect.contains("native") && expect.contains("web")) return expect["native"];
  return expect;
}

}  // namespace group_test
