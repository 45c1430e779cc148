// A sound server of a test's own: its sockets in the test's runtime folder,
// one output ("speakers") that plays into nothing, and the PulseAudio protocol
// for pactl. It is started with what the machine has: PipeWire with its
// PulseAudio service and its session manager where they are installed (a
// PipeWire desktop), else PulseAudio; a desktop's own sound server and its
// devices are never touched. Needs Qt Core.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "DesktopSession.h"
#include "PrivateBus.h"

namespace testsupport {

// pactl with `env` (its runtime folder names the server): its exit code
// (-1: it did not end in time) and output.
inline std::pair<int, QString> pactl(const QProcessEnvironment& env, const QStringList& args) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.setStandardErrorFile(QProcess::nullDevice());
  p.start(QStringLiteral("pactl"), args);
  if (!p.waitForFinished(10000)) {
    p.kill();
    p.waitForFinished(5000);
    return {-1, {}};
  }
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput())};
}

class PrivateSoundServer {
 public:
  enum class Kind { none, pipeWire, pulseAudio };

  // What this machine can start. PipeWire first: where it is installed with
  // its PulseAudio service, PulseAudio is normally not (setup.sh --test never
  // adds it there).
  static Kind available() {
    auto has = [](const char* program) { return !QStandardPaths::findExecutable(program).isEmpty(); };
    if (has("pipewire") && has("pipewire-pulse") && has("wireplumber")) return Kind::pipeWire;
    if (has("pulseaudio")) return Kind::pulseAudio;
    return Kind::none;
  }

  PrivateSoundServer() = default;
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;
  ~PrivateSoundServer() {
    for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) {
      if ((*it)->state() == QProcess::NotRunning) continue;
      (*it)->kill();
      (*it)->waitForFinished(5000);
    }
  }

  // Starts the server for `env`, whose XDG_RUNTIME_DIR and XDG_CONFIG_HOME are
  // folders of the test's own; its own files go into `dir`. True once pactl
  // sees the output as the default one (for PipeWire: once its session
  // manager, which links streams to outputs, has come up).
  bool start(const QProcessEnvironment& env, const std::filesystem::path& dir) {
    env_ = env;
    std::filesystem::create_directories(dir);
    switch (available()) {
      case Kind::pipeWire:
        if (!startPipeWire(dir)) return false;
        break;
      case Kind::pulseAudio:
        spawn("pulseaudio", {"--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-n",
                             "--load=module-null-sink sink_name=speakers", "--load=module-native-protocol-unix"},
              env_);
        break;
      case Kind::none:
        return false;
    }
    return waitUntil(
        [&] {
          for (const auto& p : procs_)
            if (p->state() != QProcess::Running) return false;
          return pactl(env_, {"info"}).second.contains(QStringLiteral("Default Sink: speakers"));
        },
        {}, 60000);
  }

 private:
  static void writeText(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  void spawn(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    p->setStandardOutputFile(QProcess::nullDevice());
    p->setStandardErrorFile(QProcess::nullDevice());
    p->start(program, args);
    p->waitForStarted(10000);
    procs_.push_back(std::move(p));
  }

  // The PipeWire daemon with a driver and the output, its PulseAudio service
  // as a second process, and WirePlumber to link streams to the output, with
  // every device monitor off (no sound card, camera or Bluetooth device is
  // opened) and a D-Bus bus of its own.
  bool startPipeWire(const std::filesystem::path& dir) {
    const std::string common =
        "context.spa-libs = {\n"
        "  audio.convert.* = audioconvert/libspa-audioconvert\n"
        "  support.* = support/libspa-support\n"
        "}\n";
    writeText(dir / "daemon.conf",
              "context.properties = { core.daemon = true core.name = pipewire-0 support.dbus = false }\n" + common +
                  "context.modules = [\n"
                  "  { name = libpipewire-module-protocol-native }\n"
                  "  { name = libpipewire-module-access }\n"
                  "  { name = libpipewire-module-metadata }\n"
                  "  { name = libpipewire-module-spa-node-factory }\n"
                  "  { name = libpipewire-module-client-node }\n"
                  "  { name = libpipewire-module-client-device }\n"
                  "  { name = libpipewire-module-adapter }\n"
                  "  { name = libpipewire-module-link-factory }\n"
                  "  { name = libpipewire-module-session-manager }\n"
                  "]\n"
                  "context.objects = [\n"
                  "  { factory = spa-node-factory args = { factory.name = support.node.driver\n"
                  "      node.name = Dummy-Driver node.group = pipewire.dummy priority.driver = 20000 } }\n"
                  "  { factory = adapter args = { factory.name = support.null-audio-sink node.name = speakers\n"
                  "      node.description = speakers media.class = Audio/Sink audio.position = [ FL FR ]\n"
                  "      monitor.channel-volumes = true object.linger = true } }\n"
                  "]\n");
    writeText(dir / "pulse.conf",
              "context.properties = { support.dbus = false }\n" + common +
                  "context.modules = [\n"
                  "  { name = libpipewire-module-protocol-native }\n"
                  "  { name = libpipewire-module-client-node }\n"
                  "  { name = libpipewire-module-adapter }\n"
                  "  { name = libpipewire-module-metadata }\n"
                  "  { name = libpipewire-module-protocol-pulse args = { server.address = [ \"unix:native\" ] } }\n"
                  "]\n");
    // WirePlumber's own settings come from the system; these fragments in the
    // test's configuration folder turn its device monitors off (0.4 reads the
    // Lua ones, 0.5 and later the other).
    const std::filesystem::path wp =
        std::filesystem::path(env_.value("XDG_CONFIG_HOME").toStdString()) / "wireplumber";
    writeText(wp / "main.lua.d" / "51-test-no-devices.lua",
              "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n");
    writeText(wp / "bluetooth.lua.d" / "51-test-no-devices.lua", "bluez_monitor.enabled = false\n");
    writeText(wp / "wireplumber.conf.d" / "51-test-no-devices.conf",
              "wireplumber.profiles = {\n  main = {\n    monitor.alsa = disabled\n    monitor.alsa-midi = disabled\n"
              "    monitor.bluez = disabled\n    monitor.bluez-midi = disabled\n    monitor.v4l2 = disabled\n"
              "    monitor.libcamera = disabled\n  }\n}\n");

    bus_ = std::make_unique<PrivateBus>();
    if (!bus_->start()) return false;
    QProcessEnvironment env = env_;
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    const std::filesystem::path socket =
        std::filesystem::path(env_.value("XDG_RUNTIME_DIR").toStdString()) / "pipewire-0";
    spawn("pipewire", {"-c", QString::fromStdString((dir / "daemon.conf").string())}, env);
    if (!waitUntil([&] { return std::filesystem::exists(socket); }, {}, 60000)) return false;
    spawn("pipewire", {"-c", QString::fromStdString((dir / "pulse.conf").string())}, env);
    spawn("wireplumber", {}, env);
    return true;
  }

  QProcessEnvironment env_;
  std::unique_ptr<PrivateBus> bus_;
  std::vector<std::unique_ptr<QProcess>> procs_;
};

}  // namespace testsupport
