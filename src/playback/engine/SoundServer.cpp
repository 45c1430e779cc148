// Which sound server runs, by its sockets; the engine's outputs for it.
#include "playback/engine/SoundServer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace media {

namespace {

// Whether a listener takes a connection on the Unix socket at `path`. A full
// backlog still means someone listens.
bool answers(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const bool ok = r == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return ok;
}

std::string joined(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool pipeWireAnswers(const Environment& env) {
  const std::string remote = env("PIPEWIRE_REMOTE").value_or("pipewire-0");
  if (remote.front() == '/') return answers(remote);
  for (const char* dir : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"})
    if (auto d = env(dir)) return answers(joined(*d, remote));
  return false;
}

bool pulseAnswers(const Environment& env) {
  // PULSE_SERVER: blank-separated servers, each perhaps after a "{machine}"
  // prefix: "unix:<path>" or a path is a local socket; anything else (a host,
  // "tcp:…") is a server elsewhere, which the engine reaches itself.
  if (auto servers = env("PULSE_SERVER")) {
    std::istringstream in(*servers);
    for (std::string s; in >> s;) {
      if (s.front() == '{') {
        const auto end = s.find('}');
        if (end == std::string::npos) continue;
        s.erase(0, end + 1);
      }
      if (s.rfind("unix:", 0) == 0) s.erase(0, 5);
      if (s.empty()) continue;
      if (s.front() != '/' || answers(s)) return true;
    }
    return false;
  }
  if (auto dir = env("PULSE_RUNTIME_PATH")) return answers(joined(*dir, "native"));
  if (auto dir = env("XDG_RUNTIME_DIR"); dir && answers(joined(*dir, "pulse/native"))) return true;
  // A server for the whole system.
  return answers("/run/pulse/native");
}

}  // namespace

SoundServer findSoundServer(const Environment& env) {
  if (pipeWireAnswers(env)) return SoundServer::pipeWire;
  if (pulseAnswers(env)) return SoundServer::pulseAudio;
  return SoundServer::none;
}

SoundServer findSoundServer() {
  return findSoundServer([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  });
}

std::string audioOutputsFor(SoundServer server) {
  // A trailing comma: the engine's other outputs after the ones named.
  switch (server) {
    case SoundServer::pipeWire: return "pipewire,pulse,";
    case SoundServer::pulseAudio: return "pulse,";
    case SoundServer::none: break;
  }
  return "";
}

void quietSoundProbes() {
  if (findSoundServer() == SoundServer::pipeWire) return;
  ::setenv("PIPEWIRE_DEBUG", "0", /*overwrite=*/0);
}

}  // namespace media
