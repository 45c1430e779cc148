// The loopback server over real sockets: answers, access rules, connection
// handling, a file that shrinks while it is sent, restarts and health checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestEnv.h"
#include "platform/Shared.h"
#include "platform/Http.h"
#include "playback/server/LocalServer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kId = "0F8A1C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
const std::string kPlaylist =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nseg00000.ts\n#EXT-X-ENDLIST\n";

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The download store as the server sees it, with the files it must refuse.
void makeStore(const fs::path& root) {
  const fs::path item = root / kId;
  fs::create_directories(item);
  writeFile(root / "debug.log", "log line\n");
  writeFile(root / "index.json", "[]");
  writeFile(item / "index.m3u8", kPlaylist);
  writeFile(item / "seg00000.ts", "0123456789");
  writeFile(item / "seg00009.ts", "");
  writeFile(item / "key0.bin", "KEYKEYKEYKEYKEY!");
  writeFile(item / "plan.json", "{}");
  writeFile(item / "subs.en.json", "{}");
  writeFile(item / "notes.ts", "not in the plan");
  writeFile(root / "outside.ts", "secret");
  fs::create_symlink(root / "outside.ts", item / "seg00001.ts");
  ::mkfifo((item / "seg00002.ts").c_str(), 0600);
  fs::create_directories(item / "seg00003.ts");
  fs::create_directories(root / "media");
  writeFile(root / "media" / "seg00000.ts", "0123456789");
  fs::create_directory_symlink(item, root / "0F8A1C2E-3B4D-4E5F-8A9B-000000000000");
}

// The files the item's plan names: the playlist, a key and segments 0 to 11
// (some of which the store holds as something else than a regular file).
LocalServer::ServedFiles servedOfFixture() {
  LocalServer::ServedFiles f;
  f.names = {"index.m3u8", "key0.bin"};
  for (int i = 0; i < 12; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "seg%05d.ts", i);
    f.names.push_back(name);
  }
  f.watch = "plan.json";
  return f;
}

// Options serving the fixture store at `root` (empty: plat::downloadRoot()).
LocalServer::Options storeOptions(const fs::path& root) {
  LocalServer::Options o;
  o.root = root;
  o.servedFiles = [](const std::string& folder) -> std::optional<LocalServer::ServedFiles> {
    if (folder != kId) return std::nullopt;
    return servedOfFixture();
  };
  return o;
}

struct Reply {
  bool answered = false;  // any byte came back
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Reads until the peer closes (or a generous safety limit passes).
std::string readAll(int fd, size_t limit = SIZE_MAX) {
  std::string out;
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (out.size() < limit && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

Reply parseReply(const std::string& raw) {
  Reply r;
  r.answered = !raw.empty();
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  const std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t pos = head.find("\r\n");
  const std::string statusLine = head.substr(0, pos);
  if (statusLine.rfind("HTTP/1.1 ", 0) == 0 && statusLine.size() >= 12) {
    r.status = std::stoi(statusLine.substr(9, 3));
    r.reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
  }
  while (pos != std::string::npos) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = line.substr(colon + 2);
    }
    pos = next;
  }
  return r;
}

// Waits until `pred` holds; false only when a minute passes first (a hang).
bool eventually(const std::function<bool()>& pred) {
  for (const auto guard = std::chrono::steady_clock::now() + 60s; !pred(); std::this_thread::sleep_for(1ms))
    if (std::chrono::steady_clock::now() >= guard) return false;
  return true;
}

// The server's port once it listens (other than `notThis`); 0 only when a
// minute passes first (a hang).
std::uint16_t portOnceListening(const LocalServer& server, std::uint16_t notThis = 0) {
  std::uint16_t p = 0;
  eventually([&] {
    p = server.port();
    return p != 0 && p != notThis;
  });
  return p != notThis ? p : 0;
}

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeStore(dir.path());
    LocalServer::Options o = storeOptions(dir.path());
    o.retryDelay = 50ms;
    server = std::make_unique<LocalServer>(o);
    server->start();
    port = waitForPort();
    ASSERT_NE(port, 0);
  }

  // The port once the server listens (other than `notThis`); 0 only when a
  // minute passes first (a hang).
  std::uint16_t waitForPort(std::uint16_t notThis = 0) { return portOnceListening(*server, notThis); }

  std::string hostLine() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  std::string tokenLine() const {
    return std::string(LocalServer::kTokenHeader) + ": " + server->accessToken() + "\r\n";
  }
  // A request with our Host and token, plus `extra` header lines.
  std::string request(const std::string& method, const std::string& target,
                      const std::string& extra = "") const {
    return method + " " + target + " HTTP/1.1\r\n" + hostLine() + tokenLine() + extra + "\r\n";
  }

  // The body of SmallAnswersNeverCarryBytesOfOtherAnswers, against `server`.
  void checkSmallAnswers();

  Reply exchange(const std::string& raw) {
    const int fd = connectTo(port);
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    sendAll(fd, raw);
    Reply r = parseReply(readAll(fd));
    ::close(fd);
    return r;
  }

  testsupport::TempDir dir;
  std::unique_ptr<LocalServer> server;
  std::uint16_t port = 0;
};

