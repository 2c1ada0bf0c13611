// download_audio_to_folder against real HTTP and HTTPS servers on 127.0.0.1
// (also reached as "localhost", a different origin), through the dispatcher.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dataio/test_hooks.hpp"
#include "fakes/http_server/http_server.hpp"
#include "app/files/support.hpp"

namespace dataio_test {
namespace {

// One text covers a closed port, an untrusted certificate, a silent server, a malformed status
// line and an authorization value that cannot be sent, so several tests below share it.
constexpr const char* kNoConnection = "Не удалось подключиться к облаку. Проверьте соединение.";

class DownloadTest : public DataioTest {
 protected:
  // The certificates and the hooks are set up once for the suite. The trusted file is the first
  // certificate; the second exists to be refused. One second of stalling keeps the tests of silent
  // servers short.
  static void SetUpTestSuite() {
    certificate_dir_ = fs::temp_directory_path() / ("tessaro-dataio-certs-" + std::to_string(::getpid()));
    fs::create_directories(certificate_dir_);
    certificate_ = new TestCertificate((certificate_dir_ / "server.pem").string());
    stranger_ = new TestCertificate((certificate_dir_ / "stranger.pem").string());
    dataio::test_hooks::set_ca_file(certificate_->pem_path());
    dataio::test_hooks::set_stall_seconds(1);
  }
  // The hooks are process-wide and would carry over into later suites, so they are set again here
  // before the certificates and their folder go.
  static void TearDownTestSuite() {
    dataio::test_hooks::set_ca_file("");
    dataio::test_hooks::set_stall_seconds(60);
    delete certificate_;
    delete stranger_;
    fs::remove_all(certificate_dir_);
  }

  // The target is a "lib" folder below the test's own folder. Nothing here creates it, so a
  // download into a fresh fixture also has to create its folder.
  Json args(const std::string& url, const std::string& name = "take.wav", const std::string& checksum = "",
            const std::string& authorization = "") {
    return {{"url", url}, {"authorization", authorization}, {"folder", (dir_ / "lib").string()},
            {"fileName", name}, {"checksum", checksum}};
  }
  fs::path lib() const { return dir_ / "lib"; }

