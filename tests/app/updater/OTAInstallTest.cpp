// Download and install of an over-the-air bundle against a loopback server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FakeHttpServer.h"
#include "TestEnv.h"
#include "app/updater/OTA.h"
#include "platform/Files.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FakeResponse;

namespace {

FakeResponse answer(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Digests go through this to prove that the installer compares hex without regard to case. The
// cast to unsigned char is needed because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every entry below `root`: files with their content, links with their target,
// folders with "/".
std::map<std::string, std::string> tree(const fs::path& root) {
  // A missing root gives an empty map, the same result as an empty folder, so a check such as
  // tree(x).empty() holds whether or not x was created.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // symlink_status looks at the link itself, so a root that is a dangling link still counts as
  // present.
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  // With the error_code overloads a failed step ends the walk quietly instead of throwing. Links
  // to folders are listed but not entered, which is the iterator's default.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    // This test has to come first: is_directory() follows links, so a link to a folder would
    // otherwise be recorded as "/" and a swap of one for the other would go unnoticed.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      // A file that can't be read still gets an entry, so it shows up in a comparison instead of
      // vanishing from it.
      out[rel] = plat::readFile(it->path()).value_or("?");
    }
  }
  return out;
}

class OTAInstallTest : public ::testing::Test {
 protected:
  testsupport::TestEnv env;
  testsupport::FakeHttpServer server;
  testsupport::TempDir builtin;
  testsupport::TempDir tmp;      // TMPDIR while the test runs
  testsupport::TempDir outside;  // must never be written by an install
  // Stays empty when TMPDIR was not set, which is how TearDown tells "restore the old value" from
  // "unset it again".
  std::optional<std::string> savedTmpdir;

  // 23 bytes of script plus 3000 of filler, 3023 in all. The size test uses this length as its
  // cap, and the progress test needs a body long enough to arrive in more than one piece.
  const std::string bundle = std::string("globalThis.app = 'v2';\n") + std::string(3000, 'x');