TEST_F(LocalServerTest, AnswersTable) {
  const std::string seg = "/" + kId + "/seg00000.ts";
  const std::string whole = "0123456789";
  struct Case {
    std::string method, target, extra;
    int status;
    std::string body;
    std::string contentRange;  // "" when absent
    std::string contentType;   // "" when absent
    std::string contentLength;
  };
  const Case cases[] = {
      {"GET", "/" + kId + "/index.m3u8", "", 200, kPlaylist, "", "application/vnd.apple.mpegurl",
       std::to_string(kPlaylist.size())},
      {"HEAD", "/ping", "", 404, "", "", "", "0"},
      {"GET", seg, "Range: bytes=0-1\r\n", 206, "01", "bytes 0-1/10", "video/mp2t", "2"},
      {"GET", seg, "Range: bytes=5-\r\n", 206, "56789", "bytes 5-9/10", "video/mp2t", "5"},
      {"GET", seg, "Range: bytes=5-100\r\n", 206, "56789", "bytes 5-9/10", "video/mp2t", "5"},
      {"GET", seg, "Range: bytes=-3\r\n", 206, "789", "bytes 7-9/10", "video/mp2t", "3"},
      {"GET", seg, "Range: bytes=-30\r\n", 206, whole, "bytes 0-9/10", "video/mp2t", "10"},
      {"GET", seg, "Range: bytes=-0\r\n", 200, whole, "", "video/mp2t", "10"},
      {"GET", seg, "Range: bytes=20-30\r\n", 200, whole, "", "video/mp2t", "10"},
      {"GET", seg, "Range: bytes=5-2\r\n", 200, whole, "", "video/mp2t", "10"},
      {"GET", seg, "Range: bytes=a-3\r\n", 200, whole, "", "video/mp2t", "10"},
      {"GET", seg, "Range: bytes=1-2-3\r\n", 200, whole, "", "video/mp2t", "10"},
      {"GET", seg, "Range: BYTES=0-1\r\n", 200, whole, "", "video/mp2t", "10"},
      {"GET", seg, "Range: bytes=0-1, 4-5\r\n", 206, "01", "bytes 0-1/10", "video/mp2t", "2"},
      {"GET", seg, "RANGE: bytes=2-3\r\n", 206, "23", "bytes 2-3/10", "video/mp2t", "2"},
      {"GET", seg, "Range: bytes=2-3\r\nRange: bytes=4-5\r\n", 206, "23", "bytes 2-3/10", "video/mp2t", "2"},
      {"HEAD", seg, "Range: bytes=0-1\r\n", 206, "", "bytes 0-1/10", "video/mp2t", "2"},
      {"HEAD", seg, "", 200, "", "", "video/mp2t", "10"},
      {"POST", seg, "", 200, whole, "", "video/mp2t", "10"},
      {"get", seg, "", 200, whole, "", "video/mp2t", "10"},
      {"head", seg, "", 200, whole, "", "video/mp2t", "10"},  // only "HEAD" is head-only
      {"GET", seg + "?token=1&x", "", 200, whole, "", "video/mp2t", "10"},
      {"GET", "/" + kId + "/seg%30%30000.ts", "", 200, whole, "", "video/mp2t", "10"},
      {"GET", "/" + kId + "/key0.bin", "", 200, "KEYKEYKEYKEYKEY!", "", "application/octet-stream", "16"},
      {"GET", "/" + kId + "/seg00009.ts", "Range: bytes=0-1\r\n", 200, "", "", "video/mp2t", "0"},
      // Refused paths.
      {"GET", "/" + kId + "/../index.json", "", 403, "", "", "", "0"},
      {"GET", "/a..b", "", 403, "", "", "", "0"},
      {"GET", "http://127.0.0.1:1/" + kId + "/seg00000.ts", "", 403, "", "", "", "0"},
      {"GET", "/" + kId + "/%2E%2E/index.json", "", 403, "", "", "", "0"},
      {"GET", "/" + kId + "/%2e%2e%2findex.json", "", 403, "", "", "", "0"},
      {"GET", "/%2E%2E/%2E%2E/etc/passwd", "", 403, "", "", "", "0"},
      {"GET", "/" + kId + "/seg00000.ts%00.m3u8", "", 403, "", "", "", "0"},
      // Not served: the store's own files, links, odd file types, other folders.
      {"GET", "/debug.log", "", 404, "", "", "", "0"},
      {"GET", "/index.json", "", 404, "", "", "", "0"},
      {"GET", "/outside.ts", "", 404, "", "", "", "0"},
      {"GET", "//etc/passwd", "", 404, "", "", "", "0"},
      {"GET", "/" + kId + "/seg00001.ts", "", 404, "", "", "", "0"},   // symbolic link
      {"GET", "/" + kId + "/seg00002.ts", "", 404, "", "", "", "0"},   // FIFO
      {"GET", "/" + kId + "/seg00003.ts", "", 404, "", "", "", "0"},   // folder
      {"GET", "/" + kId + "/seg00004.ts", "", 404, "", "", "", "0"},   // missing
      {"GET", "/0F8A1C2E-3B4D-4E5F-8A9B-000000000000/seg00000.ts", "", 404, "", "", "", "0"},
      {"GET", "/media/seg00000.ts", "", 404, "", "", "", "0"},
      // Files of the item folder that the plan does not name.
      {"GET", "/" + kId + "/plan.json", "", 404, "", "", "", "0"},
      {"GET", "/" + kId + "/subs.en.json", "", 404, "", "", "", "0"},
      {"GET", "/" + kId + "/notes.ts", "", 404, "", "", "", "0"},
      {"HEAD", "/" + kId + "/plan.json", "", 404, "", "", "", "0"},
      {"GET", "/" + kId + "/seg%zz.ts", "", 404, "", "", "", "0"},
      {"GET", "/" + kId, "", 404, "", "", "", "0"},
  };
  const std::map<int, std::string> reasons = {
      {200, "OK"}, {206, "Partial Content"}, {403, "Forbidden"}, {404, "Not Found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.extra);
    const Reply r = exchange(request(c.method, c.target, c.extra));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, reasons.at(c.status));
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-range"), c.contentRange);
    EXPECT_EQ(r.header("content-type"), c.contentType);
    EXPECT_EQ(r.header("content-length"), c.contentLength);
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_FALSE(r.has("access-control-allow-origin"));
  }
}

