// The gate's listener and connection threads, its credential and allow rules, and the forwarding.
#include "playback/engine/LoopbackGate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "platform/Deadline.h"
#include "platform/Files.h"

namespace player {

namespace {

std::string base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned(std::uint8_t(in[i])) << 16) | (unsigned(std::uint8_t(in[i + 1])) << 8) |
                       unsigned(std::uint8_t(in[i + 2]));
    out += abc[v >> 18], out += abc[(v >> 12) & 63], out += abc[(v >> 6) & 63], out += abc[v & 63];
  }
  if (i < in.size()) {
    const unsigned v = (unsigned(std::uint8_t(in[i])) << 16) |
                       (i + 1 < in.size() ? unsigned(std::uint8_t(in[i + 1])) << 8 : 0u);
    out += abc[v >> 18], out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Compares without stopping at the first difference (the credential).
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

std::string_view headerName(std::string_view line) {
  const auto colon = line.find(':');
  std::string_view n = line.substr(0, colon == std::string_view::npos ? 0 : colon);
  while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
  return n;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A step of a path that names a file or folder: not empty, not "." or "..",
// nothing a request line cannot carry.
bool plainStep(std::string_view step) {
  if (step.empty() || step == "." || step == "..") return false;
  for (const char ch : step)
    if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f || ch == '/') return false;
  return true;
}

// Whether a request path (query and all) names a file directly inside `folder`.
bool insideFolder(std::string_view path, std::string_view folder) {
  path = path.substr(0, path.find('?'));  // the server looks at the path alone
  return folder.size() >= 3 && path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
         plainStep(path.substr(folder.size()));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Connects to a loopback origin's host (numeric only: nothing is looked up).
int connectTo(const LoopbackGate::Origin& o) {
  const bool v6 = o.host == "[::1]";
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(o.port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(o.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

struct LoopbackGate::Conn {
  int client = -1;
  std::thread thread;
  std::atomic<bool> done{false};
  std::atomic<bool> forwarding{false};  // its head has been taken
  std::atomic<bool> cut{false};         // closed to make room for a newer one
};

std::optional<LoopbackGate::Origin> LoopbackGate::loopbackOrigin(std::string_view url) {
  if (!startsWithIgnoreCase(url, "http://")) return std::nullopt;
  url.remove_prefix(7);
  const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);
  if (!(host == "127.0.0.1" || equalsIgnoreCase(host, "localhost") || host == "[::1]")) return std::nullopt;
  unsigned value = 0;
  const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value == 0 || value > 65535)
    return std::nullopt;
  return Origin{std::string(host), static_cast<std::uint16_t>(value)};
}

std::optional<LoopbackGate::Title> LoopbackGate::titleOf(std::string_view url) {
  auto origin = loopbackOrigin(url);
  if (!origin) return std::nullopt;
  std::string_view path = url.substr(7);
  path = path.substr(std::min(path.size(), path.find('/')));
  path = path.substr(0, path.find_first_of("?#"));
  const auto last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return std::nullopt;  // no folder: the root
  const std::string_view folder = path.substr(0, last + 1);
  for (std::size_t at = 1; at < folder.size();) {
    const std::size_t end = folder.find('/', at);
    if (!plainStep(folder.substr(at, end - at))) return std::nullopt;
    at = end + 1;
  }
  return Title{std::move(*origin), std::string(folder)};
}

LoopbackGate::LoopbackGate(std::vector<std::string> headerLines)
    : headerLines_(std::move(headerLines)), user_("engine"), secret_(plat::randomHex(16)) {
  proxyAuth_ = "Basic " + base64(user_ + ":" + secret_);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    closeFd(listenFd_);
    return;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackGate::~LoopbackGate() {
  stopping_ = true;
  if (wakeWrite_ >= 0) {
    // Never read: the pipe stays readable and wakes every poll for good.
    const char b = 1;
    [[maybe_unused]] const auto n = ::write(wakeWrite_, &b, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  reap(true);
  closeFd(listenFd_);
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
}

std::string LoopbackGate::proxyUrl() const {
  if (port_ == 0) return "";
  return "http://" + user_ + ":" + secret_ + "@127.0.0.1:" + std::to_string(port_);
}

void LoopbackGate::allow(const Title& title) {
  std::lock_guard lock(mu_);
  allowed_ = title;
}

void LoopbackGate::reap(bool all) {
  std::list<std::unique_ptr<Conn>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    // A connection still running when the gate goes is cut, so a thread that
    // waits to write to an engine that no longer reads ends too.
    if (all && !c->done.load()) ::shutdown(c->client, SHUT_RDWR);
    if (c->thread.joinable()) c->thread.join();
    closeFd(c->client);
  }
}

bool LoopbackGate::makeRoom() {
  std::lock_guard lock(mu_);
  std::size_t live = 0;
  for (auto& c : conns_) live += !c->done.load() && !c->cut.load();
  if (live < static_cast<std::size_t>(kMaxConnections)) return true;
  // The oldest connection still waiting for its head goes (the list is in
  // order of arrival); its thread sees the end and finishes.
  for (auto& c : conns_) {
    if (!c->done.load() && !c->forwarding.load() && !c->cut.exchange(true)) {
      ::shutdown(c->client, SHUT_RDWR);
      return true;
    }
  }
  return false;  // all forwarding: the newcomer waits for nothing
}

void LoopbackGate::acceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    reap(false);
    if (fd < 0) continue;
    // The answer goes on in the pieces it arrives in: a short last piece
    // (a playlist, a segment's end) must not wait for the engine's
    // acknowledgement of the one before.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!makeRoom()) {
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Conn>();
    c->client = fd;
    Conn* raw = c.get();
    {
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(c));
    }
    raw->thread = std::thread([this, raw] {
      serve(*raw);
      ::shutdown(raw->client, SHUT_RDWR);  // the engine sees the end at once; reap closes it
      raw->done = true;
    });
  }
}

LoopbackGate::Decision LoopbackGate::decide(std::string_view head, const std::optional<Title>& allowed,
                                            const std::vector<std::string>& headerLines,
                                            std::string_view proxyAuthorization) {
  Decision d;
  // Lines end in CR LF and nowhere else: a lone CR or LF could end a line for
  // the server where it did not for the gate.
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return d;
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return d;
  }
  // "METHOD http://host:port/path HTTP/1.x", the form a client uses with a proxy.
  const std::size_t lineEnd = head.find("\r\n");
  if (lineEnd == std::string_view::npos) return d;
  const std::string_view requestLine = head.substr(0, lineEnd);
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return d;
  const std::string_view method = requestLine.substr(0, sp1);
  const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = requestLine.substr(sp2 + 1);

  // The engine's credential first: nobody else learns anything from the answer.
  bool authorized = false;
  for (std::size_t at = lineEnd + 2; at < head.size();) {
    std::size_t e = head.find("\r\n", at);
    if (e == std::string_view::npos) e = head.size();
    const std::string_view line = head.substr(at, e - at);
    at = e + 2;
    if (!equalsIgnoreCase(headerName(line), "Proxy-Authorization")) continue;
    const std::string_view value = trim(line.substr(line.find(':') + 1));
    const auto space = value.find(' ');
    authorized = space != std::string_view::npos && equalsIgnoreCase(value.substr(0, space), "Basic") &&
                 proxyAuthorization.size() > 6 &&
                 sameSecret(trim(value.substr(space + 1)), proxyAuthorization.substr(6));
    break;
  }
  if (!authorized) {
    d.status = 407;
    return d;
  }

  if ((method != "GET" && method != "HEAD") || !startsWithIgnoreCase(version, "HTTP/1.")) return d;
  const auto origin = loopbackOrigin(target);
  if (!origin || !allowed || origin->port != allowed->origin.port ||
      !equalsIgnoreCase(origin->host, allowed->origin.host))
    return d;
  std::string_view path = target.substr(7);
  path = path.substr(std::min(path.size(), path.find('/')));
  if (path.empty() || path.front() != '/') return d;
  for (const char ch : path)
    if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f) return d;
  // The title's own files only: another title's folder, the server's root or
  // anything below a file is not this title's to ask for.
  if (!insideFolder(path, allowed->folder)) return d;

  // The head as the server is to see it: origin form, our header lines in
  // place of any of the same name, no proxy headers, one request.
  std::string& out = d.head;
  out.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
  for (std::size_t at = lineEnd + 2; at < head.size();) {
    std::size_t e = head.find("\r\n", at);
    if (e == std::string_view::npos) e = head.size();
    const std::string_view line = head.substr(at, e - at);
    at = e + 2;
    const std::string_view name = headerName(line);
    bool drop = name.empty() || startsWithIgnoreCase(name, "Proxy-") || equalsIgnoreCase(name, "Connection");
    for (const auto& own : headerLines) drop = drop || equalsIgnoreCase(name, headerName(own));
    if (!drop) out.append(line).append("\r\n");
  }
  for (const auto& own : headerLines) out.append(own).append("\r\n");
  out.append("Connection: close\r\n\r\n");
  d.forward = true;
  return d;
}

