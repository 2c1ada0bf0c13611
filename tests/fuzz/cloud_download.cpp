// What a storage server and the hosts its redirects lead to send: the
// response-head lines, the redirect targets, and the file names a download
// is saved under. An Authorization header never leaves the first origin; a
// name read from outside stays inside its folder; an address written reads
// back the same.
#include <filesystem>

#include "address.hpp"
#include "cloud_download/next_hop.hpp"
#include "dataio/library.hpp"
#include "detail/file_util.hpp"
#include "detail/http.hpp"
#include "fuzz_check.hpp"
#include "storage.hpp"

namespace {

constexpr std::string_view kFolder = "/library/audio";

void check_address(const dataio::Address& address) {
  const std::string href = address.href();
  auto again = dataio::parse_address(href);
  FUZZ_CHECK(again.has_value(), "a written address reads back");
  FUZZ_CHECK(again->href() == href, "a written address reads back the same");
  FUZZ_CHECK(dataio::same_origin(*again, address), "a written address keeps its origin");
}

void check_name(std::string_view name) {
  if (!dataio::audio_name(name)) return;
  const std::filesystem::path target = std::filesystem::path(dataio::detail::join(kFolder, name)).lexically_normal();
  FUZZ_CHECK(target.parent_path() == std::filesystem::path(kFolder), "an accepted name stays inside its folder");
  FUZZ_CHECK(target.filename() == std::filesystem::path(std::string(name)).filename(), "a name is one file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = fuzz::pieces(fuzz::text(data, size));

  // The response head, line by line as the client hands it over. The status
  // is the client's own (none here: the handle made no transfer), whatever
  // a line claims.
  static CURL* const handle = curl_easy_init();
  dataio::detail::ResponseHead head;
  for (std::string_view line : lines) {
    const bool ended = head.feed(std::string(line) + "\r\n", handle);
    if (ended) {
      FUZZ_CHECK(head.complete && (head.status < 100 || head.status >= 200), "a final head is not informational");
      FUZZ_CHECK(head.status == 0, "no header line sets the status");
      break;
    }
  }
  if (head.location && head.location_usable) {
    for (const char c : *head.location) {
      const auto u = static_cast<unsigned char>(c);
      FUZZ_CHECK(u == '\t' || (u >= 32 && u <= 126), "a usable location holds only printable bytes");
    }
  }

  // A redirect chain: the first line is the address the interface asked
  // for, each later one where the last hop sent the download.
  auto first = dataio::storage_url(lines[0]);
  if (first) {
    FUZZ_CHECK(!first->has_credentials(), "a storage address carries no credentials");
    check_address(*first);
    dataio::Address current = *first;
    bool authorized = true;
    bool left_origin = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto hop = dataio::cloud_download::next_hop(current, lines[i], authorized);
      if (!hop) break;
      check_address(hop->address);
      left_origin = left_origin || !dataio::same_origin(hop->address, *first);
      FUZZ_CHECK(!hop->send_authorization || !left_origin, "Authorization never leaves the first origin");
      FUZZ_CHECK(!hop->send_authorization || authorized, "Authorization once dropped never comes back");
      authorized = hop->send_authorization;
      current = hop->address;
    }
  }

  // File names: of a download, and of the library's search and imports.
  std::vector<std::string> names;
  for (std::string_view line : lines) {
    check_name(line);
    names.emplace_back(line);
    check_name(dataio::import_name(std::string(line), 2));
  }
  for (const auto& wanted : dataio::wanted_names(names)) {
    const std::filesystem::path target =
        std::filesystem::path(dataio::detail::join(kFolder, wanted)).lexically_normal();
    FUZZ_CHECK(target.parent_path() == std::filesystem::path(kFolder), "a wanted name stays inside its folder");
  }
  return 0;
}
