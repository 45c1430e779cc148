// The locked-down host page, the channel object the page calls, each load and reload of the bundle.
#include "app/shell/WebScriptHost.h"

#include <QFile>
#include <QJsonDocument>
#include <QMetaObject>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <atomic>

#include "app/bridge/AppDelegate.h"
#include "app/shell/ScriptDialogs.h"
#include "platform/OwnFolder.h"
#include "platform/Shared.h"

namespace {

QString toQ(const std::string& s) { return QString::fromStdString(s); }

// Words opened together as the page takes them: the words to open, and the
// refused ones (a blank, control or invisible character: one word that the
// page would take as none, or as two addresses) with each such character as
// '?'.
struct OpenedWords {
  QStringList urls, refused;
};
OpenedWords sortOpened(const QStringList& words) {
  OpenedWords out;
  for (const auto& w : words) {
    const std::string word = w.toStdString();
    if (hasRefusedCharacter(word))
      out.refused << toQ(maskRefusedCharacters(word));
    else
      out.urls << w;
  }
  return out;
}
bridge::Json jsonList(const QStringList& list) {
  bridge::Json out = bridge::Json::array();
  for (const auto& s : list) out.push_back(s.toStdString());
  return out;
}
QString dump(const bridge::Json& j) {
  return toQ(j.dump(-1, ' ', false, bridge::Json::error_handler_t::replace));
}

// The page only ever shows our host page: navigations away from it (links,
// scripts setting the location) are refused, and frames hold local content
// only, so the channel to the native side is never handed to other content.
class HostPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;
  QUrl allowed;
  std::function<void()> onReload;
  QString appName;  // the title of the page's dialogs

 protected:
  // The page's dialogs are the application's own, over its window.
  void javaScriptAlert(const QUrl&, const QString& msg) override {
    scriptdialogs::alert(dialogParent(), appName, msg);
  }
  bool javaScriptConfirm(const QUrl&, const QString& msg) override {
    return scriptdialogs::confirm(dialogParent(), appName, msg);
  }
  bool javaScriptPrompt(const QUrl&, const QString& msg, const QString& defaultValue, QString* result) override {
    return scriptdialogs::prompt(dialogParent(), appName, msg, defaultValue, result);
  }
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    // A reload of the document (the view's Reload action; the script's own
    // location.reload(), which heads for the page's base address, the bundle;
    // going back or forward to an earlier load) goes through the host, so the
    // new document gets the bundle asked for again and a module of its own.
    if (isMainFrame && (type == NavigationTypeReload || type == NavigationTypeBackForward ||
                        url == allowed)) {
      if (onReload) onReload();
      return false;
    }
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("data") || scheme == QLatin1String("about")) return true;
    if (isMainFrame) return false;
    return url.isLocalFile();
  }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override {
    if (level == ErrorMessageLevel)
      DebugHooks::log("host script error " + QUrl(source).fileName().toStdString() + ":" +
                      std::to_string(line) + " " + message.left(600).toStdString());
  }

 private:
  QWidget* dialogParent() const {
    auto* view = qobject_cast<QWidget*>(parent());
    return view ? view->window() : nullptr;
  }
};

}  // namespace