TEST_F(LocalServerTest, MalformedRequestLineIs400) {
  for (const std::string& raw : {std::string("GET\r\n\r\n"), std::string("\r\n\r\n"),
                                std::string("   \r\nHost: x\r\n\r\n")}) {
    const Reply r = exchange(raw);
    EXPECT_EQ(r.status, 400) << raw;
    EXPECT_EQ(r.reason, "Bad Request");
    EXPECT_EQ(r.header("content-length"), "0");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(LocalServerTest, HostAndTokenAreRequired) {
  const std::string target = "/" + kId + "/seg00000.ts";
  const std::string p = std::to_string(port);
  const std::string other = std::to_string(port == 65535 ? 1 : port + 1);
  struct Case {
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {hostLine() + tokenLine(), 200},
      {"host: LOCALHOST:" + p + "\r\nx-trovane-token: " + server->accessToken() + "\r\n", 200},
      {tokenLine(), 403},                                             // no Host
      {"Host: evil.example:" + p + "\r\n" + tokenLine(), 403},        // DNS rebinding
      {"Host: 127.0.0.1:" + other + "\r\n" + tokenLine(), 403},
      {"Host: 127.0.0.1\r\n" + tokenLine(), 403},
      {hostLine(), 403},                                              // no token
      {hostLine() + LocalServer::kTokenHeader + ": " + std::string(32, '0') + "\r\n", 403},
      {hostLine() + LocalServer::kTokenHeader + ": \r\n", 403},
  };
  for (const auto& c : cases) {
    const Reply r = exchange("GET " + target + " HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("content-length"), "0");
      EXPECT_FALSE(r.has("content-type"));
    }
  }
  // Two servers never share a token.
  LocalServer second(storeOptions(dir.path()));
  EXPECT_NE(second.accessToken(), server->accessToken());
  EXPECT_EQ(server->accessToken().size(), 32u);
}

TEST_F(LocalServerTest, HeaderArrivingInPiecesOrWithTheEndOfStream) {
  const std::string raw = request("GET", "/" + kId + "/seg00000.ts");
  {
    const int fd = connectTo(port);
    for (char ch : raw) {
      sendAll(fd, std::string(1, ch));
      if (ch == '\n') std::this_thread::sleep_for(1ms);
    }
    const Reply r = parseReply(readAll(fd));
    ::close(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0123456789");
  }
  {
    const int fd = connectTo(port);
    sendAll(fd, raw);
    ::shutdown(fd, SHUT_WR);
    const Reply r = parseReply(readAll(fd));
    ::close(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0123456789");
  }
}

TEST_F(LocalServerTest, OversizedHeaderIsCutOffWithoutAnAnswer) {
  const int fd = connectTo(port);
  std::string raw = "GET /" + kId + "/seg00000.ts HTTP/1.1\r\n" + hostLine() + tokenLine();
  raw += "X-Pad: " + std::string(70000, 'a');
  sendAll(fd, raw);
  const std::string got = readAll(fd);
  char b;
  const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "the server closed the connection";
  ::close(fd);
  EXPECT_EQ(got, "");
  // The server goes on answering.
  EXPECT_EQ(exchange(request("HEAD", "/ping")).status, 404);
}

TEST(LocalServerTimeouts, IncompleteHeaderIsDroppedAfterTheTimeout) {
  testsupport::TempDir dir;
  makeStore(dir.path());
  LocalServer::Options o = storeOptions(dir.path());
  o.headerTimeout = 100ms;
  LocalServer server(o);
  server.start();
  portOnceListening(server);
  const int fd = connectTo(server.port());
  sendAll(fd, "GET /" + kId + "/seg00000.ts HTTP/1.1\r\nHost: 127.0.0.1");
  EXPECT_EQ(readAll(fd), "") << "no answer";
  char b;
  EXPECT_EQ(::recv(fd, &b, 1, MSG_DONTWAIT), 0) << "the server closed the connection";
  ::close(fd);
}

TEST_F(LocalServerTest, RequestBodyIsIgnoredAndTheWholeAnswerArrives) {
  // A large answer to a request whose body is never read: the lingering close
  // must keep the kernel from resetting the connection before the tail arrives.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  writeFile(dir / kId / "seg00005.ts", big);
  const int fd = connectTo(port);
  const std::string raw = request("POST", "/" + kId + "/seg00005.ts", "Content-Length: 100000\r\n") +
                          std::string(100000, 'b');
  std::thread sender([&] { sendAll(fd, raw); });
  const Reply r = parseReply(readAll(fd));
  sender.join();
  ::close(fd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "300000");
  EXPECT_TRUE(r.body == big) << "got " << r.body.size() << " bytes";
}

TEST_F(LocalServerTest, RangesOfALargeFileAreStreamedFromTheRightOffset) {
  // Bodies above 64 KiB leave the answer's buffer and stream from the file.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  writeFile(dir / kId / "seg00008.ts", big);
  const std::string target = "/" + kId + "/seg00008.ts";
  struct Case {
    std::string method, range;
    int status;
    size_t first, last;  // expected bytes, both included
  };
  const Case cases[] = {
      {"GET", "", 200, 0, 299999},
      {"GET", "bytes=70000-250000", 206, 70000, 250000},
      {"GET", "bytes=100000-", 206, 100000, 299999},
      {"GET", "bytes=-200000", 206, 100000, 299999},
      {"GET", "bytes=1-65536", 206, 1, 65536},  // 65536 bytes: the largest kept in the buffer
      {"GET", "bytes=1-65537", 206, 1, 65537},  // one more: streamed
      {"GET", "bytes=299999-400000", 206, 299999, 299999},
      {"HEAD", "bytes=70000-250000", 206, 70000, 250000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.range);
    const Reply r =
        exchange(request(c.method, target, c.range.empty() ? "" : "Range: " + c.range + "\r\n"));
    const size_t length = c.last - c.first + 1;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-length"), std::to_string(length));
    if (c.status == 206) {
      EXPECT_EQ(r.header("content-range"), "bytes " + std::to_string(c.first) + "-" +
                                                std::to_string(c.last) + "/300000");
    }
    if (c.method == "HEAD") {
      EXPECT_EQ(r.body.size(), 0u);
    } else {
      EXPECT_EQ(r.body.size(), length);
      EXPECT_TRUE(r.body == big.substr(c.first, length)) << "the bytes differ";
    }
  }
}

// Small answers are made in one buffer that every answer reuses. An answer
// never carries bytes of an earlier, longer one, and an answer that a slow
// reader has not taken yet keeps its own bytes while the buffer serves others.
// Run with the system's socket buffers (an answer leaves in one send) and
// with small ones (answers leave in pieces, the rest from the connection).
TEST_F(LocalServerTest, SmallAnswersNeverCarryBytesOfOtherAnswers) {
  for (const int sendBuffer : {0, 4096}) {
    SCOPED_TRACE("send buffer " + std::to_string(sendBuffer));
    if (sendBuffer > 0) {
      LocalServer::Options o = storeOptions(dir.path());
      o.sendBufferBytes = sendBuffer;
      server.reset();
      server = std::make_unique<LocalServer>(o);
      server->start();
      port = waitForPort();
      ASSERT_NE(port, 0);
    }
    ASSERT_NO_FATAL_FAILURE(checkSmallAnswers());
  }
}

void LocalServerTest::checkSmallAnswers() {
  const auto pattern = [](size_t n, int salt) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 13 + i / 509 + salt);
    return s;
  };
  const std::string a = pattern(200000, 1), b = pattern(70000, 101);
  writeFile(dir / kId / "seg00004.ts", a);
  writeFile(dir / kId / "seg00005.ts", b);
  const std::string targetA = "/" + kId + "/seg00004.ts", targetB = "/" + kId + "/seg00005.ts";

  // A reader that takes almost nothing: the first 64 KiB past byte 1000 (the
  // largest body sent with its head) cannot leave in one send.
  const int slow = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sendAll(slow, request("GET", targetA, "Range: bytes=1000-66535\r\n"));

  // Then answers of falling and rising sizes from the same buffer, each with
  // exactly its own bytes: the longest first, then shorter ones, an empty
  // body, a refusal, and a long one again.
  struct Case {
    std::string target, range;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {targetB, "bytes=0-65535", 206, b.substr(0, 65536)},
      {targetA, "bytes=5-40004", 206, a.substr(5, 40000)},
      {targetB, "bytes=69990-", 206, b.substr(69990)},
      {"/" + kId + "/seg00000.ts", "", 200, "0123456789"},
      {targetA, "bytes=7-7", 206, a.substr(7, 1)},
      {"/" + kId + "/seg00009.ts", "", 200, ""},
      {"/" + kId + "/missing.ts", "", 404, ""},
      {"/" + kId + "/index.m3u8", "", 200, kPlaylist},
      {targetA, "bytes=-65536", 206, a.substr(200000 - 65536)},
      {targetB, "bytes=1-2", 206, b.substr(1, 2)},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target + " " + c.range + " round " + std::to_string(round));
      const Reply r = exchange(request("GET", c.target, c.range.empty() ? "" : "Range: " + c.range + "\r\n"));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
      EXPECT_EQ(r.body.size(), c.body.size());
      EXPECT_TRUE(r.body == c.body) << "the bytes differ";
    }
  }

  const Reply slowReply = parseReply(readAll(slow));
  ::close(slow);
  EXPECT_EQ(slowReply.status, 206);
  EXPECT_EQ(slowReply.header("content-range"), "bytes 1000-66535/200000");
  EXPECT_EQ(slowReply.body.size(), 65536u);
  EXPECT_TRUE(slowReply.body == a.substr(1000, 65536)) << "the slow reader's bytes differ";
}

