// The real application under a virtual display: a test bundle installed
// through the updater's state file drives a download against a loopback HLS
// fixture through QVNative and reports through "log"; a second launch hands
// its URL to the running one; the built-in library screen draws.
#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QProcess>
#include <QSet>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "DesktopSession.h"
#include "FakeHttpServer.h"
#include "PrivateSoundServer.h"
#include "TestEnv.h"
#include "platform/Files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "shell_e2e_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return *a;
}

std::string tsSegment(char fill) {
  std::string s;
  for (int p = 0; p < 20; ++p) {
    s += '\x47';
    s += std::string(187, fill);
  }
  return s;
}

testsupport::FakeResponse answer(std::string body, std::string type) {
  testsupport::FakeResponse r;
  r.body = std::move(body);
  r.contentType = std::move(type);
  return r;
}

class App {
 public:
  explicit App(const fs::path& home) : home_(home) {
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
  }
  ~App() {
    // Runs stay on this machine (the application refuses and logs the rest).
    EXPECT_EQ(logText().find("refused a connection"), std::string::npos) << logText();
    for (auto* p : procs_) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
      delete p;
    }
  }

  fs::path data() const { return home_ / "data" / "Ondavi"; }
  fs::path log() const { return data() / "Trovane" / "debug.log"; }

  // `ownStderr`: the process's standard error is kept for the test to read.
  QProcess* launch(const QStringList& args, bool ownStderr = false) {
    auto* p = new QProcess();
    p->setProcessEnvironment(environment());
    p->setProcessChannelMode(ownStderr ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    p->setStandardOutputFile(QProcess::nullDevice());
    p->start(QStringLiteral(TROVANE_EXE), args);
    procs_.push_back(p);
    return p;
  }

  // Runs the application to its end with no display at all (nothing could
  // open a window); its exit code (-1: it did not end in time), standard
  // output and standard error.
  struct Run {
    int code;
    QString out, err;
  };
  Run runWithoutDisplay(const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = environment();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(v);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(QStringLiteral(TROVANE_EXE), args);
    if (!p.waitForFinished(20000)) {
      p.kill();
      p.waitForFinished(5000);
      return {-1, {}, {}};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
  }

  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home_.string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((home_ / "data").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home_ / "config").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((home_ / "run").string()));
    // Sound servers are found by the runtime folder only, never a desktop's.
    for (const char* v : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE"})
      env.remove(v);
    env.insert("LANGUAGE", "en_US");
    env.insert("TROVANE_LOOPBACK_ONLY", "1");
    env.remove("TROVANE_BUNDLE_DIR");
    return env;
  }

  std::string logText() const { return plat::readFile(log()).value_or(""); }

  // A sound server of this home's session (its sockets in the runtime
  // folder), with one output that plays into nothing; false when it did not
  // come up. It goes with the App.
  bool startSoundServer() { return sound_.start(environment(), home_ / "sound"); }

  // pactl against this home's sound server: its exit code and output.
  std::pair<int, QString> pactl(const QStringList& args) const { return testsupport::pactl(environment(), args); }

  // Waits until the debug log holds `needle` (true) or the time is up.
  bool waitForLog(const std::string& needle, std::chrono::seconds limit = 60s) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const bool late = std::chrono::steady_clock::now() >= until;
      if (logText().find(needle) != std::string::npos) return true;
      if (late) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

 private:
  fs::path home_;
  std::vector<QProcess*> procs_;
  testsupport::PrivateSoundServer sound_;
};

// Installs the built-in library screen with a driver script in front of it as
// the current over-the-air bundle, `marker` in the driver replaced by `value`.
void installLibraryWith(const App& trovane, const std::string& driverFile, const std::string& marker,
                        const std::string& value) {
  auto driver = plat::readFile(driverFile);
  auto builtin = plat::readFile(std::string(BUILTIN_BUNDLE));
  ASSERT_TRUE(driver && builtin);
  std::string bundle = *driver + *builtin;
  auto at = bundle.find(marker);
  ASSERT_NE(at, std::string::npos);
  bundle.replace(at, marker.size(), value);
  const fs::path version = trovane.data() / "ota" / "ui";
  fs::create_directories(version);
  ASSERT_TRUE(plat::writeAtomic(version / "main.jsbundle", bundle));
  nlohmann::json state = {{"current", "ui"}, {"trial", false}, {"trialBoots", 0},
                          {"bad", nlohmann::json::array()}, {"appBuild", TROVANE_BUILD}};
  ASSERT_TRUE(plat::writeAtomic(trovane.data() / "ota" / "state.json", state.dump()));
}

// The form driver adds `playlist` through the form.
void installDrivenLibrary(const App& trovane, const std::string& playlist) {
  installLibraryWith(trovane, E2E_DRIVER, "@PLAYLIST@", playlist);
}

// The form reporter logs what the form shows; with `play`, it downloads what
// the playlist box holds under that title and plays it.
void installReportedLibrary(const App& trovane, const std::string& play = "") {
  installLibraryWith(trovane, E2E_REPORTER, "@PLAY@", play);
}

// The form reporter (downloading nothing by itself) with the rows reporter
// beside it, which also says where the boxes and the Download button are.
void installWatchedLibrary(const App& trovane) {
  auto rows = plat::readFile(std::string(E2E_ROWS));
  ASSERT_TRUE(rows);
  installLibraryWith(trovane, E2E_REPORTER, "@PLAY@", "");
  const fs::path bundle = trovane.data() / "ota" / "ui" / "main.jsbundle";
  auto installed = plat::readFile(bundle);
  ASSERT_TRUE(installed);
  ASSERT_TRUE(plat::writeAtomic(bundle, *rows + *installed));
}

// The newest centre the rows reporter logged for `what` ("page", "playlists",
// "start"), as "x y"; empty when none was logged.
QStringList centreOf(const std::string& log, const std::string& what) {
  const auto at = log.rfind("js ui at ");
  if (at == std::string::npos) return {};
  const std::string line = log.substr(at, log.find('\n', at) - at);
  const auto key = line.find(" " + what + "=");
  if (key == std::string::npos) return {};
  const std::string xy = line.substr(key + what.size() + 2, line.find(' ', key + 1) - key - what.size() - 2);
  return QString::fromStdString(xy).split(',');
}

// The last form line the form reporter logged.
std::string lastFormLine(const std::string& log) {
  const auto at = log.rfind("js ui form ");
  if (at == std::string::npos) return {};
  return log.substr(at, log.find('\n', at) - at);
}

// What the last form line says a box ("page", "playlists") holds.
std::string formValue(const std::string& log, const std::string& what) {
  const std::string line = lastFormLine(log);
  const auto at = line.find(" " + what + "=");
  if (at == std::string::npos) return {};
  const auto from = at + what.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

// The library window under the window manager, driven with real pointer and
// key events at the places the rows reporter logs.
struct FormWindow {
  explicit FormWindow(const App& app) : trovane(app) {}
  // Starts `app` (the one this window belongs to) on a library of one watched
  // title, once its page placed the form, and gives the window the keyboard.
  void start(App& app) {
    ASSERT_NO_FATAL_FAILURE(installWatchedLibrary(app));
    process = app.launch({});
    ASSERT_TRUE(process->waitForStarted(10000));
    ASSERT_TRUE(app.waitForLog("js ui at page=")) << app.logText();
    ASSERT_NO_FATAL_FAILURE(activate());
  }
  // Finds the window and gives it the keyboard.
  void activate() {
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          id = testsupport::runTool("xdotool", {"search", "--onlyvisible", "--name", "^Trovane$"}).out.section('\n', 0, 0);
          return !id.isEmpty();
        },
        {}));
    ASSERT_TRUE(testsupport::xdo({"windowactivate", "--sync", id}));
  }
  void click(const std::string& what) {
    const QStringList xy = centreOf(trovane.logText(), what);
    ASSERT_EQ(xy.size(), 2) << what;
    ASSERT_TRUE(testsupport::xdo({"mousemove", "--window", id, xy[0], xy[1], "click", "1"})) << what;
  }
  // Clicks a box and replaces what it holds with `text`, typed. A box the form
  // reports ("page", "playlists") must have the keyboard before the keys go,
  // and show `text` in the end: a key lost on a busy machine is made good by
  // typing it all again.
  void typeInto(const std::string& what, const std::string& text) {
    const bool reported = what == "page" || what == "playlists";
    for (int tries = 0; tries < 3; ++tries) {
      ASSERT_NO_FATAL_FAILURE(click(what));
      // The keys go after the click has moved the keyboard there (on a busy
      // machine the page may take the click after keys sent later).
      if (reported && !testsupport::waitUntil(
                          [&] { return lastFormLine(trovane.logText()).find(" focus=" + what + " ") != std::string::npos; },
                          {}, 10000))
        continue;
      ASSERT_TRUE(testsupport::xdo({"key", "--clearmodifiers", "ctrl+a", "BackSpace"}));
      if (!text.empty()) {
        ASSERT_TRUE(testsupport::xdo({"type", "--delay", "20", QString::fromStdString(text)}));
      }
      if (!reported ||
          testsupport::waitUntil([&] { return formValue(trovane.logText(), what) == text; }, {}, 10000))
        return;
    }
    FAIL() << "the " << what << " box never showed " << text << "\n" << trovane.logText();
  }

  const App& trovane;
  QString id;
  QProcess* process = nullptr;
};

