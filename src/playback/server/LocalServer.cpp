// The loopback server's socket side: the listener, the connections and their answers, and the health checks.
#include "playback/server/LocalServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/BackgroundJobs.h"
#include "platform/Deadline.h"
#include "platform/Executor.h"
#include "platform/Files.h"
#include "platform/Http.h"
#include "platform/Installed.h"
#include "playback/server/LocalServerFiles.h"
#include "playback/server/LocalServerHttp.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kHeaderCap = 65536;          // header bytes kept before giving up
constexpr size_t kReadChunk = 65536;          // bytes asked for per read
constexpr std::int64_t kInlineBody = 65536;   // bodies up to this go out with the head, in one send
constexpr auto kDrainTimeout = 1s;            // lingering close after the answer
constexpr size_t kDrainBurst = 262144;        // bytes discarded per wake-up (fairness)
constexpr std::int64_t kWriteBurst = 4 << 20; // bytes per connection per wake-up (fairness)
constexpr auto kPortWait = 4000ms;            // 40 waits of 100 ms
constexpr auto kProbeTimeout = 2000ms;
constexpr size_t kCheckThreads = 2;           // health checks running at once

std::string makeToken() { return plat::randomHex(16); }

// A path is sent only when the URL built from it is plain.
bool urlSafePath(const std::string& path) {
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::strchr("\"<>\\^`{|}#", c)) return false;
  }
  return true;
}

}  // namespace

namespace {

// The HEAD request of a health probe; nothing when `path` makes no plain URL.
std::optional<plat::HttpRequest> probeRequest(std::uint16_t port, const std::string& path,
                                              const std::string& token) {
  if (!urlSafePath(path)) return std::nullopt;
  plat::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/" + path;
  req.method = "HEAD";
  req.headers = {{LocalServer::kTokenHeader, token}, {"Cache-Control", "no-cache"}};
  req.timeout = kProbeTimeout;
  req.resourceTimeout = kProbeTimeout;
  req.followRedirects = false;
  return req;
}

std::optional<long> probeStatus(const plat::HttpResponse& resp) {
  if (resp.error || resp.status <= 0) return std::nullopt;
  return resp.status;
}

}  // namespace

std::optional<long> LocalServer::httpProbe(plat::HttpSession& session, std::uint16_t port,
                                           const std::string& path, const std::string& token) {
  auto req = probeRequest(port, path, token);
  if (!req) return std::nullopt;
  return probeStatus(session.fetch(std::move(*req)));
}

namespace {

// Consumes a SIGPIPE raised by a write on this thread (it is blocked here, so
// it only stays pending; the write itself reports EPIPE).
void clearPendingSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

using localserver::Fd;

struct Connection {
  enum class Phase { Reading, Writing, Draining, Done };
  Fd sock;
  std::uint64_t serial = 0;  // accept order, from 1
  std::uint16_t port = 0;  // of the listener that accepted it
  Phase phase = Phase::Reading;
  std::string in;          // header bytes received so far
  std::string out;         // what the socket has not taken yet of the head (or of an answer cut short)
  size_t outOffset = 0;
  Fd file;                 // body streamed from here
  off_t fileOffset = 0;
  std::int64_t fileLeft = 0;
  bool usePread = false;
  bool linger = false;     // the peer may still send bytes we never read
  Clock::time_point deadline;
  // Waiting for its request head, or lingering after its answer: may give way
  // to a new connection.
  bool idle() const { return phase == Phase::Reading || phase == Phase::Draining; }
};

}  // namespace

struct LocalServer::Impl {
  using Event = LocalServer::Event;
  Options opt;
  std::string token;
  // The health checks' own HTTP session (made when the first check needs it).
  // `probeMu` guards it and orders each probe's start against the stop, which
  // cancels the probes under way.
  std::mutex probeMu;
  std::unique_ptr<plat::HttpSession> probeSession;

  // Read from any thread. `stopping` is set under `portMu` so that a wait on
  // `portCv` cannot miss it.
  mutable std::mutex portMu;
  std::condition_variable portCv;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> restarts{0};
  int failuresHandled = 0;  // listener failures asked for by the test hook, handled

  // Commands for the server thread.
  enum class Cmd { Start, Restart, FailListener };
  std::mutex cmdMu;
  std::vector<Cmd> cmds;
  Fd wake;

