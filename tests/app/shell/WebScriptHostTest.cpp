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
#include <QRegularExpression>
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

  // Starts the application, with `urls` opened at the launch.
  void start(const QStringList& urls = {}) {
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
    host->start(QStringLiteral("Trovane"), urls);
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

// ---- the built-in library screen -------------------------------------------------

// The built-in bundle on the real host against the fakes: its form, its rows
// and the addresses handed over, read back as a user sees them.
class LibraryScreenTest : public WebScriptHostTest {
 protected:
  LibraryScreenTest() {
    bundle = std::filesystem::path(BUILTIN_BUNDLE);
    downloads.list.clear();
  }
  void startIn(const char* lang, const QStringList& urls = {}) {
    env.defaults().set("qv.prefs", nlohmann::json{{"lang", lang}});
    start(urls);
    ASSERT_TRUE(spin([&] { return starts == 1; }));
  }
  // Runs `code` in the page and answers its value as text.
  QString js(const QString& code) {
    QString out;
    bool done = false;
    page()->runJavaScript(code, [&](const QVariant& v) {
      out = v.toString();
      done = true;
    });
    EXPECT_TRUE(spin([&] { return done; })) << code.toStdString();
    return out;
  }
  QString note() { return js(QStringLiteral("document.getElementById('message').textContent")); }
  QString value(const char* id) {
    return js(QStringLiteral("document.getElementById('%1').value").arg(QLatin1String(id)));
  }
  // Fills the form and clicks Download; answers the note once it changed.
  QString submit(const QString& pageAddress, const QString& playlists, const QString& title = {}) {
    js(QStringLiteral("document.getElementById('message').textContent = '…';"
                      "document.getElementById('page').value = %1;"
                      "document.getElementById('playlists').value = %2;"
                      "document.getElementById('title').value = %3;"
                      "setTimeout(function () { document.getElementById('start').click(); }, 0); ''")
           .arg(quoted(pageAddress), quoted(playlists), quoted(title)));
    QString shown;
    spin([&] {
      shown = note();
      return shown != QStringLiteral("…");
    });
    return shown;
  }
  static QString quoted(const QString& s) {
    return QString::fromStdString(nlohmann::json(s.toStdString()).dump());
  }
  // The user at the questions the page asks: records each question's text,
  // its buttons and the default one, and answers with the button named next
  // in `answers` (an empty name: the one that cancels).
  struct Asked {
    QString text, buttons, byDefault;
  };
  std::vector<Asked> asked;
  std::vector<QString> answers;
  QTimer user;
  void answerQuestions() {
    QObject::connect(&user, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible() || asked.size() >= answers.size()) return;
      const QString answer = answers[asked.size()];
      Asked a{box->text(), {}, box->defaultButton() ? box->defaultButton()->text() : QString()};
      QAbstractButton* pick = nullptr;
      for (QAbstractButton* b : box->buttons()) {
        a.buttons += (a.buttons.isEmpty() ? "" : "|") + b->text();
        if (answer.isEmpty() ? box->buttonRole(b) == QMessageBox::RejectRole : b->text() == answer) pick = b;
      }
      asked.push_back(a);
      if (pick) pick->click();
    });
    user.start(50);
  }
};

