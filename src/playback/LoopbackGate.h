// The media engine's only way out: a small forwarding proxy on 127.0.0.1 that
// the engine is told to send every HTTP request through. A request is passed
// on only when its address is on the one loopback origin allowed (the local
// file server of the title being played); the request header lines the gate
// was made with (the server's access token) are added there and nowhere else.
// Anything else (another host, another port, another method than GET or HEAD,
// a malformed request) is answered 403 and goes nowhere, so a playlist that
// names remote files cannot make offline playback reach the network or hand
// the token to anyone.
//
// One thread accepts; each connection gets a thread of its own that reads the
// request head, forwards it and copies bytes both ways until either side
// closes. The engine opens few connections at a time (one request each).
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

  // "http://127.0.0.1:<port>", the proxy address for the engine; empty when
  // the gate could not listen.
  std::string proxyUrl() const;

  // A loopback origin: "http://" + host + ":" + port, host 127.0.0.1,
  // localhost or [::1] (an explicit port is required).
  struct Origin {
    std::string host;  // as written in the address
    std::uint16_t port = 0;
    bool operator==(const Origin&) const = default;
  };
  // The loopback origin of an address, absent for any other address.
  static std::optional<Origin> loopbackOrigin(std::string_view url);

  // The one origin requests are forwarded to from now on (none at first).
  void allow(const Origin& origin);

  // Requests answered 403 so far (for tests and logs).
  int refused() const { return refused_.load(); }

 private:
  struct Conn;
  void acceptLoop();
  void serve(Conn& c);
  void reap(bool all);

  std::vector<std::string> headerLines_;
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> refused_{0};
  mutable std::mutex mu_;
  std::optional<Origin> allowed_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::thread acceptor_;
};

}  // namespace player