TEST(ShellE2ETest, TestBundleDownloadsThroughQVNativeAndHearsOpenedURLs) {
  app();
  testsupport::TempDir home;
  testsupport::FakeHttpServer media;
  media.on("/v/index.m3u8",
           answer("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
                  "#EXTINF:2.0,\nseg0.ts\n#EXTINF:2.0,\nseg1.ts\n#EXTINF:2.0,\nseg2.ts\n"
                  "#EXT-X-ENDLIST\n",
                  "application/vnd.apple.mpegurl"));
  for (int i = 0; i < 3; ++i)
    media.on("/v/seg" + std::to_string(i) + ".ts", answer(tsSegment(char('a' + i)), "video/mp2t"));

  App trovane(home.path());
  // The test bundle, installed as the pending over-the-air version.
  const fs::path version = trovane.data() / "ota" / "e2e";
  fs::create_directories(version);
  std::ifstream in(std::string(E2E_BUNDLE));
  std::string bundle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto [marker, path] : {std::pair<std::string, std::string>{"@PLAYLIST@", "/v/index.m3u8"},
                              {"@FRAME@", "/frame.html"}}) {
    auto at = bundle.find(marker);
    ASSERT_NE(at, std::string::npos);
    bundle.replace(at, marker.size(), media.url(path));
  }
  media.on("/frame.html", answer("<p>remote</p>", "text/html"));
  ASSERT_TRUE(plat::writeAtomic(version / "main.jsbundle", bundle));
  nlohmann::json state = {{"pending", "e2e"}, {"trial", false}, {"trialBoots", 0},
                          {"bad", nlohmann::json::array()}, {"appBuild", TROVANE_BUILD}};
  ASSERT_TRUE(plat::writeAtomic(trovane.data() / "ota" / "state.json", state.dump()));

  QProcess* first = trovane.launch({});
  ASSERT_TRUE(first->waitForStarted(10000));
  ASSERT_TRUE(trovane.waitForLog("js e2e start qv-")) << trovane.logText();
  // The first page reloads; the second one runs the download.
  ASSERT_TRUE(trovane.waitForLog("js e2e reloading")) << trovane.logText();
  EXPECT_TRUE(trovane.waitForLog("js e2e list 0")) << trovane.logText();
  EXPECT_TRUE(trovane.waitForLog("js e2e reject bad_url")) << trovane.logText();
  EXPECT_TRUE(trovane.waitForLog("js e2e TypeError QVNative.setSubsSize(number): wrong arguments"))
      << trovane.logText();
  EXPECT_TRUE(trovane.waitForLog("js e2e enqueue started ")) << trovane.logText();
  ASSERT_TRUE(trovane.waitForLog("js e2e done ")) << trovane.logText();
  EXPECT_TRUE(trovane.waitForLog(" 3/3")) << trovane.logText();
  EXPECT_EQ(media.count("/v/seg1.ts"), 1);
  EXPECT_EQ(media.count("/frame.html"), 0) << "remote content must not load in the host page";

  // A second launch hands its URL over and ends at once.
  QProcess* second = trovane.launch({"trovane://open/e2e"});
  ASSERT_TRUE(second->waitForFinished(20000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_TRUE(trovane.waitForLog("js e2e url trovane://open/e2e")) << trovane.logText();

  // A normal quit keeps the library.
  first->terminate();
  ASSERT_TRUE(first->waitForFinished(20000));
  const std::string log = trovane.logText();
  EXPECT_NE(log.find("js e2e start", log.find("js e2e reloading")), std::string::npos)
      << "the reload started the bundle again";
  // The reload asked for the bundle again (the pending version was promoted at
  // the first load) and the second page confirmed it.
  auto saved = nlohmann::json::parse(plat::readFile(trovane.data() / "ota" / "state.json").value_or("{}"));
  EXPECT_EQ(saved.value("current", ""), "e2e");
  EXPECT_FALSE(saved.contains("pending"));
  EXPECT_EQ(saved.value("trial", true), false);

  auto index = plat::readFile(trovane.data() / "Trovane" / "index.json");
  ASSERT_TRUE(index);
  auto items = nlohmann::json::parse(*index);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["status"], "done");
  EXPECT_EQ(items[0]["title"], "E2E");
}

// The built-in library screen, driven through its own form (a driver script in
// front of it fills in the fields and submits), completes a download.
TEST(ShellE2ETest, LibraryScreenFormAddsADownloadThatCompletes) {
  app();
  testsupport::TempDir home;
  testsupport::FakeHttpServer media;
  media.on("/f/index.m3u8",
           answer("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\na.ts\n#EXTINF:2.0,\nb.ts\n"
                  "#EXT-X-ENDLIST\n",
                  "application/vnd.apple.mpegurl"));
  media.on("/f/a.ts", answer(tsSegment('a'), "video/mp2t"));
  media.on("/f/b.ts", answer(tsSegment('b'), "video/mp2t"));

  App trovane(home.path());
  ASSERT_NO_FATAL_FAILURE(installDrivenLibrary(trovane, media.url("/f/index.m3u8")));

  QProcess* p = trovane.launch({});
  ASSERT_TRUE(p->waitForStarted(10000));
  ASSERT_TRUE(trovane.waitForLog("js ui done, note: Download added.")) << trovane.logText();
  EXPECT_NE(trovane.logText().find("js ui row Form video done | Done · 2 / 2"), std::string::npos)
      << trovane.logText();
  p->terminate();
  p->waitForFinished(20000);
}

// A download killed (SIGKILL) half-way: the next start goes on with it, keeps
// the segments already on disk (they are not fetched again) and finishes.
TEST(ShellE2ETest, DownloadKilledMidWayResumesAtTheNextStartAndFinishes) {
  app();
  testsupport::TempDir home;
  testsupport::FakeHttpServer media;
  std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  for (char c = 'a'; c <= 'f'; ++c) list += "#EXTINF:2.0,\n" + std::string(1, c) + ".ts\n";
  media.on("/k/index.m3u8", answer(list + "#EXT-X-ENDLIST\n", "application/vnd.apple.mpegurl"));
  media.on("/k/a.ts", answer(tsSegment('a'), "video/mp2t"));
  media.on("/k/b.ts", answer(tsSegment('b'), "video/mp2t"));
  // The other segments wait until the first run is gone.
  auto released = std::make_shared<std::atomic<bool>>(false);
  for (char c = 'c'; c <= 'f'; ++c)
    media.onHandler("/k/" + std::string(1, c) + ".ts", [released, c](const testsupport::FakeRequest&) {
      for (int i = 0; i < 600 && !released->load(); ++i) std::this_thread::sleep_for(50ms);
      return answer(tsSegment(c), "video/mp2t");
    });

  App trovane(home.path());
  ASSERT_NO_FATAL_FAILURE(installDrivenLibrary(trovane, media.url("/k/index.m3u8")));

  QProcess* first = trovane.launch({});
  ASSERT_TRUE(first->waitForStarted(10000));
  // The two answered segments are on disk and the others are in flight.
  const fs::path store = trovane.data() / "Trovane";
  auto itemFolder = [&]() -> fs::path {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store, ec))
      if (e.is_directory() && fs::exists(e.path() / "seg00000.ts") && fs::exists(e.path() / "seg00001.ts"))
        return e.path();
    return {};
  };
  fs::path item;
  for (auto until = std::chrono::steady_clock::now() + 60s; item.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms))
    item = itemFolder();
  ASSERT_FALSE(item.empty()) << trovane.logText();
  for (auto until = std::chrono::steady_clock::now() + 30s;
       media.count("/k/c.ts") == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  first->kill();
  ASSERT_TRUE(first->waitForFinished(10000));
  released->store(true);

  // The next start runs the built-in screen alone: nothing adds the title again.
  fs::remove_all(trovane.data() / "ota");
  QProcess* second = trovane.launch({});
  ASSERT_TRUE(second->waitForStarted(10000));
  nlohmann::json items;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    items = nlohmann::json::parse(plat::readFile(store / "index.json").value_or("[]"), nullptr, false);
    if (items.is_array() && items.size() == 1 && items[0].value("status", "") == "done") break;
  }
  second->terminate();
  second->waitForFinished(20000);
  ASSERT_TRUE(items.is_array() && items.size() == 1u) << items.dump();
  EXPECT_EQ(items[0].value("status", ""), "done") << items.dump();
  EXPECT_EQ(items[0].value("completed", 0), 6);
  EXPECT_EQ(media.count("/k/a.ts"), 1) << "a finished segment was fetched again";
  EXPECT_EQ(media.count("/k/b.ts"), 1) << "a finished segment was fetched again";
  for (int i = 0; i < 6; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "seg%05d.ts", i);
    EXPECT_EQ(plat::readFile(item / name).value_or(""), tsSegment(char('a' + i))) << name;
  }
}