// The module's way back to the page of one load. Detached when that page goes
// away; from then on events and answers for it are dropped.
class WebScriptHost::Port : public bridge::ScriptHostPort,
                            public std::enable_shared_from_this<WebScriptHost::Port> {
 public:
  explicit Port(WebScriptHost* host) : host_(host) {}

  void attach(NativeChannel* ch) {
    std::lock_guard lock(mu_);
    channel_ = ch;
  }
  void detach() {
    std::lock_guard lock(mu_);
    channel_ = nullptr;
    host_ = nullptr;
  }

  void sendEvent(const std::string& name, bridge::Json body) override {
    std::lock_guard lock(mu_);
    if (!channel_) return;
    NativeChannel* ch = channel_;
    QMetaObject::invokeMethod(
        ch, [ch, n = toQ(name), b = dump(body)] { emit ch->event(n, b); }, Qt::QueuedConnection);
  }

  void reload(const std::string& reason) override {
    std::lock_guard lock(mu_);
    if (!host_) return;
    WebScriptHost* h = host_;
    QMetaObject::invokeMethod(
        h, [h, r = toQ(reason)] { h->reload(r); }, Qt::QueuedConnection);
  }

  void settle(int id, bool ok, const bridge::Json& value, const std::string& code,
              const std::string& message) {
    std::lock_guard lock(mu_);
    if (!channel_) return;
    NativeChannel* ch = channel_;
    QMetaObject::invokeMethod(
        ch,
        [ch, id, ok, v = dump(value), c = toQ(code), m = toQ(message)] {
          emit ch->settled(id, ok, v, c, m);
        },
        Qt::QueuedConnection);
  }

 private:
  std::mutex mu_;
  NativeChannel* channel_ = nullptr;
  WebScriptHost* host_ = nullptr;
};

// ---- NativeChannel ------------------------------------------------------------------

NativeChannel::NativeChannel(std::shared_ptr<bridge::QVNative> module, Settle settle,
                             QString appName, QString bundleURL, QStringList urls, QObject* parent)
    : QObject(parent),
      module_(std::move(module)),
      settle_(std::move(settle)),
      appName_(std::move(appName)),
      bundleURL_(std::move(bundleURL)),
      urls_(std::move(urls)) {}

NativeChannel::~NativeChannel() {
  if (observing_) module_->stopObserving();
}

QString NativeChannel::describe() const {
  const OpenedWords opened = sortOpened(urls_);
  bridge::Json d = {
      {"appName", appName_.toStdString()},
      {"bundle", bundleURL_.toStdString()},
      {"name", bridge::QVNative::kName},
      {"constants", module_->constants()},
      {"methods", bridge::QVNative::describeMethods()},
      {"events", bridge::QVNative::supportedEvents()},
      {"urls", jsonList(opened.urls)},
      {"refused", jsonList(opened.refused)},
  };
  return dump(d);
}

void NativeChannel::open(const QStringList& words) {
  const OpenedWords opened = sortOpened(words);
  emit openURLs(opened.urls, opened.refused);
}

void NativeChannel::call(int id, const QString& method, const QString& argsJson) {
  bridge::Json args = bridge::Json::parse(argsJson.toStdString(), nullptr, false);
  bridge::Promise promise;
  auto done = std::make_shared<std::atomic<bool>>(false);
  Settle settle = settle_;
  promise.resolve = [settle, done, id](bridge::Json value) {
    if (id > 0 && !done->exchange(true)) settle(id, true, value, "", "");
  };
  promise.reject = [settle, done, id](const std::string& code, const std::string& message) {
    if (id > 0 && !done->exchange(true)) settle(id, false, nullptr, code, message);
  };
  if (args.is_discarded() || !module_->invoke(method.toStdString(), args, promise))
    promise.reject("bad_call", "QVNative." + method.toStdString() + ": wrong arguments");
}

void NativeChannel::observe(bool on) {
  if (on == observing_) return;
  observing_ = on;
  if (on)
    module_->startObserving();
  else
    module_->stopObserving();
}

void NativeChannel::started(bool ok, const QString& detail) {
  if (!ok) DebugHooks::log("host " + detail.toStdString());
  emit appStarted(ok, detail);
}

// ---- WebScriptHost ---------------------------------------------------------------------

WebScriptHost::WebScriptHost(BundleLocator locator, ModuleFactory factory, QWidget* parent)
    : QObject(parent), locator_(std::move(locator)), factory_(std::move(factory)) {
  view_ = new QWebEngineView(parent);
  auto* page = new HostPage(view_);
  page->onReload = [this] {
    QMetaObject::invokeMethod(
        this, [this] { reload(QStringLiteral("page")); }, Qt::QueuedConnection);
  };
  view_->setPage(page);
  auto* s = page->settings();
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
  channel_ = new QWebChannel(this);
  page->setWebChannel(channel_);
}