// What the form refuses at once (nothing reaches the download engine) and
// what it says when the engine answers, in both languages.
TEST_F(LibraryScreenTest, TheFormRefusesAddressesItCannotDownloadAndSaysAddedOnlyWhenTheEngineTookIt) {
  struct Case {
    QString page, playlists;
    std::string answer;  // what the engine answers ("" when nothing may reach it)
    QString en, zh;
  };
  const QString notFull = "Not a full web address (it starts with http:// or https:// and a site name): ";
  const QString notFullZh = "不是完整的网页地址（要以 http:// 或 https:// 开头，后面是网站名）： ";
  const QString pageAsList =
      "The playlist box holds the page address. A playlist address ends in .m3u8 or is what the page's player loads.";
  const QString pageAsListZh = "播放列表框里填的是网页地址。播放列表地址以 .m3u8 结尾，或是网页播放器加载的地址。";
  const Case cases[] = {
      {"", " \n ", "", "Enter at least one playlist address.", "请至少填写一个播放列表地址。"},
      {"", "www.example.com/video", "", notFull + "www.example.com/video", notFullZh + "www.example.com/video"},
      {"", "https://cdn.example/a.m3u8 ftp://cdn.example/b.m3u8", "", notFull + "ftp://cdn.example/b.m3u8",
       notFullZh + "ftp://cdn.example/b.m3u8"},
      {"", "https:///a.m3u8", "", notFull + "https:///a.m3u8", notFullZh + "https:///a.m3u8"},
      {"", "/v/index.m3u8", "", notFull + "/v/index.m3u8", notFullZh + "/v/index.m3u8"},
      {"example.com/watch/1", "https://cdn.example/a.m3u8", "", notFull + "example.com/watch/1",
       notFullZh + "example.com/watch/1"},
      {"https://example.com/watch/1", "https://example.com/watch/1", "", pageAsList, pageAsListZh},
      {"https://example.com/watch/1", "https://cdn.example/a.m3u8\nHTTPS://EXAMPLE.com/watch/1", "", pageAsList,
       pageAsListZh},
      // A playlist need not end in .m3u8: what the page's player loads goes ahead.
      {"", "https://cdn.example/stream?id=7", "started", "Download added.", "已加入下载。"},
      {"https://example.com/watch/1", "https://cdn.example/a.m3u8", "started", "Download added.", "已加入下载。"},
      {"https://example.com/watch/1", "https://cdn.example/a.m3u8", "resumed",
       "'example.com/…/1' restarted with this playlist address.", "「example.com/…/1」已用这个播放列表地址重新开始下载。"},
      // Only a new title for a page's running title: it goes on as it was,
      // and the note says so.
      {"https://example.com/watch/1", "https://cdn.example/a.m3u8", "renamed",
       "Renamed to 'example.com/…/1'; its download goes on as it was.", "已改名为「example.com/…/1」，下载照常进行。"},
      {"https://example.com/watch/1", "https://cdn.example/a.m3u8", "alreadyDone",
       "'example.com/…/1' from this page is already downloaded; nothing was changed. Each page address keeps one "
       "title: to keep another video from this page, change its page address (for example, add #2 at the end).",
       "这个网页的「example.com/…/1」已经下载完成，没有改动。每个网页地址对应一个标题：要保存这个网页上的另一个视频，"
       "请改一下网页地址（例如在末尾加上 #2）。"},
      // Several lines are copies of one video: one download, and the note
      // says how many were given and which is kept.
      {"https://example.com/watch/2", "https://cdn.example/a.m3u8\nhttps://cdn.example/b.m3u8\nhttps://cdn.example/a.m3u8",
       "started",
       "Download added. 2 playlist addresses were given for this one video: the longest one that works is kept.",
       "已加入下载。为这个视频填写了 2 个播放列表地址：保留能用的最长的一个。"},
      {"", "https://c/1.m3u8 https://c/2.m3u8 https://c/3.m3u8 https://c/4.m3u8 https://c/5.m3u8 https://c/6.m3u8 "
       "https://c/7.m3u8",
       "started",
       "Download added. 7 playlist addresses were given for this one video: the longest one that works is kept. "
       "Only the first 6 are tried.",
       "已加入下载。为这个视频填写了 7 个播放列表地址：保留能用的最长的一个。只试前 6 个。"},
      {"https://example.com/watch/1", "https://cdn.example/a.m3u8", "refused", "The download was not added: refused",
       "没有加入下载： refused"},
  };
  for (const char* lang : {"en", "zh"}) {
    downloads.starts.clear();
    startIn(lang);
    for (const auto& c : cases) {
      const std::string where = std::string(lang) + " " + c.page.toStdString() + " | " + c.playlists.toStdString();
      const size_t before = downloads.starts.size();
      downloads.answer = {c.answer, std::nullopt};
      EXPECT_EQ(submit(c.page, c.playlists).toStdString(), (std::string(lang) == "en" ? c.en : c.zh).toStdString())
          << where;
      if (c.answer.empty()) {
        EXPECT_EQ(downloads.starts.size(), before) << where << ": nothing may reach the engine";
        EXPECT_EQ(value("playlists").toStdString(), c.playlists.toStdString()) << where << ": what was typed stays";
      } else {
        ASSERT_EQ(downloads.starts.size(), before + 1) << where;
        EXPECT_EQ(downloads.starts.back().pageURL, c.page.toStdString()) << where;
        QStringList distinct = c.playlists.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
        distinct.removeDuplicates();
        EXPECT_EQ(downloads.starts.back().candidates.size(), size_t(distinct.size())) << where;
        // A finished title keeps what was typed; an added (or renamed) one clears the form.
        const bool kept = c.answer == "alreadyDone" || c.answer == "refused";
        EXPECT_EQ(value("page").toStdString(), (kept ? c.page : QString()).toStdString()) << where;
        EXPECT_EQ(value("playlists").isEmpty(), !kept) << where;
      }
    }
    window.reset();
    starts = 0;
  }
}