  void SetUp() override {
    // The value is copied into a string before setenv runs, because the pointer from getenv may
    // become invalid once the environment changes.
    if (const char* t = std::getenv("TMPDIR")) savedTmpdir = t;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // The bundle folder is set through a static call and outlives the fixture, so TearDown has to
    // reset it or the next test would inherit this one's folder.
    OTA::setBundleDir(builtin.path());
    plat::makeDirs(builtin / "assets" / "sub");
    ASSERT_TRUE(plat::writeAtomic(builtin / "main.jsbundle", "built-in"));
    ASSERT_TRUE(plat::writeAtomic(builtin / "assets" / "logo.png", "built-in logo"));
    ASSERT_TRUE(plat::writeAtomic(builtin / "assets" / "sub" / "a.txt", "built-in a"));
    server.on("/b.js", answer(200, bundle));
  }
  void TearDown() override {
    OTA::setBundleDir({});
    if (savedTmpdir)
      ::setenv("TMPDIR", savedTmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  fs::path ota() const { return env.dataRoot() / "ota"; }
  // Gives JSON null when the file can't be read, but json::parse throws on malformed content, so
  // call it only where a valid state is expected.
  json readState() const {
    auto bytes = plat::readFile(ota() / "state.json");
    return bytes ? json::parse(*bytes) : json(nullptr);
  }
  // An empty result means success, hence the ASSERT_FALSE(install(...)) seen in the tests. The
  // digest passed is that of `bundle` whatever the path, so a path serving other bytes ends in a
  // digest mismatch.
  std::optional<OTA::Error> install(const std::string& version, const std::vector<OTA::Asset>& assets = {},
                                    const std::string& path = "/b.js") {
    return OTA::install(server.url(path), plat::sha256Hex(bundle), version, assets);
  }
  // What an install must leave alone when it fails: the whole data folder,
  // with no staging left over, and no temporary download.
  void expectNothingChanged(const std::map<std::string, std::string>& before) {
    // Callers take `before` with tree(env.dataRoot()) just ahead of the install, so contents,
    // links and folders are compared and not only names.
    auto after = tree(env.dataRoot());
    // erase() returns the following iterator, so the loop advances by hand only when it keeps an
    // entry. The staging name is matched exactly: a leftover such as "ota-staging/x" stays in the
    // map and fails the comparison.
    for (auto it = after.begin(); it != after.end();) {
      // The debug log and an empty staging parent are not part of what is installed.
      if (it->first.rfind("Trovane", 0) == 0 || it->first == "ota-staging")
        it = after.erase(it);
      else
        ++it;
    }
    auto expected = before;
    std::erase_if(expected, [](const auto& kv) { return kv.first.rfind("Trovane", 0) == 0; });
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(tree(env.dataRoot() / "ota-staging").empty());
    EXPECT_TRUE(tree(tmp.path()).empty());
    // Because of this check, a test that puts its own file into `outside` can't use this helper
    // while that file is there.
    EXPECT_TRUE(tree(outside.path()).empty());
  }
  // Installs "v1" with one asset and starts it, so it is the current version.
  void installCurrentV1() {
    // The order matters: install() only makes v1 pending, bundleURL() starts it, and markGood()
    // confirms it, after which the state names it as "current". Without the last two steps a later
    // install would be free to prune it.
    server.on("/v1.js", answer(200, "v1 bundle"));
    server.on("/v1-asset", answer(200, "v1 asset"));
    auto e = OTA::install(server.url("/v1.js"), plat::sha256Hex("v1 bundle"), "v1",
                          {{{"path", "assets/extra.bin"}, {"url", server.url("/v1-asset")}}});
    // The streamed e->message is evaluated only when the assertion fails, that is when e holds an
    // error, so an empty optional is not dereferenced. A failure here returns from this helper
    // only; the calling test goes on.
    ASSERT_FALSE(e) << e->message;
    ASSERT_EQ(OTA::bundleURL(), ota() / "v1" / "main.jsbundle");
    OTA::markGood();
  }
};

// A loopback server that answers each connection with `head` and then body
// pieces from `next` until the client goes away or `next` says stop: endless,
// huge and dripping bodies without holding them in memory.
class StreamingServer {
 public:
  using Next = std::function<bool(std::string& piece)>;
  // The socket is listening and port_ is filled in before the thread starts, so run() sees
  // finished members and url() is valid as soon as the constructor returns.
  StreamingServer(std::string head, Next next) : head_(std::move(head)), next_(std::move(next)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address asks for port 0, which lets the kernel choose a free port; getsockname
    // then reads back the one it chose.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~StreamingServer() {
    // The flag is set before the shutdown, which wakes a blocked accept4 with an error, so run()
    // leaves by either route. The descriptor is closed only after the join, since its number could
    // otherwise be reused while the thread still holds it. The client must be gone by now, as a
    // send blocked on a full connection isn't woken by this.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bundle.js"; }
  // Counts what the kernel accepted, including bytes the client never read and the chunk framing
  // some callbacks add. The head is left out.
  std::uint64_t bodyBytesSent() const { return sent_.load(); }

 private:
  // Serves one connection at a time. The request is read up to the blank line that ends its
  // headers and its path is ignored, so the same answer goes out for whatever is asked.
  void run() {
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      bool ok = sendAll(fd, head_);
      std::string piece;
      // The tests run left to right, so no further piece is produced after a failed send or a
      // stop. A client that hangs up makes sendAll fail, which is the normal end of an endless
      // body.
      while (ok && !stop_ && next_(piece)) {
        ok = sendAll(fd, piece);
        if (ok) sent_ += piece.size();
      }
      ::close(fd);
    }
  }
  static bool sendAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // send may take only part of the buffer, so `off` tracks the rest. MSG_NOSIGNAL turns a
      // write to a closed connection into an error; without it SIGPIPE would end the whole test
      // process.
      const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }

  std::string head_;
  Next next_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // This flag and the counter below are shared by the server thread and the test thread, hence
  // atomic.
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// Restores the default transfer bounds when the test ends.
struct LimitsScope {
  // The destructor puts back the defaults, not the values found here, so two of these can't be
  // nested.
  explicit LimitsScope(const OTA::Limits& l) { OTA::setLimits(l); }
  ~LimitsScope() { OTA::setLimits(OTA::Limits{}); }
};

void expectError(const std::optional<OTA::Error>& e, const std::string& domain, int code, const std::string& msg) {
  // Guards the dereferences below. It leaves only this helper, so the caller continues with its
  // remaining checks and clean-up.
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->domain, domain);
  EXPECT_EQ(e->code, code);
  EXPECT_EQ(e->message, msg);
}

TEST_F(OTAInstallTest, InstallsBundleAndAssetsAndMarksThePendingVersion) {
  server.on("/logo", answer(200, "new logo"));
  server.on("/deep", answer(200, "deep bytes"));
  server.on("/skipped", answer(200, "never"));
  // The first two assets get installed, the second with its doubled slash collapsed to
  // "img/x/y.bin". The others are passed over without failing the install: a path containing "..",
  // even inside a name as in "a..b", a missing path or url, an address that doesn't parse, and an
  // empty entry.
  const std::vector<OTA::Asset> assets = {
      {{"path", "assets/logo.png"}, {"url", server.url("/logo")}, {"sha256", upper(plat::sha256Hex("new logo"))}},
      {{"path", "img//x/y.bin"}, {"url", server.url("/deep")}, {"other", "ignored"}},  // no digest to compare
      {{"path", "../escape"}, {"url", server.url("/skipped")}},
      {{"path", "a..b"}, {"url", server.url("/skipped")}},
      {{"path", "nourl"}},
      {{"url", server.url("/skipped")}},
      {{"path", "bad-url"}, {"url", "http://127.0.0.1/with space"}},
      {},
  };
  auto e = OTA::install(server.url("/b.js"), upper(plat::sha256Hex(bundle)), "2.0-a", assets);
  ASSERT_FALSE(e) << e->message;

  // The built-in assets are the base and downloads are laid over them: logo.png is replaced while
  // sub/a.txt keeps its built-in content. The built-in main.jsbundle is not carried over.
  EXPECT_EQ(tree(ota() / "2.0-a"), (std::map<std::string, std::string>{
                                       {"main.jsbundle", bundle},
                                       {"assets", "/"},
                                       {"assets/logo.png", "new logo"},
                                       {"assets/sub", "/"},
                                       {"assets/sub/a.txt", "built-in a"},
                                       {"img", "/"},
                                       {"img/x", "/"},
                                       {"img/x/y.bin", "deep bytes"},
                                   }));
  // Skipped entries must not even cause a request.
  EXPECT_EQ(server.count("/skipped"), 0);
  // The whole object is compared, so a first install must not add a "current" key: nothing has
  // been started yet.
  EXPECT_EQ(readState(), json({{"pending", "2.0-a"}, {"trial", false}, {"trialBoots", 0}, {"bad", json::array()},
                               {"appBuild", OTA::build()}}));
  EXPECT_TRUE(tree(tmp.path()).empty());  // the downloaded bundle is gone once read
  EXPECT_TRUE(tree(env.dataRoot() / "ota-staging").empty());
  EXPECT_TRUE(tree(outside.path()).empty());

  // The next start loads it.
  auto url = OTA::bundleURL();
  ASSERT_TRUE(url);
  EXPECT_EQ(plat::readFile(*url), bundle);
}

TEST_F(OTAInstallTest, ALaterInstallRemovesEveryOtherEntryButTheCurrentVersion) {
  installCurrentV1();
  plat::writeAtomic(ota() / "junk.txt", "x");
  // A becomes pending and is then superseded by B. Only the pending and the current version
  // survive an install, so A goes and v1 stays.
  ASSERT_FALSE(install("A"));
  ASSERT_FALSE(install("B"));
  EXPECT_FALSE(fs::exists(ota() / "A"));
  EXPECT_FALSE(fs::exists(ota() / "junk.txt"));
  EXPECT_TRUE(fs::exists(ota() / "v1" / "main.jsbundle"));
  EXPECT_TRUE(fs::exists(ota() / "B" / "main.jsbundle"));
  json s = readState();
  EXPECT_EQ(s["pending"], "B");
  EXPECT_EQ(s["current"], "v1");

  // Installing the current version again replaces it in place.
  server.on("/v1b.js", answer(200, "v1 again"));
  ASSERT_FALSE(OTA::install(server.url("/v1b.js"), plat::sha256Hex("v1 again"), "v1", {}));
  EXPECT_EQ(plat::readFile(ota() / "v1" / "main.jsbundle"), "v1 again");
  // The folder is replaced as a whole, not merged, so an asset of the earlier v1 that the new one
  // doesn't list is gone. B goes too, since v1 is now both pending and current.
  EXPECT_FALSE(fs::exists(ota() / "v1" / "assets" / "extra.bin"));
  EXPECT_FALSE(fs::exists(ota() / "B"));
  EXPECT_EQ(readState()["pending"], "v1");
}

TEST_F(OTAInstallTest, UnreadableStateStartsFromTheEmptyState) {
  // With the state unreadable nothing names X as a version to keep, so the install removes it.
  // Creating X also creates the parent folder that the state file below needs.
  plat::makeDirs(ota() / "X");
  plat::writeAtomic(ota() / "state.json", "garbage");
  ASSERT_FALSE(install("v"));
  EXPECT_EQ(readState(), json({{"pending", "v"}, {"trial", false}, {"trialBoots", 0}, {"bad", json::array()},
                               {"appBuild", OTA::build()}}));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(ota())) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"state.json", "v"}));
}

