// The script host on a real web view (needs a display: run under xvfb-run).
#include "app/shell/WebScriptHost.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdlib>
#include <unistd.h>

#include "BridgeFakes.h"
#include "TestEnv.h"
#include "app/desktop/QtMainExecutor.h"
#include "app/shell/SceneDelegate.h"
#include "app/shell/ScriptDialogs.h"
#include "platform/Files.h"
#include "platform/Shared.h"

namespace {

QApplication& app() {
  static int argc = 1;
  static char name[] = "web_host_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    if (geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return new QApplication(argc, argv);
  }();
  return *a;
}

// Runs the event loop until `done` holds or the limit passes; answers done().
bool spin(const std::function<bool()>& done, int limitMs = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limitMs) app().processEvents(QEventLoop::AllEvents, 20);
  return done();
}

class WebScriptHostTest : public ::testing::Test {
 protected:
  WebScriptHostTest() {
    app();
    plat::MainExecutor::setMain(&executor);
    bundle = tmp / "main.jsbundle";
    // The page logs every download list it receives.
    EXPECT_TRUE(plat::writeAtomic(bundle, R"JS(
      AppRegistry.registerComponent("Trovane", function () {
        window.listening = QVNative.addListener("QVDownloadsChanged", function (items) {
          QVNative.log("list " + items.length);
        });
        Linking.getInitialURL().then(function (url) { if (url) QVNative.log("url " + url); });
        Linking.addEventListener("url", function (e) { QVNative.log("url " + e.url); });
      });
    )JS"));
    downloads.list.resize(1);
    downloads.list[0].id = "A";
    downloads.list[0].status = "done";
  }
  ~WebScriptHostTest() override {
    window.reset();  // the host and its view with it
    app().processEvents();
    plat::MainExecutor::setMain(&env.exec());
  }

  void start() {
    window = std::make_unique<QWidget>();
    host = new WebScriptHost(
        [this]() -> std::optional<std::filesystem::path> {
          ++located;
          return bundle;
        },
        [this](std::shared_ptr<bridge::ScriptHostPort> port) {
          ++modules;
          return bridge::QVNative::create(std::move(port), {&downloads, &player, &subs, &updater});
        },
        window.get());
    QObject::connect(host, &WebScriptHost::appStarted,
                     [this](bool ok, const QString&) { starts += ok ? 1 : 0; });
    host->start(QStringLiteral("Trovane"));
  }
  int logged(const std::string& line) {
    const std::string log = plat::readFile(plat::downloadRoot() / "debug.log").value_or("");
    const std::string needle = " js " + line + "\n";
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  int listsLogged() { return logged("list 1"); }
  QWebEnginePage* page() { return static_cast<QWebEngineView*>(host->view())->page(); }

  testsupport::TestEnv env;
  testsupport::TempDir tmp;
  QtMainExecutor executor;
  std::filesystem::path bundle;
  fakes::Downloads downloads;
  fakes::Player player;
  fakes::Subtitles subs;
  fakes::Updater updater;
  std::unique_ptr<QWidget> window;
  WebScriptHost* host = nullptr;  // owned by the window
  int located = 0, modules = 0, starts = 0;
};

// However the page gets reloaded (the view's own Reload action, the script
// reloading its document, going back to an earlier load), the host loads it afresh: it asks for the bundle
// again and gives the new document a new module, whose first listener gets the
// current download list at once.
TEST_F(WebScriptHostTest, EveryReloadOfThePageAsksForTheBundleAndStartsAFreshModule) {
  start();
  ASSERT_TRUE(spin([&] { return starts == 1 && listsLogged() == 1; }))
      << starts << " " << listsLogged();
  EXPECT_EQ(located, 1);
  EXPECT_EQ(modules, 1);

  const std::function<void()> reloads[] = {
      [&] { page()->triggerAction(QWebEnginePage::Reload); },
      [&] { page()->runJavaScript(QStringLiteral("location.reload()")); },
      [&] {
        ASSERT_TRUE(page()->action(QWebEnginePage::Back)->isEnabled());
        page()->triggerAction(QWebEnginePage::Back);
      },
  };
  int round = 1;
  for (const auto& reload : reloads) {
    ++round;
    reload();
    EXPECT_TRUE(spin([&] { return starts == round && listsLogged() == round; }))
        << "round " << round << ": " << starts << " starts, " << listsLogged() << " lists";
    EXPECT_EQ(located, round);
    EXPECT_EQ(modules, round);
    spin([&] { return downloads.observers == 1; }, 20000);
    EXPECT_EQ(downloads.observers, 1) << "only the new module observes";
  }
}

// The old document runs on for a moment after a reload has begun; what it
// sends then (here: its last listener removed, a new one added) never reaches
// the new document's module, whose own first listener gets the list.
TEST_F(WebScriptHostTest, TheOldDocumentCannotReachTheNextOnesModule) {
  start();
  ASSERT_TRUE(spin([&] { return starts == 1 && listsLogged() == 1; }));
  host->reload(QStringLiteral("ota"));
  page()->runJavaScript(QStringLiteral(
      "window.listening.remove(); QVNative.addListener('QVOTAProgress', function () {});"));
  EXPECT_TRUE(spin([&] { return starts == 2 && listsLogged() == 2; }))
      << starts << " starts, " << listsLogged() << " lists";
  EXPECT_EQ(modules, 2);
}

// An address opened while the page was not ready yet reaches the script side
// even when the page is reloaded before it got ready.
TEST_F(WebScriptHostTest, AnAddressOpenedBeforeAReloadReachesTheNextDocument) {
  start();
  host->openURL(QStringLiteral("trovane://open/early"));
  host->reload(QStringLiteral("ota"));
  EXPECT_TRUE(spin([&] { return logged("url trovane://open/early") == 1; }));
  host->openURL(QStringLiteral("trovane://open/later"));
  EXPECT_TRUE(spin([&] { return logged("url trovane://open/later") == 1; }));
  EXPECT_EQ(logged("url trovane://open/early"), 1);
}

// The page's alert, confirm and prompt open as the application's own dialogs:
// its name as the title, the page's message as plain text, no address of the
// bundle, buttons in the UI language, and the action a confirmation names on
// its button. Each is answered through the dialog, as a user would.
TEST_F(WebScriptHostTest, ScriptDialogsAreTheApplicationsOwn) {
  env.defaults().set("qv.prefs", nlohmann::json{{"lang", "en"}});
  ASSERT_TRUE(plat::writeAtomic(bundle, R"JS(
    AppRegistry.registerComponent("Trovane", function () {
      setTimeout(function () {
        alert("Saved <b>all</b>");
        QVNative.log("confirm named " + confirm("Remove this download and its files?", { action: "Remove" }));
        QVNative.log("confirm plain " + confirm("Go on?"));
        QVNative.log("prompt " + JSON.stringify(prompt("Your name?", "Ann")));
        QVNative.log("prompt cancelled " + JSON.stringify(prompt("Again?", "x")));
      }, 0);
    });
  )JS"));
  struct Shown {
    QString title, text, buttons;
  };
  std::vector<Shown> shown;
  // The user: reads each dialog, then answers it with the button named in
  // turn (an empty name: the one that cancels).
  const QString answers[] = {"OK", "Remove", "", "OK", ""};
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || shown.size() >= std::size(answers)) return;
    const QString answer = answers[shown.size()];
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      Shown s{box->windowTitle(), box->text(), {}};
      QAbstractButton* pick = nullptr;
      for (QAbstractButton* b : box->buttons()) {
        s.buttons += (s.buttons.isEmpty() ? "" : "|") + b->text();
        if (answer.isEmpty() ? box->buttonRole(b) == QMessageBox::RejectRole : b->text() == answer) pick = b;
      }
      EXPECT_EQ(box->textFormat(), Qt::PlainText);
      shown.push_back(s);
      if (pick) pick->click();
    } else if (auto* input = qobject_cast<QInputDialog*>(modal)) {
      shown.push_back({input->windowTitle(), input->labelText() + "=" + input->textValue(),
                       input->okButtonText() + "|" + input->cancelButtonText()});
      if (answer.isEmpty()) {
        input->reject();
      } else {
        input->setTextValue("Bea");
        input->accept();
      }
    }
  });
  user.start(50);
  start();
  ASSERT_TRUE(spin([&] { return logged("prompt cancelled null") == 1; })) << shown.size() << " dialogs";
  EXPECT_EQ(logged("confirm named true"), 1);
  EXPECT_EQ(logged("confirm plain false"), 1);
  EXPECT_EQ(logged("prompt \"Bea\""), 1);
  const Shown want[] = {
      {"Trovane", "Saved <b>all</b>", "OK"},
      {"Trovane", "Remove this download and its files?", "Remove|Cancel"},
      {"Trovane", "Go on?", "OK|Cancel"},
      {"Trovane", "Your name?=Ann", "OK|Cancel"},
      {"Trovane", "Again?=x", "OK|Cancel"},
  };
  ASSERT_EQ(shown.size(), std::size(want));
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].title, want[i].title) << i;
    EXPECT_EQ(shown[i].text, want[i].text) << i;
    EXPECT_EQ(shown[i].buttons, want[i].buttons) << i;
    EXPECT_FALSE((shown[i].title + shown[i].text).contains("file:")) << i;
  }
}