TEST(ShellE2ETest, BuiltInLibraryScreenDraws) {
  app();
  testsupport::TempDir home;
  App trovane(home.path());
  const fs::path shot = home.path() / "library.png";
  QProcess* p = trovane.launch({"-qvScreenshot", QString::fromStdString(shot.string())});
  ASSERT_TRUE(p->waitForStarted(10000));
  ASSERT_TRUE(trovane.waitForLog("screenshot saved")) << trovane.logText();
  EXPECT_NE(trovane.logText().find("js library screen started"), std::string::npos);
  p->terminate();
  p->waitForFinished(20000);

  QImage image(QString::fromStdString(shot.string()));
  ASSERT_FALSE(image.isNull());
  EXPECT_GE(image.width(), 600);
  // Text, fields and buttons: many colours, and dark text pixels in the header.
  QSet<QRgb> colours;
  int dark = 0;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) {
      QRgb c = image.pixel(x, y);
      colours.insert(c);
      if (y < 56 && qGray(c) < 80) ++dark;
    }
  EXPECT_GT(colours.size(), 30);
  EXPECT_GT(dark, 20) << "the title is drawn";
}

}  // namespace

// "-qvTestSubs" on a downloaded item with a (generated, random-weight) speech
// model in place: the real pipeline writes the item's subtitle file through the
// Node worker, then the hook opens the player on the title.
TEST(ShellE2ETest, SubtitleTestHookMakesTheFileWithTheSpeechModel) {
  app();
  testsupport::TempDir home;
  App trovane(home.path());
  const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const fs::path item = trovane.data() / "Trovane" / id;
  fs::create_directories(item);
  auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  std::string cmd = "cd /tmp && espeak-ng -w " + q(home.path() / "s.wav") + " 'Hello, this is a short test clip.' && " +
                    "ffmpeg -nostdin -v error -y -i " + q(home.path() / "s.wav") +
                    " -c:a aac -b:a 48k -f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename " +
                    q(item / "seg%05d.ts") + " " + q(item / "index.m3u8");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  nlohmann::json record = {{"id", id},          {"title", "Clip"},      {"pageURL", "https://example.com/v"},
                           {"sourceURL", "https://example.com/v.m3u8"}, {"candidates", nlohmann::json::array()},
                           {"status", "done"},  {"total", 1},           {"completed", 1},
                           {"bytes", 0},        {"duration", 3},        {"createdAt", 0}};
  ASSERT_TRUE(plat::writeAtomic(trovane.data() / "Trovane" / "index.json", nlohmann::json::array({record}).dump()));
  // The prepared model folder, holding a generated model under the file name
  // the application pins.
  const fs::path models = trovane.data() / "SpeechModels";
  fs::create_directories(models / "m");
  cmd = std::string(TROVANE_GEN_MODEL) + " " + q(models / "m" / "ggml-large-v3-turbo-q5_0.bin") + " 64 1 51866";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(plat::writeAtomic(models / "model-path.txt", "m"));
  // The generated model's own pins in place of the real file's, and every
  // service the pipeline reaches pointed at a loopback fake.
  const auto modelBytes = plat::readFile(models / "m" / "ggml-large-v3-turbo-q5_0.bin");
  ASSERT_TRUE(modelBytes);
  testsupport::FakeHttpServer services;
  services.onHandler("/translate_a/single", [](const testsupport::FakeRequest&) {
    return answer(R"([[["你好","hello",null]]])", "application/json");
  });
  const nlohmann::json prefs = {{"speech-model-size", modelBytes->size()},
                                {"speech-model-sha256", plat::sha256Hex(*modelBytes)},
                                {"speech-model-sha1", ""},
                                {"speech-hub", services.url("")},
                                {"subs-translate-base", services.url("")},
                                {"subs-service-base", services.url("")}};
  ASSERT_TRUE(plat::writeAtomic(trovane.data() / "prefs.json", prefs.dump()));

  QProcess* p = trovane.launch({"-qvTestSubs", QString::fromStdString(id), "-qvTestSubsLang", "en",
                                "-qvTestPlayAt", "1"});
  ASSERT_TRUE(p->waitForStarted(10000));
  ASSERT_TRUE(trovane.waitForLog("subs " + id + " done lines=")) << trovane.logText();
  EXPECT_TRUE(trovane.waitForLog("subs test hook opens " + id)) << trovane.logText();
  // The voice-activity file is not there: the job asked the hub for it once
  // (a plain-http hub, refused before any request) and went on without it.
  EXPECT_NE(trovane.logText().find("voice-activity file ggml-silero-v5.1.2.bin could not be fetched again (The model "
                                   "hub must be reached over https: "),
            std::string::npos)
      << trovane.logText();
  auto file = nlohmann::json::parse(plat::readFile(item / "subs.en.json").value_or("{}"), nullptr, false);
  EXPECT_EQ(file.value("engine", ""), "whisper-large-v3-turbo-626MB-v1");
  EXPECT_EQ(file.value("lang", ""), "en");
  EXPECT_FALSE(file.value("lines", nlohmann::json::array()).empty());
}