// Every failure leaves the installed, current version and the state as they were.
TEST_F(OTAInstallTest, FailuresKeepWhatIsInstalled) {
  installCurrentV1();
  server.on("/404", answer(404, "no"));
  // The request count tells a refused redirect from a followed one: the server sees one request,
  // and the outcome is status 0 instead of the 302.
  FakeResponse toFile = answer(302, "");
  toFile.headers = {{"Location", "file:///etc/passwd"}};
  server.on("/to-file", toFile);
  server.on("/a-ok", answer(200, "asset ok"));
  server.on("/a-500", answer(500, "boom"));
  FakeResponse dropped;
  dropped.drop = true;
  server.on("/a-drop", dropped);

  struct Case {
    const char* name;
    std::string url;
    std::string sha;
    std::string version;
    std::vector<OTA::Asset> assets;
    std::string domain;
    int code;
    std::string message;
    int requests;  // -1: not checked
  };
  const std::string good = plat::sha256Hex(bundle);
  const OTA::Asset okAsset = {{"path", "assets/ok.bin"}, {"url", server.url("/a-ok")}};
  auto asset = [&](const std::string& path, const std::string& url) {
    return OTA::Asset{{"path", path}, {"url", url}};
  };
  // Most cases install over "v1", the version in use, so a failure that had already touched its
  // folder would show. Requests are counted per case: "asset 500" expects 3, for /b.js, /a-ok and
  // /a-500. "another version" expects 1 although it has an asset, because assets are fetched only
  // after the bundle has passed.
  const std::vector<Case> cases = {
      {"bundle 404", server.url("/404"), good, "v1", {}, "OTA", 1, "HTTP 404", 1},
      {"bundle digest", server.url("/b.js"), std::string(64, '0'), "v1", {}, "OTA", 2, "sha256 mismatch", 1},
      {"bundle file address", "file:///etc/hostname", good, "v1", {}, "OTA", 1, "HTTP 0", 0},
      {"bundle ftp address", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/b.js", good, "v1", {}, "OTA", 1,
       "HTTP 0", 0},
      {"bundle redirect to a file", server.url("/to-file"), good, "v1", {}, "OTA", 1, "HTTP 0", 1},
      {"asset 500", server.url("/b.js"), good, "v1", {okAsset, asset("assets/x.png", server.url("/a-500"))}, "OTA",
       3, "asset HTTP assets/x.png", 3},
      {"asset digest", server.url("/b.js"), good, "v1",
       {okAsset, {{"path", "p/q"}, {"url", server.url("/a-ok")}, {"sha256", std::string(64, 'a')}}}, "OTA", 4,
       "asset sha256 p/q", 3},
      {"asset file address", server.url("/b.js"), good, "v1", {asset("f", "file:///etc/hostname")}, "OTA", 3,
       "asset HTTP f", 1},
      {"asset redirect to a file", server.url("/b.js"), good, "v1", {asset("f", server.url("/to-file"))}, "OTA", 3,
       "asset HTTP f", 2},
      {"asset transfer cut", server.url("/b.js"), good, "v1", {asset("f", server.url("/a-drop"))}, "HTTP",
       static_cast<int>(plat::HttpErrorCode::Network), "", -1},
      {"another version", server.url("/404"), good, "v2", {okAsset}, "OTA", 1, "HTTP 404", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for every case, so a failure is pinned to the case that caused it.
    const auto before = tree(env.dataRoot());
    server.clearLog();
    auto e = OTA::install(c.url, c.sha, c.version, c.assets);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->domain, c.domain);
    EXPECT_EQ(e->code, c.code);
    // An empty message in the table means the text is not compared; the cut transfer is judged by
    // domain and code alone.
    if (!c.message.empty()) {
      EXPECT_EQ(e->message, c.message);
    }
    if (c.requests >= 0) {
      EXPECT_EQ(static_cast<int>(server.requests().size()), c.requests);
    }
    expectNothingChanged(before);
  }
  // And v1 still loads, confirmed, with its own files.
  EXPECT_EQ(OTA::bundleURL(), ota() / "v1" / "main.jsbundle");
  EXPECT_EQ(plat::readFile(ota() / "v1" / "main.jsbundle"), "v1 bundle");
  EXPECT_EQ(plat::readFile(ota() / "v1" / "assets" / "extra.bin"), "v1 asset");
}