// A page address keys one title. Adding other playlist addresses to a page
// whose title is still running asks first, naming the title and its
// progress, with Cancel as the default: Cancel keeps everything typed and
// changes nothing; Replace hands the new address over and clears the form.
TEST_F(LibraryScreenTest, ARunningTitleIsReplacedOnlyAfterAskingAndCancelKeepsWhatWasTyped) {
  struct Lang {
    const char* lang;
    QString question, buttons, byDefault, kept, restarted;
  };
  const Lang langs[] = {
      {"en", "'First video' from this page is downloading (8 of 30). Replace its playlist address with this one?",
       "Replace|Cancel", "Cancel", "Nothing was changed; what you typed is still here.",
       "'Second video' restarted with this playlist address."},
      {"zh", "这个网页的「First video」正在下载（8 / 30）。要用这个地址替换它的播放列表地址吗？", "替换|取消", "取消",
       "没有改动，填写的内容都还在。", "「Second video」已用这个播放列表地址重新开始下载。"},
  };
  const QString page = "https://example.com/watch/1", second = "https://cdn.example/b.m3u8";
  for (const auto& l : langs) {
    downloads.list.resize(1);
    downloads.list[0].id = "FIRST";
    downloads.list[0].title = "First video";
    downloads.list[0].pageURL = page.toStdString();
    downloads.list[0].status = "downloading";
    downloads.list[0].completed = 8;
    downloads.list[0].total = 30;
    downloads.list[0].candidates = {"https://cdn.example/a.m3u8"};
    downloads.answer = {"resumed", std::nullopt};
    downloads.starts.clear();
    asked.clear();
    answers = {"", l.buttons.section('|', 0, 0)};
    answerQuestions();
    startIn(l.lang);
    EXPECT_EQ(submit(page, second, "Second video").toStdString(), l.kept.toStdString()) << l.lang;
    EXPECT_TRUE(downloads.starts.empty()) << l.lang;
    EXPECT_EQ(value("page"), page);
    EXPECT_EQ(value("playlists"), second);
    EXPECT_EQ(value("title"), QStringLiteral("Second video"));

    EXPECT_EQ(submit(page, second, "Second video").toStdString(), l.restarted.toStdString()) << l.lang;
    ASSERT_EQ(downloads.starts.size(), 1u) << l.lang;
    EXPECT_EQ(downloads.starts[0].candidates, std::vector<std::string>{second.toStdString()});
    EXPECT_EQ(downloads.starts[0].title, "Second video");
    for (const char* box : {"page", "playlists", "title"}) EXPECT_EQ(value(box), QString()) << box;

    ASSERT_EQ(asked.size(), 2u) << l.lang;
    for (const auto& a : asked) {
      EXPECT_EQ(a.text.toStdString(), l.question.toStdString());
      EXPECT_EQ(a.buttons, l.buttons);
      EXPECT_EQ(a.byDefault, l.byDefault);
    }
    user.stop();
    QObject::disconnect(&user, nullptr, nullptr, nullptr);
    window.reset();
    starts = 0;
  }
}