  // The health checks run here, a few at a time; checks still queued at the
  // stop are dropped. A revalidation already queued covers later requests.
  plat::BackgroundJobs checks{"trovane.check", kCheckThreads};
  std::atomic<bool> revalidateQueued{false};

  // Owned by the server thread.
  Fd listener;
  std::uint16_t lastPort = 0;
  std::optional<Clock::time_point> retryAt;
  Clock::time_point acceptPausedUntil{};
  std::vector<std::unique_ptr<Connection>> conns;
  std::uint64_t lastSerial = 0;
  // The answer being made: its head, and a small body in the first
  // `bodyLength` bytes of `body` (what lies past them is an earlier answer's).
  // Both are kept by the server thread and reused by every answer, so that
  // answers cost no allocation and no fresh pages however many come (a buffer
  // made and freed per answer goes back to the system each time, and its
  // pages fault in anew). Only what a socket does not take at once moves to
  // its connection.
  std::string head;
  std::vector<char> body = std::vector<char>(size_t(kInlineBody));
  size_t bodyLength = 0;
  // The item files that may be served, and their opening (the served-files
  // port alone is replaced from any thread).
  localserver::ItemFiles files;

  std::thread thread;

  explicit Impl(Options o) : opt(std::move(o)), files(opt.root, opt.servedFiles) {}

  void notify(LocalServer::Event e, std::uint64_t serial) {
    if (opt.observer) opt.observer(e, serial);
  }

  // ---- any thread ----

  void post(Cmd c) {
    {
      std::lock_guard<std::mutex> lk(cmdMu);
      cmds.push_back(c);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.fd, &one, sizeof one);
  }

  std::uint16_t currentPort() const {
    std::lock_guard<std::mutex> lk(portMu);
    return port;
  }

  void setPort(std::uint16_t p) {
    {
      std::lock_guard<std::mutex> lk(portMu);
      port = p;
    }
    portCv.notify_all();
  }

  // Waits until a port is set, at most 4 s; ends at once at the stop.
  void waitForPort() {
    std::unique_lock<std::mutex> lk(portMu);
    portCv.wait_for(lk, kPortWait, [&] { return port != 0 || stopping.load(); });
  }

  // Waits until a restart asked for after `before` restarts has its port, at
  // most 4 s; ends at once at the stop.
  void waitForRestart(int before) {
    std::unique_lock<std::mutex> lk(portMu);
    portCv.wait_for(lk, kPortWait, [&] { return (restarts.load() > before && port != 0) || stopping.load(); });
  }

  // Called once, before the checks and the server thread are joined.
  void beginStop() {
    {
      std::lock_guard<std::mutex> lk(portMu);
      stopping = true;
    }
    portCv.notify_all();
    std::lock_guard<std::mutex> lk(probeMu);
    if (probeSession) probeSession->cancelAll();
  }

  std::optional<long> probe(const std::string& path) {
    const std::uint16_t p = currentPort();
    if (p == 0 || stopping) return std::nullopt;
    if (opt.probe) return opt.probe(p, path, token);
    auto req = probeRequest(p, path, token);
    if (!req) return std::nullopt;
    std::promise<plat::HttpResponse> answer;
    auto future = answer.get_future();
    {
      std::lock_guard<std::mutex> lk(probeMu);
      if (stopping) return std::nullopt;
      if (!probeSession) probeSession = std::make_unique<plat::HttpSession>();
      probeSession->start(std::move(*req), [&answer](plat::HttpResponse r) { answer.set_value(std::move(r)); });
    }
    return probeStatus(future.get());
  }

  // A check that reaches a thread only after the stop began is dropped like
  // one still queued: from then on probes and waits end at once, so a few
  // threads would otherwise race through the whole queue before it is cleared.
  void runCheck(std::function<void()> work) {
    if (stopping) return;
    checks.post([this, work = std::move(work)] {
      if (!stopping) work();
    });
  }

  void revalidateNow() {
    post(Cmd::Start);
    waitForPort();
    if (!probe("ping")) post(Cmd::Restart);
  }

  std::uint16_t ensureReadyNow(const std::string& path) {
    post(Cmd::Start);
    waitForPort();
    const auto r = probe(path);
    if (!r) {
      const int before = restarts.load();
      post(Cmd::Restart);
      waitForRestart(before);
      const auto r2 = probe(path);
      return r2 == 200 ? currentPort() : 0;
    }
    return *r == 200 ? currentPort() : 0;
  }