TEST_F(LocalServerTest, OnlyTheFirstOfPipelinedRequestsIsAnswered) {
  const Reply r = exchange(request("GET", "/" + kId + "/index.m3u8") +
                           request("GET", "/" + kId + "/seg00000.ts"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kPlaylist) << "one answer, then the connection ends";
}

TEST_F(LocalServerTest, LargeRequestBodyAndASlowReaderStillGetTheWholeAnswer) {
  // The body (far more than one read) reaches the server only once the answer
  // has been handed to the kernel; the client then reads slowly. Closing while
  // body bytes are still unread would reset the connection and drop the part
  // of the answer still waiting in the server's send queue.
  const fs::path large = dir / kId / "seg00010.ts";
  { std::ofstream(large, std::ios::binary); }
  const size_t size = 8u << 20;
  fs::resize_file(large, size);
  const int fd = connectTo(port);
  const size_t bodySize = 1u << 20;
  std::thread sender([&] {
    sendAll(fd, request("POST", "/" + kId + "/seg00010.ts",
                        "Content-Length: " + std::to_string(bodySize) + "\r\n") +
                    std::string(bodySize, 'b'));
  });
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    std::this_thread::sleep_for(2ms);  // about 30 MB/s
  }
  sender.join();
  ::close(fd);
  const Reply r = parseReply(got);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), std::to_string(size));
  EXPECT_EQ(r.body.size(), size);
}

