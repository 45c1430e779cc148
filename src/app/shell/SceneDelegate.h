// The window scene: the application's one main window, the script host in it,
// the bundle location the host asks for, and the hand-over of opened URLs.
#pragma once

#include <QObject>
#include <QStringList>

#include <filesystem>
#include <optional>

#include "app/bridge/AppDelegate.h"
#include "app/shell/WebScriptHost.h"

class QMainWindow;

class SceneDelegate : public QObject {
  Q_OBJECT
 public:
  SceneDelegate(LaunchServices& services, WebScriptHost::ModuleFactory factory,
                QObject* parent = nullptr);
  ~SceneDelegate() override;

  // The scene connects: creates the window and starts the script application
  // "Trovane" in it, handing it the launch URLs.
  void connectScene(const QStringList& urls);
  // The bundle to run: the updater's choice, else the built-in "main.jsbundle",
  // else nothing. Every call counts as a start for the updater.
  std::optional<std::filesystem::path> bundleURL();
  void sceneDidBecomeActive();
  // URLs opened while the application runs (a later launch handed them over).
  void openURLs(const QStringList& urls);
  // Brings the window to the front, out of the minimised state only: a
  // maximised or full-screen window stays so.
  void bringForward();

  QMainWindow* window() const { return window_; }
  WebScriptHost* host() const { return host_; }

  static constexpr const char* kAppName = "Trovane";

 private:
  LaunchServices& services_;
  WebScriptHost::ModuleFactory factory_;
  QMainWindow* window_ = nullptr;
  WebScriptHost* host_ = nullptr;
};
