/*
 * Serves scripted HTTP answers on loopback and keeps a log of what was asked. The registered verbs
 * all lead to one function that copies the library's request into a FakeRequest, logs it, picks an
 * answer for its path and turns that answer into a plain body or a provider the library calls
 * piece by piece. Routes, log and stop flag share one mutex, which is released while test
 * callbacks run or a body is written. Shutdown depends on order: raise the flag, wake the waiters,
 * stop the listener, cut open connections, then join.
 */
#include "support/FakeHttpServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Body bytes written per step when a response is paced by chunkPause.
constexpr std::size_t kPacedChunk = 1024;

// Gives the local or the remote port of a descriptor, or -1 when it is not IPv4 or has no such
// end, as with the peer of a listening socket.
int socketPort(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0 || ss.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Shuts down this process's accepted connections on `localPort` (only the one
// from `remotePort` when that is >= 0). The server library does not expose its
// sockets, so they are found among the open descriptors; shutdown() leaves the
// descriptor itself to its owner.
void shutdownConnections(int localPort, int remotePort) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int self = ::dirfd(dir);
  while (dirent* ent = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(ent->d_name, &end, 10);
    // Skips "." and "..", where no digits are parsed, and the descriptor this scan itself opened.
    if (end == ent->d_name || *end != '\0' || fd == self) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (socketPort(static_cast<int>(fd), false) != localPort) continue;
    const int peer = socketPort(static_cast<int>(fd), true);
    // A listening socket shares the local port but has no peer, so it is passed over here and only
    // accepted connections are cut.
    if (peer < 0 || (remotePort >= 0 && peer != remotePort)) continue;
    ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  ::closedir(dir);
}

}  // namespace

std::string FakeRequest::header(const std::string& name) const {
  for (const auto& h : headers)
    if (equalsIgnoreCase(h.first, name)) return h.second;
  return {};
}

struct FakeHttpServer::Impl {
  struct Route {
    std::vector<FakeResponse> sequence;  // fixed: one element
    // Index of the next answer; it stops growing at sequence.size().
    std::size_t next = 0;
    std::function<FakeResponse(const FakeRequest&)> handler;
  };

  httplib::Server server;
  std::thread thread;
  int port = -1;

  // Guards stopping, routes and log.
  mutable std::mutex mu;
  std::condition_variable stopCv;
  std::condition_variable logged;  // a request joined the log
  bool stopping = false;
  std::map<std::string, Route> routes;
  std::vector<FakeRequest> log;