WebScriptHost::~WebScriptHost() {
  if (port_) port_->detach();
  if (native_) {
    channel_->deregisterObject(native_);
    delete native_;
  }
}

QWidget* WebScriptHost::view() const { return view_; }

bridge::QVNative* WebScriptHost::module() const { return native_ ? &native_->module() : nullptr; }

void WebScriptHost::start(const QString& appName, const QStringList& urls) {
  appName_ = appName;
  static_cast<HostPage*>(view_->page())->appName = appName;
  pendingURLs_ = urls;
  load();
}

void WebScriptHost::reload(const QString& reason) {
  DebugHooks::log("host reload " + reason.toStdString());
  // Addresses opened while the page was not ready yet go to the next document.
  load();
}

void WebScriptHost::openURLs(const QStringList& urls) {
  if (urls.isEmpty()) return;
  if (ready_ && native_)
    native_->open(urls);
  else
    pendingURLs_ += urls;
}

void WebScriptHost::load() {
  ready_ = false;
  if (port_) port_->detach();
  if (native_) {
    channel_->deregisterObject(native_);
    delete native_;  // stops the old module's observation; the module goes with it
  }

  auto bundle = locator_();
  if (!bundle) {
    // Where the program cannot find its own folder, its built-in bundle is
    // not looked for anywhere else: say why.
    showProblem(plat::executableDir().empty()
                    ? QStringLiteral("No script bundle was found: %1.").arg(QString::fromUtf8(plat::kOwnFolderUnknown))
                    : QStringLiteral("No script bundle was found."));
    return;
  }
  QFile hostPage(QStringLiteral(":/trovane/host.html"));
  QFile channelJs(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!hostPage.open(QIODevice::ReadOnly) || !channelJs.open(QIODevice::ReadOnly)) {
    showProblem(QStringLiteral("The host page is missing."));
    return;
  }
  QString html = QString::fromUtf8(hostPage.readAll());
  html.replace(QStringLiteral("/*QWEBCHANNEL*/"), QString::fromUtf8(channelJs.readAll()));
  // The previous document runs on until the new one replaces it; under a name
  // of its own, this load's object never hears from it.
  const QString objectName = QStringLiteral("native%1").arg(++loads_);
  html.replace(QStringLiteral("@NATIVE@"), objectName);

  const QUrl bundleURL = QUrl::fromLocalFile(QString::fromStdString(bundle->string()));
  port_ = std::make_shared<Port>(this);
  auto module = factory_(port_);
  std::weak_ptr<Port> weak = port_;
  auto settle = [weak](int id, bool ok, const bridge::Json& value, const std::string& code,
                       const std::string& message) {
    if (auto p = weak.lock()) p->settle(id, ok, value, code, message);
  };
  native_ = new NativeChannel(module, settle, appName_, bundleURL.toString(QUrl::FullyEncoded),
                              pendingURLs_, this);
  pendingURLs_.clear();
  port_->attach(native_);
  connect(native_, &NativeChannel::appStarted, this, [this](bool ok, const QString& detail) {
    ready_ = true;
    if (!pendingURLs_.isEmpty()) native_->open(pendingURLs_);
    pendingURLs_.clear();
    emit appStarted(ok, detail);
  });
  channel_->registerObject(objectName, native_);
  static_cast<HostPage*>(view_->page())->allowed = bundleURL;
  // The page's address is the bundle's own, so the bundle and its "assets"
  // folder load relative to it.
  view_->setHtml(html, bundleURL);
}

void WebScriptHost::showProblem(const QString& text) {
  DebugHooks::log("host " + text.toStdString());
  static_cast<HostPage*>(view_->page())->allowed = QUrl();
  view_->setHtml(QStringLiteral("<html><body style='font:16px sans-serif;padding:2em'>%1</body></html>")
                     .arg(text.toHtmlEscaped()));
  emit appStarted(false, text);
}