TEST_F(OTAInstallTest, RefusesVersionNamesThatAreNotOnePlainFolder) {
  // "state.json" would collide with the state file, which lives beside the version folders. 256
  // characters is one more than the accepted 255. The explicit length keeps the zero byte in the
  // last name; built from the literal alone, the string would stop at "a".
  const std::string names[] = {"", ".", "..", "a/b", "/abs", "state.json", ".hidden", std::string(256, 'a'),
                               std::string("a\0b", 3)};
  for (const auto& v : names) {
    SCOPED_TRACE(v);
    const auto before = tree(env.dataRoot());
    expectError(install(v), "OTA", OTA::kBadVersion, "bad version");
    expectNothingChanged(before);
  }
  // The name is judged before anything is downloaded.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(install(std::string(255, 'a')));  // the longest plain name
}

TEST_F(OTAInstallTest, RefusesAssetPathsOutsideTheVersionOrOverTheBundle) {
  installCurrentV1();
  server.on("/a", answer(200, "evil"));
  // Built-in links: a folder link and a file link pointing outside.
  fs::create_directory_symlink(outside.path(), builtin / "assets" / "dirlink");
  // Unlike paths containing "..", which are skipped, these fail the whole install. The doubled
  // slash in "//main.jsbundle" must not get past the check that protects the bundle, and
  // "assets/dirlink/evil" looks harmless as text but leads through the built-in folder link to
  // `outside`.
  const std::string paths[] = {"main.jsbundle", "//main.jsbundle", "/etc/x", "./x", "a/./b", "a/.", "",
                               "/", "///", std::string("a\0b", 3), "assets/dirlink/evil"};
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    server.clearLog();
    const auto before = tree(env.dataRoot());
    auto e = install("v2", {{{"path", p}, {"url", server.url("/a")}}});
    // The message carries the path exactly as given, and std::string compares its full length, so
    // the zero byte in one of them counts too.
    expectError(e, "OTA", OTA::kBadAssetPath, "bad asset path " + p);
    expectNothingChanged(before);
  }
}