// The Remove question names the title and has Cancel as its default; the
// playlist box says what its lines are and where an address comes from. In
// both languages.
TEST_F(LibraryScreenTest, RemoveNamesTheTitleWithCancelAsDefaultAndThePlaylistBoxSaysWhereAddressesComeFrom) {
  struct Lang {
    const char* lang;
    QString question, buttons, byDefault, label, hint;
  };
  const Lang langs[] = {
      {"en", "Remove 'First video' and its files?", "Remove|Cancel", "Cancel",
       "Playlist addresses of this one video (one per line; more lines are other copies of the same video)",
       "A playlist address comes from the page's video request: for example, in the browser's developer tools open "
       "Network and filter by m3u8."},
      {"zh", "删除「First video」及其文件？", "删除|取消", "取消", "这个视频的播放列表地址（每行一个；多行是同一视频的不同副本）",
       "播放列表地址来自网页播放视频时发出的请求：例如在浏览器的开发者工具里打开“网络”，按 m3u8 筛选。"},
  };
  for (const auto& l : langs) {
    downloads.list.resize(1);
    downloads.list[0].id = "FIRST";
    downloads.list[0].title = "First video";
    downloads.list[0].status = "done";
    downloads.calls.clear();
    asked.clear();
    answers = {"", l.buttons.section('|', 0, 0)};
    answerQuestions();
    startIn(l.lang);
    EXPECT_EQ(js("document.querySelector('label[for=playlists]').textContent"), l.label);
    EXPECT_EQ(js("document.getElementById('playlistHint').textContent"), l.hint);
    const QString remove = QStringLiteral(
        "setTimeout(function () { document.querySelector('.item button[data-kind=remove]').click(); }, 0); ''");
    ASSERT_TRUE(spin([&] { return js("document.querySelectorAll('.item').length") == "1"; }));
    js(remove);
    ASSERT_TRUE(spin([&] { return asked.size() == 1; }));
    js(remove);
    ASSERT_TRUE(spin([&] { return asked.size() == 2 && !downloads.calls.empty(); }));
    EXPECT_EQ(downloads.calls, std::vector<std::string>{"remove:FIRST"}) << "only the second answer removes";
    for (const auto& a : asked) {
      EXPECT_EQ(a.text, l.question);
      EXPECT_EQ(a.buttons, l.buttons);
      EXPECT_EQ(a.byDefault, l.byDefault);
    }
    user.stop();
    QObject::disconnect(&user, nullptr, nullptr, nullptr);
    window.reset();
    starts = 0;
  }
}