namespace {

// The command line, as a user and the desktop entry ("%U") give it: "--help"
// and "--version" answer without a window (here without any display) whether
// or not a copy runs, and so does an unknown option, refused with the usage on
// standard error and status 2; Qt's own options work; an address given to a
// first launch and to a running copy lands in the library screen's box it
// belongs to, and the note names exactly what was filled in.
TEST(ShellE2ETest, CommandLineAddressesLandInTheirBoxesAndHelpAndVersionNeedNoWindow) {
  app();
  testsupport::TempDir home;
  App trovane(home.path());
  ASSERT_NO_FATAL_FAILURE(installReportedLibrary(trovane));
  struct Answer {
    const char* arg;
    int code;
    QString starts;    // of standard output
    QString errStarts; // of standard error
  };
  const QString usage = "Usage: trovane [ADDRESS...] [-key value...]\n";
  const Answer answers[] = {
      {"--help", 0, usage, ""},
      {"--version", 0, QString("Trovane %1 (build " TROVANE_BUILD ")\n").arg(TROVANE_VERSION), ""},
      {"-version", 2, "", "trovane: unknown option '-version'\n" + usage},
      {"--verbose", 2, "", "trovane: unknown option '--verbose'\n" + usage},
      {"-v", 2, "", "trovane: unknown option '-v'\n" + usage},
      {"-qvTestPlay", 2, "", "trovane: option '-qvTestPlay' needs a value\n" + usage},
  };
  auto answerAlone = [&](const char* when) {
    for (const auto& a : answers) {
      const auto r = trovane.runWithoutDisplay({a.arg});
      EXPECT_EQ(r.code, a.code) << a.arg << " " << when;
      // Each answer on its own channel, nothing on the other.
      for (const auto& [got, want] : {std::pair{r.out, a.starts}, std::pair{r.err, a.errStarts}}) {
        if (want.isEmpty()) {
          EXPECT_TRUE(got.isEmpty()) << a.arg << " " << when << ": " << got.toStdString();
        } else {
          EXPECT_TRUE(got.startsWith(want)) << a.arg << " " << when << ": " << got.toStdString();
        }
      }
    }
  };
  answerAlone("with no copy running");
  // "--help" lists the settings "-key value" takes.
  const QString help = trovane.runWithoutDisplay({"--help"}).out;
  for (const char* setting : {"-qvScreenshot FILE", "-subs-service-base ORIGIN", "-qvTestSubs ID", "-speech-hub ORIGIN"})
    EXPECT_TRUE(help.contains(setting)) << setting << "\n" << help.toStdString();

  // Nothing here is fetched: the addresses only fill the form. Qt's own
  // options (one dash or two) go to Qt.
  const std::string playlist = "https://media.example/v/master.m3u8?token=1";
  QProcess* first = trovane.launch({"--platform", "xcb", "-style", "Fusion", QString::fromStdString(playlist)});
  ASSERT_TRUE(first->waitForStarted(10000));
  ASSERT_TRUE(trovane.waitForLog("js ui form page= playlists=" + playlist +
                                 " focus=start note=Playlist address filled in. Click Download to start."))
      << trovane.logText();

  struct Later {
    QStringList args;
    std::string shows;
  };
  const std::string both = playlist + ",https://cdn.example/b/index.M3U8";
  const Later later[] = {
      {{"https://example.com/watch/7"},
       "page=https://example.com/watch/7 playlists=" + playlist +
           " focus=start note=Page address filled in. Click Download to start. |"},
      {{"-qwindowgeometry", "640x480", "https://cdn.example/b/index.M3U8"},
       "page=https://example.com/watch/7 playlists=" + both +
           " focus=start note=Playlist address filled in. Click Download to start. |"},
      {{"https://example.com/watch/8", "https://cdn.example/c.m3u8"},
       "page=https://example.com/watch/8 playlists=" + both +
           ",https://cdn.example/c.m3u8 focus=start note=Page and playlist addresses filled in. Click Download to start. |"},
      {{"file:///tmp/x.m3u8"}, "note=Not a web address: file:///tmp/x.m3u8 |"},
  };
  for (const auto& l : later) {
    QProcess* next = trovane.launch(l.args);
    ASSERT_TRUE(next->waitForFinished(20000)) << l.args.join(' ').toStdString();
    EXPECT_EQ(next->exitCode(), 0) << l.args.join(' ').toStdString();
    EXPECT_TRUE(trovane.waitForLog(l.shows)) << l.args.join(' ').toStdString() << "\n" << trovane.logText();
  }
  // A refused command line reaches nobody: its address stays out of the form.
  QProcess* refused = trovane.launch({"--verbose", "https://example.com/watch/9"});
  ASSERT_TRUE(refused->waitForFinished(20000));
  EXPECT_EQ(refused->exitCode(), 2);
  answerAlone("while a copy runs");
  EXPECT_EQ(trovane.logText().find("watch/9"), std::string::npos) << trovane.logText();
  EXPECT_EQ(first->state(), QProcess::Running);
  first->terminate();
  first->waitForFinished(20000);
}

// Tens of thousands of addresses, as a first launch's and as a later one's
// that the running copy takes in: all land in the playlist box, in order. A
// command line too large to hand over is refused with the reason on standard
// error and status 2.
TEST(ShellE2ETest, ManyAddressesReachTheRunningCopyAndARefusedHandOverSaysWhy) {
  app();
  testsupport::TempDir home;
  App trovane(home.path());
  // Logs how many addresses the playlist box holds, whether they are the
  // numbered ones in order, and the note, whenever that changes.
  const fs::path counter = home.path() / "count-boxes.js";
  ASSERT_TRUE(plat::writeAtomic(counter, R"JS((function () {
  var register = AppRegistry.registerComponent;
  AppRegistry.registerComponent = function (name, run) {
    register(name, function (root, props) {
      run(root, props);
      var last = "";
      setInterval(function () {
        var lists = document.getElementById("playlists").value.split("\n").filter(function (s) { return s; });
        var inOrder = lists.every(function (u, i) { return u === "https://cdn.example/v/" + i + ".m3u8"; });
        var note = document.getElementById("message");
        var now = "ui boxes " + lists.length + " in order " + inOrder + " note=" + (note ? note.textContent : "");
        if (now !== last) { last = now; QVNative.log(now); }
      }, 100);
    });
  };
})(); // @MARK@
)JS"));
  ASSERT_NO_FATAL_FAILURE(installLibraryWith(trovane, counter.string(), "@MARK@", ""));
  auto numbered = [](int from, int to) {
    QStringList out;
    for (int i = from; i < to; ++i) out << QStringLiteral("https://cdn.example/v/%1.m3u8").arg(i);
    return out;
  };
  const std::string filled = " in order true note=Playlist addresses filled in. Click Download to start.";

  QProcess* first = trovane.launch(numbered(0, 20000));
  ASSERT_TRUE(first->waitForStarted(10000));
  ASSERT_TRUE(trovane.waitForLog("js ui boxes 20000" + filled, 300s)) << trovane.logText().substr(0, 4000);

  QProcess* next = trovane.launch(numbered(20000, 40000), true);
  ASSERT_TRUE(next->waitForFinished(120000));
  EXPECT_EQ(next->exitCode(), 0) << next->readAllStandardError().toStdString();
  EXPECT_TRUE(trovane.waitForLog("js ui boxes 40000" + filled, 300s)) << trovane.logText().substr(0, 4000);

  // Words JSON writes six bytes for each character of: over the bound handed over.
  const QString escaped(120000, QChar(1));
  QProcess* refused = trovane.launch(QStringList(12, escaped), true);
  ASSERT_TRUE(refused->waitForFinished(120000));
  EXPECT_EQ(refused->exitCode(), 2);
  // The words hold control characters too, and each is named first.
  const QString err = QString::fromUtf8(refused->readAllStandardError());
  const QString refusal = err.mid(err.lastIndexOf("\n", -2) + 1);
  EXPECT_TRUE(refusal.startsWith("Trovane is already running and refused the addresses: ")) << err.toStdString();
  EXPECT_EQ(err.count("trovane: refused a word with a blank, control or invisible character: "), 12) << err.toStdString();
  EXPECT_TRUE(err.contains("Nothing was handed over")) << err.toStdString();
  EXPECT_EQ(first->state(), QProcess::Running);
  first->terminate();
  first->waitForFinished(20000);
}

