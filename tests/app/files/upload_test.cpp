// upload_file against real HTTP and HTTPS servers on 127.0.0.1, with the
// progress messages read from the channel the interface would pass.
#include <unistd.h>

#include "dataio/test_hooks.hpp"
#include "fakes/http_server/http_server.hpp"
#include "app/files/support.hpp"

namespace dataio_test {
namespace {

// The same id goes into the onProgress argument and into the recorder lookup, so progress() sees
// only what was sent to this channel.
constexpr std::uint32_t kChannel = 41;

// One certificate serves the whole suite: HTTPS servers in the tests are given certificate_, and
// the upload code is pointed at the same file through the test hook.
class UploadTest : public DataioTest {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps two test processes running at once from sharing, or
    // deleting, each other's certificate file.
    certificate_path_ = (fs::temp_directory_path() / ("tessaro-upload-cert-" + std::to_string(::getpid()) + ".pem"))
                            .string();
    certificate_ = new TestCertificate(certificate_path_);
    dataio::test_hooks::set_ca_file(certificate_path_);
  }
  static void TearDownTestSuite() {
    // The hook is process-wide, so it stops naming this file before the file is removed.
    dataio::test_hooks::set_ca_file("");
    delete certificate_;
    fs::remove(certificate_path_);
  }

  // Builds a complete argument object for upload_file. The channel is passed as text,
  // "__CHANNEL__:41" here.
  Json args(const fs::path& file, const std::string& url, Json headers = Json::object()) {
    return {{"path", file.string()}, {"url", url}, {"headers", headers},
            {"onProgress", "__CHANNEL__:" + std::to_string(kChannel)}};
  }
  // Returns every message recorded so far in the test, not just those of the last call, so a test
  // with several uploads sees them all in one list.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& value : recorder_.values(kChannel)) out.push_back(value.dump());
    return out;
  }

  static inline std::string certificate_path_;
  static inline TestCertificate* certificate_ = nullptr;
};

// Spells out the message as text because progress() compares dumps: key order and number format
// count too. For example, step(0, 3) is {"sentBytes":0,"totalBytes":3}.
std::string step(std::uint64_t sent, std::uint64_t total) {
  return R"({"sentBytes":)" + std::to_string(sent) + R"(,"totalBytes":)" + std::to_string(total) + "}";
}

TEST_F(UploadTest, StreamsTheFileInMebibytePiecesWithProgress) {
  // Two whole MiB pieces and a half one, 2,621,440 bytes in all, so the last progress step is
  // shorter than the others: 0, 1,048,576, 2,097,152, then 2,621,440.
  const std::string bytes = pattern_bytes(2 * 1'048'576 + 524'288, 11);
  write_file(dir_ / "take.wav", bytes);
  TestServer server([](const HttpRequest&) { return HttpResponse{200, "OK", {}, "", {}}; });
  EXPECT_EQ(ok("upload_file", args(dir_ / "take.wav", server.url("/bucket/take.wav?sig=abc"),
                                   {{"Content-Type", "audio/wav"}, {"x-amz-meta-track", "7"}, {"X-Empty", ""}})),
            Json(nullptr));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/bucket/take.wav?sig=abc");
  // Comparing the full list also proves that the length was sent exactly once.
  EXPECT_EQ(requests[0].all("Content-Length"), std::vector<std::string>{"2621440"});
  EXPECT_EQ(requests[0].header("Content-Type"), "audio/wav");
  EXPECT_EQ(requests[0].header("x-amz-meta-track"), "7");
  EXPECT_EQ(requests[0].header("X-Empty"), "");
  // An Expect header would ask the storage for an interim answer before the body is sent.
  EXPECT_TRUE(requests[0].all("Expect").empty());
  // EXPECT_TRUE on the comparison keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(requests[0].body == bytes);
  EXPECT_EQ(progress(), (std::vector<std::string>{step(0, 2621440), step(1048576, 2621440), step(2097152, 2621440),
                                                   step(2621440, 2621440)}));
}

TEST_F(UploadTest, AnEmptyFileSendsAnEmptyBody) {
  write_file(dir_ / "empty.wav", "");
  // Passing the certificate makes this server speak HTTPS, so the test also covers an upload over
  // TLS, and a 201 counting as success.
  TestServer server([](const HttpRequest&) { return HttpResponse{201, "Created", {}, "", {}}; }, certificate_);
  EXPECT_EQ(ok("upload_file", args(dir_ / "empty.wav", server.url("/e"))), Json(nullptr));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].all("Content-Length"), std::vector<std::string>{"0"});
  EXPECT_TRUE(requests[0].body.empty());
  // With nothing to send, the opening message already reports the end, and no second one follows
  // it.
  EXPECT_EQ(progress(), std::vector<std::string>{step(0, 0)});
}