  // ---- server thread ----

  void run() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_setname_np(pthread_self(), "trovane.server");

    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    while (!stopping) {
      const auto now = Clock::now();
      fds.clear();
      polled.clear();
      fds.push_back({wake.fd, POLLIN, 0});
      const bool accepting = listener && now >= acceptPausedUntil && roomForOneMore();
      if (accepting) fds.push_back({listener.fd, POLLIN, 0});
      std::optional<Clock::time_point> next = retryAt;
      auto sooner = [&](Clock::time_point t) {
        if (!next || t < *next) next = t;
      };
      if (listener && !accepting && now < acceptPausedUntil) sooner(acceptPausedUntil);
      for (auto& c : conns) {
        short ev = c->phase == Connection::Phase::Writing ? POLLOUT : POLLIN;
        fds.push_back({c->sock.fd, ev, 0});
        polled.push_back(c.get());
        if (c->phase != Connection::Phase::Writing) sooner(c->deadline);
      }
      const int timeoutMs = next ? int(plat::millisUntil(*next, now, 60s).count()) : -1;
      notify(Event::Poll, 0);
      const int n = ::poll(fds.data(), fds.size(), timeoutMs);
      if (n < 0 && errno != EINTR) std::this_thread::sleep_for(10ms);
      if (stopping) break;

      if (n > 0 && fds[0].revents) runCommands();
      const size_t listenerAt = 1;
      const size_t firstConn = accepting ? 2 : 1;
      // Connections first: answers under way go before new peers.
      for (size_t k = 0; k < polled.size(); ++k) {
        Connection& c = *polled[k];
        const short re = n > 0 ? fds[firstConn + k].revents : 0;
        if (re) {
          if (c.phase == Connection::Phase::Writing) {
            if (re & (POLLERR | POLLNVAL)) c.phase = Connection::Phase::Done;
            else writeSome(c);
          } else if (c.phase == Connection::Phase::Reading) {
            readRequest(c);
          } else if (c.phase == Connection::Phase::Draining) {
            drain(c);
          }
        }
      }
      polled.clear();
      if (accepting) {
        const short re = n > 0 ? fds[listenerAt].revents : 0;
        // The listener may have been replaced by a command above.
        if (re && fds[listenerAt].fd == listener.fd) {
          if (re & (POLLERR | POLLNVAL)) listenerFailed();
          else acceptSome();
        }
      }
      const auto after = Clock::now();
      for (auto& c : conns)
        if (c->phase != Connection::Phase::Writing && after >= c->deadline)
          c->phase = Connection::Phase::Done;
      std::erase_if(conns, [](const auto& c) { return c->phase == Connection::Phase::Done; });
      if (retryAt && after >= *retryAt) {
        retryAt.reset();
        startOnQueue();
      }
    }
    conns.clear();
    listener.reset();
  }

  void runCommands() {
    std::uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(wake.fd, &v, sizeof v);
    std::vector<Cmd> todo;
    {
      std::lock_guard<std::mutex> lk(cmdMu);
      todo.swap(cmds);
    }
    for (Cmd c : todo) {
      switch (c) {
        case Cmd::Start: startOnQueue(); break;
        case Cmd::Restart: restart(); break;
        case Cmd::FailListener:
          if (listener) listenerFailed();
          {
            std::lock_guard<std::mutex> lk(portMu);
            ++failuresHandled;
          }
          portCv.notify_all();
          break;
      }
    }
  }

  // A listener on 127.0.0.1:port (0: any port). Address reuse lets a restart
  // take the port back past connections in TIME_WAIT; no SO_REUSEPORT, so no
  // other process can bind it beside us.
  static Fd openListener(std::uint16_t wanted, std::uint16_t& actual) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    const int one = 1;
    ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(wanted);
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    if (::listen(fd.fd, SOMAXCONN) != 0) return {};
    socklen_t len = sizeof addr;
    if (::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    actual = ntohs(addr.sin_port);
    return fd;
  }

  void startOnQueue() {
    if (listener) return;
    std::uint16_t p = 0;
    Fd fd;
    if (lastPort != 0) fd = openListener(lastPort, p);
    if (!fd) fd = openListener(0, p);
    if (!fd) {
      retryAt = Clock::now() + opt.retryDelay;
      return;
    }
    listener = std::move(fd);
    lastPort = p;
    setPort(p);
  }

  void listenerFailed() {
    listener.reset();
    setPort(0);
    retryAt = Clock::now() + opt.retryDelay;
  }

  void restart() {
    listener.reset();
    {
      // Counted with the port taken down, so that a wait for the restart
      // never takes the old port for the new one.
      std::lock_guard<std::mutex> lk(portMu);
      restarts.fetch_add(1);
      port = 0;
    }
    portCv.notify_all();
    startOnQueue();
  }

  // True when a new connection fits: below the cap, or an idle one can give way.
  bool roomForOneMore() const {
    if (conns.size() < std::max<size_t>(opt.maxConnections, 1)) return true;
    return std::any_of(conns.begin(), conns.end(), [](const auto& c) {
      return c->phase != Connection::Phase::Done && c->idle();
    });
  }

  bool roomWithoutEviction() {
    std::erase_if(conns, [](const auto& c) { return c->phase == Connection::Phase::Done; });
    return conns.size() < std::max<size_t>(opt.maxConnections, 1);
  }

  // Makes room for one more connection: closes the oldest idle one when the
  // cap is reached. False when every open connection is busy answering.
  bool makeRoom() {
    std::erase_if(conns, [](const auto& c) { return c->phase == Connection::Phase::Done; });
    if (conns.size() < std::max<size_t>(opt.maxConnections, 1)) return true;
    // Oldest first: the list is in accept order.
    auto it = std::find_if(conns.begin(), conns.end(), [](const auto& c) { return c->idle(); });
    if (it == conns.end()) return false;
    notify(Event::Evicted, (*it)->serial);
    conns.erase(it);
    return true;
  }

  // Accepts up to `acceptBurst` waiting connections. The first one is known
  // to wait (the listener was readable), so an idle connection may give way to
  // it; whether more wait is not known, so they are taken only while there is
  // room without closing anyone (a connection whose request has not come yet
  // would otherwise be closed for nobody).
  void acceptSome() {
    for (size_t taken = 0; taken < std::max<size_t>(opt.acceptBurst, 1); ++taken) {
      if (taken == 0 ? !makeRoom() : !roomWithoutEviction()) return;
      const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        switch (errno) {
          case EAGAIN: case EINTR: case ECONNABORTED: case EPROTO: case EPERM:
            return;
          case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
            // Out of descriptors or memory: let connections finish first.
            acceptPausedUntil = Clock::now() + 100ms;
            return;
          default:
            listenerFailed();
            return;
        }
      }
      if (opt.sendBufferBytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &opt.sendBufferBytes, sizeof opt.sendBufferBytes);
      auto c = std::make_unique<Connection>();
      c->sock = Fd(fd);
      c->serial = ++lastSerial;
      c->port = lastPort;
      notify(Event::Accepted, c->serial);
      c->deadline = Clock::now() + opt.headerTimeout;
      readRequest(*c);  // the request often arrives with the connection
      if (c->phase != Connection::Phase::Done) conns.push_back(std::move(c));
    }
  }

  void readRequest(Connection& c) {
    char buf[kReadChunk];
    for (;;) {
      const ssize_t n = ::recv(c.sock.fd, buf, sizeof buf, 0);
      if (n > 0) {
        const size_t from = c.in.size() >= 3 ? c.in.size() - 3 : 0;
        c.in.append(buf, size_t(n));
        const size_t end = c.in.find("\r\n\r\n", from);
        if (end != std::string::npos) {
          respond(c, std::string_view(c.in).substr(0, end));
          return;
        }
        if (c.in.size() > kHeaderCap) {
          c.phase = Connection::Phase::Done;  // cut off without an answer
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      c.phase = Connection::Phase::Done;  // end of stream or error before the header
      return;
    }
  }

  void respond(Connection& c, std::string_view header) {
    using namespace localserver;
    c.phase = Connection::Phase::Writing;
    const auto req = parseRequest(header, kTokenHeader);
    // Bytes after the header, or a body announced: drain them before closing.
    c.linger = !req || req->declaresBody || c.in.size() > header.size() + 4;
    // assign(), not =: the buffer keeps its capacity.
    auto answerEmpty = [&](int status) { head.assign(formatHead(status, {}, std::nullopt, 0, 0)); };
    bodyLength = 0;
    Fd inlined;  // the file of a body read into `body`
    std::int64_t inlinedFrom = 0;
    if (!req) {
      answerEmpty(400);
    } else if (!req->host || !hostAllowed(*req->host, c.port) || !req->token ||
               !tokenMatches(*req->token, token)) {
      answerEmpty(403);
    } else {
      const PathDecision d = decidePath(req->path);
      std::int64_t size = 0;
      Fd fd;
      if (d.kind == PathDecision::Forbidden) {
        answerEmpty(403);
      } else if (d.kind == PathDecision::NotServed || !files.isServed(d.folder, d.file) ||
                 !(fd = files.open(d.folder, d.file, size))) {
        answerEmpty(404);
      } else {
        const auto range = req->rangeLine ? parseRange(*req->rangeLine, size) : std::nullopt;
        const std::int64_t first = range ? range->first : 0;
        const std::int64_t length = range ? range->last - range->first + 1 : size;
        head.assign(formatHead(range ? 206 : 200, contentTypeFor(d.file), range, size, length));
        if (!req->headOnly() && length > 0) {
          if (length <= kInlineBody) {
            bodyLength = readBody(fd.fd, first, size_t(length));
            if (bodyLength == size_t(length)) {
              inlined = std::move(fd);
              inlinedFrom = first;
            } else {
              // The file was cut shorter meanwhile: a short answer, and the
              // peer sees the connection end before Content-Length.
              c.fileLeft = -1;  // marks the answer as cut short
            }
          } else {
            c.file = std::move(fd);
            c.fileOffset = first;
            c.fileLeft = length;
          }
        }
      }
    }
    sendAnswer(c, std::move(inlined), inlinedFrom);
  }

  // Sends the head and the body in `body` (read from `inlined` at
  // `inlinedFrom`, when it was read in full) as far as the socket takes them
  // at once, then goes on with the connection's own part. What the socket
  // leaves waits with the connection: the rest of the head as bytes, the rest
  // of the body streamed from its file like a large one (or, for an answer
  // cut short, as bytes), so a connection never points into the shared
  // buffers.
  void sendAnswer(Connection& c, Fd inlined, std::int64_t inlinedFrom) {
    const int more = c.fileLeft > 0 ? MSG_MORE : 0;
    const size_t total = head.size() + bodyLength;
    size_t sent = 0;
    while (sent < total) {
      iovec parts[2];
      msghdr msg{};
      msg.msg_iov = parts;
      if (sent < head.size()) parts[msg.msg_iovlen++] = {head.data() + sent, head.size() - sent};
      const size_t bodySent = sent > head.size() ? sent - head.size() : 0;
      if (bodyLength > bodySent) parts[msg.msg_iovlen++] = {body.data() + bodySent, bodyLength - bodySent};
      const ssize_t n = ::sendmsg(c.sock.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | more);
      if (n > 0) {
        sent += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      c.phase = Connection::Phase::Done;
      return;
    }
    if (sent < total) {
      const size_t headSent = std::min(sent, head.size());
      const size_t bodySent = sent - headSent;
      c.out.assign(head, headSent);
      c.outOffset = 0;
      if (inlined) {
        c.file = std::move(inlined);
        c.fileOffset = off_t(inlinedFrom + std::int64_t(bodySent));
        c.fileLeft = std::int64_t(bodyLength - bodySent);
      } else {
        c.out.append(body.data() + bodySent, bodyLength - bodySent);  // an answer cut short
      }
      return;  // the rest goes when the socket has room
    }
    writeSome(c);
  }

  // Reads up to `length` (at most the size of `body`) bytes of a file at
  // `offset` into `body`; the bytes read, fewer when the file is shorter now.
  size_t readBody(int fd, std::int64_t offset, size_t length) {
    length = std::min(length, body.size());
    size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(fd, body.data() + got, length - got, off_t(offset + std::int64_t(got)));
      if (n > 0) got += size_t(n);
      else if (n < 0 && errno == EINTR) continue;
      else break;
    }
    return got;
  }

  void writeSome(Connection& c) {
    std::int64_t budget = kWriteBurst;
    while (c.outOffset < c.out.size()) {
      const int more = c.fileLeft > 0 ? MSG_MORE : 0;
      const ssize_t n = ::send(c.sock.fd, c.out.data() + c.outOffset, c.out.size() - c.outOffset,
                               MSG_NOSIGNAL | MSG_DONTWAIT | more);
      if (n > 0) {
        c.outOffset += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      c.phase = Connection::Phase::Done;
      return;
    }
    while (c.fileLeft > 0) {
      if (budget <= 0) return;  // let the other connections have a turn
      const size_t chunk = size_t(std::min<std::int64_t>({c.fileLeft, budget, 1 << 20}));
      ssize_t n;
      if (!c.usePread) {
        n = ::sendfile(c.sock.fd, c.file.fd, &c.fileOffset, chunk);
        if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
          c.usePread = true;  // a file system without sendfile support
          continue;
        }
      } else {
        n = sendWithPread(c, chunk);
      }
      if (n > 0) {
        c.fileLeft -= n;
        budget -= n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EPIPE) clearPendingSigpipe();
      // n == 0: the file ended early (it shrank); the answer cannot be completed.
      c.phase = Connection::Phase::Done;
      return;
    }
    c.file.reset();
    if (c.fileLeft < 0) {
      c.phase = Connection::Phase::Done;
      return;
    }
    notify(Event::Answered, c.serial);
    if (!c.linger) {
      c.phase = Connection::Phase::Done;
      return;
    }
    // Lingering close: end our side, then read until the peer closes, so that
    // unread request bytes cannot make the kernel reset the answer's tail.
    ::shutdown(c.sock.fd, SHUT_WR);
    c.phase = Connection::Phase::Draining;
    c.deadline = Clock::now() + kDrainTimeout;
    drain(c);
  }

  static ssize_t sendWithPread(Connection& c, size_t chunk) {
    char buf[65536];
    const size_t want = std::min(chunk, sizeof buf);
    ssize_t r;
    do r = ::pread(c.file.fd, buf, want, c.fileOffset);
    while (r < 0 && errno == EINTR);
    if (r <= 0) return r;
    ssize_t s;
    do s = ::send(c.sock.fd, buf, size_t(r), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (s < 0 && errno == EINTR);
    if (s > 0) c.fileOffset += s;
    return s;
  }

  // Discards what the peer still sends until it closes or the deadline passes.
  // Closing earlier with bytes unread would make the kernel reset the
  // connection and drop whatever of the answer is still in the send queue.
  static void drain(Connection& c) {
    char buf[16384];
    for (size_t got = 0; got < kDrainBurst;) {
      const ssize_t n = ::recv(c.sock.fd, buf, sizeof buf, 0);
      if (n > 0) {
        got += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      c.phase = Connection::Phase::Done;  // the peer closed, or an error
      return;
    }
  }
};

LocalServer& LocalServer::shared() { return plat::Installed<LocalServer>::get(); }

LocalServer::LocalServer(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))), token_(makeToken()) {
  impl_->token = token_;
  impl_->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl_->wake) std::abort();
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

LocalServer::~LocalServer() {
  impl_->beginStop();
  if (impl_->opt.onStop) impl_->opt.onStop();
  impl_->checks.stop();
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->wake.fd, &one, sizeof one);
  impl_->thread.join();
}