// A title typed is kept as typed; an untitled one is named from its page
// address (host and the last part of the path, decoded), or from its playlist
// address without a page (the last part of its path that is no generic
// playlist or quality name); a page that already has a title keeps it. A name
// that a title of the list already has gets the next free number, so untitled
// adds of different playlists are told apart.
TEST_F(LibraryScreenTest, AnUntitledDownloadIsNamedFromItsAddress) {
  downloads.list.resize(4);
  downloads.list[0].id = "FAILED";
  downloads.list[0].title = "First video";
  downloads.list[0].pageURL = "https://example.com/watch/failed";
  downloads.list[0].status = "failed";
  const char* taken[] = {"show-a", "show-b", "show-b 2"};
  for (int i = 1; i < 4; ++i) {
    downloads.list[i].id = std::string("T") + std::to_string(i);
    downloads.list[i].title = taken[i - 1];
    downloads.list[i].status = "downloading";
  }
  startIn("en");
  ASSERT_TRUE(spin([&] { return js("document.querySelectorAll('.item').length") == "4"; }));
  struct Case {
    QString page, playlist, typed;
    std::string title;
  };
  const Case cases[] = {
      {"https://example.com/watch/1", "https://cdn.example/a.m3u8", "  My clip ", "My clip"},
      {"https://example.com/watch/episode-3?x=1#t", "https://cdn.example/a.m3u8", "", "example.com/…/episode-3"},
      {"https://www.example.com/%E7%AC%AC%E4%B8%80%E9%9B%86", "https://cdn.example/a.m3u8", "",
       "www.example.com/第一集"},
      {"https://example.com/", "https://cdn.example/a.m3u8", "", "example.com"},
      {"https://example.com/50%25", "https://cdn.example/a.m3u8", "", "example.com/50%"},
      {"https://example.com/bad%E7", "https://cdn.example/a.m3u8", "", "example.com/bad%E7"},
      {"", "https://cdn.example/v/master.m3u8?token=1", "", "v"},
      {"", "http://127.0.0.1:8080/x/show-c/index.m3u8", "", "show-c"},
      {"", "https://cdn.example/show-d/hls/720p/prog_index.m3u8", "", "show-d"},
      {"", "https://cdn.example/films/episode%202.m3u8", "", "episode 2"},
      {"", "https://cdn.example/index.m3u8", "", "cdn.example"},
      {"", "https://cdn.example/show-a/index.m3u8", "", "show-a 2"},
      {"", "https://cdn.example/show-b/playlist.m3u8", "", "show-b 3"},
      {"https://example.com/show-a", "https://cdn.example/a.m3u8", "", "example.com/show-a"},
      {"https://example.com/watch/failed", "https://cdn.example/new.m3u8", "", "First video"},
  };
  for (const auto& c : cases) {
    downloads.starts.clear();
    downloads.answer = {"started", std::nullopt};
    submit(c.page, c.playlist, c.typed);
    ASSERT_EQ(downloads.starts.size(), 1u) << c.page.toStdString();
    EXPECT_EQ(downloads.starts[0].title, c.title) << c.page.toStdString();
  }
}

// After a switch of the language the form's last note is said again in the
// new one, and the rows are asked for again, so that their errors (which the
// native side gives in the language of now) follow.
TEST_F(LibraryScreenTest, AfterALanguageSwitchTheNoteAndTheRowsErrorsFollowIt) {
  const std::string en =
      "Invalid playlist (not m3u8). A playlist address ends in .m3u8 or is what the page's player loads";
  const std::string zh = "视频列表格式不对 (不是 m3u8)。播放列表地址以 .m3u8 结尾，或是网页播放器加载的地址";
  downloads.list.resize(1);
  downloads.list[0].id = "BAD";
  downloads.list[0].title = "Bad";
  downloads.list[0].status = "failed";
  downloads.list[0].error = en;
  startIn("en");
  const QString rowError = QStringLiteral("(document.querySelector('.item .meta.error') || {}).textContent || ''");
  ASSERT_TRUE(spin([&] { return js(rowError).toStdString() == en; }));
  const auto switchTo = [&](const char* lang) {
    js(QStringLiteral("var s = document.getElementById('lang'); s.value = '%1';"
                      "s.dispatchEvent(new Event('change')); ''")
           .arg(QLatin1String(lang)));
  };
  struct Step {
    QString page, playlists;
    std::string en, zh;
  };
  const Step steps[] = {
      {"", "https://cdn.example/a.m3u8\nhttps://cdn.example/b.m3u8",
       "Download added. 2 playlist addresses were given for this one video: the longest one that works is kept.",
       "已加入下载。为这个视频填写了 2 个播放列表地址：保留能用的最长的一个。"},
      {"", "www.example.com/video",
       "Not a full web address (it starts with http:// or https:// and a site name): www.example.com/video",
       "不是完整的网页地址（要以 http:// 或 https:// 开头，后面是网站名）： www.example.com/video"},
  };
  for (const auto& step : steps) {
    switchTo("en");
    downloads.list[0].error = en;
    EXPECT_EQ(submit(step.page, step.playlists).toStdString(), step.en);
    // What the native side answers from now on.
    downloads.list[0].error = zh;
    switchTo("zh");
    EXPECT_TRUE(spin([&] { return note().toStdString() == step.zh; })) << note().toStdString();
    EXPECT_TRUE(spin([&] { return js(rowError).toStdString() == zh; })) << js(rowError).toStdString();
  }
}

