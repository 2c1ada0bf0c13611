// Short file commands never queue behind long network transfers: downloads
// from a real loopback server that sends one byte every 0.4 s, more of them
// than any pool of the runtime has workers, while the musician saves.
#include <algorithm>
#include <condition_variable>

#include "fakes/http_server/http_server.hpp"
#include "app/files/support.hpp"

namespace dataio_test {
namespace {

using namespace std::chrono_literals;

class SlowTransfersTest : public DataioTest {
 protected:
  // Counts the requests the server has read, so the test knows the
  // transfers are under way.
  void seen_request() {
    {
      std::lock_guard lock(mutex_);
      ++requests_;
    }
    changed_.notify_all();
  }
  void wait_for_requests(unsigned count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return requests_ >= count; }))
        << requests_ << " of " << count << " requests arrived";
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned requests_ = 0;
};

TEST_F(SlowTransfersTest, SavingAndReadingAnswerWhileEveryDownloadStillRuns) {
  // 1,000 bytes at one byte per 0.4 s: each download takes over six minutes
  // and never stalls long enough to be abandoned.
  auto server = std::make_unique<TestServer>([this](const HttpRequest&) {
    seen_request();
    HttpResponse response;
    response.body = std::string(1000, 'x');
    response.drip_every = 400ms;
    return response;
  });
  const unsigned transfers =
      std::max({app::App::task_workers(), app::App::blocking_workers(), app::App::transfer_workers()}) + 4;
  std::vector<std::future<app::Reply>> downloads;
  for (unsigned i = 0; i < transfers; ++i) {
    downloads.push_back(app::dispatch(app_, table_, "download_audio_to_folder",
                                      Json{{"url", server->url("/take-" + std::to_string(i) + ".wav")},
                                       {"authorization", ""},
                                       {"folder", (dir_ / "lib").string()},
                                       {"fileName", "take-" + std::to_string(i) + ".wav"},
                                       {"checksum", ""}}));
  }
  wait_for_requests(std::min(transfers, app::App::transfer_workers()));

  const std::string project = (dir_ / "project.json").string();
  const std::pair<std::string, Json> short_commands[] = {
      {"save_text", {{"path", project}, {"contents", R"({"songs":[]})"}}},
      {"read_text", {{"path", project}}},
      {"file_digest", {{"path", project}}},
      {"find_library_audio", {{"folder", dir_.string()}, {"fileNames", {"project.json"}}}},
      {"copy_audio_to_folder", {{"sourcePath", project}, {"folder", (dir_ / "copies").string()}}},
  };
  for (const auto& [name, args] : short_commands) {
    auto reply = app::dispatch(app_, table_, name, args);
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready) << name << " waited behind the transfers";
    auto answer = reply.get();
    EXPECT_TRUE(answer.has_value()) << name << ": " << (answer ? "" : answer.error());
  }
  EXPECT_EQ(read_file(project), R"({"songs":[]})");
  // Every transfer is still running (or waiting its turn among transfers).
  for (auto& download : downloads) EXPECT_EQ(download.wait_for(0s), std::future_status::timeout);

  // The server going away ends them all, with the connection's text.
  server.reset();
  for (auto& download : downloads) EXPECT_FALSE(download.get().has_value());
  EXPECT_TRUE(temp_files(dir_ / "lib").empty());
}

}  // namespace
}  // namespace dataio_test