TEST_F(LocalServerTest, StalledClientsDoNotHoldUpOthers) {
  // A sparse file far larger than the socket buffers.
  const fs::path large = dir / kId / "seg00006.ts";
  { std::ofstream(large, std::ios::binary); }
  fs::resize_file(large, 256ull << 20);

  const int halfHeader = connectTo(port);
  sendAll(halfHeader, "GET /" + kId + "/seg00000.ts HTTP/1.1\r\nHo");
  const int nonReader = connectTo(port);
  sendAll(nonReader, request("GET", "/" + kId + "/seg00006.ts"));
  const int silent = connectTo(port);

  for (int i = 0; i < 3; ++i) {
    const Reply r = exchange(request("GET", "/" + kId + "/index.m3u8"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kPlaylist);
  }
  ::close(halfHeader);
  ::close(nonReader);
  ::close(silent);
  EXPECT_EQ(exchange(request("HEAD", "/ping")).status, 404);
}

TEST_F(LocalServerTest, FileShrinkingWhileSentEndsOnlyThatAnswer) {
  const fs::path large = dir / kId / "seg00007.ts";
  { std::ofstream(large, std::ios::binary); }
  const std::uintmax_t size = 256ull << 20;
  fs::resize_file(large, size);

  const int fd = connectTo(port);
  sendAll(fd, request("GET", "/" + kId + "/seg00007.ts"));
  const std::string start = readAll(fd, 1 << 20);  // the server is now well into the file
  ASSERT_EQ(start.size(), size_t(1) << 20);
  const Reply head = parseReply(start);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(size));
  fs::resize_file(large, 4096);
  const std::string rest = readAll(fd);
  ::close(fd);
  EXPECT_LT(start.size() + rest.size(), size) << "the answer must end early";

  const Reply after = exchange(request("GET", "/" + kId + "/seg00007.ts"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body.size(), 4096u);
}

TEST_F(LocalServerTest, StoreRemovedAndMadeAgainIsServed) {
  EXPECT_EQ(exchange(request("GET", "/" + kId + "/seg00000.ts")).status, 200);
  fs::remove_all(dir.path());
  EXPECT_EQ(exchange(request("GET", "/" + kId + "/seg00000.ts")).status, 404);
  makeStore(dir.path());
  const Reply r = exchange(request("GET", "/" + kId + "/seg00000.ts"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
}

TEST_F(LocalServerTest, ListenerFailureComesBackOnTheSamePort) {
  const std::uint16_t before = port;
  server->failListenerForTest();
  // The port drops to 0 and the listener returns after the retry delay.
  EXPECT_EQ(waitForPort(), before);
  EXPECT_EQ(exchange(request("HEAD", "/ping")).status, 404);
  EXPECT_EQ(server->restartCount(), 0);
}

TEST_F(LocalServerTest, RestartDuringATransferKeepsThePort) {
  // The player holds addresses with the port in them; a transfer it has open
  // (accepted on the old listener, same local port) must not push the
  // restarted listener onto another port.
  const fs::path large = dir / kId / "seg00011.ts";
  { std::ofstream(large, std::ios::binary); }
  fs::resize_file(large, 64u << 20);
  const int reader = connectTo(port);
  sendAll(reader, request("GET", "/" + kId + "/seg00011.ts"));
  ASSERT_EQ(readAll(reader, 1000).size(), 1000u);  // the answer is under way

  const std::uint16_t before = port;
  server->failListenerForTest();
  EXPECT_EQ(waitForPort(), before);
  EXPECT_EQ(exchange(request("HEAD", "/ping")).status, 404);
  ::close(reader);
}

TEST(LocalServerLifecycle, TakenPortGivesANewOne) {
  testsupport::TempDir dir;
  LocalServer::Options o = storeOptions(dir.path());
  o.retryDelay = std::chrono::hours(1);  // the test asks for the next try itself
  LocalServer server(o);
  server.start();
  const std::uint16_t first = portOnceListening(server);
  ASSERT_NE(first, 0);

  server.failListenerForTest();
  ASSERT_EQ(server.port(), 0);
  // Somebody else takes the port before the next try.
  const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(first);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(squatter, 4), 0);

  server.start();
  const std::uint16_t second = portOnceListening(server);
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  ::close(squatter);
}

// Health checks with the real probe (a HEAD through the server's own HTTP session).
class LocalServerChecks : public ::testing::Test {
 protected:
  void makeServer(LocalServer::ProbeFn probe = {}) {
    makeStore(dir.path());
    LocalServer::Options o = storeOptions(dir.path());
    o.probe = std::move(probe);
    server = std::make_unique<LocalServer>(o);
  }
  testsupport::TempDir dir;
  plat::HttpSession probeSession;
  std::unique_ptr<LocalServer> server;
};

TEST_F(LocalServerChecks, EnsureReadyAnswersThePortOnlyForServedFiles) {
  makeServer();
  // Not started yet: the check starts it and waits for the port.
  const std::uint16_t p = server->ensureReadyBlocking(kId + "/index.m3u8");
  EXPECT_NE(p, 0);
  EXPECT_EQ(p, server->port());
  for (const std::string& path : {kId + "/missing.m3u8", std::string("ping"), std::string("debug.log"),
                                 kId + "/seg00001.ts"})
    EXPECT_EQ(server->ensureReadyBlocking(path), 0) << path;
  EXPECT_EQ(server->restartCount(), 0) << "a missing file is no reason to restart";
  // A path that makes no URL gets no answer at all, which counts as a dead server.
  EXPECT_EQ(server->ensureReadyBlocking("bad path"), 0);
  EXPECT_EQ(server->restartCount(), 1);
  EXPECT_EQ(server->port(), p);
}

TEST_F(LocalServerChecks, UnansweredProbeRestartsOnTheSamePort) {
  std::atomic<int> calls{0};
  std::atomic<std::uint16_t> portSeen{0};
  std::mutex mu;
  std::vector<std::string> paths;
  LocalServer::ProbeFn probe = [&](std::uint16_t port, const std::string& path,
                                   const std::string&) -> std::optional<long> {
    {
      std::lock_guard<std::mutex> lk(mu);
      paths.push_back(path);
    }
    portSeen = port;
    if (calls.fetch_add(1) == 0) return std::nullopt;  // the first probe goes unanswered
    return 200;
  };
  makeServer(probe);
  server->start();
  const std::uint16_t p = server->ensureReadyBlocking(kId + "/index.m3u8");
  EXPECT_EQ(server->restartCount(), 1);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_NE(p, 0);
  EXPECT_EQ(p, portSeen.load()) << "the restarted server is back on the same port";

  // revalidate: an unanswered "ping" restarts, any answer does not.
  calls = 0;
  server->revalidate();
  eventually([&] { return server->restartCount() >= 2; });
  EXPECT_EQ(server->restartCount(), 2);
  server->revalidate();
  eventually([&] { return calls.load() >= 2; });
  std::this_thread::sleep_for(20ms);  // room for a wrong restart to show
  EXPECT_EQ(server->restartCount(), 2);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(paths.back(), "ping");
}

TEST_F(LocalServerChecks, RevalidateOnAHealthyServerKeepsIt) {
  std::atomic<int> answers{0};
  std::atomic<long> lastStatus{0};
  makeServer([&](std::uint16_t port, const std::string& path, const std::string& token) {
    const auto r = LocalServer::httpProbe(probeSession, port, path, token);
    lastStatus = r.value_or(-1);
    answers.fetch_add(1);
    return r;
  });
  server->revalidate();  // starts the server too
  eventually([&] { return answers.load() >= 1; });
  EXPECT_EQ(answers.load(), 1);
  EXPECT_EQ(lastStatus.load(), 404) << "a healthy server answers the ping with 404";
  EXPECT_NE(server->port(), 0);
  EXPECT_EQ(server->restartCount(), 0);
}

size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A crowd of checks shares a few check threads, and destroying the server
// drops the checks still waiting instead of running them one after another.
TEST(LocalServerCheckCrowd, ManyChecksShareAFewThreadsAndTheStopDropsTheWaitingOnes) {
  testsupport::TestEnv env;
  testsupport::TempDir dir;
  makeStore(dir.path());
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  LocalServer::Options o = storeOptions(dir.path());
  o.probe = [&](std::uint16_t, const std::string&, const std::string&) -> std::optional<long> {
    std::unique_lock<std::mutex> lk(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    return std::nullopt;  // no answer: the check restarts the listener and waits again
  };
  // The held probes go on only once the stop has begun, so no check can start
  // after them however slowly the stop comes.
  o.onStop = [&] {
    {
      std::lock_guard<std::mutex> lk(mu);
      open = true;
    }
    cv.notify_all();
  };
  auto server = std::make_unique<LocalServer>(o);
  server->start();
  portOnceListening(*server);
  ASSERT_NE(server->port(), 0);

  const size_t before = threadsOfThisProcess();
  constexpr int kCalls = 64;
  std::atomic<int> delivered{0};
  for (int i = 0; i < kCalls; ++i) {
    server->ensureReady(kId + "/index.m3u8", [&](std::uint16_t) { delivered.fetch_add(1); });
    server->revalidate();
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return entered >= 1; }));
  }
  const size_t during = threadsOfThisProcess();
  EXPECT_LE(during, before + 4) << "checks must not get a thread each";

  server.reset();  // the running checks end early; the waiting ones never run
  env.exec().runPending();
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_LT(entered, kCalls / 2) << "checks still waiting at the stop were run";
  EXPECT_LT(delivered.load(), kCalls / 2);
}

