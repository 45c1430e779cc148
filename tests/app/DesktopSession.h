// A desktop for window tests on the virtual display ($DISPLAY, from xvfb-run):
// a real window manager (openbox), real input through the X server's test
// extension (xdotool), and the window manager's own view of a window's state
// (xprop). The tools run while `turn` keeps the caller's event loop going, so
// an application in the test's own process answers the window manager
// meanwhile; every wait is for a condition, with a bound against hangs.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <string>
#include <utility>

namespace testsupport {

using Turn = std::function<void()>;

// One turn of the caller's loop, or a short rest for a caller without one.
inline void turnOnce(const Turn& turn) {
  if (turn)
    turn();
  else
    QThread::msleep(20);
}

// Waits until `holds` answers true, turning the loop; false when `boundMs`
// passed first (a hang guard, not a timing).
inline bool waitUntil(const std::function<bool()>& holds, const Turn& turn, int boundMs = 30000) {
  QElapsedTimer t;
  t.start();
  while (!holds()) {
    if (t.elapsed() > boundMs) return holds();
    turnOnce(turn);
  }
  return true;
}

struct ToolResult {
  int code = -1;  // -1: did not start or did not end within the bound
  QString out;
};

// Runs a program to its end.
inline ToolResult runTool(const QString& program, const QStringList& args, const Turn& turn = {},
                          int boundMs = 30000) {
  QProcess p;
  p.setProcessChannelMode(QProcess::SeparateChannels);
  p.setStandardErrorFile(QProcess::nullDevice());
  p.start(program, args);
  if (!p.waitForStarted(boundMs)) return {};
  const bool ended = waitUntil(
      [&] {
        if (!turn) p.waitForFinished(20);
        return p.state() == QProcess::NotRunning;
      },
      turn, boundMs);
  if (!ended) {
    p.kill();
    p.waitForFinished(5000);
    return {};
  }
  ToolResult r;
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  return r;
}

// xdotool with these arguments (keys and clicks go to the focused window).
inline bool xdo(const QStringList& args, const Turn& turn = {}) {
  return runTool(QStringLiteral("xdotool"), args, turn).code == 0;
}

// The window manager's state atoms of a window (_NET_WM_STATE), such as
// "_NET_WM_STATE_FULLSCREEN".
inline QStringList wmState(unsigned long window, const Turn& turn = {}) {
  const ToolResult r =
      runTool(QStringLiteral("xprop"), {"-id", QString::number(window), "_NET_WM_STATE"}, turn);
  const qsizetype eq = r.out.indexOf('=');
  if (r.code != 0 || eq < 0) return {};
  QStringList atoms;
  for (const QString& a : r.out.mid(eq + 1).split(',', Qt::SkipEmptyParts)) atoms << a.trimmed();
  return atoms;
}

inline bool wmFullScreen(unsigned long window, const Turn& turn = {}) {
  return wmState(window, turn).contains(QStringLiteral("_NET_WM_STATE_FULLSCREEN"));
}

// openbox managing the display until this goes.
class WindowManager {
 public:
  explicit WindowManager(const Turn& turn = {}) {
    proc_.setStandardOutputFile(QProcess::nullDevice());
    proc_.setStandardErrorFile(QProcess::nullDevice());
    // --replace: the display server may not yet have seen the end of the
    // previous test's window manager (on a busy machine it lags), and a new
    // one that finds the old one's hold on the display would leave at once.
    // One that gave up all the same (the old one's hold outlasted its wait)
    // is started again.
    auto start = [&] {
      proc_.start(QStringLiteral("openbox"), {"--sm-disable", "--replace"});
      return proc_.waitForStarted(10000);
    };
    if (!start()) return;
    // Managing once it names itself on the root window.
    int starts = 1;
    ToolResult last;
    running_ = waitUntil(
        [&] {
          if (proc_.state() == QProcess::NotRunning && (++starts, !start())) return false;
          last = runTool(QStringLiteral("xprop"), {"-root", "_NET_SUPPORTING_WM_CHECK"}, turn);
          return proc_.state() == QProcess::Running && last.code == 0 && last.out.contains(QStringLiteral("window id"));
        },
        turn, 120000);
    if (!running_)
      why_ = "openbox started " + std::to_string(starts) + " times, running now: " +
             (proc_.state() == QProcess::Running ? "yes" : "no") + "; xprop -root said (" +
             std::to_string(last.code) + "): " + last.out.trimmed().toStdString();
  }
  ~WindowManager() {
    if (proc_.state() == QProcess::NotRunning) return;
    proc_.terminate();
    if (!proc_.waitForFinished(10000)) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  bool running() const { return running_ && proc_.state() == QProcess::Running; }
  // Why it is not running, when it never came up.
  const std::string& why() const { return why_; }

 private:
  QProcess proc_;
  bool running_ = false;
  std::string why_;
};

}  // namespace testsupport
