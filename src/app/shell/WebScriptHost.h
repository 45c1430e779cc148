// The script host: a web view that runs the script bundle, with the native
// module exposed to it over a web channel. Our own host page sets up the
// global `QVNative` (methods, constants, events), `AppRegistry` and `Linking`,
// then loads the bundle file that the locator names and starts the script
// application by name. A reload tears the page and the module down and does it
// all again, asking the locator afresh.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/bridge/QVNative.h"

class QWebChannel;
class QWebEngineView;
class QWidget;

// The object the host page talks to (one per page load).
class NativeChannel : public QObject {
  Q_OBJECT
 public:
  // Delivers a promise's answer to the page (any thread).
  using Settle = std::function<void(int id, bool ok, const bridge::Json& value,
                                    const std::string& code, const std::string& message)>;

  NativeChannel(std::shared_ptr<bridge::QVNative> module, Settle settle, QString appName,
                QString bundleURL, QStringList urls, QObject* parent = nullptr);
  ~NativeChannel() override;

  // {"appName", "bundle", "constants", "methods", "events", "urls",
  // "refused"}: the opened words split as open() splits them.
  Q_INVOKABLE QString describe() const;
  // A call of the script side; `id` names its promise (0: none).
  Q_INVOKABLE void call(int id, const QString& method, const QString& argsJson);
  // First listener added (true) / last removed (false).
  Q_INVOKABLE void observe(bool on);
  // The page reports that the script application started, or why it did not.
  Q_INVOKABLE void started(bool ok, const QString& detail);

  bridge::QVNative& module() { return *module_; }
  // Hands the page words opened together (see openURLs).
  void open(const QStringList& words);

 signals:
  void settled(int id, bool ok, const QString& valueJson, const QString& code,
               const QString& message);
  void event(const QString& name, const QString& bodyJson);
  // Words opened together (one launch's): the words to open, and the ones
  // refused for a blank, control or invisible character, each such
  // character shown as '?'.
  void openURLs(const QStringList& urls, const QStringList& refused);
  void appStarted(bool ok, const QString& detail);

 private:
  std::shared_ptr<bridge::QVNative> module_;
  Settle settle_;
  QString appName_;
  QString bundleURL_;
  QStringList urls_;
  bool observing_ = false;
};

class WebScriptHost : public QObject {
  Q_OBJECT
 public:
  using BundleLocator = std::function<std::optional<std::filesystem::path>()>;
  using ModuleFactory =
      std::function<std::shared_ptr<bridge::QVNative>(std::shared_ptr<bridge::ScriptHostPort>)>;

  WebScriptHost(BundleLocator locator, ModuleFactory factory, QWidget* parent);
  ~WebScriptHost() override;

  QWidget* view() const;
  // Starts the script application `appName`, handing it the opened URLs.
  void start(const QString& appName, const QStringList& urls = {});
  // Main thread: loads the bundle again (the locator is asked again).
  void reload(const QString& reason);
  // Hands addresses opened together to the script side as one batch (kept
  // until the page is ready; what waits then goes as one batch). A word with
  // a refused character (app/bridge/AppDelegate.h) goes as a refused word.
  void openURLs(const QStringList& urls);
  void openURL(const QString& url) { openURLs({url}); }
  // The module of the current page (tests).
  bridge::QVNative* module() const;

 signals:
  void appStarted(bool ok, const QString& detail);

 private:
  class Port;
  void load();
  void showProblem(const QString& text);

  BundleLocator locator_;
  ModuleFactory factory_;
  QWebEngineView* view_;
  QWebChannel* channel_;
  QPointer<NativeChannel> native_;
  std::shared_ptr<Port> port_;
  QString appName_;
  QStringList pendingURLs_;
  bool ready_ = false;
  int loads_ = 0;  // names each load's native object, so an old document never reaches a new one
};