  static inline fs::path certificate_dir_;
  static inline TestCertificate* certificate_ = nullptr;
  static inline TestCertificate* stranger_ = nullptr;
};

HttpResponse redirect(int status, std::string location) {
  HttpResponse response;
  response.status = status;
  response.reason = "Redirect";
  response.headers.emplace_back("Location", std::move(location));
  // A redirect carries a body so that a client mixing it into the final file would fail the
  // content checks.
  response.body = "redirect body that is never read";
  return response;
}

TEST_F(DownloadTest, StoresTheBodyWhenItMatchesTheChecksum) {
  // 3 * 1,048,576 + 17 is 3,145,745 bytes: long enough to arrive in many pieces, and not a whole
  // number of mebibytes, so a lost tail would show.
  const std::string body = pattern_bytes(3 * 1'048'576 + 17, 3);
  TestServer server([&](const HttpRequest&) { return HttpResponse{200, "OK", {}, body, {}}; });
  std::string upper = sha256_hex(body);
  // sha256_hex is turned to upper case to show that the checksum is compared without regard to
  // case.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(ok("download_audio_to_folder", args(server.url("/a.wav?sig=1"), "take.wav", upper)),
            Json((lib() / "take.wav").string()));
  EXPECT_EQ(read_file(lib() / "take.wav"), body);
  struct stat info {};
  ::stat((lib() / "take.wav").c_str(), &info);
  // The mask keeps the nine permission bits and drops the file type. The stored file is readable
  // and writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The exact listing also proves that no temporary file stayed beside the finished one.
  EXPECT_EQ(listing(lib()), std::vector<std::string>{"take.wav"});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/a.wav?sig=1");
  // An empty authorization sends no header at all.
  EXPECT_TRUE(requests[0].all("Authorization").empty());
}

TEST_F(DownloadTest, FollowsFiveRedirectsButNotSix) {
  // The handler keeps no state: the target says how far the chain has come. "/5/0" has limit 5 at
  // index 1 and step 0 at index 3, so both must be single digits.
  TestServer server([](const HttpRequest& request) {
    // "/<limit>/<step>": redirects until step reaches limit.
    const int limit = request.target[1] - '0';
    const int step = request.target[3] - '0';
    if (step < limit) return redirect(302, "/" + std::to_string(limit) + "/" + std::to_string(step + 1));
    return HttpResponse{200, "OK", {}, "audio", {}};
  });
  EXPECT_EQ(ok("download_audio_to_folder", args(server.url("/5/0"), "five.wav")), Json((lib() / "five.wav").string()));
  EXPECT_EQ(read_file(lib() / "five.wav"), "audio");
  // Five redirects, for steps 0 to 4, and then the answer at "/5/5" make six requests.
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(error("download_audio_to_folder", args(server.url("/6/0"), "six.wav")),
            "Облако отправило слишком много перенаправлений.");
  // With limit 6, steps 0 to 5 are requested and each answers with a redirect. The sixth one is
  // not followed, so "/6/6" is never asked for: six more requests, twelve in total.
  EXPECT_EQ(server.requests().size(), 12u);
  EXPECT_EQ(listing(lib()), std::vector<std::string>{"five.wav"});
}

TEST_F(DownloadTest, AuthorizationStaysOnTheFirstOriginForGood) {
  // The port is known only once the server is listening, yet the handler needs it for absolute
  // addresses. It is captured by reference and filled in before the first request is made.
  std::uint16_t port = 0;
  TestServer server([&](const HttpRequest& request) {
    const std::string p = std::to_string(port);
    if (request.target == "/start") return redirect(307, "/same");
    if (request.target == "/same") return redirect(302, "http://localhost:" + p + "/other");
    if (request.target == "/other") return redirect(301, "http://127.0.0.1:" + p + "/back");
    return HttpResponse{200, "OK", {}, "audio", {}};
  });
  port = server.port();
  EXPECT_EQ(ok("download_audio_to_folder", args(server.url("/start"), "take.wav", "", "Bearer t0ken")),
            Json((lib() / "take.wav").string()));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // getting an empty list means the header was absent, which differs from a header sent with an
  // empty value.
  const std::vector<std::string> token{"Bearer t0ken"}, none{};
  EXPECT_EQ(requests[0].all("Authorization"), token);
  EXPECT_EQ(requests[1].all("Authorization"), token);
  // The same server answers under "localhost", but another host name makes another origin, so the
  // token is dropped here.
  EXPECT_EQ(requests[2].all("Authorization"), none);
  EXPECT_EQ(requests[2].header("Host"), "localhost:" + std::to_string(port));
  EXPECT_EQ(requests[3].all("Authorization"), none);
}

TEST_F(DownloadTest, RefusalsAndBadBodiesLeaveNothingInTheLibrary) {
  TestServer server([](const HttpRequest& request) {
    if (request.target == "/forbidden") return HttpResponse{403, "Forbidden", {}, "no", {}};
    // The reason "Odd" does not appear in the expected text, so the words after the number come
    // from the client's own table, not from the server's line.
    if (request.target == "/odd") return HttpResponse{599, "Odd", {}, "no", {}};
    // 304 lies in the redirect range but brings no Location, so it is reported as a redirect
    // without an address.
    if (request.target == "/not-modified") return HttpResponse{304, "Not Modified", {}, "", {}};
    // The raw bytes of "é" make the Location unusable, and it is treated as if none had been sent.
    if (request.target == "/bad-location") return redirect(302, "/caf\xc3\xa9");
    if (request.target == "/to-ftp") return redirect(302, "ftp://127.0.0.1/x");
    // A redirect whose address carries a user name and password is refused, even though its host
    // would otherwise be acceptable.
    if (request.target == "/to-user") return redirect(302, "http://user:pw@127.0.0.1/x");
    return HttpResponse{200, "OK", {}, "these are not the bytes you want", {}};
  });
  const std::pair<std::string, std::string> cases[] = {
      {"/forbidden", "облако отказало: 403 Forbidden"},
      {"/odd", "облако отказало: 599 <unknown status code>"},
      {"/not-modified", "Облако вернуло перенаправление без адреса."},
      {"/bad-location", "Облако вернуло перенаправление без адреса."},
      {"/to-ftp", "Облако перенаправило на небезопасный адрес."},
      {"/to-user", "Облако перенаправило на небезопасный адрес."},
      {"/wrong-bytes", "контрольная сумма take.wav не совпала"},
  };
  for (const auto& [path, want] : cases) {
    // The checksum has the right length but fits none of the bodies. The earlier cases must fail
    // with their own text before it is looked at; only "/wrong-bytes" gets as far as the
    // comparison.
    EXPECT_EQ(error("download_audio_to_folder", args(server.url(path), "take.wav", std::string(64, 'a'))), want)
        << path;
    // The folder is shared by the whole loop, so this must hold after each case: a file left
    // behind would be found by the next download of the same name.
    EXPECT_TRUE(listing(lib()).empty()) << path;
  }
}

// Crafted response heads, written byte for byte: the status is the one on the
// real status line, whatever a header line claims, and a 404 stays a refusal.
TEST_F(DownloadTest, AHeaderLineNeverStandsInForTheStatusLine) {
  struct Case {
    const char* name;
    std::string raw;
    // An engaged value selects the success branch in the loop, and refusal is then ignored.
    std::optional<std::string> saved;  // the stored body, or the refusal below
    std::string refusal;
  };
  // The stated length matches the three bytes of "abc", so a case that fails does so because of
  // its head and not because of a short body.
  const std::string tail = "Content-Length: 3\r\nConnection: close\r\n\r\nabc";
  // A line such as "HTTP/1.1 200: x" has a colon and counts as a header with an odd name. Without
  // a colon it is a stray status line: inside a 200 it breaks the connection, while a 404 or 403
  // keeps its own refusal. Interim 100 heads are discarded together with their Location.
  const Case cases[] = {
      {"a 404 with a header line that reads as a 200", "HTTP/1.1 404 Not Found\r\nHTTP/1.1 200: x\r\n" + tail,
       std::nullopt, "облако отказало: 404 Not Found"},
      {"a 404 with a whole status line of a 200 among its headers",
       "HTTP/1.1 404 Not Found\r\nHTTP/1.1 200 OK\r\n" + tail, std::nullopt, "облако отказало: 404 Not Found"},
      {"a 403 whose head ends in a bare status line", "HTTP/1.1 403 Forbidden\r\nX-A: 1\r\nHTTP/1.1 200 OK\r\n\r\n",
       std::nullopt, "облако отказало: 403 Forbidden"},
      {"a 500 whose header line names a huge status", "HTTP/1.1 500 Oops\r\nHTTP/1.1 99999999999: x\r\n" + tail,
       std::nullopt, "облако отказало: 500 Internal Server Error"},
      {"a 200 whose header line names a huge status", "HTTP/1.1 200 OK\r\nHTTP/1.1 99999999999: x\r\n" + tail,
       "abc", ""},
      {"a second status line inside a 200's head", "HTTP/1.1 200 OK\r\nHTTP/1.0 403 Forbidden\r\n" + tail,
       std::nullopt, kNoConnection},
      {"a redirect whose header line reads as a 200 after its Location",
       "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nHTTP/1.1 200: x\r\n" + tail, "moved", ""},
      {"an interim head before the final one",
       "HTTP/1.1 100 Continue\r\nHTTP/1.1 200: x\r\n\r\nHTTP/1.1 404 Not Found\r\n" + tail, std::nullopt,
       "облако отказало: 404 Not Found"},
      {"a Location in an interim head before a redirect without one",
       "HTTP/1.1 100 Continue\r\nLocation: /elsewhere\r\n\r\nHTTP/1.1 302 Found\r\n" + tail, std::nullopt,
       "Облако вернуло перенаправление без адреса."},
      {"an interim head before a success", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + tail, "abc", ""},
      {"a chunked body with trailers after it",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "3\r\nabc\r\n0\r\nHTTP/1.1 404: x\r\nX-Check: 1\r\n\r\n",
       "abc", ""},
      {"a status line with a huge status", "HTTP/1.1 99999999999 Big\r\n" + tail, std::nullopt, kNoConnection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const HttpRequest& request) {
      HttpResponse response;
      // "moved" comes only from the redirect's target, so finding it in the file proves that the
      // Location was followed despite the line after it.
      if (request.target == "/elsewhere") response.body = "moved";
      else response.raw = c.raw;
      return response;
    });
    // A file saved by an earlier case would be kept without a request, as no checksum is given,
    // and the next case would not reach its server.
    fs::remove_all(lib());
    const Json call_args = args(server.url("/x"), "x.mp3");
    if (c.saved) {
      EXPECT_EQ(ok("download_audio_to_folder", call_args), Json((lib() / "x.mp3").string()));
      EXPECT_EQ(read_file(lib() / "x.mp3"), *c.saved);
    } else {
      EXPECT_EQ(error("download_audio_to_folder", call_args), c.refusal);
      EXPECT_TRUE(listing(lib()).empty());
    }
  }
}