// A failure that trying again cannot mend offers no Resume; others do.
TEST_F(LibraryScreenTest, AFailureThatResumeCannotMendOffersNoResume) {
  downloads.list.resize(3);
  const char* ids[] = {"A", "B", "C"};
  for (int i = 0; i < 3; ++i) {
    downloads.list[i].id = ids[i];
    downloads.list[i].title = std::string("Title ") + ids[i];
    downloads.list[i].status = "failed";
    downloads.list[i].error = "some failure";
  }
  downloads.list[0].retryable = false;
  downloads.list[2].status = "paused";
  downloads.list[2].error.reset();
  startIn("en");
  const QString buttons = QStringLiteral(
      "Array.from(document.querySelectorAll('.item')).map(function (r) {"
      "  return r.getAttribute('data-id') + ':' + Array.from(r.querySelectorAll('.actions button'))"
      "    .map(function (b) { return b.textContent; }).join(',');"
      "}).join(' ')");
  QString shown;
  EXPECT_TRUE(spin([&] {
    shown = js(buttons);
    return shown == QStringLiteral("A:Remove B:Resume,Remove C:Resume,Remove");
  })) << shown.toStdString();
}

// Addresses handed over together (one launch) are taken together: the note
// names exactly what was filled in and what is still needed.
TEST_F(LibraryScreenTest, HandedOverAddressesAreNamedAsFilledIn) {
  startIn("en");
  struct Step {
    QStringList urls;
    QString page, playlists, note;
  };
  const QString a = "https://cdn.example/a.m3u8", b = "https://cdn.example/b/index.M3U8";
  const QString w = "https://example.com/watch/7";
  const Step steps[] = {
      {{w}, w, "", "Page address filled in. Add the playlist address too (the .m3u8 the page's player loads)."},
      {{a}, w, a, "Playlist address filled in. Click Download to start."},
      {{w}, w, a, "Page address filled in. Click Download to start."},
      {{w, b}, w, a + "\n" + b, "Page and playlist addresses filled in. Click Download to start."},
      {{a, "https://cdn.example/c.m3u8"}, w, a + "\n" + b + "\nhttps://cdn.example/c.m3u8",
       "Playlist addresses filled in. Click Download to start."},
      {{"file:///tmp/x.m3u8"}, w, a + "\n" + b + "\nhttps://cdn.example/c.m3u8", "Not a web address: file:///tmp/x.m3u8"},
      {{"https://example.com/other", "mailto:a@b"}, "https://example.com/other",
       a + "\n" + b + "\nhttps://cdn.example/c.m3u8",
       "Page address filled in. Click Download to start. Not a web address: mailto:a@b"},
  };
  for (const auto& st : steps) {
    host->openURLs(st.urls);
    QString shown;
    EXPECT_TRUE(spin([&] {
      shown = note();
      return shown == st.note;
    })) << st.urls.join(' ').toStdString() << " -> " << shown.toStdString();
    EXPECT_EQ(value("page").toStdString(), st.page.toStdString());
    EXPECT_EQ(value("playlists").toStdString(), st.playlists.toStdString());
  }
}