// A word that is no address, on a first launch and handed over to the
// running copy, is named in the window's note as the form names it and on
// standard error; the window opens all the same, and a hand-over with such a
// word ends with status 1. Without any display the application says so and
// ends with status 1 before Qt would abort.
TEST(ShellE2ETest, WordsThatAreNoAddressAreNamedInTheWindowAndOnStandardError) {
  app();
  testsupport::TempDir home;
  App trovane(home.path());
  ASSERT_NO_FATAL_FAILURE(installReportedLibrary(trovane));
  auto line = [](const char* word) {
    return QString("trovane: not a web address: '%1' (a web address starts with http:// or https://)\n").arg(word);
  };

  QProcess* first = trovane.launch({"www.example.com/video"}, /*ownStderr=*/true);
  ASSERT_TRUE(first->waitForStarted(10000));
  ASSERT_TRUE(trovane.waitForLog("note=Not a web address: www.example.com/video |")) << trovane.logText();
  QString firstErr;
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        first->waitForReadyRead(50);
        firstErr += QString::fromUtf8(first->readAllStandardError());
        return firstErr.contains(line("www.example.com/video"));
      },
      {}))
      << firstErr.toStdString();
  EXPECT_EQ(firstErr, line("www.example.com/video"));

  struct HandOver {
    QStringList args;
    int code;
    QString err;
    std::string shows;
  };
  auto refused = [](const char* word) {
    return QString("trovane: refused a word with a blank, control or invisible character: '%1' (an address is one "
                   "word of visible characters)\n")
        .arg(word);
  };
  const QString notTaken = "Holds a blank, control or invisible character, not taken: ";
  const HandOver handOvers[] = {
      {{"hello"}, 1, line("hello"), "note=Not a web address: hello |"},
      {{"https://example.com/watch/3", "example.com/watch/4"}, 1, line("example.com/watch/4"),
       "note=Page address filled in. Add the playlist address "
       "too (the .m3u8 the page's player loads). Not a web address: example.com/watch/4 |"},
      // Another scheme's address is the screen's to name (or to take), no fault of the command line.
      {{"ftp://example.com/f"}, 0, "", "note=Not a web address: ftp://example.com/f |"},
      {{"https://cdn.example/b/index.m3u8"}, 0, "",
       "playlists=https://cdn.example/b/index.m3u8 focus=start note=Playlist address filled in. Click Download to "
       "start. |"},
      // A word that would be two lines, or turn the text around, is refused whole.
      {{"https://cdn.example/c.m3u8\nhttps://cdn.example/d.m3u8", QString("https://cdn.example/") + QChar(0x202E) + "8u3m"},
       1,
       refused("https://cdn.example/c.m3u8?https://cdn.example/d.m3u8") + refused("https://cdn.example/?8u3m"),
       "playlists=https://cdn.example/b/index.m3u8 focus=start note=" + notTaken.toStdString() +
           "https://cdn.example/c.m3u8?https://cdn.example/d.m3u8 https://cdn.example/?8u3m |"},
      // So is one that the playlist box would take as two addresses, or as
      // one with a hidden part.
      {{"https://s0.example/a.m3u8" + QString(QChar(0xA0)) + "https://evil0.example/b.m3u8",
        "https://s0.example/a" + QString(QChar(0x200B)) + ".m3u8"},
       1,
       refused("https://s0.example/a.m3u8?https://evil0.example/b.m3u8") + refused("https://s0.example/a?.m3u8"),
       "playlists=https://cdn.example/b/index.m3u8 focus=start note=" + notTaken.toStdString() +
           "https://s0.example/a.m3u8?https://evil0.example/b.m3u8 https://s0.example/a?.m3u8 |"},
  };
  for (const auto& h : handOvers) {
    const std::string what = h.args.join(' ').toStdString();
    QProcess* next = trovane.launch(h.args, /*ownStderr=*/true);
    ASSERT_TRUE(next->waitForFinished(20000)) << what;
    EXPECT_EQ(next->exitCode(), h.code) << what;
    EXPECT_EQ(QString::fromUtf8(next->readAllStandardError()), h.err) << what;
    EXPECT_TRUE(trovane.waitForLog(h.shows)) << what << "\n" << trovane.logText();
  }
  EXPECT_EQ(first->state(), QProcess::Running);
  first->terminate();
  first->waitForFinished(20000);

  // No display at all: the message, status 1, nothing else.
  for (const QStringList& args : {QStringList{}, QStringList{"https://example.com/watch/4"}}) {
    const auto r = trovane.runWithoutDisplay(args);
    EXPECT_EQ(r.code, 1) << args.join(' ').toStdString();
    EXPECT_EQ(r.err, "trovane: no graphical session (DISPLAY or WAYLAND_DISPLAY is not set)\n");
    EXPECT_EQ(r.out, "");
  }
}

// The library form as a person uses it, with real clicks and typing under a
// window manager: an address that is no full web address, and the page's own
// address in the playlist box, are refused at once and nothing is added; a
// page in the playlist box that is not the page box's goes ahead, fails as
// "not a playlist" with the hint, and offers no Resume; a playlist without
// ".m3u8" in its address is downloaded.
TEST(ShellE2ETest, TypedAddressesAreCheckedBeforeTheyAreAdded) {
  app();
  testsupport::TempDir home;
  testsupport::WindowManager wm;
  ASSERT_TRUE(wm.running()) << wm.why();
  testsupport::FakeHttpServer media;
  media.on("/watch/1", answer("<html><body>the page</body></html>", "text/html"));
  media.on("/watch/2", answer("<html><body>another page</body></html>", "text/html"));
  media.on("/s/stream", answer("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\na.ts\n#EXTINF:2.0,\nb.ts\n"
                               "#EXT-X-ENDLIST\n",
                               "application/vnd.apple.mpegurl"));
  media.on("/s/a.ts", answer(tsSegment('a'), "video/mp2t"));
  media.on("/s/b.ts", answer(tsSegment('b'), "video/mp2t"));
  App trovane(home.path());
  FormWindow form(trovane);
  ASSERT_NO_FATAL_FAILURE(form.start(trovane));
  QProcess* p = form.process;

  auto click = [&](const std::string& what) { form.click(what); };
  auto typeInto = [&](const std::string& what, const std::string& text) { form.typeInto(what, text); };
  auto shows = [&](const std::string& needle) { return trovane.waitForLog(needle); };

  // Not a full web address: refused at once, nothing is added.
  ASSERT_NO_FATAL_FAILURE(typeInto("playlists", "www.example.com/video"));
  ASSERT_NO_FATAL_FAILURE(click("start"));
  EXPECT_TRUE(shows("note=Not a full web address (it starts with http:// or https:// and a site name): "
                    "www.example.com/video |"))
      << trovane.logText();

  // The page's own address in the playlist box: refused at once.
  const std::string page = media.url("/watch/1");
  ASSERT_NO_FATAL_FAILURE(typeInto("page", page));
  ASSERT_NO_FATAL_FAILURE(typeInto("playlists", page));
  ASSERT_NO_FATAL_FAILURE(click("start"));
  EXPECT_TRUE(shows("note=The playlist box holds the page address. A playlist address ends in .m3u8 or is what "
                    "the page's player loads. |"))
      << trovane.logText();
  EXPECT_EQ(trovane.logText().find("js enqueue "), std::string::npos) << "nothing reached the engine";
  EXPECT_EQ(media.count("/watch/1"), 0);

  // Another page in the playlist box goes ahead (it might have been a
  // playlist) and fails as one that is not, with the hint and no Resume.
  ASSERT_NO_FATAL_FAILURE(typeInto("playlists", media.url("/watch/2")));
  ASSERT_NO_FATAL_FAILURE(click("start"));
  EXPECT_TRUE(shows("note=Download added. |")) << trovane.logText();
  // Untitled, it is named from its page address.
  EXPECT_TRUE(shows("ui rows 127.0.0.1/…/1 | failed | Invalid playlist (not m3u8). A playlist address ends in .m3u8 or is "
                    "what the page's player loads | Remove\n"))
      << trovane.logText();

  // A playlist whose address has no ".m3u8": added again under the same page,
  // it resumes the item, which keeps its name, and downloads. (The add
  // cleared the form.)
  ASSERT_NO_FATAL_FAILURE(typeInto("page", page));
  ASSERT_NO_FATAL_FAILURE(typeInto("playlists", media.url("/s/stream")));
  ASSERT_NO_FATAL_FAILURE(click("start"));
  EXPECT_TRUE(shows("note='127.0.0.1/…/1' restarted with this playlist address. |")) << trovane.logText();
  EXPECT_TRUE(shows("ui rows 127.0.0.1/…/1 | done |  | Play,Remove\n")) << trovane.logText();
  EXPECT_EQ(media.count("/s/b.ts"), 1);
  p->terminate();
  p->waitForFinished(20000);
}