// A source past the size the registry states, or past the ceiling when the
// caller states none: a source without a length that sends ten times the
// size, a longer body, a length announced too large. A source that ends short
// of the stated size (closing the connection, or announcing the short length
// itself) is no more the file. Each is refused with its text and leaves
// nothing in the library, checksum or not.
TEST_F(DownloadTest, ABodyOtherThanItsSizeIsRefusedAndLeavesNoFile) {
  const std::string longer_text = "облако прислало больше данных, чем заявлено для take.wav (100000 байт)";
  // The body is exactly the stated 100,000 bytes long, so one byte more or a cut to ten gives the
  // neighbouring cases.
  const std::string exact = pattern_bytes(100'000, 9);
  TestServer server([&](const HttpRequest& request) {
    HttpResponse response;
    if (request.target == "/unsized") {
      response.body = exact;
      // Ten copies without a length make 1,000,000 bytes. The client cannot refuse by the head and
      // has to count what arrives.
      response.unsized_copies = 10;
    } else if (request.target == "/short-unsized") {
      response.body = exact.substr(0, 10);
      // Ten bytes and then a close: without a length this is a complete response by HTTP's rules,
      // so only the registry's size can show that it is short.
      response.unsized_copies = 1;
    } else if (request.target == "/huge") {
      // 9663676416 is 9 * 2^30, above both the 100,000 bytes of one case and the 8 GB ceiling of
      // the other. Only three bytes follow, so the refusal has to come from the announced length;
      // counting the body would report too little data instead.
      response.raw = "HTTP/1.1 200 OK\r\nContent-Length: 9663676416\r\nConnection: close\r\n\r\nabc";
    } else if (request.target == "/longer") {
      response.body = exact + "x";
    } else if (request.target == "/short") {
      response.body = exact.substr(0, 10);
    } else {
      response.body = exact;
    }
    return response;
  });
  // Without a size the key is left out of the arguments altogether, which is how a caller states
  // none.
  const auto sized = [&](const std::string& path, std::optional<std::uint64_t> size, const std::string& checksum = "") {
    Json call_args = args(server.url(path), "take.wav", checksum);
    if (size) call_args["sizeBytes"] = *size;
    return call_args;
  };
  const std::string short_text = "облако прислало меньше данных, чем заявлено для take.wav (10 из 100000 байт)";
  // One "/short-unsized" case passes the correct checksum of the ten bytes, so a matching checksum
  // does not outweigh a wrong size.
  const struct {
    const char* path;
    std::optional<std::uint64_t> size;
    std::string checksum;
    std::string refusal;
  } cases[] = {
      {"/unsized", 100'000, "", longer_text},
      {"/longer", 100'000, "", longer_text},
      {"/huge", 100'000, "", longer_text},
      {"/huge", std::nullopt, "", "файл take.wav больше предела загрузки (8 ГБ)"},
      {"/short-unsized", 100'000, "", short_text},
      {"/short-unsized", 100'000, sha256_hex(exact.substr(0, 10)), short_text},
      {"/short", 100'000, "", short_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.size ? " sized" : "") + (c.checksum.empty() ? "" : " with checksum"));
    EXPECT_EQ(error("download_audio_to_folder", sized(c.path, c.size, c.checksum)), c.refusal);
    EXPECT_TRUE(listing(lib()).empty());
  }
  // Exactly the stated size is whole, and a caller that states none still
  // downloads what comes.
  EXPECT_EQ(ok("download_audio_to_folder", sized("/exact", 100'000)), Json((lib() / "take.wav").string()));
  // The same name was refused seven times above; that it now holds the full body shows the
  // refusals left nothing to be mistaken for an existing file.
  EXPECT_EQ(read_file(lib() / "take.wav"), exact);
  // A new name is needed here: take.wav now exists and would be returned without asking the
  // server.
  EXPECT_EQ(ok("download_audio_to_folder", args(server.url("/short-unsized"), "plain.wav")),
            Json((lib() / "plain.wav").string()));
  EXPECT_EQ(read_file(lib() / "plain.wav"), exact.substr(0, 10));
  Json negative = sized("/exact", std::nullopt);
  // The value is refused while the arguments are read, so the error is about the argument's type
  // and not about the file, which already exists.
  negative["sizeBytes"] = -1;
  EXPECT_EQ(error("download_audio_to_folder", negative),
            "invalid args `sizeBytes` for command `download_audio_to_folder`: invalid value: integer `-1`, expected u64");
}

// A server that stops sending, before its head or within the body: the call
// ends after the low-speed limit (1 s here) instead of waiting forever, and
// leaves no file.
TEST_F(DownloadTest, AServerThatStopsSendingEndsTheCallAndLeavesNoFile) {
  TestServer server([](const HttpRequest& request) {
    // The head promises 100,000 bytes; stopping after 1,000 leaves the client waiting for the rest
    // on an open connection.
    HttpResponse response{200, "OK", {}, std::string(100'000, 'x'), {}};
    if (request.target == "/silent") response.silent = true;
    else response.stall_after = 1000;
    return response;
  });
  // With no head received, the stall counts as a failed connection. In the next case the head has
  // arrived, so the text names the file whose data stopped.
  EXPECT_EQ(error("download_audio_to_folder", args(server.url("/silent"))), kNoConnection);
  EXPECT_EQ(error("download_audio_to_folder", args(server.url("/slow"))),
            "облако перестало присылать данные файла take.wav");
  EXPECT_TRUE(listing(lib()).empty());
}

// A body that breaks off, the connection closed early: the musician reads
// the program's own words, saying how short the body was where a length was
// stated for it (by the registry, or else by the server), and no file stays.
TEST_F(DownloadTest, ABodyThatBreaksOffIsToldInTheProgramsOwnWords) {
  // The head leaves the length open; each case adds either Content-Length or chunked coding.
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  const std::string ten = "0123456789";
  // Chunk sizes are hexadecimal, so "a" announces the ten bytes of the body. The closing chunk of
  // size 0 is missing, which is what makes the body incomplete.
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\na\r\n" + ten + "\r\n";
  // The stated total is the registry's size if there is one, else the server's: with 4000 and 1000
  // both known, the text says 10 of 4000. Chunked coding announces no total, so without a registry
  // size the text only says that the transfer broke off.
  const struct {
    const char* what;
    std::string raw;
    std::optional<std::uint64_t> size;
    std::string refusal;
  } cases[] = {
      {"a length announced and cut short", head + "Content-Length: 1000\r\n\r\n" + ten, std::nullopt,
       "облако прислало меньше данных, чем заявлено для take.wav (10 из 1000 байт)"},
      {"a length announced and cut short, the registry's size stated", head + "Content-Length: 1000\r\n\r\n" + ten,
       1000, "облако прислало меньше данных, чем заявлено для take.wav (10 из 1000 байт)"},
      {"a registry's size above the length announced", head + "Content-Length: 1000\r\n\r\n" + ten, 4000,
       "облако прислало меньше данных, чем заявлено для take.wav (10 из 4000 байт)"},
      {"chunks cut short", chunked, std::nullopt, "облако оборвало передачу файла take.wav"},
      {"chunks cut short, the registry's size stated", chunked, 1000,
       "облако прислало меньше данных, чем заявлено для take.wav (10 из 1000 байт)"},
      {"a chunk size that is no number", chunked + "zz\r\nabc\r\n", std::nullopt,
       "облако оборвало передачу файла take.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server([&](const HttpRequest&) {
      HttpResponse response;
      response.raw = c.raw;
      return response;
    });
    Json call_args = args(server.url("/x"));
    // Setting the key only for cases with a size keeps "not stated" apart from a stated zero.
    if (c.size) call_args["sizeBytes"] = *c.size;
    EXPECT_EQ(error("download_audio_to_folder", call_args), c.refusal);
    EXPECT_TRUE(listing(lib()).empty());
  }
}

TEST_F(DownloadTest, AnExistingFileIsKeptOrRefusedWithoutARequest) {
  TestServer server([](const HttpRequest&) { return HttpResponse{200, "OK", {}, "fresh", {}}; });
  fs::create_directories(lib());
  // The content differs from the "fresh" the server would send, so a download that replaced the
  // file would be noticed.
  write_file(lib() / "take.wav", "kept");
  std::string upper = sha256_hex("kept");
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Without a checksum the name alone decides, and the existing file is returned as it is.
  EXPECT_EQ(ok("download_audio_to_folder", args(server.url("/x"))), Json((lib() / "take.wav").string()));
  EXPECT_EQ(ok("download_audio_to_folder", args(server.url("/x"), "take.wav", upper)),
            Json((lib() / "take.wav").string()));
  // This checksum is that of the server's body, so a download would have succeeded. The user's
  // file still wins, and the caller is told to choose another folder.
  EXPECT_EQ(error("download_audio_to_folder", args(server.url("/x"), "take.wav", sha256_hex("fresh"))),
            "В медиатеке уже есть другой файл «take.wav». Выберите отдельную папку для получения репертуара");
  EXPECT_EQ(read_file(lib() / "take.wav"), "kept");
  // Checked last so that it covers the three calls: keeping and refusing are both settled from the
  // disk.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, BadInputIsRefusedBeforeAnythingIsSent) {
  TestServer server([](const HttpRequest&) { return HttpResponse{200, "OK", {}, "x", {}}; });
  // A line break in the value would start a second header in the request, so it must be refused
  // before a connection is made.
  EXPECT_EQ(error("download_audio_to_folder", args(server.url("/x"), "take.wav", "", "Bearer a\nInjected: 1")),
            kNoConnection);
  // "con" is a reserved device name on Windows whatever its extension, so the name is refused on
  // this platform as well.
  EXPECT_EQ(error("download_audio_to_folder", args(server.url("/x"), "con.mp3")),
            "Облако вернуло небезопасное имя файла");
  EXPECT_EQ(error("download_audio_to_folder", args(server.url("/x"), "../escape.wav")),
            "Облако вернуло небезопасное имя файла");
  // Plain HTTP is accepted for the loopback address, as the other tests rely on, but not for
  // another machine, even one on a private network.
  EXPECT_EQ(error("download_audio_to_folder", args("http://10.0.0.1/x")), "Хранилище должно использовать HTTPS");
  EXPECT_EQ(error("download_audio_to_folder", args("not a url")), "Неверная ссылка хранилища");
  // A plain file in the place of a parent folder makes creating the library fail with error 20,
  // whoever runs the test; removing permissions would not stop root.
  write_file(dir_ / "blocker", "");
  Json blocked = args(server.url("/x"));
  blocked["folder"] = (dir_ / "blocker" / "lib").string();
  EXPECT_EQ(error("download_audio_to_folder", blocked),
            (dir_ / "blocker" / "lib").string() + ": Not a directory (os error 20)");
  // The same server stood behind most of the calls above, so an empty list proves that name,
  // header and folder are checked before the request.
  EXPECT_TRUE(server.requests().empty());
  // Several keys are missing here; the error names authorization, the first one missing after url.
  EXPECT_EQ(error("download_audio_to_folder", Json{{"url", server.url("/x")}}),
            "invalid args `authorization` for command `download_audio_to_folder`: command download_audio_to_folder "
            "missing required key authorization");
}

TEST_F(DownloadTest, AClosedPortGivesTheConnectionText) {
  // The socket is bound but never listens. It serves to have the system pick a free port, which is
  // then closed, so that a connection to it is refused.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays zero from the initialisation, which asks the system for any free one.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // getsockname takes the buffer's size and writes back the size used, so the length cannot be a
  // constant.
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  // sin_port is in network byte order; without ntohs the address would name a different port on
  // little-endian machines.
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
  EXPECT_EQ(error("download_audio_to_folder", args(url)), kNoConnection);
  EXPECT_TRUE(listing(lib()).empty());
}

TEST_F(DownloadTest, HttpsIsVerifiedAndNeverStepsDownToHttp) {
  // The plain server is declared first because the secure server's handler refers to it for the
  // redirect, and it must outlive that server.
  TestServer plain([](const HttpRequest&) { return HttpResponse{200, "OK", {}, "plain", {}}; });
  TestServer secure(
      [&](const HttpRequest& request) {
        if (request.target == "/down") return redirect(302, plain.url("/x"));
        return HttpResponse{200, "OK", {}, "secure audio", {}};
      },
      certificate_);
  EXPECT_EQ(ok("download_audio_to_folder", args(secure.url("/x"), "a.wav")), Json((lib() / "a.wav").string()));
  EXPECT_EQ(read_file(lib() / "a.wav"), "secure audio");
  EXPECT_EQ(ok("download_audio_to_folder", args(secure.url("/x", "localhost"), "b.wav")),
            Json((lib() / "b.wav").string()));
  // The target is a loopback address that would be accepted if asked for directly; what is refused
  // is the step from HTTPS down to HTTP.
  EXPECT_EQ(error("download_audio_to_folder", args(secure.url("/down"), "c.wav")),
            "Облако перенаправило на небезопасный адрес.");
  // The refusal must come before the request, not after the plain body has been fetched.
  EXPECT_TRUE(plain.requests().empty());
  // A certificate the client was not told to trust is refused.
  dataio::test_hooks::set_ca_file(stranger_->pem_path());
  // Only the trusted file has changed since the successful calls, so this failure is down to the
  // certificate. It also shows that the hook takes effect on the next download.
  EXPECT_EQ(error("download_audio_to_folder", args(secure.url("/x"), "d.wav")), kNoConnection);
  // The setting belongs to the whole suite, so the next test needs the server's own certificate
  // trusted again.
  dataio::test_hooks::set_ca_file(certificate_->pem_path());
  EXPECT_EQ(listing(lib()), (std::vector<std::string>{"a.wav", "b.wav"}));
}

}  // namespace
}  // namespace dataio_test