TEST_F(UploadTest, RequestedHeadersAreCheckedBeforeAnythingIsSent) {
  write_file(dir_ / "take.wav", "abc");
  TestServer server([](const HttpRequest&) { return HttpResponse{200, "OK", {}, "", {}}; });
  // A line break in a value would start a header of its own, and a colon or space breaks a name. A
  // bad value is reported without naming the header, while a bad name is quoted as it was given,
  // even when it is empty.
  const std::pair<Json, std::string> cases[] = {
      {{{"X-Meta", "a\nInjected: 1"}}, "хранилище запросило неверное значение заголовка"},
      {{{"X-Meta", std::string("a\x7f")}}, "хранилище запросило неверное значение заголовка"},
      {{{"Bad Name", "1"}}, "хранилище запросило неверный заголовок: Bad Name"},
      {{{"", "1"}}, "хранилище запросило неверный заголовок: "},
      {{{"X:Y", "1"}}, "хранилище запросило неверный заголовок: X:Y"},
      // A second length would make the request's end ambiguous.
      {{{"content-length", "3"}}, "хранилище запросило неверный заголовок: content-length"},
      {{{"Content-Length", "3"}}, "хранилище запросило неверный заголовок: Content-Length"},
  };
  for (const auto& [headers, want] : cases) {
    EXPECT_EQ(error("upload_file", args(dir_ / "take.wav", server.url("/x"), headers)), want) << headers.dump();
  }
  EXPECT_TRUE(server.requests().empty());
  // The first progress message goes out before the headers are looked at.
  EXPECT_EQ(progress(), std::vector<std::string>(std::size(cases), step(0, 3)));
  // This fails while the arguments are decoded, so it matters neither that the file "x" does not
  // exist nor that the host is made up.
  EXPECT_EQ(error("upload_file", Json{{"path", "x"}, {"url", "https://h.example/"}, {"headers", {{"A", 1}}}}),
            "invalid args `headers` for command `upload_file`: invalid type: integer `1`, expected a string");
  // Everything but the channel is valid here, so the refusal can only come from the missing
  // channel prefix.
  Json no_channel = args(dir_ / "take.wav", server.url("/x"));
  no_channel["onProgress"] = "progress";
  EXPECT_EQ(error("upload_file", no_channel),
            "invalid args `onProgress` for command `upload_file`: invalid channel reference `progress`");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadTest, ARedirectIsAFailureAndIsNotFollowed) {
  write_file(dir_ / "take.wav", "abc");
  // If the redirect were followed, /elsewhere would get the 403 branch: the error would name 403
  // instead of 307, and the server would have seen a third request.
  TestServer server([](const HttpRequest& request) {
    if (request.target == "/moved") return HttpResponse{307, "Temporary Redirect", {{"Location", "/elsewhere"}}, "", {}};
    return HttpResponse{403, "Forbidden", {}, "denied", {}};
  });
  EXPECT_EQ(error("upload_file", args(dir_ / "take.wav", server.url("/moved"))),
            "хранилище отказало: 307 Temporary Redirect");
  EXPECT_EQ(error("upload_file", args(dir_ / "take.wav", server.url("/denied"))),
            "хранилище отказало: 403 Forbidden");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/moved");
  EXPECT_EQ(requests[1].target, "/denied");
}