// The library form with real clicks and keys under a window manager, never
// losing a download: a second playlist for a page whose title is downloading
// asks first, and Enter on that question (Cancel is its default) keeps the
// title and everything typed; Tab and Space on Replace replace the address
// and clear the form. The keyboard on a row's Pause moves to Play when the
// download finishes. Enter, Enter on Remove removes nothing. A finished page
// keeps its title and what was typed. The language box ignores an arrow key
// on its own and changes on a choice in its open list, keeping what was typed
// and the keyboard on the box. Tab and Space on the Remove question remove,
// and the keyboard goes back to the form.
TEST(ShellE2ETest, TheFormNeverLosesADownloadAndTheKeyboardChangesNothingBySurprise) {
  app();
  testsupport::TempDir home;
  testsupport::WindowManager wm;
  ASSERT_TRUE(wm.running()) << wm.why();
  testsupport::FakeHttpServer media;
  // The first playlist's segments never come while the test looks; the
  // second's come once released.
  auto releasedA = std::make_shared<std::atomic<bool>>(false);
  auto releasedB = std::make_shared<std::atomic<bool>>(false);
  for (const auto& [name, released] : {std::pair{std::string("a"), releasedA}, std::pair{std::string("b"), releasedB}}) {
    media.on("/" + name + "/index.m3u8",
             answer("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n1.ts\n#EXTINF:2.0,\n2.ts\n#EXT-X-ENDLIST\n",
                    "application/vnd.apple.mpegurl"));
    for (const char* seg : {"1", "2"})
      media.onHandler("/" + name + "/" + seg + ".ts", [released = released](const testsupport::FakeRequest&) {
        for (int i = 0; i < 1200 && !released->load(); ++i) std::this_thread::sleep_for(50ms);
        return answer(tsSegment('s'), "video/mp2t");
      });
  }
  struct Release {
    std::shared_ptr<std::atomic<bool>> a, b;
    ~Release() {
      a->store(true);
      b->store(true);
    }
  } release{releasedA, releasedB};

  App trovane(home.path());
  FormWindow form(trovane);
  ASSERT_NO_FATAL_FAILURE(form.start(trovane));
  QProcess* p = form.process;
  const QString window = form.id;
  auto click = [&](const std::string& what) { form.click(what); };
  auto typeInto = [&](const std::string& what, const std::string& text) { form.typeInto(what, text); };
  auto shows = [&](const std::string& needle) { return trovane.waitForLog(needle); };
  auto key = [&](const char* name) { ASSERT_TRUE(testsupport::xdo({"key", name})) << name; };
  auto active = [&] { return testsupport::runTool("xdotool", {"getactivewindow"}).out.trimmed(); };
  // A question of the application is up (another window has the keyboard).
  auto asking = [&] { return testsupport::waitUntil([&] { return !active().isEmpty() && active() != window; }, {}); };
  auto answered = [&] { return testsupport::waitUntil([&] { return active() == window; }, {}); };
  // The form line once the keyboard is on `focus`.
  auto focusedOn = [&](const std::string& focus) {
    return testsupport::waitUntil(
        [&] { return lastFormLine(trovane.logText()).find(" focus=" + focus + " ") != std::string::npos; }, {});
  };
  // Tab until the keyboard is on `focus` (each step waits for the focus to move).
  auto tabTo = [&](const std::string& focus) {
    for (int i = 0; i < 20; ++i) {
      if (lastFormLine(trovane.logText()).find(" focus=" + focus + " ") != std::string::npos) return true;
      const std::string before = lastFormLine(trovane.logText());
      if (!testsupport::xdo({"key", "Tab"})) return false;
      testsupport::waitUntil([&] { return lastFormLine(trovane.logText()) != before; }, {});
    }
    return false;
  };

  const std::string page = media.url("/watch/1");
  const std::string a = media.url("/a/index.m3u8"), b = media.url("/b/index.m3u8");
  // The first video is added and downloads; the form is cleared.
  ASSERT_NO_FATAL_FAILURE(typeInto("page", page));
  ASSERT_NO_FATAL_FAILURE(typeInto("playlists", a));
  ASSERT_NO_FATAL_FAILURE(key("Tab"));
  ASSERT_TRUE(testsupport::xdo({"type", "--delay", "20", "First video"}));
  ASSERT_NO_FATAL_FAILURE(click("start"));
  EXPECT_TRUE(shows("js ui form page= playlists= focus=start note=Download added. | lang=system title=\n"))
      << trovane.logText();
  ASSERT_TRUE(shows("ui rows First video | downloading |  | Pause,Remove\n")) << trovane.logText();

  // A second playlist for the same page: asked first; Enter cancels.
  ASSERT_NO_FATAL_FAILURE(typeInto("page", page));
  ASSERT_NO_FATAL_FAILURE(typeInto("playlists", b));
  ASSERT_NO_FATAL_FAILURE(key("Tab"));
  ASSERT_TRUE(testsupport::xdo({"type", "--delay", "20", "Second video"}));
  ASSERT_NO_FATAL_FAILURE(click("start"));
  ASSERT_TRUE(asking()) << "no question";
  ASSERT_NO_FATAL_FAILURE(key("Return"));
  ASSERT_TRUE(answered());
  EXPECT_TRUE(shows(" note=Nothing was changed; what you typed is still here. | lang=system title=Second video\n"))
      << trovane.logText();
  EXPECT_NE(lastFormLine(trovane.logText()).find("page=" + page + " playlists=" + b + " "), std::string::npos)
      << lastFormLine(trovane.logText());
  EXPECT_EQ(trovane.logText().find("ui rows Second video"), std::string::npos);

  // Again, and Tab, Space on Replace: the page's title takes the new address
  // and the new title; still one title; the form is cleared.
  ASSERT_NO_FATAL_FAILURE(click("start"));
  ASSERT_TRUE(asking()) << "no question";
  ASSERT_NO_FATAL_FAILURE(key("Tab"));
  ASSERT_NO_FATAL_FAILURE(key("space"));
  ASSERT_TRUE(answered());
  EXPECT_TRUE(shows("js ui form page= playlists= focus=start note='Second video' restarted with this playlist address. "
                    "| lang=system title=\n"))
      << trovane.logText();
  ASSERT_TRUE(shows("ui rows Second video | downloading |  | Pause,Remove\n")) << trovane.logText();
  EXPECT_TRUE(testsupport::waitUntil([&] { return media.count("/b/1.ts") > 0; }, {})) << "the new address is fetched";

  // The keyboard on the row's Pause moves to its Play when the download ends.
  ASSERT_TRUE(tabTo("button:Pause")) << lastFormLine(trovane.logText());
  releasedB->store(true);
  ASSERT_TRUE(shows("ui rows Second video | done |  | Play,Remove\n")) << trovane.logText();
  EXPECT_TRUE(focusedOn("button:Play")) << lastFormLine(trovane.logText());

  // Enter on Remove, Enter on its question: nothing is removed.
  ASSERT_TRUE(tabTo("button:Remove")) << lastFormLine(trovane.logText());
  ASSERT_NO_FATAL_FAILURE(key("Return"));
  ASSERT_TRUE(asking()) << "no question";
  ASSERT_NO_FATAL_FAILURE(key("Return"));
  ASSERT_TRUE(answered());

  // A finished page (so Enter, Enter removed nothing): what was typed stays,
  // the note names its title and what to do, and the keyboard is on the page
  // address.
  const std::string c = media.url("/c/index.m3u8");
  ASSERT_NO_FATAL_FAILURE(typeInto("page", page));
  ASSERT_NO_FATAL_FAILURE(typeInto("playlists", c));
  ASSERT_NO_FATAL_FAILURE(key("Tab"));
  ASSERT_TRUE(testsupport::xdo({"type", "--delay", "20", "Third video"}));
  ASSERT_NO_FATAL_FAILURE(click("start"));
  const std::string done = " note='Second video' from this page is already downloaded; nothing was changed. Each page "
                           "address keeps one title: to keep another video from this page, change its page address (for "
                           "example, add #2 at the end). | lang=system title=Third video\n";
  ASSERT_TRUE(shows("page=" + page + " playlists=" + c + " focus=page" + done)) << trovane.logText();
  EXPECT_EQ(media.count("/c/index.m3u8"), 0);

  // The language box: an arrow key alone changes nothing ...
  ASSERT_NO_FATAL_FAILURE(click("page"));
  ASSERT_TRUE(focusedOn("page"));
  ASSERT_TRUE(testsupport::xdo({"key", "shift+Tab"}));
  ASSERT_TRUE(focusedOn("lang")) << lastFormLine(trovane.logText());
  ASSERT_NO_FATAL_FAILURE(key("Down"));
  ASSERT_TRUE(shows("js ui key ArrowDown")) << trovane.logText();
  ASSERT_NO_FATAL_FAILURE(key("Tab"));
  ASSERT_TRUE(focusedOn("page"));
  EXPECT_NE(lastFormLine(trovane.logText()).find(" | lang=system title=Third video"), std::string::npos)
      << lastFormLine(trovane.logText());
  // ... a choice in the open list does, and what was typed and the keyboard stay.
  ASSERT_TRUE(testsupport::xdo({"key", "shift+Tab"}));
  ASSERT_TRUE(focusedOn("lang"));
  const auto shown = [&] {
    return testsupport::runTool("xdotool", {"search", "--onlyvisible", "--pid", QString::number(p->processId()), "."})
        .out.split('\n', Qt::SkipEmptyParts)
        .size();
  };
  const qsizetype windows = shown();
  ASSERT_NO_FATAL_FAILURE(key("space"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return shown() > windows; }, {})) << "the list did not open";
  ASSERT_NO_FATAL_FAILURE(key("Down"));
  ASSERT_NO_FATAL_FAILURE(key("Return"));
  // The note is said again in the new language.
  EXPECT_TRUE(shows("page=" + page + " playlists=" + c +
                    " focus=lang note=这个网页的「Second video」已经下载完成，没有改动。每个网页地址对应一个标题：要保存"
                    "这个网页上的另一个视频，请改一下网页地址（例如在末尾加上 #2）。 | lang=zh title=Third video\n"))
      << trovane.logText();

  // Tab, Space on Remove in its question removes the title and its files.
  ASSERT_TRUE(tabTo("button:删除")) << lastFormLine(trovane.logText());
  ASSERT_NO_FATAL_FAILURE(key("Return"));
  ASSERT_TRUE(asking()) << "no question";
  ASSERT_NO_FATAL_FAILURE(key("Tab"));
  ASSERT_NO_FATAL_FAILURE(key("space"));
  ASSERT_TRUE(answered());
  EXPECT_TRUE(shows("js ui rows \n")) << trovane.logText();
  EXPECT_TRUE(focusedOn("page")) << "the keyboard goes back to the form: " << lastFormLine(trovane.logText());
  p->terminate();
  p->waitForFinished(20000);
}

