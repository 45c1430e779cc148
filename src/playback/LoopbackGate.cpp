/*
 * Relays HTTP requests over blocking sockets, with one acceptor thread and one thread for each
 * connection. The constructor binds a port and starts acceptLoop, which hands each accepted socket
 * to serve and collects ended connections through reap. serve reads a request head, checks it
 * against the origin set by allow, rewrites it and then copies bytes. The threads share the
 * allowed origin and the connection list under one mutex, and a wake pipe that every poll watches.
 * Shutdown depends on its order: wake, join the acceptor, join the connections, and only then
 * close the descriptors.
 */
#include "playback/LoopbackGate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace player {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr int kIdleMs = 60000;  // a connection with nothing moving for this long is closed

// Folds ASCII letters only, so the result does not depend on the locale: "Host" equals "hOST",
// while all other bytes must match exactly.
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

// A line without a colon gives an empty name, which makes serve drop the line. Blanks before the
// colon are cut, so "Range : x" still counts as "Range".
std::string_view headerName(std::string_view line) {
  const auto colon = line.find(':');
  std::string_view n = line.substr(0, colon == std::string_view::npos ? 0 : colon);
  while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
  return n;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // With MSG_NOSIGNAL a write to a closed peer returns an error; by default it would raise
    // SIGPIPE and could end the whole process. send may also take only part of the data, hence the
    // loop.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Resets the caller's variable, so a second call does nothing and cannot close a number the system
// has since given to something else.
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

// reap closes client only after joining the thread, so the descriptor stays valid for as long as
// serve uses it. The thread sets done as its last step.
struct LoopbackGate::Conn {
  int client = -1;
  std::thread thread;
  std::atomic<bool> done{false};
};

std::optional<LoopbackGate::Origin> LoopbackGate::loopbackOrigin(std::string_view url) {
  if (!startsWithIgnoreCase(url, "http://")) return std::nullopt;
  url.remove_prefix(7);
  const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  // The last colon, because an IPv6 host has colons of its own: "[::1]:8080" splits into "[::1]"
  // and "8080".
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);
  if (!(host == "127.0.0.1" || equalsIgnoreCase(host, "localhost") || host == "[::1]")) return std::nullopt;
  unsigned value = 0;
  const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must fill the whole port text: "80x" stops early at the x and is turned down, as
  // are "0" and "65536".
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value == 0 || value > 65535)
    return std::nullopt;
  return Origin{std::string(host), static_cast<std::uint16_t>(value)};
}

// port_ is set only once the socket listens. After an early return it stays 0, proxyUrl is empty
// and no acceptor runs; the destructor copes with whatever was opened until then.
LoopbackGate::LoopbackGate(std::vector<std::string> headerLines) : headerLines_(std::move(headerLines)) {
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
  // The port in the address is still 0, so the system picks a free one, and getsockname writes the
  // choice back into the same struct.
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
  // With the acceptor gone no connection can be added any more, so the reap that follows sees the
  // full list. The wake pipe must outlive it, as connection threads still poll it.
  if (acceptor_.joinable()) acceptor_.join();
  reap(true);
  closeFd(listenFd_);
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
}

std::string LoopbackGate::proxyUrl() const {
  if (port_ == 0) return "";
  return "http://127.0.0.1:" + std::to_string(port_);
}

void LoopbackGate::allow(const Origin& origin) {
  std::lock_guard lock(mu_);
  allowed_ = origin;
}

// Collects ended connections, or every one when the gate goes. They are taken off the list under
// the lock but joined outside it: serve needs the same lock to read the allowed origin, so joining
// while holding it could wait forever.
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

void LoopbackGate::acceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Ended connections are collected here, on each wake for a new one; the last to finish wait
    // for the next connection or the destructor.
    reap(false);
    if (fd < 0) continue;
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

