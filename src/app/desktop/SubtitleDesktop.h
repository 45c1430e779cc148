// The subtitle pipeline's desktop side: the speech engine the application
// owns, the "subs" sleep inhibitor (logind, as the downloads' keep-alive), the
// screen kept awake while jobs run (org.freedesktop.ScreenSaver), whether the
// window is in front (shown and not minimised; focus does not count) and the
// player the test hooks open. Main thread; needs a QApplication.
#pragma once

#include <QDBusConnection>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "app/desktop/DBusDesktop.h"

class WhisperSubtitles;

class SubtitleDesktop final {
 public:
  // `window`: the main window (may be null); `present`: opens a title in the player.
  SubtitleDesktop(QWidget* window, std::function<void(const std::string&)> present);
  ~SubtitleDesktop();  // takes the ports back from the subtitle manager
  SubtitleDesktop(const SubtitleDesktop&) = delete;
  SubtitleDesktop& operator=(const SubtitleDesktop&) = delete;

 private:
  QPointer<QWidget> window_;
  std::unique_ptr<WhisperSubtitles> speech_;
  DBusSleepInhibitor sleep_;
  DBusScreenInhibitor screen_;
};