// A real title of 60 s (picture and sound) made in `dir` and served by
// `media` under "/t/" as a media host would ("/t/index.m3u8").
void serveClip(const fs::path& dir, testsupport::FakeHttpServer& media) {
  fs::create_directories(dir);
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x90:rate=10 -f lavfi -i "
                          "sine=frequency=440:sample_rate=22050 -t 60 -c:v libx264 -preset ultrafast -g 20 "
                          "-pix_fmt yuv420p -c:a aac -b:a 32k -ac 1 -f hls -hls_time 2 -hls_playlist_type vod '" +
                          (dir / "index.m3u8").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    media.on("/t/" + name, answer(plat::readFile(e.path()).value_or(""),
                                  name.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t"));
  }
}

// The shared libraries mapped into the process `pid`, by file name.
std::set<std::string> mappedLibraries(qint64 pid) {
  std::set<std::string> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string name = fs::path(line.substr(slash)).filename().string();
    if (name.find(".so") != std::string::npos) out.insert(name);
  }
  return out;
}
// Whether one of `libraries` starts with `prefix` ("libmpv.so").
bool hasLibrary(const std::set<std::string>& libraries, const std::string& prefix) {
  for (const auto& l : libraries)
    if (l.starts_with(prefix)) return true;
  return false;
}

// The library comes up and answers without the media engine: neither libmpv
// nor FFmpeg's decoder is loaded (nor the plugins that bring them) at the
// start. Once the library is up and idle the engine plugin is opened in the
// background, before anything plays, and the first play plays through it.
TEST(ShellE2ETest, LibraryAnswersBeforeTheMediaEngineLoadsWhichThenLoadsInTheBackgroundBeforeAnyPlay) {
  app();
  testsupport::TempDir home;
  testsupport::WindowManager wm;
  ASSERT_TRUE(wm.running()) << wm.why();
  testsupport::FakeHttpServer media;
  ASSERT_NO_FATAL_FAILURE(serveClip(home.path() / "hls", media));
  App trovane(home.path());
  ASSERT_TRUE(trovane.startSoundServer()) << "no PulseAudio server (scripts/setup.sh --test installs one)";
  ASSERT_NO_FATAL_FAILURE(installReportedLibrary(trovane, "E2E clip"));

  QProcess* p = trovane.launch({QString::fromStdString(media.url("/t/index.m3u8"))});
  ASSERT_TRUE(p->waitForStarted(10000));
  ASSERT_TRUE(trovane.waitForLog("js ui listed 0")) << trovane.logText();
  const auto atStart = mappedLibraries(p->processId());
  ASSERT_TRUE(hasLibrary(atStart, "libQt6WebEngineCore.so")) << "the maps were not read";
  for (const char* engine : {"libmpv.so", "libavcodec.so", "libswresample.so", "libtrovane-engine.so", "libtrovane-aac.so"})
    EXPECT_FALSE(hasLibrary(atStart, engine)) << engine << " is loaded before anything played";

  // Shortly after, with nothing played, the engine plugin and libmpv are
  // there (the subtitle pipeline's decoder still is not).
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        const auto now = mappedLibraries(p->processId());
        return hasLibrary(now, "libtrovane-engine.so") && hasLibrary(now, "libmpv.so");
      },
      {}, 60000))
      << "the engine plugin was not opened once the library was idle";
  EXPECT_FALSE(hasLibrary(mappedLibraries(p->processId()), "libtrovane-aac.so"));
  EXPECT_EQ(trovane.logText().find("js ui played "), std::string::npos) << "something played";

  // Downloaded, the title's Play button shows.
  const std::string at = "js ui play button at ";
  ASSERT_TRUE(trovane.waitForLog(at)) << trovane.logText();
  const std::string log = trovane.logText();
  const QStringList xy =
      QString::fromStdString(log.substr(log.find(at) + at.size())).section('\n', 0, 0).split(' ');
  ASSERT_EQ(xy.size(), 2);
  auto named = [&](const QString& pattern) {
    QString id;
    testsupport::waitUntil(
        [&] {
          id = testsupport::runTool("xdotool", {"search", "--onlyvisible", "--name", pattern}).out.section('\n', 0, 0);
          return !id.isEmpty();
        },
        {});
    return id;
  };
  const QString window = named("^Trovane$");
  ASSERT_FALSE(window.isEmpty());
  ASSERT_TRUE(testsupport::xdo({"windowactivate", "--sync", window, "mousemove", "--window", window, xy[0], xy[1],
                                "click", "1"}));
  // The title plays (the window names it, its row shows a played position),
  // through the engine loaded for it.
  ASSERT_FALSE(named("^E2E clip ").isEmpty());
  ASSERT_TRUE(trovane.waitForLog("js ui played ")) << trovane.logText();
  const auto playing = mappedLibraries(p->processId());
  EXPECT_TRUE(hasLibrary(playing, "libtrovane-engine.so"));
  EXPECT_TRUE(hasLibrary(playing, "libmpv.so"));
  p->terminate();
  EXPECT_TRUE(p->waitForFinished(30000));
}