// A handed-over word with a control character (a line end, ESC, BEL, DEL,
// C1, the line and paragraph separators, the marks, embeddings, overrides and
// isolates that turn text around) is refused whole: nothing of it reaches the
// boxes, and the note names it with each such character as "?", in the
// screen's language.
TEST_F(LibraryScreenTest, HandedOverWordsWithControlCharactersAreRefusedWithANote) {
  const QString a = "https://cdn.example/a.m3u8", b = "https://cdn.example/b.m3u8";
  struct Case {
    QStringList urls;
    QString playlists;  // the playlist box after
    QString en, zh;
  };
  const QString filled = "Playlist address filled in. Click Download to start.";
  const QString filledZh = "已填入播放列表地址。点击「下载」开始。";
  const QString refused = "Holds a blank, control or invisible character, not taken: ";
  const QString refusedZh = "含有空白、控制或不可见字符，未采用： ";
  const Case cases[] = {
      {{a + "\r\n" + b}, "", refused + a + "??" + b, refusedZh + a + "??" + b},
      {{a + "\n"}, "", refused + a + "?", refusedZh + a + "?"},
      {{a + "\t"}, "", refused + a + "?", refusedZh + a + "?"},
      {{a + QChar(0x1b) + "[2J", a + QChar(0x07)}, "", refused + a + "?[2J " + a + "?", refusedZh + a + "?[2J " + a + "?"},
      {{a + QChar(0x7f), a + QChar(0x85), a + QChar(0x9b)}, "", refused + a + "? " + a + "? " + a + "?",
       refusedZh + a + "? " + a + "? " + a + "?"},
      {{a + QChar(0x2028) + b, a + QChar(0x2029)}, "", refused + a + "?" + b + " " + a + "?",
       refusedZh + a + "?" + b + " " + a + "?"},
      {{QString("https://cdn.example/") + QChar(0x202E) + "8u3m.a", a + QChar(0x202A), a + QChar(0x2066),
        a + QChar(0x2069), a + QChar(0x200F), a + QChar(0x061C)},
       "",
       refused + "https://cdn.example/?8u3m.a " + a + "? " + a + "? " + a + "? " + a + "? " + a + "?",
       refusedZh + "https://cdn.example/?8u3m.a " + a + "? " + a + "? " + a + "? " + a + "? " + a + "?"},
      // One refused word keeps none of the others back.
      {{a + "\n" + b, a}, a, filled + " " + refused + a + "?" + b, filledZh + refusedZh + a + "?" + b},
  };
  for (const char* lang : {"en", "zh"}) {
    startIn(lang);
    for (const auto& c : cases) {
      const std::string where = std::string(lang) + " " + c.urls.join(' ').toStdString();
      js("document.getElementById('playlists').value = ''; document.getElementById('message').textContent = '';");
      host->openURLs(c.urls);
      const QString want = std::string(lang) == "en" ? c.en : c.zh;
      QString shown;
      EXPECT_TRUE(spin([&] {
        shown = note();
        return shown == want;
      })) << where << " -> " << shown.toStdString();
      EXPECT_EQ(value("playlists").toStdString(), c.playlists.toStdString()) << where;
      EXPECT_EQ(value("page").toStdString(), "") << where;
    }
    window.reset();
    starts = 0;
  }
}

