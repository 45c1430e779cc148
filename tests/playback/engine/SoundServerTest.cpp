// The sound server found by the sockets that listen, as a table of sessions
// (real Unix sockets in a folder of the test's own); and the outputs the
// engine asks for on each server.
#include "playback/engine/SoundServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "TestEnv.h"

namespace {

namespace fs = std::filesystem;
using media::SoundServer;

// A Unix socket at a path: listening while this lives, or (stale) a socket
// file with nobody behind it, as a server that died leaves.
class Socket {
 public:
  // Creates the parent folder first, since bind makes the socket file but not the folders above
  // it. Failures are kept in ok_ instead of thrown, so the test must check ok() before it relies
  // on the socket.
  Socket(const fs::path& path, bool listening) {
    fs::create_directories(path.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed, so copying at most one byte less than the array leaves the path
    // terminated. A longer path would be cut short, so the paths in the table have to stay short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Each step runs only if the one before it succeeded. A stale socket stops after bind and
    // never listens.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          (!listening || ::listen(fd_, 1) == 0);
    // Closing the descriptor does not remove the file that bind made. The path still exists, but a
    // connection to it is refused.
    if (!listening && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The state a path is in when the search runs: the first two are made by Socket, the last is an
// ordinary file written by the loop.
enum class At { listening, stale, plainFile };

struct Case {
  const char* session;
  std::map<std::string, std::string> env;  // "@" stands for the test's folder
  // Paths relative to the test's folder, without "@", because the loop joins them to the root
  // itself.
  std::vector<std::pair<std::string, At>> sockets;
  SoundServer found;
};

// Puts the root in place of every "@", so a value with two addresses gets both filled in. The
// search goes on behind the inserted text, so an "@" within the root itself is not replaced again
// and the loop ends.
std::string placed(std::string s, const std::string& root) {
  for (auto at = s.find('@'); at != std::string::npos; at = s.find('@', at + root.size())) s.replace(at, 1, root);
  return s;
}

TEST(SoundServerTest, TheServerThatListensIsFound) {
  // A server for the whole system would answer every case that names none.
  if (fs::exists("/run/pulse/native")) GTEST_SKIP() << "a system-wide PulseAudio server runs here";
  // The 120 letters alone exceed the 108 bytes Linux gives a socket path, whatever the root is.
  // The case that uses it lists no sockets because none could be bound there.
  const std::string longDir = "@/" + std::string(120, 'd');
  const Case cases[] = {
      {"no server", {{"XDG_RUNTIME_DIR", "@/run"}}, {}, SoundServer::none},
      {"no runtime folder at all", {}, {}, SoundServer::none},
      {"PulseAudio", {{"XDG_RUNTIME_DIR", "@/run"}}, {{"run/pulse/native", At::listening}}, SoundServer::pulseAudio},
      {"PulseAudio that died", {{"XDG_RUNTIME_DIR", "@/run"}}, {{"run/pulse/native", At::stale}}, SoundServer::none},
      {"a plain file where the socket would be",
       {{"XDG_RUNTIME_DIR", "@/run"}},
       {{"run/pulse/native", At::plainFile}, {"run/pipewire-0", At::plainFile}},
       SoundServer::none},
      {"PipeWire with its PulseAudio service",
       {{"XDG_RUNTIME_DIR", "@/run"}},
       {{"run/pipewire-0", At::listening}, {"run/pulse/native", At::listening}},
       SoundServer::pipeWire},
      {"PipeWire alone", {{"XDG_RUNTIME_DIR", "@/run"}}, {{"run/pipewire-0", At::listening}}, SoundServer::pipeWire},
      {"PipeWire that died, PulseAudio running",
       {{"XDG_RUNTIME_DIR", "@/run"}},
       {{"run/pipewire-0", At::stale}, {"run/pulse/native", At::listening}},
       SoundServer::pulseAudio},
      {"PIPEWIRE_RUNTIME_DIR before XDG_RUNTIME_DIR",
       {{"XDG_RUNTIME_DIR", "@/run"}, {"PIPEWIRE_RUNTIME_DIR", "@/pw"}},
       {{"run/pipewire-0", At::listening}},
       SoundServer::none},
      {"PipeWire in PIPEWIRE_RUNTIME_DIR",
       {{"XDG_RUNTIME_DIR", "@/run"}, {"PIPEWIRE_RUNTIME_DIR", "@/pw"}},
       {{"pw/pipewire-0", At::listening}},
       SoundServer::pipeWire},
      {"PIPEWIRE_REMOTE by name",
       {{"XDG_RUNTIME_DIR", "@/run"}, {"PIPEWIRE_REMOTE", "pipewire-1"}},
       {{"run/pipewire-1", At::listening}},
       SoundServer::pipeWire},
      {"PIPEWIRE_REMOTE by path",
       {{"PIPEWIRE_REMOTE", "@/elsewhere/pw"}},
       {{"elsewhere/pw", At::listening}},
       SoundServer::pipeWire},
      {"PULSE_RUNTIME_PATH",
       {{"XDG_RUNTIME_DIR", "@/run"}, {"PULSE_RUNTIME_PATH", "@/pa"}},
       {{"pa/native", At::listening}},
       SoundServer::pulseAudio},
      {"PULSE_SERVER with a socket",
       {{"PULSE_SERVER", "unix:@/pa.sock"}},
       {{"pa.sock", At::listening}},
       SoundServer::pulseAudio},
      {"PULSE_SERVER for a machine, second of two",
       {{"PULSE_SERVER", "unix:@/gone.sock {0123abcd}unix:@/pa.sock"}},
       {{"gone.sock", At::stale}, {"pa.sock", At::listening}},
       SoundServer::pulseAudio},
      {"PULSE_SERVER elsewhere (never contacted)",
       {{"PULSE_SERVER", "tcp:sound.example:4713"}},
       {},
       SoundServer::pulseAudio},
      {"PULSE_SERVER names a server that died: the usual socket is not used",
       {{"XDG_RUNTIME_DIR", "@/run"}, {"PULSE_SERVER", "@/pa.sock"}},
       {{"pa.sock", At::stale}, {"run/pulse/native", At::listening}},
       SoundServer::none},
      {"a runtime folder too long for a socket address",
       {{"XDG_RUNTIME_DIR", longDir}},
       {},
       SoundServer::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    // Declared before the sockets, so it is destroyed after them: every descriptor is closed
    // before the folder object goes.
    testsupport::TempDir root;
    const std::string r = root.path().string();
    // Socket can be neither copied nor moved, hence the pointers. The vector keeps the listening
    // ones open until the search has run.
    std::vector<std::unique_ptr<Socket>> sockets;
    for (const auto& [path, at] : c.sockets) {
      const fs::path p = root.path() / path;
      if (at == At::plainFile) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "not a socket";
        // No Socket is made here, as bind fails on a path that already exists.
        continue;
      }
      sockets.push_back(std::make_unique<Socket>(p, at == At::listening));
      // Stops the test at once: a socket that was never set up would let a case that expects none
      // pass for the wrong reason.
      ASSERT_TRUE(sockets.back()->ok()) << p;
    }
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : c.env) env[k] = placed(v, r);
    // The lookup answers from the case's own map, and a name the case leaves out is reported as
    // unset. The variables of the process running the test therefore do not reach the search
    // through it.
    const auto found = media::findSoundServer([&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(found, c.found);
  }
}

// The server's own output first, then the engine's others; with no server,
// the engine's own order.
TEST(SoundServerTest, TheEngineAsksForTheServersOutputFirst) {
  // The strings are compared whole, so the order and the closing comma both count. PipeWire lists
  // pulse as its second choice, while PulseAudio does not list pipewire.
  const std::pair<SoundServer, std::string> cases[] = {{SoundServer::pipeWire, "pipewire,pulse,"},
                                                       {SoundServer::pulseAudio, "pulse,"},
                                                       {SoundServer::none, ""}};
  for (const auto& [server, outputs] : cases) EXPECT_EQ(media::audioOutputsFor(server), outputs);
}

}  // namespace