// What the host page hands over for a confirmation, read back: the action
// name only when it is marked whole and short enough for a button.
TEST(ScriptDialogs, AConfirmationNamesItsActionOnlyWhenMarkedWhole) {
  using scriptdialogs::readConfirmation;
  using scriptdialogs::withAction;
  struct Case {
    QString text, message, action;
  };
  const QString longName(scriptdialogs::kMaxAction + 1, 'x');
  const Case cases[] = {
      {"Go on?", "Go on?", ""},
      {withAction("Remove", "Remove it?"), "Remove it?", "Remove"},
      {withAction("  Remove \n all ", "Sure?"), "Sure?", "Remove all"},
      {withAction("", "Sure?"), "Sure?", ""},
      {withAction(longName, "Sure?"), "Sure?", ""},
      {QString("\x1b" "action:Remove"), QString("\x1b" "action:Remove"), ""},  // no end mark
  };
  for (const auto& c : cases) {
    const auto got = readConfirmation(c.text);
    EXPECT_EQ(got.message, c.message) << c.text.toStdString();
    EXPECT_EQ(got.action, c.action) << c.text.toStdString();
  }
}

// A later launch brings the window forward: out of the minimised state, but a
// maximised window stays maximised.
TEST_F(WebScriptHostTest, BringingTheWindowForwardKeepsItMaximised) {
  fakes::NoServices services;
  SceneDelegate scene(services, [this](std::shared_ptr<bridge::ScriptHostPort> port) {
    return bridge::QVNative::create(std::move(port), {&downloads, &player, &subs, &updater});
  });
  scene.connectScene({});
  QMainWindow* w = scene.window();
  w->showMaximized();
  scene.bringForward();
  EXPECT_TRUE(w->isMaximized());
  EXPECT_TRUE(w->isVisible());
  w->setWindowState(w->windowState() | Qt::WindowMinimized);
  scene.bringForward();
  EXPECT_FALSE(w->isMinimized());
  EXPECT_TRUE(w->isMaximized());
}

}  // namespace