void LoopbackGate::serve(Conn& c) {
  // Waits until `fd` is readable (or the gate stops, or nothing comes in time).
  const auto readable = [&](int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int rc;
    // A signal restarts the wait with the full idle time.
    do rc = ::poll(p, 2, kIdleMs);
    while (rc < 0 && errno == EINTR);
    return rc > 0 && !(p[1].revents & POLLIN) && !stopping_;
  };
  const auto refuse = [&] {
    // Counted before the answer is sent, so a client that has its 403 is already in the count. A
    // request head that stalls or is cut short by shutdown ends here too.
    ++refused_;
    static constexpr std::string_view kForbidden =
        "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    writeAll(c.client, kForbidden.data(), kForbidden.size());
  };

  // The request head.
  std::string head;
  std::size_t end = std::string::npos;
  char buf[64 * 1024];
  while (end == std::string::npos) {
    if (head.size() > kMaxHead || !readable(c.client)) return refuse();
    const ssize_t n = ::recv(c.client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
    end = head.find("\r\n\r\n");
  }
  const std::string rest = head.substr(end + 4);
  head.resize(end + 2);  // each line with its CR LF

  // "METHOD http://host:port/path HTTP/1.x", the form a client uses with a proxy.
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = std::string_view(head).substr(0, lineEnd);
  // Cuts at the first and last space. A line with a single space gives sp2 == sp1 and is refused,
  // as it lacks one of the three parts.
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return refuse();
  const std::string_view method = requestLine.substr(0, sp1);
  const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = requestLine.substr(sp2 + 1);
  if ((method != "GET" && method != "HEAD") || !startsWithIgnoreCase(version, "HTTP/1.")) return refuse();
  const auto origin = loopbackOrigin(target);
  std::optional<Origin> allowed;
  {
    std::lock_guard lock(mu_);
    // A copy taken once: the check and the later connect use the same origin even if allow changes
    // it in between.
    allowed = allowed_;
  }
  if (!origin || !allowed || origin->port != allowed->port || !equalsIgnoreCase(origin->host, allowed->host))
    return refuse();
  std::string_view path = target.substr(7);
  path = path.substr(std::min(path.size(), path.find('/')));
  if (path.empty() || path.front() != '/') return refuse();

  // The head as the server is to see it: origin form, our header lines in
  // place of any of the same name, no proxy headers, one request.
  std::string out;
  out.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
  for (std::size_t at = lineEnd + 2; at < head.size();) {
    const std::size_t e = head.find("\r\n", at);
    const std::string_view line = std::string_view(head).substr(at, e - at);
    at = e + 2;
    const std::string_view name = headerName(line);
    // Connection is dropped because the gate sends its own "close" below; the relay loop counts on
    // the server closing to know that the answer is complete.
    bool drop = name.empty() || startsWithIgnoreCase(name, "Proxy-") || equalsIgnoreCase(name, "Connection");
    for (const auto& own : headerLines_) drop = drop || equalsIgnoreCase(name, headerName(own));
    if (!drop) out.append(line).append("\r\n");
  }
  for (const auto& own : headerLines_) out.append(own).append("\r\n");
  out.append("Connection: close\r\n\r\n").append(rest);

  int up = connectTo(*allowed);
  if (up < 0) {
    static constexpr std::string_view kBadGateway =
        "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    writeAll(c.client, kBadGateway.data(), kBadGateway.size());
    return;
  }
  if (!writeAll(up, out.data(), out.size())) return closeFd(up);

  // Both ways until the server is done (it closes after one answer) or the
  // engine goes away.
  for (;;) {
    pollfd p[3] = {{up, POLLIN, 0}, {c.client, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int rc;
    do rc = ::poll(p, 3, kIdleMs);
    while (rc < 0 && errno == EINTR);
    if (rc <= 0 || (p[2].revents & POLLIN) || stopping_) break;
    // Hang-ups and errors also go through recv, so bytes still queued are delivered first; the
    // loop ends when recv returns 0 or fails.
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(up, buf, sizeof buf, 0);
      if (n <= 0 || !writeAll(c.client, buf, static_cast<std::size_t>(n))) break;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(c.client, buf, sizeof buf, 0);
      if (n <= 0 || !writeAll(up, buf, static_cast<std::size_t>(n))) break;
    }
  }
  closeFd(up);
}

}  // namespace player