TEST(LocalServerMain, EnsureReadyDeliversOnTheMainExecutorAndServesTheStore) {
  testsupport::TestEnv env;
  const fs::path root = plat::downloadRoot();
  makeStore(root);
  LocalServer server(storeOptions({}));  // serves plat::downloadRoot()
  std::optional<std::uint16_t> got;
  bool onMain = false;
  server.ensureReady(kId + "/index.m3u8", [&](std::uint16_t p) {
    got = p;
    onMain = env.exec().isMainThread();
  });
  ASSERT_TRUE(env.exec().waitUntil([&] { return got.has_value(); }));
  EXPECT_TRUE(onMain);
  EXPECT_NE(*got, 0);
  EXPECT_EQ(*got, server.port());
}

// The served-files list: only what the port names, asked once per version of
// the watched file.
TEST_F(LocalServerTest, ServedFilesFollowThePlanAndAreAskedForOncePerVersion) {
  std::atomic<int> asked{0};
  std::mutex mu;
  std::vector<std::string> extra;
  server->setServedFiles([&](const std::string& folder) -> std::optional<LocalServer::ServedFiles> {
    asked.fetch_add(1);
    if (folder != kId) return std::nullopt;
    auto f = servedOfFixture();
    std::lock_guard<std::mutex> lk(mu);
    f.names.insert(f.names.end(), extra.begin(), extra.end());
    return f;
  });
  const std::string seg = "/" + kId + "/seg00000.ts";
  // The first answer names the watched file; from then on lists are kept.
  EXPECT_EQ(exchange(request("GET", seg)).status, 200);
  EXPECT_EQ(exchange(request("GET", seg)).status, 200);
  const int afterFirst = asked.load();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(exchange(request("GET", seg)).status, 200);
  EXPECT_EQ(exchange(request("GET", "/" + kId + "/plan.json")).status, 404);
  EXPECT_EQ(asked.load(), afterFirst) << "the list is kept while the plan is unchanged";

  // A new plan names another file: it is served once the plan file changed.
  {
    std::lock_guard<std::mutex> lk(mu);
    extra = {"notes.ts"};
  }
  EXPECT_EQ(exchange(request("GET", "/" + kId + "/notes.ts")).status, 404) << "plan unchanged";
  const fs::path plan = dir / kId / "plan.json";
  writeFile(dir / kId / "plan.new", "{\"segments\":[]}");
  fs::rename(dir / kId / "plan.new", plan);  // as the store replaces it
  const Reply r = exchange(request("GET", "/" + kId + "/notes.ts"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "not in the plan");

  // No plan, no port: nothing of the folder is served.
  fs::remove(plan);
  EXPECT_EQ(exchange(request("GET", "/" + kId + "/notes.ts")).status, 200)
      << "a folder without the watched file is asked each time";
  server->setServedFiles({});
  EXPECT_EQ(exchange(request("GET", "/" + kId + "/index.m3u8")).status, 404);
  EXPECT_EQ(exchange(request("GET", seg)).status, 404);
}

int openIdle(std::uint16_t port) {
  const int fd = connectTo(port);
  if (fd >= 0) sendAll(fd, "GET /" + kId + "/seg00000.ts HTTP/1.1\r\nHost: 127.0.0.1");
  return fd;
}

// True when the peer closed the connection (end of stream or reset).
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) <= 0) return false;
  char b;
  const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(LocalServerIdlePeers, HundredsOfIdleConnectionsGiveWayToARealRequest) {
  testsupport::TempDir dir;
  makeStore(dir.path());
  LocalServer::Options o = storeOptions(dir.path());
  o.maxConnections = 64;
  o.headerTimeout = std::chrono::hours(1);  // only giving way can make room
  std::atomic<int> evicted{0};
  o.observer = [&](LocalServer::Event e, std::uint64_t) {
    if (e == LocalServer::Event::Evicted) evicted.fetch_add(1);
  };
  LocalServer server(o);
  server.start();
  portOnceListening(server);
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);

  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = openIdle(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  const int fd = connectTo(port);
  sendAll(fd, "GET /" + kId + "/seg00000.ts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\n" + LocalServer::kTokenHeader + ": " + server.accessToken() + "\r\n\r\n");
  const Reply r = parseReply(readAll(fd));
  ::close(fd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_GE(evicted.load(), 300 - 64 + 1);
  // The oldest idle peers were the ones closed; the newest are still open.
  EXPECT_TRUE(closedByPeer(idle.front()));
  EXPECT_TRUE(closedByPeer(idle[100]));
  char b;
  EXPECT_EQ(::recv(idle.back(), &b, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  for (int i : idle) ::close(i);
}

// A server with room for two connections and a large file whose answers
// stay under way while their readers take their time; its events are logged.
class LocalServerAtCap : public ::testing::Test {
 protected:
  void SetUp() override {
    makeStore(dir.path());
    const fs::path large = dir.path() / kId / "seg00006.ts";
    { std::ofstream(large, std::ios::binary); }
    fs::resize_file(large, 64u << 20);
    LocalServer::Options o = storeOptions(dir.path());
    o.maxConnections = 2;
    o.headerTimeout = std::chrono::hours(1);
    o.observer = [this](LocalServer::Event e, std::uint64_t conn) {
      std::lock_guard<std::mutex> lk(mu);
      log.emplace_back(e, conn);
    };
    server = std::make_unique<LocalServer>(o);
    server->start();
    port = portOnceListening(*server);
    ASSERT_NE(port, 0);
    req = "GET /" + kId + "/seg00006.ts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
          LocalServer::kTokenHeader + ": " + server->accessToken() + "\r\n\r\n";
  }

  testsupport::TempDir dir;
  std::mutex mu;
  std::vector<std::pair<LocalServer::Event, std::uint64_t>> log;
  std::unique_ptr<LocalServer> server;
  std::uint16_t port = 0;
  std::string req;  // the large file
};

TEST_F(LocalServerAtCap, ConnectionsBusyAnsweringAreNeverEvicted) {
  // Two slow readers fill the cap with answers under way.
  const int a = connectTo(port);
  sendAll(a, req);
  ASSERT_EQ(readAll(a, 1000).size(), 1000u);
  const int b = connectTo(port);
  sendAll(b, req);
  ASSERT_EQ(readAll(b, 1000).size(), 1000u);
  // A third peer waits in the backlog; both answers go on.
  const int c = openIdle(port);
  EXPECT_EQ(readAll(a, 1 << 20).size(), size_t(1) << 20);
  EXPECT_EQ(readAll(b, 1 << 20).size(), size_t(1) << 20);
  ::close(a);
  ::close(b);
  ::close(c);
}

// A connection whose request has not come yet is idle, but it gives way only
// to a peer that is really waiting: taking it in a burst of accepts must not
// close it to make room for a next one that may never come.
TEST_F(LocalServerAtCap, AConnectionStillSendingItsRequestStaysWhileNobodyElseWaits) {
  const int busy = connectTo(port);
  sendAll(busy, req);
  ASSERT_EQ(readAll(busy, 1000).size(), 1000u);  // its answer is under way
  const int slow = connectTo(port);              // its request comes later
  // Wait until the server has taken it and gone back to waiting.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    const auto second = std::find(log.begin(), log.end(), std::make_pair(LocalServer::Event::Accepted, std::uint64_t(2)));
    return second != log.end() && std::find_if(second, log.end(), [](const auto& x) {
                                    return x.first == LocalServer::Event::Poll;
                                  }) != log.end();
  }));
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& x) { return x.first == LocalServer::Event::Evicted; }),
              0);
  }
  sendAll(slow, req);
  EXPECT_EQ(readAll(slow, 1000).size(), 1000u);
  ::close(busy);
  ::close(slow);
}

