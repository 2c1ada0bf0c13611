/*
 * Sends commands through the dispatcher and waits for each reply, so a test can treat a command
 * like a plain function call. While a command runs, its channel messages land in the recorder that
 * the constructor attaches to the app, and the test picks them out by channel id afterwards. The
 * free functions prepare files in the test's folder and inspect what a command left there.
 */
#include "app/files/support.hpp"

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace dataio_test {

// The lock lets messages arrive on one thread while a test reads values() on another. Arrival
// order is kept and the index is dropped.
void Recorder::channel_send(std::uint32_t channel, std::uint64_t, const nlohmann::ordered_json& value) {
  std::lock_guard lock(mutex_);
  sent_.emplace_back(channel, value);
}

std::vector<Json> Recorder::values(std::uint32_t channel) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& [id, value] : sent_) {
    if (id == channel) out.push_back(value);
  }
  return out;
}

DataioTest::DataioTest() {
  static int counter = 0;
  // The process id keeps test processes running side by side apart, and the counter does the same
  // for tests within one process.
  dir_ = fs::temp_directory_path() /
         ("tessaro-dataio-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  app_.set_event_sink(&recorder_);
}

DataioTest::~DataioTest() {
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

app::Reply DataioTest::call(const std::string& name, Json args) {
  return app::dispatch(app_, table_, name, std::move(args)).get();
}

Json DataioTest::ok(const std::string& name, Json args) {
  auto reply = call(name, std::move(args));
  EXPECT_TRUE(reply.has_value()) << name << ": " << (reply ? "" : reply.error());
  return reply ? *reply : Json();
}

std::string DataioTest::error(const std::string& name, Json args) {
  auto reply = call(name, std::move(args));
  EXPECT_FALSE(reply.has_value()) << name << " succeeded with " << (reply ? reply->dump() : "");
  return reply ? std::string() : reply.error();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty list instead of an exception, and so
  // temp_files returns an empty list too.
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& name : listing(dir)) {
    if (name.starts_with(".tessaro-tmp-")) names.push_back(name);
  }
  return names;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  // The standard fixes the output of std::mt19937, so a seed gives the same bytes on every run.
  for (char& c : out) c = static_cast<char>(engine() & 0xFF);
  return out;
}

}  // namespace dataio_test
