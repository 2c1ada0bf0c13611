// Which storage addresses, redirects and file names are accepted. Pure
// functions: no address here is ever connected to.
#include <gtest/gtest.h>

#include "cloud_download/next_hop.hpp"
#include "storage.hpp"

namespace {

// Runs tables of inputs through storage_url, next_hop and audio_name and compares either the
// accepted result or the refusal text. storage_url turns text into a normalised address, and that
// address is what next_hop resolves a redirect target against, so the redirect tests first need a
// link that storage_url accepts. next_hop also takes and gives back whether the authorization
// header may travel, which lets one hop's result feed the next. The four texts below are compared
// whole, so rewording a message means changing it here too.
constexpr const char* kBadUrl = "Неверная ссылка хранилища";
// Covers more than plain http to a remote host: a user name or password in the address and a
// scheme such as ftp get this text as well.
constexpr const char* kHttps = "Хранилище должно использовать HTTPS";
// For a target that does not parse, such as one with an unclosed bracket; a target that parses but
// may not be followed gets the next text.
constexpr const char* kBadRedirect = "Облако вернуло неверное перенаправление.";
constexpr const char* kUnsafe = "Облако перенаправило на небезопасный адрес.";

TEST(StorageUrl, AcceptsHttpsAnywhereAndHttpOnlyToLoopback) {
  struct Case {
    const char* text;
    const char* href;  // nullptr: refused with `error`
    const char* error;
  };
  // The expected href is the normalised form: host in lower case, the scheme's default port
  // dropped, dot segments resolved, backslashes turned into slashes, outer blanks trimmed and the
  // fragment cut. So port 443 and /a/../b/./c leave just /b/c after the host. An empty user name
  // before the @ is dropped, but a password alone is enough to refuse.
  const Case cases[] = {
      {"https://storage.example.com:9443/b/k?X-Sig=a%2Fb", "https://storage.example.com:9443/b/k?X-Sig=a%2Fb", ""},
      {"HTTPS://Storage.Example.COM:443/a/../b/./c", "https://storage.example.com/b/c", ""},
      {"  https://h.example/p q\t\n ", "https://h.example/p%20q", ""},
      {"https:\\\\h.example\\dir\\file", "https://h.example/dir/file", ""},
      {"http://localhost:8080/up", "http://localhost:8080/up", ""},
      {"http://127.0.0.1/", "http://127.0.0.1/", ""},
      {"http://127.10.20.30:80/x", "http://127.10.20.30/x", ""},
      {"http://127.1/x", "http://127.0.0.1/x", ""},
      {"http://0x7f.1/x", "http://127.0.0.1/x", ""},
      {"http://[::1]:9000/x", "http://[::1]:9000/x", ""},
      {"http://[0:0:0:0:0:0:0:1]/x", "http://[::1]/x", ""},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/", ""},
      {"http://10.0.0.1/x", nullptr, kHttps},
      {"http://localhost./x", nullptr, kHttps},
      {"http://127.0.0.1.example.com/", nullptr, kHttps},
      {"http://127.0.0.1.example.com:8080/", nullptr, kHttps},
      {"https:///h.example//x#part", "https://h.example//x", ""},
      {"https://h.example?q=1", "https://h.example/?q=1", ""},
      {"http://[::2]/", nullptr, kHttps},
      {"ftp://127.0.0.1/x", nullptr, kHttps},
      {"https://user@h.example/", nullptr, kHttps},
      {"https://:secret@h.example/", nullptr, kHttps},
      {"http://u:p@localhost/", nullptr, kHttps},
      {"https://@h.example/k", "https://h.example/k", ""},
      {"/relative/path", nullptr, kBadUrl},
      {"h.example/k", nullptr, kBadUrl},
      {"https://", nullptr, kBadUrl},
      {"https://h.example:99999/", nullptr, kBadUrl},
      {"https://h ost.example/", nullptr, kBadUrl},
      {"http://256.0.0.1/", nullptr, kBadUrl},
      {"http://1.2.3.4.5/", nullptr, kBadUrl},
      {"https://[::1/", nullptr, kBadUrl},
      {"", nullptr, kBadUrl},
  };
  for (const auto& c : cases) {
    auto address = dataio::storage_url(c.text);
    if (c.href == nullptr) {
      // The streamed text is evaluated only when the check fails, which is when address holds a
      // value and href() may be called.
      ASSERT_FALSE(address.has_value()) << c.text << " gave " << address->href();
      EXPECT_EQ(address.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(address.has_value()) << c.text << ": " << address.error();
      EXPECT_EQ(address->href(), c.href) << c.text;
    }
  }
}

TEST(NextHop, ResolvesTargetsAndKeepsTheHeaderOnlyOnTheFirstOrigin) {
  struct Case {
    const char* current;
    const char* target;
    // Whether the current request carried the header; once false it stays false even on the same
    // origin, as the /files/1 row shows.
    bool sent;
    const char* next;  // nullptr: refused with `error`
    bool keep;
    const char* error;
  };
  // Targets are resolved as relative references: g/h against /api/f gives /api/g/h, and https:k
  // acts like k because the scheme is the same. A step from https down to http is refused, but an
  // http address may lead to a remote http one.
  const Case cases[] = {
      {"https://cloud.example/api/f", "/files/1?sig=x", true, "https://cloud.example/files/1?sig=x", true, ""},
      {"https://cloud.example/api/f", "g/h", true, "https://cloud.example/api/g/h", true, ""},
      {"https://cloud.example/api/f", "?page=2", true, "https://cloud.example/api/f?page=2", true, ""},
      {"https://cloud.example/api/f", "//store.example/k", true, "https://store.example/k", false, ""},
      {"https://cloud.example/api/f", "https://store.example/k", true, "https://store.example/k", false, ""},
      {"https://cloud.example/api/f", "https://cloud.example:443/k", true, "https://cloud.example/k", true, ""},
      {"https://cloud.example/api/f", "https://cloud.example:8443/k", true, "https://cloud.example:8443/k", false,
       ""},
      {"https://cloud.example/api/f", "HTTPS://CLOUD.example/k", true, "https://cloud.example/k", true, ""},
      {"https://cloud.example/api/f", "https:k", true, "https://cloud.example/api/k", true, ""},
      {"https://cloud.example/api/f", "/files/1", false, "https://cloud.example/files/1", false, ""},
      {"http://127.0.0.1:8000/a", "http://storage.example/k", true, "http://storage.example/k", false, ""},
      {"http://127.0.0.1:8000/a", "http://localhost:8000/a", true, "http://localhost:8000/a", false, ""},
      {"http://127.0.0.1:8000/a", "https://storage.example/k", true, "https://storage.example/k", false, ""},
      {"http://127.0.0.1:8000/a", "http://127.0.0.2:8000/a", true, "http://127.0.0.2:8000/a", false, ""},
      {"https://cloud.example/api/f", "http://cloud.example/k", true, nullptr, false, kUnsafe},
      {"https://cloud.example/api/f", "ftp://cloud.example/k", true, nullptr, false, kUnsafe},
      {"https://cloud.example/api/f", "https://u:p@cloud.example/k", true, nullptr, false, kUnsafe},
      {"https://cloud.example/api/f", "https://[::1/k", true, nullptr, false, kBadRedirect},
      {"https://cloud.example/api/f", "https://bad host/k", true, nullptr, false, kBadRedirect},
  };
  for (const auto& c : cases) {
    auto current = dataio::storage_url(c.current);
    ASSERT_TRUE(current.has_value()) << c.current;
    auto hop = dataio::cloud_download::next_hop(*current, c.target, c.sent);
    if (c.next == nullptr) {
      ASSERT_FALSE(hop.has_value()) << c.target << " gave " << hop->address.href();
      EXPECT_EQ(hop.error(), c.error) << c.target;
    } else {
      ASSERT_TRUE(hop.has_value()) << c.target << ": " << hop.error();
      EXPECT_EQ(hop->address.href(), c.next) << c.target;
      EXPECT_EQ(hop->send_authorization, c.keep) << c.target;
    }
  }
}

// The second hop is given the first one's flag, so the way back starts from false instead of a
// fresh true.
TEST(NextHop, ADroppedHeaderNeverComesBack) {
  auto first = dataio::storage_url("https://cloud.example/a");
  ASSERT_TRUE(first.has_value());
  auto away = dataio::cloud_download::next_hop(*first, "https://store.example/b", true);
  ASSERT_TRUE(away.has_value());
  auto back = dataio::cloud_download::next_hop(away->address, "https://cloud.example/c", away->send_authorization);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->send_authorization);
}

TEST(AudioName, RefusesNamesThatAreUnsafeAsOneLibraryFile) {
  // The bytes C2 85 are the UTF-8 form of the control character U+0085, so looking at single ASCII
  // bytes is not enough. The last name is built with its length of 5 because a plain literal would
  // end at the zero byte and leave nul, which is refused for another reason.
  const std::pair<std::string, bool> cases[] = {
      {"song.mp3", true},        {"console.mp3", true}, {"com10.mp3", true},   {".hidden", true},
      {"Песня — живьём.wav", true}, {"COM0.wav", true},  {"lpt0", true},       {"a..b", true},
      {"con.mp3", false},        {"Lpt9.wav", false},   {"aux", false},        {"NUL.tar.gz", false},
      {"com1", false},           {"song.mp3.", false},  {"song.mp3 ", false},  {"with\ttab.wav", false},
      {"", false},               {".", false},          {"..", false},         {"a/b.wav", false},
      {"a\\b.wav", false},       {"c:song.wav", false}, {"del\x7f.wav", false}, {"c1\xC2\x85.wav", false},
      {std::string("nul\0x", 5), false},
  };
  for (const auto& [name, accepted] : cases) {
    auto checked = dataio::audio_name(name);
    EXPECT_EQ(checked.has_value(), accepted) << name;
    if (!checked) {
      EXPECT_EQ(checked.error(), "Облако вернуло небезопасное имя файла");
    }
  }
}

}  // namespace
