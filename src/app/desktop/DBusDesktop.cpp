// The D-Bus calls behind the sleep and screen inhibitors and the completion notices.
#include "app/desktop/DBusDesktop.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QVariantMap>

#include "platform/Shared.h"

namespace {

// Talks to four desktop services and keeps what each one needs to undo or replace a request later:
// a file descriptor from logind, a request path from the portal, a cookie from the screen saver
// and notification ids per request. The hold() calls block, since they return whether something is
// held, while release() and the notices are sent without waiting for the answer. Holding twice or
// releasing twice does no harm, and the inhibitors' destructors rely on that when they call
// release().
QString qs(const std::string& s) { return QString::fromStdString(s); }

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindInterface = "org.freedesktop.login1.Manager";

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalInterface = "org.freedesktop.portal.Inhibit";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// Separate bits of the portal's flags argument, so 4 + 8 = 12 asks for both at once. They are
// unsigned because the argument goes out as a D-Bus uint32; a plain int would change the call's
// signature.
constexpr unsigned kPortalSuspend = 4;
constexpr unsigned kPortalIdle = 8;

constexpr const char* kNoticeService = "org.freedesktop.Notifications";
constexpr const char* kNoticePath = "/org/freedesktop/Notifications";
constexpr const char* kNoticeInterface = "org.freedesktop.Notifications";

}  // namespace

// ---------------------------------------------------------------- inhibitor

DBusSleepInhibitor::DBusSleepInhibitor()
    : DBusSleepInhibitor(QDBusConnection::systemBus(), QDBusConnection::sessionBus()) {}

DBusSleepInhibitor::DBusSleepInhibitor(QDBusConnection system, QDBusConnection session)
    : system_(std::move(system)), session_(std::move(session)) {}

DBusSleepInhibitor::~DBusSleepInhibitor() { release(); }

// Falls through to the portal when the system bus is not connected or logind gives no usable
// descriptor. Each attempt may block the main thread for kTimeoutMs, so with both services silent
// the call takes about 2 x 2000 ms = 4 s. While something is held, a new reason is ignored.
bool DBusSleepInhibitor::hold(const std::string& reason) {
  if (kind_ != Kind::none) return true;
  if (system_.isConnected()) {
    QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindInterface, "Inhibit");
    call << QString("sleep:idle") << QString(DBusNoticeSender::kAppName) << qs(reason) << QString("block");
    const QDBusReply<QDBusUnixFileDescriptor> reply = system_.call(call, QDBus::Block, kTimeoutMs);
    if (reply.isValid() && reply.value().isValid()) {
      // logind keeps the inhibitor for as long as the descriptor is open; this copy keeps it open
      // after the reply goes out of scope.
      fd_ = reply.value();
      kind_ = Kind::logind;
      return true;
    }
    DebugHooks::log("inhibit: logind refused: " + reply.error().message().toStdString());
  }
  if (session_.isConnected()) {
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalInterface, "Inhibit");
    QVariantMap options;
    options.insert("reason", qs(reason));
    call << QString() << kPortalSuspend + kPortalIdle << options;
    const QDBusReply<QDBusObjectPath> reply = session_.call(call, QDBus::Block, kTimeoutMs);
    // release() needs this path to close the request, so a reply without one counts as a refusal.
    if (reply.isValid() && !reply.value().path().isEmpty()) {
      portalHandle_ = reply.value().path();
      kind_ = Kind::portal;
      return true;
    }
    DebugHooks::log("inhibit: portal refused: " + reply.error().message().toStdString());
  }
  return false;
}

void DBusSleepInhibitor::release() {
  switch (kind_) {
    case Kind::logind:
      fd_ = QDBusUnixFileDescriptor();  // the last copy closes the descriptor
      break;
    case Kind::portal:
      // Closing the request ends the inhibition; nothing waits for the answer.
      session_.asyncCall(
          QDBusMessage::createMethodCall(kPortalService, portalHandle_, kRequestInterface, "Close"));
      portalHandle_.clear();
      break;
    case Kind::none:
      break;
  }
  kind_ = Kind::none;
}

// ---------------------------------------------------------------- notices

