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
// names) that the item's served-files list names (the local playlist and the
// media files of its plan), never the store's own files, an item's other files
// nor anything reached through a symbolic link (404). Our own clients (the
// player's media engine, the health probes) send the token; nobody else knows it.
//
// Idle peers cannot starve it: a connection that has not sent its whole
// request head within `headerTimeout` is closed, and when `maxConnections` are
// open the oldest connection still waiting for its request head (or lingering
// after its answer) gives way to a new one. Each wake-up serves the open
// connections first and then accepts at most `acceptBurst` new ones, so
// answers already under way are not held up by a crowd of new peers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

  // The files of one item folder that may be served, and the file of that
  // folder whose change (modification time, size or identity) means the list
  // must be asked for again; an empty `watch` asks on every request.
  struct ServedFiles {
    std::vector<std::string> names;
    std::string watch;
  };
  // Answers the served files of the item folder named `folder` (a canonical
  // UUID), or nothing when the folder serves nothing. Runs on the server thread.
  using ServedFilesFn = std::function<std::optional<ServedFiles>(const std::string& folder)>;

  // What the server loop does, for tests that check its order. `connection`
  // numbers the connections from 1 in accept order (0 for `Poll`).
  enum class Event {
    Poll,      // about to wait for sockets
    Accepted,  // a connection was taken from the listener
    Answered,  // a connection's answer was handed to the kernel in full
    Evicted,   // an idle connection gave way to a new one
  };
  using ObserverFn = std::function<void(Event event, std::uint64_t connection)>;

  struct Options {
    // Folder served; empty means plat::downloadRoot(), looked up at the first request.
    std::filesystem::path root;
    // Delay before a failed listener is started again.
    std::chrono::milliseconds retryDelay{1000};
    // A connection whose request head is not complete by then is closed.
    std::chrono::milliseconds headerTimeout{2000};
    // Connections open at once; at the cap the oldest idle one gives way.
    std::size_t maxConnections = 256;
    // New connections accepted per wake-up of the server loop.
    std::size_t acceptBurst = 8;
    // Which files of an item folder are served; empty serves none.
    ServedFilesFn servedFiles;
    // Probe used by the health checks; empty means `httpProbe`.
    ProbeFn probe;
    // Called on the server thread at each step of its loop (tests).
    ObserverFn observer;
    // The send buffer of each connection in bytes; 0 keeps the system's
    // (tests make it small so that answers leave in several pieces).
    int sendBufferBytes = 0;
    // Called by the destructor once the stop has begun (no check starts its
    // work any more), before it waits for the running checks (tests: a probe
    // they hold is let go here).
    std::function<void()> onStop;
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
  // Replaces `Options::servedFiles`; lists asked for earlier are forgotten. Any thread.
  void setServedFiles(ServedFilesFn servedFiles);
  // Health checks run on the server's own small pool of check threads (a
  // crowd of requests waits its turn); destroying the server drops the checks
  // still waiting and cuts the running ones short.
  //
  // Health check in the background: start, wait for a port, probe "ping";
  // restarts the listener when the probe gets no answer at all. Returns at once;
  // a revalidation still waiting to run covers this one.
  void revalidate();
  // Makes sure the server answers and serves `path` (relative to the root, e.g.
  // "<item id>/index.m3u8"). The check runs on a check thread; `done` then runs
  // on the main executor with the port when the file is served (200), else 0
  // (and never when the server is destroyed before the check ran).
  // Callable from the main thread: it never blocks.
  void ensureReady(const std::string& path, std::function<void(std::uint16_t)> done);
  // The same check, blocking the calling thread (up to ~12 s when the server is
  // unhealthy). Never call it on the main thread.
  std::uint16_t ensureReadyBlocking(const std::string& path);

  // Test hooks: how many forced restarts ran, and a way to make the current
  // listener fail as if the system had dropped it (it returns once the server
  // has dropped it; the listener comes back after the retry delay).
  int restartCount() const;
  void failListenerForTest();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string token_;
};