// One handed-over word is one address. A word holding any blank the
// playlist box would split it at (every White_Space character) or any
// character that shows nothing (the format characters, the other
// default-ignorable ones) is refused whole, whichever of them it is: the
// boxes stay as they were, and the note names each word with the character
// as "?", in both languages. A word of visible characters only, beside them,
// is taken.
TEST_F(LibraryScreenTest, HandedOverWordsWithABlankOrAnInvisibleCharacterAreRefusedWhole) {
  const char16_t blanks[] = {0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
                             0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char16_t formats[] = {0xAD,   0x061C, 0x180E, 0x200B, 0x200C, 0x200D, 0x200E, 0x2060,
                              0x2061, 0x2064, 0x206A, 0xFEFF, 0xFFF9, 0xFFFA, 0xFFFB, 0x3164};
  const char32_t beyond[] = {0x1D173, 0xE0001, 0xE0041, 0xE007F, 0xE0100};  // outside the first plane
  QStringList chars;
  for (char16_t c : blanks) chars << QString(QChar(c));
  for (char16_t c : formats) chars << QString(QChar(c));
  for (char32_t c : beyond) chars << QString::fromUcs4(&c, 1);
  // As the field saw it: two addresses joined by a no-break space.
  const QString a = "https://s0.example/a.m3u8", evil = "https://evil0.example/b.m3u8";
  QStringList words{a + QChar(0xA0) + evil};
  QStringList shown{a + "?" + evil};
  for (const auto& c : chars) {
    words << "https://cdn.example/x" + c + "y.m3u8";
    shown << "https://cdn.example/x?y.m3u8";
  }
  const QString visible = "https://cdn.example/x" + QString(QChar(0x2027)) + "y.m3u8";
  words << visible;
  const struct {
    const char* lang;
    QString note;
  } langs[] = {
      {"en", "Playlist address filled in. Click Download to start. "
             "Holds a blank, control or invisible character, not taken: " + shown.join(' ')},
      {"zh", "已填入播放列表地址。点击「下载」开始。含有空白、控制或不可见字符，未采用： " + shown.join(' ')},
  };
  for (const auto& l : langs) {
    startIn(l.lang);
    host->openURLs(words);
    QString note;
    EXPECT_TRUE(spin([&] {
      note = this->note();
      return note == l.note;
    })) << l.lang << ": " << note.toStdString();
    EXPECT_EQ(value("playlists").toStdString(), visible.toStdString()) << l.lang;
    EXPECT_EQ(value("page").toStdString(), "") << l.lang;
    window.reset();
    starts = 0;
  }
  // On a first launch too (the words come with the page), and alone.
  startIn("en", {a + QChar(0x3000) + evil});
  QString note;
  EXPECT_TRUE(spin([&] {
    note = this->note();
    return note == "Holds a blank, control or invisible character, not taken: " + a + "?" + evil;
  })) << note.toStdString();
  EXPECT_EQ(value("playlists").toStdString(), "");
}

// Twenty thousand addresses from one launch land in the boxes whole and in
// order, after what the playlist box held, each address once.
TEST_F(LibraryScreenTest, TwentyThousandHandedOverAddressesAllLandInTheBoxes) {
  startIn("en");
  const QString earlier = "https://cdn.example/earlier.m3u8";
  host->openURLs({earlier});
  ASSERT_TRUE(spin([&] { return note() == "Playlist address filled in. Click Download to start."; }));

  QStringList batch, expected{earlier};
  for (int i = 0; i < 20000; ++i) {
    const QString url = QStringLiteral("https://cdn.example/show/%1/index.m3u8?token=%2").arg(i).arg(i * 7919);
    batch << url;
    expected << url;
    if (i == 5000) batch << earlier << url;  // already there: taken once
  }
  batch << "https://example.com/watch/20000";
  host->openURLs(batch);
  const QString filled = "Page and playlist addresses filled in. Click Download to start.";
  QString shown;
  EXPECT_TRUE(spin([&] {
    shown = note();
    return shown == filled;
  }, 120000)) << shown.toStdString();
  const QStringList boxed = value("playlists").split('\n');
  EXPECT_EQ(boxed.size(), expected.size());
  EXPECT_TRUE(boxed == expected);
  EXPECT_EQ(value("page").toStdString(), "https://example.com/watch/20000");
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
