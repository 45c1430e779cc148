// The desktop's sound server, found by the sockets it listens on, and the
// audio outputs the engine asks for on it. The engine's own default tries its
// outputs in a fixed order, PipeWire's client first, whatever runs; on a
// PulseAudio desktop that client only fails, and says so on standard error.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace media {

enum class SoundServer {
  none,        // no server answers (a machine without sound, or with ALSA alone)
  pulseAudio,  // a PulseAudio server
  pipeWire,    // a PipeWire server, with or without its PulseAudio service
};

// Reads one environment variable (absent when unset or empty).
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The server that answers on this session's sockets: PipeWire when its socket
// takes a connection, else PulseAudio when one of its sockets does or
// PULSE_SERVER names a server elsewhere. Where the sockets are comes from
// `env` (XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR, PIPEWIRE_REMOTE,
// PULSE_RUNTIME_PATH, PULSE_SERVER). A socket file nobody listens on does not
// count. Never waits: a local connection is taken or refused at once.
SoundServer findSoundServer(const Environment& env);
// The same with the process's environment.
SoundServer findSoundServer();

// The engine's audio outputs for a server, first choice first, then its
// others ("ao"); empty: the engine's own order.
std::string audioOutputsFor(SoundServer server);

// Once, at the start of the process, before other threads run (it may set an
// environment variable): where no PipeWire server runs, the PipeWire client
// library inside the engine can only fail its probe of the outputs (when the
// engine lists the devices, or falls back), so its log is turned off, unless
// PIPEWIRE_DEBUG asks for it. Where PipeWire runs its messages stay.
void quietSoundProbes();

}  // namespace media
