// Project files, digests, the audio library and cloud transfers. Saving and
// reading run as tasks; hashing, the library search and imports on the
// blocking pool; downloads and uploads on the transfer pool, where a slow
// peer holds up no other command.
#include <map>

#include "app/command_table.hpp"
#include "dataio/download.hpp"
#include "dataio/library.hpp"
#include "dataio/text_files.hpp"
#include "dataio/upload.hpp"

namespace app {
namespace {

// The error text of the data layer is passed on unchanged; null means that the save reported no
// error.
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

// Size and checksum come from one call, so they describe the same pass over the file.
// download_audio_to_folder takes its expected values under the same two names.
Reply file_digest(Invocation& call) {
  TS_TRY(path, call.arg<std::string>("path"));
  TS_TRY(digest, dataio::file_checksum(path));
  Json reply = Json::object();
  reply["sizeBytes"] = digest.size_bytes;
  reply["checksum"] = digest.checksum;
  return reply;
}

Reply find_library_audio(Invocation& call) {
  TS_TRY(folder, call.arg<std::string>("folder"));
  TS_TRY(file_names, call.arg<std::vector<std::string>>("fileNames"));
  auto wanted = dataio::wanted_names(file_names);
  // With no usable names the reply is an empty object and the folder is never looked at, so a
  // wrong folder goes unreported in that case.
  if (wanted.empty()) return Json::object();
  const dataio::LibrarySearch found = dataio::search_library_audio(folder, wanted);
  Json reply = Json::object();
  // A name without a match stays in the reply as null instead of being dropped: if only a.wav is
  // found, the reply holds its path and "b.wav": null. The keys come from the search result, not
  // from the argument list.
  for (const auto& [name, path] : found) reply[name] = path ? Json(*path) : Json(nullptr);
  return reply;
}

// Answers the path that the copy reports. The caller should store that one rather than build it
// from the folder and the source name.
Reply copy_audio_to_folder(Invocation& call) {
  TS_TRY(source_path, call.arg<std::string>("sourcePath"));
  TS_TRY(folder, call.arg<std::string>("folder"));
  TS_TRY(path, dataio::copy_audio_blocking(source_path, folder));
  return Json(std::move(path));
}

Reply download_audio_to_folder(Invocation& call) {
  dataio::DownloadRequest request;
  TS_TRY(url, call.arg<std::string>("url"));
  TS_TRY(authorization, call.arg<std::string>("authorization"));
  TS_TRY(folder, call.arg<std::string>("folder"));
  TS_TRY(file_name, call.arg<std::string>("fileName"));
  TS_TRY(checksum, call.arg<std::string>("checksum"));
  TS_TRY(size_bytes, call.optional_arg<std::uint64_t>("sizeBytes"));
  request.url = std::move(url);
  request.authorization = std::move(authorization);
  request.folder = std::move(folder);
  request.file_name = std::move(file_name);
  request.checksum = std::move(checksum);
  // Stays an empty optional when the caller does not know the size, which keeps "unknown" apart
  // from a size of 0.
  request.size_bytes = size_bytes;
  TS_TRY(path, dataio::download_audio_to_folder(request));
  return Json(std::move(path));
}

Reply upload_file(Invocation& call) {
  TS_TRY(path, call.arg<std::string>("path"));
  TS_TRY(url, call.arg<std::string>("url"));
  // The extra parentheses are needed: the comma between the two template arguments would otherwise
  // split this into a third macro argument.
  TS_TRY(headers, (call.arg<std::map<std::string, std::string>>("headers")));
  TS_TRY(channel, call.channel("onProgress"));
  // The sink refers to the channel on this stack frame, so it may be called only while upload_file
  // is running. The upload is a plain blocking call here, which keeps the channel alive for each
  // progress step.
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
  table.add("save_text", Mode::Task, {"path", "contents"}, save_text);
  table.add("read_text", Mode::Task, {"path"}, read_text);
  table.add("file_digest", Mode::Blocking, {"path"}, file_digest, "не удалось посчитать контрольную сумму: ");
  table.add("find_library_audio", Mode::Blocking, {"folder", "fileNames"}, find_library_audio,
            "Не удалось проверить папки медиатеки: ");
  table.add("copy_audio_to_folder", Mode::Blocking, {"sourcePath", "folder"}, copy_audio_to_folder,
            "не удалось скопировать аудиофайл: ");
  // Transfers share eight workers, so a ninth one waits until one of the eight has ended, while
  // saves and hashing go on in their own pools.
  table.add("download_audio_to_folder", Mode::Transfer,
            {"url", "authorization", "folder", "fileName", "checksum", "sizeBytes"}, download_audio_to_folder);
  table.add("upload_file", Mode::Transfer, {"path", "url", "headers", "onProgress"}, upload_file);
}

}  // namespace app
