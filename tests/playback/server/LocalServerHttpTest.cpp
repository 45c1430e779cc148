// Request handling of the loopback server without sockets: the range rule,
// the request parser and the path rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "playback/server/LocalServerHttp.h"

using localserver::ByteRange;

namespace {

// The hex digits are upper case on purpose: PathRules repeats this id in lower case and expects it
// to be refused as not canonical.
constexpr const char* kId = "0F8A1C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B";

// `line` is the whole header line, name included, because parseRange checks the name too. `count`
// is the file size in bytes, and an empty `want` means the header gives no usable range.
struct RangeCase {
  const char* line;
  std::int64_t count;
  std::optional<ByteRange> want;
};

TEST(LocalServerRange, Table) {
  // Bounds are inclusive and clamped to the file. With 10 bytes, "5-100" ends at 9, and "-30" asks
  // for more than there is and so starts at 0. An unusable end such as "3-x" reads to the last
  // byte, yet "1-2-3" rejects the range. In a list the first non-empty element counts, so ",,4-5"
  // gives 4 to 5. The header name ignores case, the unit does not.
  const RangeCase cases[] = {
      {"Range: bytes=0-1", 10, ByteRange{0, 1}},
      {"Range: bytes=5-", 10, ByteRange{5, 9}},
      {"Range: bytes=5-100", 10, ByteRange{5, 9}},
      {"Range: bytes=-3", 10, ByteRange{7, 9}},
      {"Range: bytes=-30", 10, ByteRange{0, 9}},
      {"Range: bytes=-0", 10, std::nullopt},
      {"Range: bytes=20-30", 10, std::nullopt},
      {"Range: bytes=5-2", 10, std::nullopt},
      {"Range: bytes=a-3", 10, std::nullopt},
      {"Range: bytes=1-2-3", 10, std::nullopt},
      {"Range: BYTES=0-1", 10, std::nullopt},
      {"RANGE: bytes=0-1", 10, ByteRange{0, 1}},
      {"Range: bytes=0-1, 4-5", 10, ByteRange{0, 1}},
      {"Range: bytes=,,4-5", 10, ByteRange{4, 5}},
      {"Range: bytes= 2-3 ", 10, ByteRange{2, 3}},
      {"Range: bytes=+2-3", 10, ByteRange{2, 3}},
      {"Range: bytes=2-+3", 10, ByteRange{2, 3}},
      {"Range: bytes=9-9", 10, ByteRange{9, 9}},
      {"Range: bytes=10-", 10, std::nullopt},
      {"Range: bytes=3-x", 10, ByteRange{3, 9}},     // unusable end: to the end of the file
      {"Range: bytes=-x", 10, std::nullopt},
      {"Range: bytes=-", 10, std::nullopt},
      {"Range: bytes=", 10, std::nullopt},
      {"Range: bytes=,", 10, std::nullopt},
      {"Range: items=0-1", 10, std::nullopt},
      {"Range: bytes=0-1", 0, std::nullopt},          // empty file: never a range
      {"Range: bytes=-5", 1, ByteRange{0, 0}},
      // Integers past 64 bits are "not a number".
      {"Range: bytes=99999999999999999999-", 10, std::nullopt},
      {"Range: bytes=0-99999999999999999999", 10, ByteRange{0, 9}},
      {"Range: bytes=-99999999999999999999", 10, std::nullopt},
      {"Range: bytes=-9223372036854775807", 10, ByteRange{0, 9}},
      {"Range: bytes=9223372036854775806-", INT64_MAX, ByteRange{INT64_MAX - 1, INT64_MAX - 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localserver::parseRange(c.line, c.count), c.want) << c.line << " / " << c.count;
  }
}

// Both ends of the 64-bit range must parse. The lowest value has a magnitude one above INT64_MAX,
// so reading the digits as a positive number and negating afterwards would lose it. Blanks are
// rejected here, so the spaces in "bytes= 2-3 " have to be dropped before the number is parsed.
TEST(LocalServerRange, DecimalParsing) {
  EXPECT_EQ(localserver::parseDecimal("+7"), 7);
  EXPECT_EQ(localserver::parseDecimal("-7"), -7);
  EXPECT_EQ(localserver::parseDecimal("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(localserver::parseDecimal("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", "-", "9223372036854775808", " 1", "1 ", "0x1", "1e3", "١"})
    EXPECT_EQ(localserver::parseDecimal(bad), std::nullopt) << bad;
}

// The request has doubled spaces, mixed-case names, repeated headers and no line break after the
// last header, and still has to parse.
TEST(LocalServerRequest, RequestLineAndHeaders) {
  const auto r = localserver::parseRequest(
      "GET  /a/b%20c.ts?x=1?y  HTTP/1.1\r\nhost:  127.0.0.1:80 \r\nx-trovane-token: t0k\r\n"
      "rAnGe: bytes=1-2\r\nRange: bytes=3-4\r\nHost: other",
      "X-Trovane-Token");
  // An assertion that stops the test, since the lines below dereference the optional.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  // The target is cut at the first '?', so "?x=1?y" goes as a whole, and its escapes stay
  // undecoded.
  EXPECT_EQ(r->target, "/a/b%20c.ts");
  EXPECT_EQ(r->path, "/a/b c.ts");
  // The header name is kept because parseRange expects the full line.
  EXPECT_EQ(r->rangeLine, "rAnGe: bytes=1-2");  // the first one, as received
  EXPECT_EQ(r->host, "127.0.0.1:80");           // the first one
  EXPECT_EQ(r->token, "t0k");
  EXPECT_FALSE(r->headOnly());
}

TEST(LocalServerRequest, Table) {
  struct Case {
    // A std::string rather than a char pointer, so that a NUL inside a path keeps its length:
    // "/a\0.ts" is 6 bytes.
    std::string header;
    bool parsed;
    std::string path;
  };
  // Decoding is all or nothing: one bad escape, or a result that is not UTF-8, leaves the path as
  // the raw target. "%2E%2E" does decode, so the path rules see the real dots.
  const Case cases[] = {
      {"GET", false, ""},
      {"", false, ""},
      {"GET\r\nHost: x /y", false, ""},  // the request line alone counts
      {"GET /x", true, "/x"},
      {"GET /%2E%2E/x HTTP/1.1", true, "/../x"},
      {"GET /a%zz HTTP/1.1", true, "/a%zz"},     // bad escape: the target as it is
      {"GET /a%2 HTTP/1.1", true, "/a%2"},
      {"GET /a%FF HTTP/1.1", true, "/a%FF"},     // decodes to invalid UTF-8
      {"GET /a%00.ts HTTP/1.1", true, std::string("/a\0.ts", 6)},
      {"GET /a\xFF HTTP/1.1", true, "/a\xEF\xBF\xBD"},  // raw invalid byte replaced
      {"GET ?q HTTP/1.1", true, ""},
  };
  for (const auto& c : cases) {
    const auto r = localserver::parseRequest(c.header, "X-Trovane-Token");
    EXPECT_EQ(bool(r), c.parsed) << c.header;
    // Skips the path when there is no result to dereference or when none was expected.
    if (r && c.parsed) {
      EXPECT_EQ(r->path, c.path) << c.header;
    }
  }
  EXPECT_TRUE(localserver::parseRequest("HEAD /ping", "T")->headOnly());
  EXPECT_FALSE(localserver::parseRequest("head /ping", "T")->headOnly());
}

// Forbidden covers paths with "..", with a NUL or without a leading slash. NotServed covers
// well-formed paths that do not name a file directly inside an item folder.
TEST(LocalServerRequest, PathRules) {
  using K = localserver::PathDecision::Kind;
  const std::string id = kId;
  struct Case {
    std::string path;
    K kind;
  };
  const Case cases[] = {
      {"/" + id + "/index.m3u8", K::ItemFile},
      {"/" + id + "/seg00001.ts", K::ItemFile},
      {"/" + id + "/../index.json", K::Forbidden},
      {"/a..b", K::Forbidden},
      {"http://127.0.0.1/" + id + "/index.m3u8", K::Forbidden},
      {id + "/index.m3u8", K::Forbidden},
      {"", K::Forbidden},
      {"/" + id + std::string("/debug.log\0.ts", 14), K::Forbidden},
      {"/ping", K::NotServed},
      {"/debug.log", K::NotServed},
      {"/index.json", K::NotServed},
      {"//etc/passwd", K::NotServed},
      {"/" + id, K::NotServed},
      {"/" + id + "/", K::NotServed},
      {"/" + id + "/.", K::NotServed},
      {"/" + id + "/sub/seg.ts", K::NotServed},
      {"/" + id + "//seg.ts", K::NotServed},
      {"/0f8a1c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b/index.m3u8", K::NotServed},  // not canonical
      {"/media/index.m3u8", K::NotServed},
  };
  for (const auto& c : cases) {
    const auto d = localserver::decidePath(c.path);
    EXPECT_EQ(d.kind, c.kind) << c.path;
    // The folder is compared only for ItemFile, the one kind whose folder this test relies on.
    if (d.kind == K::ItemFile) {
      EXPECT_EQ(d.folder, id);
    }
  }
}

TEST(LocalServerRequest, HostAndToken) {
  EXPECT_TRUE(localserver::hostAllowed("127.0.0.1:8080", 8080));
  EXPECT_TRUE(localserver::hostAllowed("LocalHost:8080", 8080));
  for (const char* bad : {"127.0.0.1:8081", "127.0.0.1", "localhost", "evil.example:8080",
                          "127.0.0.1:8080.evil.example", "[::1]:8080", "", "127.0.0.1:08080"})
    EXPECT_FALSE(localserver::hostAllowed(bad, 8080)) << bad;
  EXPECT_TRUE(localserver::tokenMatches("abc", "abc"));
  EXPECT_FALSE(localserver::tokenMatches("abd", "abc"));
  EXPECT_FALSE(localserver::tokenMatches("ab", "abc"));
  EXPECT_FALSE(localserver::tokenMatches("", ""));
}

// The extension is compared without regard to case and needs its dot: plain "ts" falls back to the
// generic type.
TEST(LocalServerResponse, ContentTypesReasonsAndHead) {
  EXPECT_STREQ(localserver::contentTypeFor("index.M3U8"), "application/vnd.apple.mpegurl");
  EXPECT_STREQ(localserver::contentTypeFor("seg00001.ts"), "video/mp2t");
  EXPECT_STREQ(localserver::contentTypeFor("seg00001.m4s"), "video/mp4");
  EXPECT_STREQ(localserver::contentTypeFor("init0.mp4"), "video/mp4");
  EXPECT_STREQ(localserver::contentTypeFor("key0.bin"), "application/octet-stream");
  EXPECT_STREQ(localserver::contentTypeFor("ts"), "application/octet-stream");

  const std::pair<int, const char*> reasons[] = {
      {200, "OK"}, {206, "Partial Content"}, {400, "Bad Request"},
      {403, "Forbidden"}, {404, "Not Found"}, {500, "OK"}};
  for (auto [code, text] : reasons) EXPECT_STREQ(localserver::reasonPhrase(code), text);

  // Bytes 2 to 5 inclusive make the length 4, while the 10 after the slash is the size of the
  // whole file.
  EXPECT_EQ(localserver::formatHead(206, "video/mp2t", ByteRange{2, 5}, 10, 4),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp2t\r\n"
            "Content-Range: bytes 2-5/10\r\nContent-Length: 4\r\nAccept-Ranges: bytes\r\n"
            "Connection: close\r\n\r\n");
  // An empty type and a missing range leave out their lines entirely, but the zero length is still
  // sent.
  EXPECT_EQ(localserver::formatHead(404, "", std::nullopt, 0, 0),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nAccept-Ranges: bytes\r\n"
            "Connection: close\r\n\r\n");
}

}  // namespace