// Answers already under way go before a crowd of new connections: the server
// loop is held while the crowd queues up and the open connection's request
// completes, then released; the log of its steps shows the order.
TEST(LocalServerFairness, AnOpenConnectionIsAnsweredBeforeTheCrowdIsAccepted) {
  testsupport::TempDir dir;
  makeStore(dir.path());
  LocalServer::Options o = storeOptions(dir.path());
  o.maxConnections = 1024;
  o.headerTimeout = std::chrono::hours(1);
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, held = false;
  std::vector<std::pair<LocalServer::Event, std::uint64_t>> log;
  o.observer = [&](LocalServer::Event e, std::uint64_t conn) {
    std::unique_lock<std::mutex> lk(mu);
    log.emplace_back(e, conn);
    cv.notify_all();
    if (e == LocalServer::Event::Poll && hold) {
      held = true;
      cv.notify_all();
      cv.wait(lk, [&] { return !hold; });
      held = false;
    }
  };
  LocalServer server(o);
  server.start();
  portOnceListening(server);
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);

  const std::string req = "GET /" + kId + "/seg00000.ts HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\n" + LocalServer::kTokenHeader + ": " +
                          server.accessToken() + "\r\n\r\n";
  // The open connection: accepted, its request head still incomplete.
  const int open = connectTo(port);
  sendAll(open, req.substr(0, 20));
  std::uint64_t openSerial = 0;
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] {
      for (const auto& [e, c] : log)
        if (e == LocalServer::Event::Accepted) openSerial = c;
      return openSerial != 0;
    }));
    hold = true;
  }
  server.start();  // wakes the loop, which then stops at its next poll
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return held; }));
  }
  std::vector<int> crowd;
  for (int i = 0; i < 300; ++i) crowd.push_back(connectTo(port));
  sendAll(open, req.substr(20));
  {
    std::lock_guard<std::mutex> lk(mu);
    log.clear();
    hold = false;
  }
  cv.notify_all();
  const Reply r = parseReply(readAll(open));
  EXPECT_EQ(r.status, 200);
  // Wait until the whole crowd was taken in.
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, 20s, [&] {
      return std::count_if(log.begin(), log.end(), [](const auto& p) {
               return p.first == LocalServer::Event::Accepted;
             }) >= 300;
    });
  }
  std::lock_guard<std::mutex> lk(mu);
  int accepted = 0, acceptedBeforeAnswer = -1, mostPerWake = 0, thisWake = 0;
  for (const auto& [e, c] : log) {
    if (e == LocalServer::Event::Accepted) {
      ++accepted;
      mostPerWake = std::max(mostPerWake, ++thisWake);
    } else if (e == LocalServer::Event::Poll) {
      thisWake = 0;
    } else if (e == LocalServer::Event::Answered && c == openSerial) {
      acceptedBeforeAnswer = accepted;
    }
  }
  EXPECT_EQ(accepted, 300);
  EXPECT_EQ(acceptedBeforeAnswer, 0) << "the open connection goes first";
  EXPECT_LE(mostPerWake, 8);
  for (int fd : crowd) ::close(fd);
  ::close(open);
}

}  // namespace
