// The engine's gate against real sockets: what it forwards, what it adds, and
// what it answers itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FakeHttpServer.h"
#include "playback/engine/LoopbackGate.h"

namespace {

using player::LoopbackGate;

int portOf(const std::string& proxyUrl) { return std::stoi(proxyUrl.substr(proxyUrl.rfind(':') + 1)); }

// A connection to the gate, or -1.
int dial(const LoopbackGate& gate) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(portOf(gate.proxyUrl())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The engine's credential as a header line.
std::string credential(const LoopbackGate& gate) { return "Proxy-Authorization: " + gate.proxyAuthorization() + "\r\n"; }

// Sends `head` to the gate and reads until it closes.
std::string through(const LoopbackGate& gate, const std::string& head) {
  const int fd = dial(gate);
  if (fd < 0) return "<no connection>";
  (void)!::write(fd, head.data(), head.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(LoopbackGate, OriginsOfAddresses) {
  struct Case {
    std::string url;
    std::optional<LoopbackGate::Origin> want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/a/index.m3u8", LoopbackGate::Origin{"127.0.0.1", 8080}},
      {"http://localhost:1/x", LoopbackGate::Origin{"localhost", 1}},
      {"http://[::1]:443/", LoopbackGate::Origin{"[::1]", 443}},
      {"HTTP://127.0.0.1:9", LoopbackGate::Origin{"127.0.0.1", 9}},
      {"http://127.0.0.1/a", std::nullopt},  // no port
      {"http://127.0.0.1:0/a", std::nullopt},
      {"http://127.0.0.1:70000/a", std::nullopt},
      {"http://127.0.0.1:80x/a", std::nullopt},
      {"https://127.0.0.1:8080/a", std::nullopt},
      {"http://127.0.0.2:8080/a", std::nullopt},
      {"http://127.0.0.1.evil.example:80/a", std::nullopt},
      {"http://evil.example:80/127.0.0.1:80", std::nullopt},
      {"http://user@127.0.0.1:80/a", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LoopbackGate::loopbackOrigin(c.url), c.want) << c.url;
}

TEST(LoopbackGate, TitlesOfAddresses) {
  using Title = LoopbackGate::Title;
  struct Case {
    std::string url;
    std::optional<Title> want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/id/index.m3u8", Title{{"127.0.0.1", 8080}, "/id/"}},
      {"http://localhost:1/id/index.m3u8?x=/y#z/", Title{{"localhost", 1}, "/id/"}},
      {"http://127.0.0.1:8080/a/b/index.m3u8", Title{{"127.0.0.1", 8080}, "/a/b/"}},
      {"http://127.0.0.1:8080/index.m3u8", std::nullopt},  // the server's root is no title's
      {"http://127.0.0.1:8080", std::nullopt},
      {"http://127.0.0.1:8080/../index.m3u8", std::nullopt},
      {"http://127.0.0.1:8080/id/../index.m3u8", std::nullopt},
      {"http://127.0.0.1:8080/./index.m3u8", std::nullopt},
      {"http://127.0.0.1:8080//index.m3u8", std::nullopt},
      {"https://127.0.0.1:8080/id/index.m3u8", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LoopbackGate::titleOf(c.url), c.want) << c.url;
}

TEST(LoopbackGate, ForwardsToTheAllowedOriginOnlyWithItsHeaders) {
  testsupport::FakeHttpServer local, other;
  testsupport::FakeResponse ok;
  ok.body = "segment bytes";
  local.on("/id/seg00000.ts", ok);
  other.on("/id/seg00000.ts", ok);
  LoopbackGate gate({"X-Token: secret"});
  ASSERT_FALSE(gate.proxyUrl().empty());
  const std::string localOrigin = "http://127.0.0.1:" + std::to_string(local.port());
  const std::string otherOrigin = "http://127.0.0.1:" + std::to_string(other.port());

  // Nothing is allowed before the first title.
  EXPECT_EQ(through(gate, "GET " + localOrigin + "/id/seg00000.ts HTTP/1.1\r\nHost: x\r\n" + credential(gate) + "\r\n")
                .substr(0, 12),
            "HTTP/1.1 403");
  gate.allow(*LoopbackGate::titleOf(localOrigin + "/id/index.m3u8"));

  // Passed on in origin form; a token the engine made up is replaced, proxy
  // headers stay behind.
  const std::string answer = through(gate, "GET " + localOrigin +
                                                "/id/seg00000.ts HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: forged\r\n"
                                                "Proxy-Connection: keep-alive\r\n" + credential(gate) + "Range: bytes=0-\r\n\r\n");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("segment bytes"), std::string::npos);
  const auto reqs = local.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/id/seg00000.ts");
  EXPECT_EQ(reqs[0].header("X-Token"), "secret");
  EXPECT_EQ(reqs[0].header("Proxy-Authorization"), "");
  EXPECT_EQ(reqs[0].header("Range"), "bytes=0-");

  // Everything else is answered by the gate itself and reaches nobody.
  const std::vector<std::string> refused = {
      "GET " + otherOrigin + "/id/seg00000.ts HTTP/1.1\r\n\r\n",          // another port
      "GET http://localhost:" + std::to_string(local.port()) + "/id/seg00000.ts HTTP/1.1\r\n\r\n",  // another host name
      "GET http://93.184.216.34:80/x HTTP/1.1\r\n\r\n",
      "GET /id/seg00000.ts HTTP/1.1\r\n\r\n",                             // not the proxy form
      "CONNECT 127.0.0.1:" + std::to_string(local.port()) + " HTTP/1.1\r\n\r\n",
      "POST " + localOrigin + "/id/seg00000.ts HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "GET " + localOrigin + "/id/seg00000.ts\r\n\r\n",                   // no version
      "GET " + localOrigin + "@evil.example:80/ HTTP/1.1\r\n\r\n",
      "GET " + localOrigin + "/id/a b HTTP/1.1\r\n\r\n",               // a space in the path
      "GET " + localOrigin + "/id/seg00000.ts HTTP/1.1\r\nA: b\nX-Token: forged\r\n\r\n",  // a lone LF
  };
  for (auto head : refused) {
    head.insert(head.size() - 2, credential(gate));
    EXPECT_EQ(through(gate, head).substr(0, 12), "HTTP/1.1 403") << head;
  }
  EXPECT_EQ(local.requests().size(), 1u);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(gate.refused(), 1 + static_cast<int>(refused.size()));
}

// The gate goes while it forwards a large answer to an engine that reads
// nothing more: the connection is cut and the gate's threads end.
TEST(LoopbackGate, GoesAwayWhileAnAnswerIsStillUnread) {
  testsupport::FakeHttpServer local;
  testsupport::FakeResponse big;
  big.body = std::string(32u << 20, 'x');
  local.on("/id/seg00000.ts", big);
  auto gate = std::make_unique<LoopbackGate>(std::vector<std::string>{"X-Token: secret"});
  const std::string origin = "http://127.0.0.1:" + std::to_string(local.port());
  gate->allow(*LoopbackGate::titleOf(origin + "/id/index.m3u8"));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(portOf(gate->proxyUrl())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string head = "GET " + origin + "/id/seg00000.ts HTTP/1.1\r\nHost: x\r\n" + credential(*gate) + "\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // The first bytes of the answer arrive: the gate is forwarding it.
  char first[16];
  ASSERT_GT(::read(fd, first, sizeof first), 0);
  gate.reset();  // returns: nothing waits on the unread answer
  std::string rest;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
  EXPECT_LT(rest.size(), big.body.size());  // cut, not delivered in full
  ::close(fd);
}

// A gate that lets the engine reach one loopback server holding one segment.
class GateToOneSegment : public ::testing::Test {
 protected:
  GateToOneSegment() {
    testsupport::FakeResponse ok;
    ok.body = "segment bytes";
    local.on("/id/seg00000.ts", ok);
    gate.allow(*LoopbackGate::titleOf(origin + "/id/index.m3u8"));
  }
  testsupport::FakeHttpServer local;
  LoopbackGate gate{std::vector<std::string>{"X-Token: secret"}};
  const std::string origin = "http://127.0.0.1:" + std::to_string(local.port());
};

// A playlist of the current title that names another title's files (or any
// other path of the same server) gets nothing: the token goes with the
// current title's own files only.
TEST_F(GateToOneSegment, AnotherTitlesFilesAreRefusedAndNothingIsForwarded) {
  testsupport::FakeResponse ok;
  ok.body = "other title";
  local.on("/other/seg00000.ts", ok);
  local.on("/id2/seg00000.ts", ok);
  local.on("/seg00000.ts", ok);
  const std::vector<std::string> paths = {
      "/other/seg00000.ts", "/id2/seg00000.ts", "/ID/seg00000.ts", "/seg00000.ts", "/",
      "/id/", "/id/../other/seg00000.ts", "/id/./seg00000.ts", "/id/x/../../other/seg00000.ts",
      "/id/sub/seg00000.ts", "/id", "/idx/seg00000.ts", "/other/seg00000.ts?/id/seg00000.ts",
  };
  for (const auto& path : paths) {
    const std::string head = "GET " + origin + path + " HTTP/1.1\r\nHost: x\r\n" + credential(gate) + "\r\n";
    EXPECT_EQ(through(gate, head).substr(0, 12), "HTTP/1.1 403") << path;
  }
  EXPECT_TRUE(local.requests().empty());
  EXPECT_EQ(gate.refused(), static_cast<int>(paths.size()));

  // The title's own file, with a query, still goes through.
  const std::string own = "GET " + origin + "/id/seg00000.ts?t=1 HTTP/1.1\r\n" + credential(gate) + "\r\n";
  EXPECT_NE(through(gate, own).find("segment bytes"), std::string::npos);
  ASSERT_EQ(local.requests().size(), 1u);
  EXPECT_EQ(local.requests()[0].path, "/id/seg00000.ts");

  // Another title played next has its files and only those.
  gate.allow(*LoopbackGate::titleOf(origin + "/other/index.m3u8"));
  EXPECT_NE(through(gate, "GET " + origin + "/other/seg00000.ts HTTP/1.1\r\n" + credential(gate) + "\r\n")
                .find("other title"),
            std::string::npos);
  EXPECT_EQ(through(gate, own).substr(0, 12), "HTTP/1.1 403");
  EXPECT_EQ(local.requests().size(), 2u);
}

// Another local user (or anything else on the machine) without the engine's
// credential gets nothing through the gate, not even a refusal that says
// whether the origin is the allowed one.
TEST_F(GateToOneSegment, RequestsWithoutTheEnginesCredentialGoNowhere) {
  const std::string get = "GET " + origin + "/id/seg00000.ts HTTP/1.1\r\nHost: x\r\n";
  ASSERT_NE(gate.proxyUrl().find("@127.0.0.1:"), std::string::npos);  // the engine learns it from the address

  const std::vector<std::string> credentials = {
      "",
      "Proxy-Authorization: Basic eA==\r\n",
      "Proxy-Authorization: Bearer " + gate.proxyAuthorization().substr(6) + "\r\n",
      "Proxy-Authorization: " + gate.proxyAuthorization() + "x\r\n",
      "Authorization: " + gate.proxyAuthorization() + "\r\n",
  };
  for (const auto& c : credentials) {
    const std::string answer = through(gate, get + c + "\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 407") << c;
    EXPECT_NE(answer.find("Proxy-Authenticate: Basic"), std::string::npos);
  }
  EXPECT_TRUE(local.requests().empty());
  // The scheme's name in any case, as clients write it.
  const std::string lower = "Proxy-Authorization: basic " + gate.proxyAuthorization().substr(6) + "\r\n";
  EXPECT_NE(through(gate, get + lower + "\r\n").find("segment bytes"), std::string::npos);
}

// Idle connections cannot hold the gate: a head must arrive in full, and when
// the gate is full the oldest connection still waiting for its head makes
// room, so the engine's request still goes through.
TEST_F(GateToOneSegment, IdleConnectionsDoNotCrowdOutTheEngine) {

  // Twice as many idle peers as the gate holds, each with part of a head.
  std::vector<int> idle;
  for (int i = 0; i < 2 * LoopbackGate::kMaxConnections; ++i) {
    const int fd = dial(gate);
    ASSERT_GE(fd, 0);
    (void)!::write(fd, "GET http://", 11);
    idle.push_back(fd);
  }
  const std::string answer =
      through(gate, "GET " + origin + "/id/seg00000.ts HTTP/1.1\r\n" + credential(gate) + "\r\n");
  EXPECT_NE(answer.find("segment bytes"), std::string::npos) << answer;

  // The first ones were cut: they read the end.
  char byte;
  EXPECT_LE(::read(idle.front(), &byte, 1), 0);
  for (const int fd : idle) ::close(fd);

  // A head larger than the gate takes is refused.
  const std::string huge = "GET " + origin + "/id/seg00000.ts HTTP/1.1\r\nX-Pad: " +
                           std::string(LoopbackGate::kMaxHead + 1, 'a') + "\r\n" + credential(gate) + "\r\n";
  EXPECT_EQ(through(gate, huge).substr(0, 12), "HTTP/1.1 403");
  EXPECT_EQ(local.requests().size(), 1u);
}

}  // namespace