TEST_F(OTAInstallTest, ALinkAtTheFinalNameIsReplacedNotWrittenThrough) {
  ASSERT_TRUE(plat::writeAtomic(outside / "target", "outside"));
  fs::create_symlink(outside / "target", builtin / "assets" / "filelink");
  server.on("/a", answer(200, "inside"));
  ASSERT_FALSE(install("v", {{{"path", "assets/filelink"}, {"url", server.url("/a")}}}));
  EXPECT_EQ(plat::readFile(outside / "target"), "outside");
  // readFile follows links, so the content check below would also pass if the link had been kept
  // and written through. This check and the one on the target rule that out.
  EXPECT_FALSE(fs::is_symlink(ota() / "v" / "assets" / "filelink"));
  EXPECT_EQ(plat::readFile(ota() / "v" / "assets" / "filelink"), "inside");
  fs::remove(outside / "target");
}

// An installed application may reach its resource folder through a link: the
// version still gets a copy of it, and the downloaded file lands in the copy.
TEST_F(OTAInstallTest, BuiltInAssetsReachedThroughALinkAreCopied) {
  testsupport::TempDir linkedBundle;
  ASSERT_TRUE(plat::writeAtomic(linkedBundle / "main.jsbundle", "built-in"));
  fs::create_directory_symlink(builtin / "assets", linkedBundle / "assets");
  // Overrides the folder chosen in SetUp; TearDown resets it as usual.
  OTA::setBundleDir(linkedBundle.path());
  server.on("/logo", answer(200, "new logo"));
  auto e = install("v", {{{"path", "assets/logo.png"}, {"url", server.url("/logo")}}});
  ASSERT_FALSE(e) << e->message;
  EXPECT_FALSE(fs::is_symlink(ota() / "v" / "assets"));
  EXPECT_EQ(plat::readFile(ota() / "v" / "assets" / "logo.png"), "new logo");
  EXPECT_EQ(plat::readFile(ota() / "v" / "assets" / "sub" / "a.txt"), "built-in a");
  // Had the version kept the link instead of a copy, the download would have overwritten this
  // built-in file.
  EXPECT_EQ(plat::readFile(builtin / "assets" / "logo.png"), "built-in logo");
}

