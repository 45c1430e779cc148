// The loopback file server: a small HTTP/1.1 server on 127.0.0.1 that hands the
// download store's media files to the player, with byte ranges.
//
// The application's composition root makes one server and installs it
// (`LocalServer::shared()`). The listener and every connection run on one dedicated thread ("trovane.server")
// with non-blocking sockets and poll(); files are streamed from an open
// descriptor (sendfile/pread), so a slow client never holds up another and a
// file that shrinks while it is sent only ends that answer.
//
// Access rules: the server listens on 127.0.0.1 only; it answers only requests
// whose Host is "127.0.0.1:<port>" or "localhost:<port>" and that carry the
// per-process access token in the `kTokenHeader` header (403 otherwise); it
// serves only regular files directly inside item folders (canonical UUID
// names), never the store's own files nor anything reached through a symbolic
// link (404). Our own clients (the player's media engine, the health probes)
// send the token; nobody else knows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plat {
class HttpSession;
}

class LocalServer final {
 public:
  // Request header that must carry `accessToken()`.
  static constexpr const char* kTokenHeader = "X-Trovane-Token";

  // Answers a HEAD request for `path` (relative to the root, no leading "/") on
  // 127.0.0.1:`port`, sending `token` in `kTokenHeader`: the HTTP status, or
  // nothing when no answer came within the time-out. Runs on a worker thread.
  using ProbeFn = std::function<std::optional<long>(std::uint16_t port, const std::string& path,
                                                    const std::string& token)>;

  struct Options {
    // Folder served; empty means plat::downloadRoot(), looked up at the first request.
    std::filesystem::path root;
    // Delay before a failed listener is started again.
    std::chrono::milliseconds retryDelay{1000};
    // A connection whose request header is not complete by then is closed.
    std::chrono::milliseconds headerTimeout{10000};
    // Probe used by the health checks; empty means `httpProbe`.
    ProbeFn probe;
  };

  // The health checks' probe: a HEAD with a 2 s time-out through `session`
  // (the server's own session for its checks).
  static std::optional<long> httpProbe(plat::HttpSession& session, std::uint16_t port,
                                       const std::string& path, const std::string& token);

  // The server the application's composition root made and installed.
  static LocalServer& shared();
  static constexpr const char* kServiceName = "the loopback server";

  // A separate server (tests, tools). Its thread starts at once; it listens
  // after start(). Destroying it closes everything and joins its threads.
  explicit LocalServer(Options options);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // The port on which the listener is ready; 0 while none is. Any thread.
  std::uint16_t port() const;
  // The random token of this server (32 hex digits), to send in `kTokenHeader`.
  const std::string& accessToken() const { return token_; }

  // Starts listening (asynchronously) unless a listener already exists. Any thread.
  void start();
  // Health check in the background: start, wait for a port, probe "ping";
  // restarts the listener when the probe gets no answer at all. Returns at once.
  void revalidate();
  // Makes sure the server answers and serves `path` (relative to the root, e.g.
  // "<item id>/index.m3u8"). The check runs on a worker thread; `done` then runs
  // on the main executor with the port when the file is served (200), else 0.
  // Callable from the main thread: it never blocks.
  void ensureReady(const std::string& path, std::function<void(std::uint16_t)> done);
  // The same check, blocking the calling thread (up to ~13 s when the server is
  // unhealthy). Never call it on the main thread.
  std::uint16_t ensureReadyBlocking(const std::string& path);

  // Test hooks: how many forced restarts ran, and a way to make the current
  // listener fail as if the system had dropped it.
  int restartCount() const;
  void failListenerForTest();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string token_;
};