DBusNoticeSender::DBusNoticeSender() : DBusNoticeSender(QDBusConnection::sessionBus()) {}

DBusNoticeSender::DBusNoticeSender(QDBusConnection session) : session_(std::move(session)) {}

// Asks the server once, on the first notice, and keeps the answer for the sender's lifetime, the
// fallback for a failed query included. That first call can block for up to a second.
bool DBusNoticeSender::bodyMarkup() {
  if (!markup_) {
    const QDBusMessage call =
        QDBusMessage::createMethodCall(kNoticeService, kNoticePath, kNoticeInterface, "GetCapabilities");
    const QDBusReply<QStringList> reply = session_.call(call, QDBus::Block, 1000);
    // Without an answer, escape: an entity shown as text beats text taken as markup.
    markup_ = !reply.isValid() || reply.value().contains("body-markup");
  }
  return *markup_;
}

void DBusNoticeSender::post(const std::string& requestId, const std::string& title, const std::string& body) {
  if (!session_.isConnected()) return;
  const std::string shown = bodyMarkup() ? escapeNoticeMarkup(body) : body;
  // Notify checks its arguments by position and type: the replaced id must go out as uint32, and
  // the closing -1, which leaves the expiry time to the server, as int32.
  QDBusMessage call = QDBusMessage::createMethodCall(kNoticeService, kNoticePath, kNoticeInterface, "Notify");
  QVariantMap hints;
  hints.insert("sound-name", QString("complete-download"));
  hints.insert("category", QString("transfer.complete"));
  const auto known = ids_->find(requestId);
  // 0 asks for a new notice. If the server answered the first notice of a request with 17, the
  // next one with the same requestId goes out with 17 and takes its place.
  const unsigned replaces = known == ids_->end() ? 0u : known->second;
  // The summary is plain text for every server; only the body may be markup.
  call << QString(kAppName) << replaces << QString() << qs(title) << qs(shown) << QStringList() << hints
       << static_cast<int>(-1);
  // The watcher has no parent, so the handler below has to free it, and does so with deleteLater()
  // because the watcher is still emitting its signal at that point.
  auto* watcher = new QDBusPendingCallWatcher(session_.asyncCall(call));
  // A weak reference lets an answer that arrives after the sender is gone find no map and be
  // dropped.
  std::weak_ptr<std::map<std::string, unsigned>> ids = ids_;
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [ids, requestId, watcher] {
    const QDBusPendingReply<unsigned> reply = *watcher;
    if (reply.isValid()) {
      if (auto map = ids.lock()) (*map)[requestId] = reply.value();
    } else {
      DebugHooks::log("notice failed: " + reply.error().message().toStdString());
    }
    watcher->deleteLater();
  });
}

// ---------------------------------------------------------------- screen

namespace {
constexpr const char* kScreenSaverService = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kScreenSaverInterface = "org.freedesktop.ScreenSaver";
}  // namespace

DBusScreenInhibitor::DBusScreenInhibitor() : DBusScreenInhibitor(QDBusConnection::sessionBus()) {}
DBusScreenInhibitor::DBusScreenInhibitor(QDBusConnection session) : session_(std::move(session)) {}
DBusScreenInhibitor::~DBusScreenInhibitor() { release(); }

bool DBusScreenInhibitor::hold(const std::string& reason) {
  if (cookie_) return true;
  if (!session_.isConnected()) return false;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface, "Inhibit");
  call << QStringLiteral("Trovane") << QString::fromStdString(reason);
  QDBusReply<unsigned> reply = session_.call(call, QDBus::Block, DBusSleepInhibitor::kTimeoutMs);
  if (!reply.isValid()) {
    DebugHooks::log("screen inhibitor refused: " + reply.error().message().toStdString());
    return false;
  }
  // The optional marks the hold, not the number in it, so a cookie of 0 would still count as held
  // and be given back.
  cookie_ = reply.value();
  return true;
}

void DBusScreenInhibitor::release() {
  if (!cookie_) return;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface, "UnInhibit");
  call << *cookie_;
  session_.asyncCall(call);
  cookie_.reset();
}