TEST_F(OTAInstallTest, AStateThatCannotBeSavedFailsTheInstall) {
  installCurrentV1();
  // Leaves v1 current and A pending, so there are two versions a failed install could wrongly
  // remove.
  ASSERT_FALSE(install("A"));
  // A folder in place of the state file: reading finds nothing, writing fails.
  fs::remove(ota() / "state.json");
  fs::create_directory(ota() / "state.json");
  const auto before = tree(env.dataRoot());
  // The unreadable state names neither v1 nor A, so both would be pruned if old versions were
  // removed before the new state was saved.
  expectError(install("B"), "OTA", OTA::kStateNotSaved, "state not saved");
  expectNothingChanged(before);  // A not pruned, no B
  // Reinstalling v1 is the harder case: its folder is already in use under that name, so the
  // failure must bring back the earlier contents, extra.bin included.
  server.on("/v1c.js", answer(200, "v1 third"));
  expectError(OTA::install(server.url("/v1c.js"), plat::sha256Hex("v1 third"), "v1", {}), "OTA",
              OTA::kStateNotSaved, "state not saved");
  expectNothingChanged(before);  // the old v1 is back in place
}

TEST_F(OTAInstallTest, ASecondInstallWhileOneRunsIsRefused) {
  std::promise<void> arrived, release;
  // The handler is stored as a copyable callable, and a plain future can only be moved, so the
  // shared form is captured by copy. The promises and `bundle` are reached by reference and must
  // outlive the first install.
  auto released = release.get_future().share();
  server.onHandler("/slow.js", [&, released](const testsupport::FakeRequest&) {
    arrived.set_value();
    released.wait();
    return answer(200, bundle);
  });
  std::optional<OTA::Error> first;
  std::thread t([&] { first = install("A", {}, "/slow.js"); });
  // Once this returns, the first install is known to be waiting for its download, so the second
  // call overlaps it without relying on timing.
  arrived.get_future().wait();

  // Checked through a helper whose fatal assertion doesn't leave the test. Returning from here
  // would skip the release and the join, and destroying a running std::thread ends the process.
  expectError(install("B"), "OTA", OTA::kInstallRunning, "install in progress");
  EXPECT_EQ(server.count("/b.js"), 0);
  release.set_value();
  // `first` is written by the other thread, so it may be read only after the join.
  t.join();
  EXPECT_FALSE(first) << first->message;
  EXPECT_EQ(readState()["pending"], "A");
  EXPECT_FALSE(install("B"));  // free again afterwards
}

TEST(OTAProgressThinner, PassesTheFirstThenOnePer80msAndTheLast) {
  struct FakeClock : plat::Clock {
    plat::SteadyTime t{};
    plat::SteadyTime now() const override { return t; }
    plat::WallTime wallNow() const override { return {}; }
  } clock;
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  OTA::ProgressThinner thin([&](std::int64_t w, std::int64_t e) { got.emplace_back(w, e); }, clock);
  struct Step {
    int atMs;
    std::int64_t w, e;
    bool passes;
  };
  // The interval is measured from the last report that passed, not the last one made. After the
  // pass at 81 ms, 161 is exactly 80 ms later and is held back, while 162 passes. At 163 only 1 ms
  // has gone by, but 100 of 100 bytes are in.
  const Step steps[] = {
      {0, 10, 100, true},    // the first always
      {50, 20, 100, false},  //
      {80, 30, 100, false},  // exactly 80 ms is not more than 80 ms
      {81, 40, 100, true},   //
      {161, 50, 100, false}, //
      {162, 60, 100, true},  //
      {163, 100, 100, true}, // the last one, when all bytes are in
  };
  std::size_t expected = 0;
  for (const Step& s : steps) {
    clock.t = plat::SteadyTime{} + std::chrono::milliseconds(s.atMs);
    thin(s.w, s.e);
    if (s.passes) ++expected;
    // Comparing the count after each step catches an extra report as well as a missing one, and
    // ensures that got.back() below has an element.
    ASSERT_EQ(got.size(), expected) << "at " << s.atMs << " ms";
    if (s.passes) {
      EXPECT_EQ(got.back(), std::make_pair(s.w, s.e));
    }
  }
}