std::uint16_t LocalServer::port() const { return impl_->currentPort(); }

void LocalServer::start() { impl_->post(Impl::Cmd::Start); }

void LocalServer::setServedFiles(ServedFilesFn servedFiles) {
  impl_->files.setServedFiles(std::move(servedFiles));
}

void LocalServer::revalidate() {
  Impl* impl = impl_.get();
  if (impl->revalidateQueued.exchange(true)) return;
  impl->runCheck([impl] {
    impl->revalidateQueued = false;
    impl->revalidateNow();
  });
}

void LocalServer::ensureReady(const std::string& path, std::function<void(std::uint16_t)> done) {
  Impl* impl = impl_.get();
  impl->runCheck([impl, path, done = std::move(done)]() mutable {
    const std::uint16_t p = impl->ensureReadyNow(path);
    plat::MainExecutor::main().post([done = std::move(done), p] { done(p); });
  });
}

std::uint16_t LocalServer::ensureReadyBlocking(const std::string& path) {
  return impl_->ensureReadyNow(path);
}

int LocalServer::restartCount() const { return impl_->restarts.load(); }

void LocalServer::failListenerForTest() {
  std::unique_lock<std::mutex> lk(impl_->portMu);
  const int before = impl_->failuresHandled;
  lk.unlock();
  impl_->post(Impl::Cmd::FailListener);
  lk.lock();
  impl_->portCv.wait(lk, [&] { return impl_->failuresHandled > before || impl_->stopping.load(); });
}