void LoopbackGate::serve(Conn& c) {
  // Waits until `fd` is readable; false when the gate stops or `deadline`
  // passes first (never before it).
  const auto readableBy = [&](int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      pollfd p[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      const int rc = ::poll(p, 2, static_cast<int>(plat::millisUntil(deadline, now).count()));
      if (rc == 0 || (rc < 0 && errno == EINTR)) continue;
      return rc > 0 && !(p[1].revents & POLLIN) && !stopping_;
    }
  };
  const auto answer = [&](std::string_view text) { writeAll(c.client, text.data(), text.size()); };

  // The request head, in full within kHeadMs of the connection.
  const auto headDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadMs);
  std::string head;
  std::size_t end = std::string::npos;
  char buf[64 * 1024];
  while (end == std::string::npos) {
    if (head.size() > kMaxHead || !readableBy(c.client, headDeadline)) {
      ++refused_;
      return answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    const ssize_t n = ::recv(c.client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
    end = head.find("\r\n\r\n");
    if (end != std::string::npos && end + 4 > kMaxHead) end = std::string::npos;  // too large: refused above
  }
  head.resize(end + 2);  // each line with its CR LF; whatever follows is not passed on
  c.forwarding = true;

  std::optional<Title> allowed;
  {
    std::lock_guard lock(mu_);
    allowed = allowed_;
  }
  const Decision d = decide(head, allowed, headerLines_, proxyAuth_);
  if (!d.forward) {
    ++refused_;
    if (d.status == 407)
      return answer("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"gate\"\r\n"
                    "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }

  int up = connectTo(allowed->origin);
  if (up < 0) return answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  if (!writeAll(up, d.head.data(), d.head.size())) return closeFd(up);

  // The answer back until the server is done (it closes after one answer) or
  // the engine goes away. A GET or HEAD has no body: anything more the engine
  // sends is read and dropped, never passed on.
  for (;;) {
    pollfd p[3] = {{up, POLLIN, 0}, {c.client, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int rc;
    do rc = ::poll(p, 3, kIdleMs);
    while (rc < 0 && errno == EINTR);
    if (rc <= 0 || (p[2].revents & POLLIN) || stopping_) break;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(up, buf, sizeof buf, 0);
      if (n <= 0 || !writeAll(c.client, buf, static_cast<std::size_t>(n))) break;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(c.client, buf, sizeof buf, 0);
      if (n <= 0) break;
    }
  }
  closeFd(up);
}

}  // namespace player