TEST_F(OTAInstallTest, ProgressOfAPacedBundleIsThinnedAndEndsAtTheTotal) {
  // The test clock stands still: only the first report and the final one pass.
  // The server holds the rest of the body until the first report came, so the
  // first bytes never arrive together with the last ones.
  std::promise<void> firstReport;
  auto reported = firstReport.get_future().share();
  FakeResponse paced = answer(200, bundle);
  paced.chunkPause = std::chrono::milliseconds(5);
  // Once the first report has come the shared future stays ready, so later waits return at once.
  // The 60 s limit keeps the server from hanging if no report arrives.
  paced.beforeChunk = [reported](std::size_t) { reported.wait_for(std::chrono::seconds(60)); };
  server.on("/paced.js", paced);
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  auto e = OTA::install(server.url("/paced.js"), plat::sha256Hex(bundle), "p", {},
                        [&](std::int64_t w, std::int64_t t) {
                          got.emplace_back(w, t);
                          // A promise can be fulfilled only once and a second set_value throws, so
                          // only the first report may do it.
                          if (got.size() == 1) firstReport.set_value();
                        });
  ASSERT_FALSE(e) << e->message;
  const auto total = static_cast<std::int64_t>(bundle.size());
  // With the clock still, the 80 ms rule lets nothing more through after the first report; the
  // second passes because written equals total, 3023 of 3023.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_GT(got[0].first, 0);
  EXPECT_LT(got[0].first, total);
  EXPECT_EQ(got[0].second, total);
  EXPECT_EQ(got[1], std::make_pair(total, total));
  // The progress download bypasses caches.
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().header("Cache-Control"), "no-cache");

  // Without a stated length the total stays unknown; the time rule alone applies.
  FakeResponse chunked = paced;
  chunked.beforeChunk = nullptr;
  chunked.headers = {{"Transfer-Encoding", "chunked"}};
  server.on("/chunked.js", chunked);
  // The next install gets a callback of its own: with `got` empty again, the earlier one would
  // fulfil the promise a second time.
  got.clear();
  e = OTA::install(server.url("/chunked.js"), plat::sha256Hex(bundle), "q", {},
                   [&](std::int64_t w, std::int64_t t) { got.emplace_back(w, t); });
  ASSERT_FALSE(e) << e->message;
  // The total is reported as -1, which the written count can't equal, so the "last one" rule
  // doesn't apply and the still clock leaves just the first report.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, -1);
}

