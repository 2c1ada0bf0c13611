// Project files, digests, the audio library and cloud transfers. The file
// and network work of each command runs inside its own task; hashing, the
// library search and imports go to the blocking pool.
#include <exception>
#include <future>
#include <map>
#include <memory>

#include "app/command_table.hpp"
#include "dataio/download.hpp"
#include "dataio/library.hpp"
#include "dataio/text_files.hpp"
#include "dataio/upload.hpp"

namespace app {
namespace {

// Runs a job on the blocking pool and waits for it. A job that cannot
// complete answers `failure_prefix` and the runtime's text.
template <class T, class Job>
core::Result<T> run_blocking(App& app, std::string_view failure_prefix, Job job) {
  auto promise = std::make_shared<std::promise<core::Result<T>>>();
  auto future = promise->get_future();
  const std::string prefix(failure_prefix);
  try {
    app.spawn_blocking([promise, prefix, job = std::move(job)]() mutable {
      try {
        promise->set_value(job());
      } catch (const std::exception& error) {
        promise->set_value(core::fail(prefix + error.what()));
      } catch (...) {
        promise->set_value(core::fail(prefix + "the job ended abnormally"));
      }
    });
  } catch (const std::exception& error) {
    return core::fail(prefix + error.what());
  }
  return future.get();
}

// Nothing thrown below a command may reach the dispatcher's thread.
Reply guarded(Invocation& call, Reply (*body)(Invocation&)) {
  try {
    return body(call);
  } catch (const std::exception& error) {
    return core::fail(error.what());
  }
}

Reply save_text(Invocation& call) {
  TS_TRY(path, call.arg<std::string>("path"));
  TS_TRY(contents, call.arg<std::string>("contents"));
  if (auto saved = dataio::save_text(path, contents); !saved) return core::fail(saved.error());
  return Json(nullptr);
}

Reply read_text(Invocation& call) {
  TS_TRY(path, call.arg<std::string>("path"));
  TS_TRY(text, dataio::read_text(path));
  return Json(std::move(text));
}

Reply file_digest(Invocation& call) {
  TS_TRY(path, call.arg<std::string>("path"));
  TS_TRY(digest, run_blocking<dataio::FileDigest>(call.app(), "не удалось посчитать контрольную сумму: ",
                                                  [path] { return dataio::file_checksum(path); }));
  Json reply = Json::object();
  reply["sizeBytes"] = digest.size_bytes;
  reply["checksum"] = digest.checksum;
  return reply;
}

Reply find_library_audio(Invocation& call) {
  TS_TRY(folder, call.arg<std::string>("folder"));
  TS_TRY(file_names, call.arg<std::vector<std::string>>("fileNames"));
  auto wanted = dataio::wanted_names(file_names);
  if (wanted.empty()) return Json::object();
  TS_TRY(found, run_blocking<dataio::LibrarySearch>(
                    call.app(), "Не удалось проверить папки медиатеки: ",
                    [folder, wanted = std::move(wanted)]() -> core::Result<dataio::LibrarySearch> {
                      return dataio::search_library_audio(folder, wanted);
                    }));
  Json reply = Json::object();
  for (auto& [name, path] : found) reply[name] = path ? Json(std::move(*path)) : Json(nullptr);
  return reply;
}

Reply copy_audio_to_folder(Invocation& call) {
  TS_TRY(source_path, call.arg<std::string>("sourcePath"));
  TS_TRY(folder, call.arg<std::string>("folder"));
  TS_TRY(path, run_blocking<std::string>(call.app(), "не удалось скопировать аудиофайл: ", [source_path, folder] {
    return dataio::copy_audio_blocking(source_path, folder);
  }));
  return Json(std::move(path));
}

Reply download_audio_to_folder(Invocation& call) {
  dataio::DownloadRequest request;
  TS_TRY(url, call.arg<std::string>("url"));
  TS_TRY(authorization, call.arg<std::string>("authorization"));
  TS_TRY(folder, call.arg<std::string>("folder"));
  TS_TRY(file_name, call.arg<std::string>("fileName"));
  TS_TRY(checksum, call.arg<std::string>("checksum"));
  request.url = std::move(url);
  request.authorization = std::move(authorization);
  request.folder = std::move(folder);
  request.file_name = std::move(file_name);
  request.checksum = std::move(checksum);
  TS_TRY(path, dataio::download_audio_to_folder(request));
  return Json(std::move(path));
}

Reply upload_file(Invocation& call) {
  TS_TRY(path, call.arg<std::string>("path"));
  TS_TRY(url, call.arg<std::string>("url"));
  TS_TRY(headers, (call.arg<std::map<std::string, std::string>>("headers")));
  TS_TRY(channel, call.channel("onProgress"));
  const dataio::ProgressSink progress = [&channel](const dataio::UploadProgress& step) {
    Json message = Json::object();
    message["sentBytes"] = step.sent_bytes;
    message["totalBytes"] = step.total_bytes;
    channel.send(message);
  };
  if (auto sent = dataio::upload_file(path, url, headers, progress); !sent) return core::fail(sent.error());
  return Json(nullptr);
}

}  // namespace

void add_file_commands(CommandTable& table) {
  const auto add = [&table](const char* name, Reply (*body)(Invocation&)) {
    table.add(name, Mode::Task, [body](Invocation& call) { return guarded(call, body); });
  };
  add("save_text", save_text);
  add("read_text", read_text);
  add("file_digest", file_digest);
  add("find_library_audio", find_library_audio);
  add("copy_audio_to_folder", copy_audio_to_folder);
  add("download_audio_to_folder", download_audio_to_folder);
  add("upload_file", upload_file);
}

}  // namespace app