// Crafted response heads, written byte for byte: the status acted on is the
// one on the real status line, whatever a header line claims, so a refusal
// stays a refusal even when its head is garbled.
TEST_F(UploadTest, AHeaderLineNeverStandsInForTheStatusLine) {
  write_file(dir_ / "take.wav", "abc");
  // The blank line that ends the head is part of the tail, so whatever a case puts before it, a
  // second status line included, still lies inside the same head. The exception is the interim
  // case, which closes its 100 head itself before the real one starts.
  const std::string tail = "Content-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string unavailable = "хранилище недоступно: ";
  // The expected reason comes from the status code and not from the server's wording: "500 Oops"
  // is reported as "500 Internal Server Error".
  const struct {
    const char* name;
    std::string raw;
    std::string refusal;  // the text, or only its start for unavailable
  } cases[] = {
      {"a plain 404", "HTTP/1.1 404 Not Found\r\n" + tail, "хранилище отказало: 404 Not Found"},
      {"a 404 with a whole status line of a 200 among its headers",
       "HTTP/1.1 404 Not Found\r\nHTTP/1.1 200 OK\r\n" + tail, "хранилище отказало: 404 Not Found"},
      {"a 404 with a header line that reads as a 200", "HTTP/1.1 404 Not Found\r\nHTTP/1.1 200: x\r\n" + tail,
       "хранилище отказало: 404 Not Found"},
      {"a 403 whose head ends in a bare status line", "HTTP/1.1 403 Forbidden\r\nX-A: 1\r\nHTTP/1.1 200 OK\r\n\r\n",
       "хранилище отказало: 403 Forbidden"},
      {"a redirect with a status line among its headers",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /x\r\nHTTP/1.1 201 Created\r\n" + tail,
       "хранилище отказало: 307 Temporary Redirect"},
      {"an interim head before a garbled refusal",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Oops\r\nHTTP/1.1 200 OK\r\n" + tail,
       "хранилище отказало: 500 Internal Server Error"},
      {"a success whose head is garbled is no success", "HTTP/1.1 200 OK\r\nHTTP/1.0 201 Created\r\n" + tail,
       unavailable},
      {"a status line with a huge status", "HTTP/1.1 99999999999 Big\r\n" + tail, unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case means the request count below belongs to that case alone.
    TestServer server([&](const HttpRequest&) {
      HttpResponse response;
      response.raw = c.raw;
      return response;
    });
    const std::string text = error("upload_file", args(dir_ / "take.wav", server.url("/x")));
    // The detail after the prefix is left open; the test only demands that there is some.
    if (c.refusal == unavailable) {
      EXPECT_TRUE(text.starts_with(unavailable) && text.size() > unavailable.size()) << text;
    } else {
      EXPECT_EQ(text, c.refusal);
    }
    // Exactly one request shows that a garbled answer does not make the upload try again.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, "abc");
  }
}

// A storage that answers before it has read the whole body. The client's
// send buffer is held small, so a storage that stops reading stops the
// upload within a few hundred KiB, whatever the kernel would grow it to: a
// file of one piece is read whole but never sent whole, a larger one is not
// even read whole.
TEST_F(UploadTest, ASuccessAnsweredBeforeTheBodyIsInCountsOnlyOnceTheWholeBodyWentOut) {
  // The hook outlives a single call, so a destructor puts it back. That also covers the ASSERT
  // lines below, which leave the test early when they fail.
  struct SmallSendBuffer {
    SmallSendBuffer() { dataio::test_hooks::set_send_buffer(16 * 1024); }
    ~SmallSendBuffer() { dataio::test_hooks::set_send_buffer(0); }
  } small_send_buffer;
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  const std::string broken = "хранилище недоступно: передача файла оборвалась";
  const std::string broken_answer = "хранилище недоступно: ответ хранилища оборвался";
  // Markers rather than byte counts: each case runs with two file sizes, so half or whole can only
  // be worked out inside the loop. The two largest values of the type cannot clash with a real
  // count in the table.
  constexpr std::size_t kHalf = std::numeric_limits<std::size_t>::max(), kWhole = kHalf - 1;
  // The refusal column selects the checks. An empty text expects success, broken expects that
  // prefix followed by byte counts, and any other text must match exactly.
  const struct {
    const char* name;
    std::size_t read_before;  // body bytes read before the answer, or half or the whole file
    bool read_rest;
    std::string raw;
    std::string refusal;  // "" for a success
  } cases[] = {
      {"a 200 as soon as the head arrives, then the connection closes", 0, false, ok_head, broken},
      {"the same, saying it will close", 0, false, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", broken},
      {"a 201 with a body, then the connection closes", 0, false,
       "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone", broken},
      {"a 200 after half the body, then the connection closes", kHalf, false, ok_head, broken},
      {"no answer, the connection closing after half the body", kHalf, false, "", broken},
      {"a 200 whose body breaks off, though the whole file was read", 0, true,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", broken_answer},
      {"a refusal before the body stays that refusal, however the storage reads on", 0, true,
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "хранилище отказало: 403 Forbidden"},
      // The client ends a head at a line that starts with a carriage return
      // (and stops sending there after a refusal): the upload reads the head
      // as ending there too.
      {"a refusal whose head ends at a bare carriage return, the storage reading on", 0, true,
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 8\r\n\r\r\n", "хранилище отказало: 403 Forbidden"},
      {"a 201 after the whole body whose head ends at a bare carriage return", kWhole, false,
       "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\r\n", ""},
      // The storage's early word stands once the body has followed it whole.
      {"a 200 as soon as the head arrives, then the whole body is read", 0, true, ok_head, ""},
      {"a 200 saying it will close, then the whole body is read", 0, true,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", ""},
      {"a 200 with a body after half the file, then the rest is read", kHalf, true,
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone", ""},
  };
  // Twelve cases run for each pairing of size and transport, which makes 48 uploads.
  for (const std::size_t size : {std::size_t{1'048'576}, std::size_t{4 * 1'048'576}}) {
    const std::string bytes = pattern_bytes(size, 5);
    write_file(dir_ / "take.wav", bytes);
    for (const bool tls : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes" + (tls ? ", https" : ", http"));
        TestServer server(
            [&](const HttpRequest&) {
              HttpResponse response;
              response.raw = c.raw;
              return response;
            },
            tls ? certificate_ : nullptr,
            EarlyAnswer{c.read_before == kHalf ? size / 2 : c.read_before == kWhole ? size : c.read_before,
                        c.read_rest});
        // The recorder keeps the messages of earlier cases, so this count marks where those of the
        // present upload begin.
        const std::size_t before = recorder_.values(kChannel).size();
        // The plain call is used because the expected outcome differs by case; ok() and error()
        // would each record a failure for the other kind.
        const app::Reply reply = call("upload_file", args(dir_ / "take.wav", server.url("/x")));
        const auto messages = recorder_.values(kChannel);
        // A refusal can end the upload while the storage is still reading. The recorded request is
        // examined only after this wait, so that its body and timeout flag are final.
        server.wait_served();
        // An ASSERT, since indexing at before and reading the last new message both need at least
        // one new entry.
        ASSERT_GT(messages.size(), before);
        EXPECT_EQ(messages[before].dump(), step(0, size));
        const std::uint64_t last = messages.back()["sentBytes"].get<std::uint64_t>();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The upload never leaves a storage waiting on it.
        EXPECT_FALSE(requests[0].body_timed_out);
        // An early success counts only if the storage received every byte and the last progress
        // message reached the full size.
        if (c.refusal.empty()) {
          EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
          EXPECT_TRUE(requests[0].body == bytes) << requests[0].body.size();
          EXPECT_EQ(last, size);
          continue;
        }
        EXPECT_FALSE(reply.has_value()) << "a success";
        // EXPECT_FALSE does not stop the test, and error() may only be read when the reply holds
        // no value.
        if (reply.has_value()) continue;
        // The number of bytes sent depends on buffering and timing, so only the text around it is
        // fixed. For the smaller file the message must end in " из 1048576 байт)".
        if (c.refusal == broken) {
          // In the program's words, how far the file got; never the client's English.
          const std::string suffix = " из " + std::to_string(size) + " байт)";
          EXPECT_TRUE(reply.error().starts_with(broken + " (отправлено ") && reply.error().ends_with(suffix))
              << reply.error();
          EXPECT_LT(requests[0].body.size(), size);
          // The musician never sees the stem as sent whole.
          EXPECT_LT(last, size);
        } else {
          // The final progress value is not checked here: in these cases the storage reads on, so
          // the whole file may well have gone out before the failure.
          EXPECT_EQ(reply.error(), c.refusal);
        }
      }
    }
  }
}

TEST_F(UploadTest, AddressAndFileProblemsComeFirst) {
  write_file(dir_ / "take.wav", "abc");
  // A file that does not exist makes the order of checks visible: a complaint about the address
  // means that the file had not been opened yet.
  const std::string missing = (dir_ / "missing.wav").string();
  // The address is refused before the (missing) file is opened.
  EXPECT_EQ(error("upload_file", args(missing, "http://10.0.0.1/x")), "Хранилище должно использовать HTTPS");
  // HTTPS alone is not enough: an address carrying a user name and password is refused with the
  // same text.
  EXPECT_EQ(error("upload_file", args(missing, "https://a:b@h.example/x")), "Хранилище должно использовать HTTPS");
  // Plain HTTP is accepted for the loopback address, so this call gets past the address check and
  // fails on the file.
  EXPECT_EQ(error("upload_file", args(missing, "http://127.0.0.1:1/x")),
            missing + ": No such file or directory (os error 2)");
  // None of the three calls got as far as an open file, so not even the opening message with 0
  // bytes was sent.
  EXPECT_TRUE(progress().empty());
  // Now the file exists and the address is allowed, so the failure comes from the connection
  // itself; the test relies on nothing listening on port 1.
  const std::string text = error("upload_file", args(dir_ / "take.wav", "http://127.0.0.1:1/x"));
  EXPECT_TRUE(text.starts_with("хранилище недоступно: ")) << text;
  // The prefix alone would tell the musician nothing, so some detail has to follow it.
  EXPECT_GT(text.size(), std::string("хранилище недоступно: ").size());
}

}  // namespace
}  // namespace dataio_test