// Hostile bundle servers: a body without end, one announced or grown past the
// cap, an error page without end, and one that drips. Each install fails
// within the bounds set, keeps nothing and leaves what is installed alone.
TEST_F(OTAInstallTest, EndlessHugeAndDrippingBodiesEndWithinTheBounds) {
  installCurrentV1();
  // 1 MiB, which sixteen of the 64 KiB pieces below fill exactly.
  const std::uint64_t cap = 1u << 20;
  const std::string chunk(64 * 1024, 'x');
  auto endless = [&](std::string& piece) {
    piece = chunk;
    return true;
  };
  auto drip = [](std::string& piece) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server's pace, not a wait for a time-out
    piece = "x";
    return true;
  };
  struct Case {
    const char* name;
    std::string head;
    StreamingServer::Next next;
    OTA::Limits limits;
    std::string domain;
    int code;
    std::string message = {};  // when set, the error's message
  };
  const int tooLarge = static_cast<int>(plat::HttpErrorCode::TooLarge);
  OTA::Limits capped;
  capped.maxFileBytes = cap;
  OTA::Limits quick = capped;
  // At one byte every 20 ms, about 15 bytes arrive in this time. The 1000000 announced are below
  // the cap of 1048576, so the size check can't end the transfer first.
  quick.deadline = std::chrono::milliseconds(300);
  // Bytes keep coming (no stall) and the deadline is far: the speed floor ends it.
  OTA::Limits floor = capped;
  floor.deadline = std::chrono::minutes(2);
  // The drip gives at most 50 bytes a second, far under 1024, so this floor trips after about a
  // second, long before the two minutes.
  floor.minSpeed = {1024, std::chrono::seconds(1)};
  const std::string close = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  // In the chunked case "10000" is hexadecimal for 65536, the length of `chunk`, and must change
  // along with it. The domain shows who gave up: "HTTP" for a transfer cut short by a bound, "OTA"
  // for one that ended but was then refused for its status or digest.
  const std::vector<Case> cases = {
      {"endless, no length", close + "\r\n", endless, capped, "HTTP", tooLarge},
      {"endless, chunked", close + "Transfer-Encoding: chunked\r\n\r\n",
       [&](std::string& piece) {
         piece = "10000\r\n" + chunk + "\r\n";
         return true;
       },
       capped, "HTTP", tooLarge},
      {"2 GiB announced", close + "Content-Length: 2147483648\r\n\r\n", endless, capped, "HTTP", tooLarge},
      // An error page is read only up to a small cap: the status is the outcome.
      {"endless 500", "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n", endless, capped, "OTA",
       OTA::kHttpStatus, "HTTP 500"},
      // Only the announced bytes are read; they are not the bundle.
      {"small length, longer body", close + "Content-Length: 100\r\n\r\n", endless, capped, "OTA",
       OTA::kShaMismatch},
      {"one byte every 20 ms", close + "Content-Length: 1000000\r\n\r\n", drip, quick, "HTTP",
       static_cast<int>(plat::HttpErrorCode::TimedOut)},
      {"one byte every 20 ms, the deadline far", close + "Content-Length: 1000000\r\n\r\n", drip, floor,
       "HTTP", static_cast<int>(plat::HttpErrorCode::TimedOut), "fewer than 1024 bytes/s for 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitsScope scope(c.limits);
    // Declared after the limits, so it is destroyed first: the server thread has ended before the
    // default bounds return and before the next case begins.
    StreamingServer hostile(c.head, c.next);
    const auto before = tree(env.dataRoot());
    auto e = OTA::install(hostile.url(), plat::sha256Hex(bundle), "v2", {});
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->domain, c.domain);
    EXPECT_EQ(e->code, c.code) << e->message;
    if (!c.message.empty()) {
      EXPECT_EQ(e->message, c.message);
    }
    // Far less than an endless body: the cap plus what the socket buffers held.
    EXPECT_LT(hostile.bodyBytesSent(), cap + (32u << 20));
    expectNothingChanged(before);
  }
  EXPECT_EQ(OTA::bundleURL(), ota() / "v1" / "main.jsbundle");
}

TEST_F(OTAInstallTest, TheCapHoldsForTheBundleAndEachAsset) {
  OTA::Limits limits;
  // 3023 bytes, the exact size of the bundle. The cap is inclusive and applies to each file
  // separately: v1 below installs with two files of that size, 6046 bytes together.
  limits.maxFileBytes = bundle.size();
  LimitsScope scope(limits);
  server.on("/b-over.js", answer(200, bundle + "y"));
  server.on("/a-at", answer(200, std::string(bundle.size(), 'a')));
  server.on("/a-over", answer(200, std::string(bundle.size() + 1, 'a')));

  // A bundle of exactly the cap installs, hashed as it streamed in.
  ASSERT_FALSE(install("v1", {{{"path", "assets/at.bin"}, {"url", server.url("/a-at")}}}));
  EXPECT_EQ(plat::readFile(ota() / "v1" / "main.jsbundle"), bundle);
  EXPECT_EQ(plat::readFile(ota() / "v1" / "assets" / "at.bin"), std::string(bundle.size(), 'a'));

  auto before = tree(env.dataRoot());
  // The digest given is the right one for the longer body, so the size is the only reason left to
  // refuse it.
  auto e = OTA::install(server.url("/b-over.js"), plat::sha256Hex(bundle + "y"), "v2", {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->domain, "HTTP");
  EXPECT_EQ(e->code, static_cast<int>(plat::HttpErrorCode::TooLarge));
  expectNothingChanged(before);

  before = tree(env.dataRoot());
  // The bundle sits exactly at the cap and passes; only the asset is one byte over. v1 is merely
  // pending here, and it must survive the failure all the same.
  e = install("v2", {{{"path", "assets/over.bin"}, {"url", server.url("/a-over")}}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->domain, "HTTP");
  EXPECT_EQ(e->code, static_cast<int>(plat::HttpErrorCode::TooLarge));
  expectNothingChanged(before);
}

}  // namespace
