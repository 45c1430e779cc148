// The start benchmark's peer: the least a program needs to show the built-in
// library page, a Qt WebEngine window with the host page and the bundle over
// a web channel, and nothing of the application's core. Its native object
// answers the page as the application would with an empty library: list()
// gives [], every other method that answers gives null.
//
// Usage: trovane_start_peer <description.json>
//   the native module's methods and events as trovane_bridge_describe prints
//   them; the bundle folder is $TROVANE_BUNDLE_DIR (main.jsbundle there).
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineView>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

class Native final : public QObject {
  Q_OBJECT
 public:
  Native(QJsonObject description, QObject* parent) : QObject(parent), d_(std::move(description)) {}

 public slots:
  QString describe() const { return QString::fromUtf8(QJsonDocument(d_).toJson(QJsonDocument::Compact)); }
  void call(int id, const QString& method, const QString&) {
    if (id <= 0) return;
    emit settled(id, true, method == QStringLiteral("list") ? QStringLiteral("[]") : QStringLiteral("null"), {}, {});
  }
  void observe(bool) {}
  void started(bool, const QString&) {}

 signals:
  void settled(int id, bool ok, const QString& valueJson, const QString& code, const QString& message);
  void event(const QString& name, const QString& bodyJson);
  void openURLs(const QStringList& urls);

 private:
  QJsonObject d_;
};

// As the application does: Chromium refuses its sandbox as root and has no GPU
// under a virtual display.
void configureWebEngine() {
  if (geteuid() != 0 || std::getenv("QTWEBENGINE_DISABLE_SANDBOX")) return;
  const char* given = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  std::string flags = given ? given : "--disable-gpu";
  if (flags.find("--no-sandbox") == std::string::npos) flags += " --no-sandbox";
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <description.json>\n", argv[0]);
    return 2;
  }
  configureWebEngine();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);

  QFile file(QString::fromLocal8Bit(argv[1]));
  const char* bundleDir = std::getenv("TROVANE_BUNDLE_DIR");
  QFile host(QStringLiteral(":/trovane/host.html"));
  QFile channelJs(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!bundleDir || !file.open(QIODevice::ReadOnly) || !host.open(QIODevice::ReadOnly) ||
      !channelJs.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "start peer: missing description, bundle folder or host page\n");
    return 2;
  }
  const QUrl bundle = QUrl::fromLocalFile(QString::fromLocal8Bit(bundleDir) + QStringLiteral("/main.jsbundle"));
  QJsonObject d = QJsonDocument::fromJson(file.readAll()).object();
  d[QStringLiteral("appName")] = QStringLiteral("Trovane");
  d[QStringLiteral("bundle")] = bundle.toString(QUrl::FullyEncoded);
  d[QStringLiteral("urls")] = QJsonArray();
  d[QStringLiteral("constants")] = QJsonObject{{"locale", "en"}, {"appVersion", "0"}, {"appBuild", "0"},
                                               {"runtime", ""}, {"otaProgress", true}, {"watchProgress", true},
                                               {"prefs", QJsonObject()}, {"debug", QJsonObject()}};

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Trovane"));
  window.resize(1100, 760);
  auto* view = new QWebEngineView(&window);
  auto* channel = new QWebChannel(view);
  view->page()->setWebChannel(channel);
  channel->registerObject(QStringLiteral("native1"), new Native(d, channel));
  QString html = QString::fromUtf8(host.readAll());
  html.replace(QStringLiteral("/*QWEBCHANNEL*/"), QString::fromUtf8(channelJs.readAll()));
  html.replace(QStringLiteral("@NATIVE@"), QStringLiteral("native1"));
  window.setCentralWidget(view);
  window.show();
  view->setHtml(html, bundle);
  return app.exec();
}

#include "start_peer.moc"