  // Waits for `d` unless the server is stopping; true when it should go on.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate ends the wait early once stopping is set; with a zero duration the call only
    // reads the flag.
    if (d.count() > 0) stopCv.wait_for(lock, d, [this] { return stopping; });
    return !stopping;
  }

  // Logs the request and chooses its answer in one locked step, so parallel requests to a path
  // each take their own place in the sequence.
  FakeResponse respond(const FakeRequest& req) {
    std::function<FakeResponse(const FakeRequest&)> handler;
    {
      std::lock_guard lock(mu);
      // Logged before the route lookup and before any delay, so unknown paths count too and
      // waitForCount can return while the answer is still held back.
      log.push_back(req);
      logged.notify_all();
      auto it = routes.find(req.path);
      if (it == routes.end()) {
        FakeResponse notFound;
        notFound.status = 404;
        notFound.body = "not found";
        notFound.contentType = "text/plain";
        return notFound;
      }
      Route& route = it->second;
      if (!route.handler) {
        // With two answers, next goes 0, 1, 2 and the index 0, 1, 1: the last one repeats. The
        // subtraction relies on the sequence not being empty, which onSequence ensures.
        const std::size_t i = std::min(route.next, route.sequence.size() - 1);
        if (route.next < route.sequence.size()) ++route.next;
        return route.sequence[i];
      }
      // Copied so it can run without the lock: a handler may block, or call this server's own
      // methods, without stalling other requests.
      handler = route.handler;
    }
    return handler(req);
  }

  void handle(const httplib::Request& hreq, httplib::Response& hres) {
    FakeRequest req;
    req.method = hreq.method;
    // Splits at the first '?': "/a?x=1" gives path "/a" and query "x=1". Routes are matched on the
    // path alone.
    const auto q = hreq.target.find('?');
    req.path = q == std::string::npos ? hreq.target : hreq.target.substr(0, q);
    if (q != std::string::npos) req.query = hreq.target.substr(q + 1);
    for (const auto& [name, value] : hreq.headers) {
      // The library adds these itself; they were not sent by the client.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      req.headers.emplace_back(name, value);
    }
    req.body = hreq.body;

    FakeResponse res = respond(req);
    // The delay is waited out even for a dropped answer, and a stop during the delay also cuts the
    // connection.
    if (!pause(res.delay) || res.drop) {
      shutdownConnections(port, hreq.remote_port);
      hres.status = 500;  // never reaches the client: its connection is gone
      return;
    }

    hres.status = res.status;
    bool chunked = false;
    for (const auto& [name, value] : res.headers) {
      if (equalsIgnoreCase(name, "Transfer-Encoding") && equalsIgnoreCase(value, "chunked")) {
        chunked = true;  // the library writes this header itself
        continue;
      }
      hres.set_header(name, value);
    }

    // Endless is tested first, then repeat; either one returns before pacing and truncation are
    // looked at.
    if (res.endless) {
      // The provider runs after this function has returned, so it shares ownership of the bytes
      // instead of pointing into res.
      auto body = std::make_shared<std::string>(res.body.empty() ? std::string(kPacedChunk, 'x') : std::move(res.body));
      hres.set_chunked_content_provider(res.contentType, [this, body](std::size_t, httplib::DataSink& sink) {
        return pause(std::chrono::milliseconds(0)) && sink.write(body->data(), body->size());
      });
      return;
    }
    if (res.repeat > 1 && !res.body.empty()) {
      auto body = std::make_shared<std::string>(std::move(res.body));
      // Maps the offset in the long answer back into the single copy. For 3 bytes sent 4 times the
      // length is 12; at offset 7 it starts at byte 1 and writes 2 bytes, so the next call starts
      // at byte 0.
      hres.set_content_provider(body->size() * res.repeat, res.contentType,
                                [this, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                  const std::size_t at = offset % body->size();
                                  return pause(std::chrono::milliseconds(0)) &&
                                         sink.write(body->data() + at, std::min(length, body->size() - at));
                                });
      return;
    }
    const bool paced = res.chunkPause.count() > 0 || res.beforeChunk;
    if (res.truncateAt == 0 && !paced && !chunked) {
      hres.set_content(res.body, res.contentType);
      return;
    }
    // Streamed bodies: paced, cut short, or without a length.
    auto body = std::make_shared<std::string>(std::move(res.body));
    const std::size_t limit = res.truncateAt > 0 ? std::min(res.truncateAt, body->size()) : body->size();
    // A paced body of 2500 bytes with the default size goes out as 1024, 1024 and 452; an unpaced
    // one goes out in a single write up to the limit.
    const std::size_t step = paced ? (res.chunkBytes > 0 ? res.chunkBytes : kPacedChunk) : std::max<std::size_t>(limit, 1);
    const auto gap = res.chunkPause;
    // A cut at or beyond the end of the body is no cut: the whole body is sent and finished
    // normally.
    const bool truncated = res.truncateAt > 0 && res.truncateAt < body->size();
    auto beforeChunk = res.beforeChunk;
    // Writes one piece per call, where offset is the number of body bytes already sent. Returning
    // false makes the library give up the connection.
    auto writeFrom = [this, body, limit, step, gap, truncated, beforeChunk](std::size_t offset,
                                                                             httplib::DataSink& sink) {
      if (offset > 0 && gap.count() > 0 && !pause(gap)) return false;
      // Not run at the limit, since no further piece follows there.
      if (offset > 0 && offset < limit && beforeChunk) beforeChunk(offset);
      if (offset >= limit) {
        if (truncated) return false;  // close with the rest of the body missing
        sink.done();
        return true;
      }
      const std::size_t n = std::min(step, limit - offset);
      return sink.write(body->data() + offset, n);
    };
    if (chunked) {
      hres.set_chunked_content_provider(
          res.contentType, [writeFrom](std::size_t offset, httplib::DataSink& sink) { return writeFrom(offset, sink); });
    } else {
      // Announces the full size even when cut short: 10 bytes with truncateAt 4 promise 10 and
      // deliver 4, which the client can detect.
      hres.set_content_provider(body->size(), res.contentType,
                                [writeFrom, limit, truncated](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                  // Cuts at once, without the gap writeFrom would wait first.
                                  if (offset >= limit && truncated) return false;
                                  return writeFrom(offset, sink);
                                });
    }
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  // A client that went away must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  Impl* impl = impl_.get();
  auto& s = impl->server;
  // A blocked handler or held transfer occupies its worker, so up to 32 connections can be served
  // at the same time.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.set_tcp_nodelay(true);  // headers and body go out in separate writes
  s.set_keep_alive_max_count(100);
  s.set_keep_alive_timeout(2);
  auto h = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  s.Get(".*", h);
  s.Post(".*", h);
  s.Put(".*", h);
  s.Patch(".*", h);
  s.Delete(".*", h);
  s.Options(".*", h);
  impl->port = s.bind_to_any_port("127.0.0.1");
  // Thrown before the thread exists, so there is nothing to join.
  if (impl->port <= 0) throw std::runtime_error("FakeHttpServer: cannot listen on 127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  {
    // Setting the flag under the lock keeps a waiter from missing the wake-up between its check
    // and its sleep.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->server.stop();
  // Wake workers waiting on idle keep-alive connections so the join is quick.
  shutdownConnections(impl_->port, -1);
  // The listening call returns after its workers finish, so a handler blocked in test code must be
  // released before destruction.
  impl_->thread.join();
}

int FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url(const std::string& pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + pathAndQuery;
}

void FakeHttpServer::on(const std::string& path, FakeResponse response) {
  onSequence(path, {std::move(response)});
}

void FakeHttpServer::onSequence(const std::string& path, std::vector<FakeResponse> responses) {
  // An empty list becomes one default answer: status 200 with no body.
  if (responses.empty()) responses.emplace_back();
  std::lock_guard lock(impl_->mu);
  // Replaces the whole route, so its sequence starts again from the first answer.
  impl_->routes[path] = Impl::Route{std::move(responses), 0, nullptr};
}

void FakeHttpServer::onHandler(const std::string& path, std::function<FakeResponse(const FakeRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = Impl::Route{{}, 0, std::move(handler)};
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

namespace {
int countOf(const std::vector<FakeRequest>& log, const std::string& path) {
  return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const FakeRequest& r) { return r.path == path; }));
}
}  // namespace

int FakeHttpServer::count(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  return countOf(impl_->log, path);
}

bool FakeHttpServer::waitForCount(const std::string& path, int n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  // Requests already in the log count, so this returns at once if enough came earlier; clearLog
  // starts the count afresh.
  return impl_->logged.wait_for(lock, bound, [&] { return countOf(impl_->log, path) >= n; });
}

void FakeHttpServer::clearLog() {
  // Routes and their sequence positions stay as they are.
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace testsupport
