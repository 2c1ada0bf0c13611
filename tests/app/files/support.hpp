#pragma once
// Shared pieces of the dataio tests: a fresh folder per test, the real
// dispatcher, and a recorder for channel messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "core/event_sink.hpp"

namespace dataio_test {

namespace fs = std::filesystem;
using app::Json;

class Recorder : public core::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  void channel_send(std::uint32_t channel, std::uint64_t index, const nlohmann::ordered_json& value) override;
  std::vector<Json> values(std::uint32_t channel) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, Json>> sent_;
};

class DataioTest : public ::testing::Test {
 protected:
  DataioTest();
  ~DataioTest() override;

  app::Reply call(const std::string& name, Json args);
  // The reply's value; fails the test with the error text otherwise.
  Json ok(const std::string& name, Json args);
  // The error text; fails the test when the call succeeded.
  std::string error(const std::string& name, Json args);

  fs::path dir_;
  Recorder recorder_;
  app::App app_;
  app::CommandTable table_ = app::build_command_table();
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view bytes);
// Names in a folder, sorted.
std::vector<std::string> listing(const fs::path& dir);
// The program's temporary files in a folder (".tessaro-tmp-…").
std::vector<std::string> temp_files(const fs::path& dir);
std::string sha256_hex(std::string_view bytes);
// Bytes that are not all alike, so a misplaced piece changes the digest.
std::string pattern_bytes(std::size_t size, unsigned seed);

}  // namespace dataio_test