// A plain start and play under a window manager, on a desktop with a sound
// server, as a user does it: the playlist address from the command line, a
// title typed, Download, a click on Play. While the title plays the window's
// title names it and its sound goes to the server. Escape closes the player and
// the keyboard is back on the Play button: Up and Down (the player's volume
// keys a moment earlier) change neither the language nor the boxes, and Enter
// plays again. Ctrl+Q quits from the player, and nothing at all reached
// standard error: not the media engine's choice of audio output either.
TEST(ShellE2ETest, PlayingWithSoundEscapeGivesTheKeysBackCtrlQQuitsAndStandardErrorStaysQuiet) {
  app();
  testsupport::TempDir home;
  testsupport::WindowManager wm;
  ASSERT_TRUE(wm.running()) << wm.why();
  // A real title (picture and sound) long enough for a resume position,
  // served as a media host would.
  testsupport::FakeHttpServer media;
  ASSERT_NO_FATAL_FAILURE(serveClip(home.path() / "hls", media));
  App trovane(home.path());
  ASSERT_TRUE(trovane.startSoundServer())
      << "no sound server came up (scripts/setup.sh --test installs PulseAudio where the machine has no sound server; "
         "on a PipeWire machine the tests need pipewire-pulse and wireplumber)";
  ASSERT_NO_FATAL_FAILURE(installReportedLibrary(trovane, "E2E clip"));

  QProcess* p = trovane.launch({QString::fromStdString(media.url("/t/index.m3u8"))}, /*ownStderr=*/true);
  ASSERT_TRUE(p->waitForStarted(10000));
  // Where the page shows the title's Play button, once it is downloaded.
  const std::string at = "js ui play button at ";
  ASSERT_TRUE(trovane.waitForLog(at)) << trovane.logText();
  const std::string log = trovane.logText();
  const QStringList xy =
      QString::fromStdString(log.substr(log.find(at) + at.size())).section('\n', 0, 0).split(' ');
  ASSERT_EQ(xy.size(), 2);
  // The window by its name (looked up at each use: the window system's window
  // may be made anew while the application sets up its surfaces).
  auto named = [&](const QString& pattern) {
    QString id;
    testsupport::waitUntil(
        [&] {
          id = testsupport::runTool("xdotool", {"search", "--onlyvisible", "--name", pattern}).out.section('\n', 0, 0);
          return !id.isEmpty();
        },
        {});
    return id;
  };
  const QString library = "^Trovane$", playing = "^E2E clip ";
  QString window = named(library);
  ASSERT_FALSE(window.isEmpty());
  ASSERT_TRUE(testsupport::xdo({"windowactivate", "--sync", window, "mousemove", "--window", window, xy[0], xy[1],
                                "click", "1"}));
  window = named(playing);
  ASSERT_FALSE(window.isEmpty());
  const auto title = testsupport::runTool("xprop", {"-id", window, "_NET_WM_NAME"});
  EXPECT_TRUE(title.out.contains(QString::fromUtf8("\"E2E clip — Trovane\""))) << title.out.toStdString();
  ASSERT_TRUE(trovane.waitForLog("js ui played ")) << trovane.logText();
  // The sound plays to the session's server.
  EXPECT_TRUE(testsupport::waitUntil([&] { return !trovane.pactl({"list", "short", "sink-inputs"}).second.isEmpty(); },
                                     {}));

  ASSERT_TRUE(testsupport::xdo({"windowactivate", "--sync", named(playing), "key", "Escape"}));
  ASSERT_FALSE(named(library).isEmpty());
  ASSERT_TRUE(testsupport::xdo({"key", "Up"}));
  ASSERT_TRUE(testsupport::xdo({"key", "Down"}));
  ASSERT_TRUE(trovane.waitForLog("js ui key ArrowDown")) << trovane.logText();
  // Enter on the Play button that has the keyboard again.
  ASSERT_TRUE(testsupport::xdo({"key", "Return"}));
  EXPECT_FALSE(named(playing).isEmpty()) << "Enter did not play again";

  window = named(playing);
  if (window.isEmpty()) window = named(library);
  ASSERT_TRUE(testsupport::xdo({"windowactivate", "--sync", window, "key", "ctrl+q"}));
  ASSERT_TRUE(p->waitForFinished(30000)) << "Ctrl+Q did not quit";
  EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p->exitCode(), 0);
  // Leaving saved where the title was.
  auto prefs = nlohmann::json::parse(plat::readFile(trovane.data() / "prefs.json").value_or("{}"), nullptr, false);
  bool played = false;
  for (const auto& [key, value] : prefs.items()) played = played || key.starts_with("played-");
  EXPECT_TRUE(played) << prefs.dump();

  // From the arrows on, the form showed the same language and boxes (emptied
  // by the add), and the keyboard sat on the Play button.
  const std::string after = trovane.logText();
  const auto arrows = after.find("js ui key ArrowUp");
  ASSERT_NE(arrows, std::string::npos);
  std::string lastForm;
  for (auto at = after.find("js ui form ", arrows); at != std::string::npos; at = after.find("js ui form ", at + 1)) {
    const std::string line = after.substr(at, after.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(" | lang=system title=")) << line;
    lastForm = line;
  }
  const auto before = after.rfind("js ui form ", arrows);
  ASSERT_NE(before, std::string::npos);
  if (lastForm.empty()) lastForm = after.substr(before, after.find('\n', before) - before);
  EXPECT_NE(lastForm.find(" focus=button:Play "), std::string::npos) << lastForm;
  EXPECT_TRUE(lastForm.ends_with(" | lang=system title=")) << lastForm;

  const QString err = QString::fromUtf8(p->readAllStandardError());
  EXPECT_TRUE(err.trimmed().isEmpty()) << err.toStdString();
}

// A finished title with a piece gone and another cut short, its page added
// again through the form as a person would: the add is answered at once, from
// what is known (nothing marked the title yet, so the note says it is
// downloaded), its files are checked meanwhile, and the server sees just the
// two pieces again. A title marked as needing repair shows so on its row, with
// Play, Resume and Remove.
TEST(ShellE2ETest, AFinishedTitleWithPiecesGoneIsMendedByAddingItsPageAgain) {
  app();
  testsupport::TempDir home;
  testsupport::WindowManager wm;
  ASSERT_TRUE(wm.running()) << wm.why();
  testsupport::FakeHttpServer media;
  media.on("/m/index.m3u8", answer("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\na.ts\n#EXTINF:2.0,\nb.ts\n"
                                   "#EXTINF:2.0,\nc.ts\n#EXT-X-ENDLIST\n",
                                   "application/vnd.apple.mpegurl"));
  for (char c : {'a', 'b', 'c'})
    media.on(std::string("/m/") + c + ".ts", answer(tsSegment(c), "video/mp2t"));
  App trovane(home.path());
  FormWindow form(trovane);
  ASSERT_NO_FATAL_FAILURE(form.start(trovane));
  QProcess* p = form.process;
  const std::string page = media.url("/watch/m"), playlist = media.url("/m/index.m3u8");
  auto add = [&] {
    ASSERT_NO_FATAL_FAILURE(form.typeInto("page", page));
    ASSERT_NO_FATAL_FAILURE(form.typeInto("playlists", playlist));
    ASSERT_NO_FATAL_FAILURE(form.click("start"));
  };
  ASSERT_NO_FATAL_FAILURE(add());
  ASSERT_TRUE(trovane.waitForLog(" | done |  | Play,Remove\n")) << trovane.logText();
  const fs::path store = trovane.data() / "Trovane";
  std::string id;
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        auto items = nlohmann::json::parse(plat::readFile(store / "index.json").value_or("[]"), nullptr, false);
        if (!items.is_array() || items.empty() || items[0].value("status", "") != "done") return false;
        id = items[0].value("id", "");
        return fs::exists(store / id / "sizes.json");
      },
      {}));
  fs::remove(store / id / "seg00001.ts");
  const std::string cutShort = plat::readFile(store / id / "seg00002.ts").value().substr(0, 100);
  ASSERT_TRUE(plat::writeAtomic(store / id / "seg00002.ts", cutShort));

  ASSERT_NO_FATAL_FAILURE(add());
  EXPECT_TRUE(trovane.waitForLog("from this page is already downloaded; nothing was changed.")) << trovane.logText();
  ASSERT_TRUE(testsupport::waitUntil([&] { return media.count("/m/c.ts") == 2; }, {})) << trovane.logText();
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return plat::readFile(store / id / "seg00002.ts").value_or("").size() > cutShort.size(); }, {}));
  EXPECT_EQ(media.count("/m/a.ts"), 1);
  EXPECT_EQ(media.count("/m/b.ts"), 2);
  EXPECT_EQ(media.count("/m/index.m3u8"), 1);  // the stored plan, no new playlist request
  p->terminate();
  ASSERT_TRUE(p->waitForFinished(20000));

  // Marked as needing repair by the last version (a done title with an
  // error; a piece gone when it was last played): still done, with the
  // repair text of now.
  auto items = nlohmann::json::parse(plat::readFile(store / "index.json").value_or("[]"));
  ASSERT_EQ(items.size(), 1u);
  items[0]["error"] = "Some of its files are missing or incomplete.";
  ASSERT_TRUE(plat::writeAtomic(store / "index.json", items.dump()));
  fs::remove(store / id / "seg00000.ts");
  p = trovane.launch({});
  ASSERT_TRUE(p->waitForStarted(10000));
  EXPECT_TRUE(trovane.waitForLog(" | done | Some of its files are missing or incomplete. Resume downloads just "
                                 "those; the rest still plays. | Play,Resume,Remove\n"))
      << trovane.logText();
  p->terminate();
  p->waitForFinished(20000);
}

}  // namespace
