// The media engine's only way out: a small forwarding proxy on 127.0.0.1 that
// the engine is told to send every HTTP request through. A request is passed
// on only when it asks for a file of the title being played: its address is on
// the one loopback origin allowed (the local file server) and names a file
// directly inside that title's folder. The request header lines the gate was
// made with (the server's access token) are added there and nowhere else.
// Anything else (another host, another port, another title's files or any
// other path of the server, another method than GET or HEAD, a malformed
// request) is answered 403 and goes nowhere, so a playlist that names remote
// files or another title's cannot make offline playback reach the network or
// use the token beyond the title's own files.
//
// The gate is a port on 127.0.0.1 that every local user can reach, so it
// takes requests only from the engine: each must carry the gate's own random
// credential (the user part of proxyUrl(), sent as Proxy-Authorization);
// others are answered 407 and go nowhere. A browser page cannot use the gate
// either: it never sends the absolute form a proxy takes.
//
// One thread accepts; each connection gets a thread of its own that reads the
// request head, forwards it and copies the answer back until either side
// closes. The engine opens few connections at a time (one request each), so
// connections are bounded: a head must arrive in full within a few seconds,
// and when the gate is full the connection that has waited longest for its
// head is cut to make room.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace player {

class LoopbackGate {
 public:
  // `headerLines`: "Name: value" lines added to every forwarded request (an
  // incoming header of the same name is dropped first).
  explicit LoopbackGate(std::vector<std::string> headerLines);
  ~LoopbackGate();
  LoopbackGate(const LoopbackGate&) = delete;
  LoopbackGate& operator=(const LoopbackGate&) = delete;

  // "http://<user>:<secret>@127.0.0.1:<port>", the proxy address for the
  // engine; empty when the gate could not listen.
  std::string proxyUrl() const;
  // The Proxy-Authorization value a request must carry ("Basic ...").
  const std::string& proxyAuthorization() const { return proxyAuth_; }

  static constexpr std::size_t kMaxHead = 16 * 1024;  // bytes of a request head
  static constexpr int kMaxConnections = 32;
  static constexpr int kHeadMs = 10000;  // time for a whole request head
  static constexpr int kIdleMs = 60000;  // a connection with nothing moving for this long is closed

  // A loopback origin: "http://" + host + ":" + port, host 127.0.0.1,
  // localhost or [::1] (an explicit port is required).
  struct Origin {
    std::string host;  // as written in the address
    std::uint16_t port = 0;
    bool operator==(const Origin&) const = default;
  };
  // The loopback origin of an address, absent for any other address.
  static std::optional<Origin> loopbackOrigin(std::string_view url);

  // The files of one title: its origin and its folder, the path of the
  // title's address up to and including its last "/" ("/<id>/").
  struct Title {
    Origin origin;
    std::string folder;
    bool operator==(const Title&) const = default;
  };
  // The title an address (its playlist's) belongs to; absent when the address
  // is not on a loopback origin or not inside a folder (the root, a "." or
  // ".." step, a character a request line cannot carry).
  static std::optional<Title> titleOf(std::string_view url);

  // The one title whose files requests are forwarded to from now on (none at first).
  void allow(const Title& title);

  // Requests answered 403 or 407 so far (for tests and logs).
  int refused() const { return refused_.load(); }

  // What the gate makes of one request head (its lines, each ending in CR LF,
  // without the blank line): the head to send to the allowed origin, or the
  // answer to give instead ("403 Forbidden" or "407 Proxy Authentication
  // Required"). Pure; the sockets are around it.
  struct Decision {
    bool forward = false;
    std::string head;  // forward: the origin-form head with its blank line
    int status = 403;  // otherwise
  };
  static Decision decide(std::string_view head, const std::optional<Title>& allowed,
                         const std::vector<std::string>& headerLines, std::string_view proxyAuthorization);

 private:
  struct Conn;
  void acceptLoop();
  void serve(Conn& c);
  void reap(bool all);
  bool makeRoom();

  std::vector<std::string> headerLines_;
  std::string user_, secret_, proxyAuth_;
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> refused_{0};
  mutable std::mutex mu_;
  std::optional<Title> allowed_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::thread acceptor_;
};

}  // namespace player
