// First frame of a stored title: how long from `play` (the engine made, the
// title handed to it, playing asked for) to the engine's first picture
// (its playback-restart event: the first frame is out and the clock runs),
// against the mpv command line on the same files through the same loopback
// server. Not part of ctest.
//
// How to run (from the repository root; the peer is installed by
// scripts/setup.sh --bench):
//   cmake --build build --target trovane_first_frame -j4
//   build/bench/trovane_first_frame [rounds=15]
//
// The fixture is made once per run with ffmpeg: a 60 s title, 1280x720 at 30
// frames per second (H.264, a key frame every 2 s) with stereo AAC, in 4 s
// MPEG-TS segments, in a download store folder served by the loopback file
// server with its access token, as the application plays it.
//
// Rows (each round runs every row once, in turn, the order alternating, so a
// slow moment of a shared machine hits every row alike; median and minimum
// over the rounds):
//   ours play      engine made + title loaded + playing -> first frame (what `play` costs)
//   ours load      title loaded + playing -> first frame (the engine already made)
//   ours screen    as ours play, to the first picture drawn through the render
//                  API (in software) and with the default audio output, as the
//                  player screen plays (NO_AUDIO=1: no audio output, for machines
//                  without a sound server, where trying each audio driver costs)
//   no gate        as ours load, the engine talking to the server directly (the
//                  token in the engine): a reference for what the gate costs
//   mpv cli        the mpv command line: process start -> exit after its first frame
//                  (--frames=1), the same server and token, no video or audio output
// Both sides use no video or audio output, so the figures are about fetching,
// demuxing and decoding, not a display. "conns" is the number of connections
// the loopback server accepted for one play (each media request through the
// gate without keep-alive is one). The target: ours play at most 150 ms.
#include <mpv/client.h>
#include <mpv/render.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchTitle.h"
#include "platform/Executor.h"
#include "platform/Files.h"
#include "playback/server/LocalServer.h"
#include "playback/engine/MpvPlayer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The engine's first-frame event, heard on a client handle of its own (events
// go to every client), so the player's own event handling is untouched.
// With `trace`, the engine's own log is printed with the time of each line.
struct FrameWatch {
  FrameWatch(mpv_handle* engine, std::optional<Clock::time_point> trace)
      : client(mpv_create_client(engine, "bench")) {
    if (trace) mpv_request_log_messages(client, "v");
    thread = std::thread([this, trace] {
      for (;;) {
        mpv_event* ev = mpv_wait_event(client, 10);
        if (ev->event_id == MPV_EVENT_SHUTDOWN || done) return;
        if (ev->event_id == MPV_EVENT_LOG_MESSAGE && trace) {
          const auto* m = static_cast<mpv_event_log_message*>(ev->data);
          std::fprintf(stderr, "%8.1f [%s] %s", msSince(*trace), m->prefix, m->text);
        }
        if (ev->event_id == MPV_EVENT_FILE_LOADED && !loadedAt) loadedAt = Clock::now();
        if (ev->event_id == MPV_EVENT_PLAYBACK_RESTART) {
          frameAt = Clock::now();
          frame = true;
          return;
        }
        if (ev->event_id == MPV_EVENT_END_FILE) {
          failed = true;
          return;
        }
      }
    });
  }
  ~FrameWatch() {
    mpv_wakeup(client);
    done = true;
    thread.join();
    mpv_destroy(client);
  }
  mpv_handle* client;
  std::thread thread;
  std::atomic<bool> frame{false}, failed{false}, done{false};
  std::optional<Clock::time_point> loadedAt;
  Clock::time_point frameAt;
};

// The first picture drawn through the render API, as the player's surface
// draws it (in software here: no display is needed, the frame is the same).
struct Surface {
  explicit Surface(mpv_handle* engine) {
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_SW)},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (mpv_render_context_create(&render, engine, params) < 0) {
      render = nullptr;
      return;
    }
    mpv_render_context_set_update_callback(
        render, [](void* self) { static_cast<Surface*>(self)->wake = true; }, this);
    thread = std::thread([this] {
      while (!stop) {
        if (!wake.exchange(false)) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        if (!(mpv_render_context_update(render) & MPV_RENDER_UPDATE_FRAME)) continue;
        int size[2] = {1280, 720};
        std::size_t stride = 1280 * 4;
        mpv_render_param rp[] = {{MPV_RENDER_PARAM_SW_SIZE, size},
                                 {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char*>("rgb0")},
                                 {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                                 {MPV_RENDER_PARAM_SW_POINTER, pixels.data()},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
        if (mpv_render_context_render(render, rp) >= 0 && !drawn) {
          drawnAt = Clock::now();
          drawn = true;
        }
      }
    });
  }
  ~Surface() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (render) mpv_render_context_free(render);
  }
  mpv_render_context* render = nullptr;
  std::vector<unsigned char> pixels = std::vector<unsigned char>(1280 * 720 * 4);
  std::atomic<bool> wake{false}, drawn{false}, stop{false};
  Clock::time_point drawnAt;
  std::thread thread;
};

struct Sample {
  double ms = -1;
  int conns = 0;
};

Sample runOurs(plat::ManualExecutor& exec, const std::string& url, const std::string& tokenLine,
               std::atomic<int>& accepted, bool makeInsideTiming, bool trace = false, bool screen = false,
               bool direct = false) {
  MpvPlayer::Options o;
  o.headless = !screen;
  o.noAudio = std::getenv("NO_AUDIO") != nullptr;
  o.requestHeaders = {tokenLine};
  std::unique_ptr<MpvPlayer> p;
  Clock::time_point t0;
  if (makeInsideTiming) {
    t0 = Clock::now();
    p = std::make_unique<MpvPlayer>(o);
  } else {
    p = std::make_unique<MpvPlayer>(o);
  }
  if (!p->handle()) return {};
  if (direct) {
    // Past the gate straight to the server (the token in the engine): what the gate costs.
    mpv_set_property_string(p->handle(), "http-proxy", "");
    mpv_set_property_string(p->handle(), "http-header-fields", tokenLine.c_str());
  }
  // ENGINE_OPTS="name=value;...": engine options set before the load (to try
  // settings); "@TOKEN@" stands for the access token's header line.
  if (const char* extra = std::getenv("ENGINE_OPTS")) {
    std::string all = extra;
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = std::min(all.find(';', at), all.size());
      std::string kv = all.substr(at, end - at);
      if (const auto t = kv.find("@TOKEN@"); t != std::string::npos) kv.replace(t, 7, tokenLine);
      if (const auto eq = kv.find('='); eq != std::string::npos)
        mpv_set_property_string(p->handle(), kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
      at = end + 1;
    }
  }
  if (!makeInsideTiming) t0 = Clock::now();
  auto watch = std::make_unique<FrameWatch>(p->handle(), trace ? std::optional(t0) : std::nullopt);
  std::unique_ptr<Surface> surface;
  if (screen) {
    surface = std::make_unique<Surface>(p->handle());
    if (!surface->render) return {};
  }
  const int before = accepted.load();
  p->replaceCurrentItem(p->makeItem(url, {30, false}));
  p->playImmediately(1.0f);
  exec.waitUntil([&] { return (surface ? surface->drawn.load() : watch->frame.load()) || watch->failed.load(); },
                 plat::Millis(10000));
  Sample s;
  if (surface ? surface->drawn.load() : watch->frame.load())
    s.ms = std::chrono::duration<double, std::milli>((surface ? surface->drawnAt : watch->frameAt) - t0).count();
  s.conns = accepted.load() - before;
  surface.reset();
  watch.reset();
  p.reset();
  exec.runPending();
  return s;
}

Sample runPeer(const std::string& mpv, const std::string& url, const std::string& tokenLine,
               std::atomic<int>& accepted) {
  std::vector<std::string> args = {mpv,          "--no-config",  "--really-quiet", "--vo=null",
                                   "--ao=null",  "--frames=1",   "--ytdl=no",      "--idle=no",
                                   "--http-header-fields=" + tokenLine, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int before = accepted.load();
  const auto t0 = Clock::now();
  pid_t pid = 0;
  Sample s;
  if (posix_spawn(&pid, mpv.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) s.ms = msSince(t0);
  }
  posix_spawn_file_actions_destroy(&fa);
  s.conns = accepted.load() - before;
  return s;
}

std::string findPeer() {
  if (const char* env = std::getenv("MPV"); env && *env) return env;
  for (const char* p : {"/usr/bin/mpv", "/usr/local/bin/mpv"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  plat::ManualExecutor exec;
  plat::MainExecutor::setMain(&exec);

  const fs::path root = fs::temp_directory_path() / ("trovane-first-frame-" + plat::randomHex(6));
  const std::string id = plat::makeUUID();
  std::fprintf(stderr, "making the fixture in %s ...\n", root.c_str());
  if (!benchtitle::makeTitle(root / id, 60)) {
    std::fprintf(stderr, "ffmpeg could not make the fixture\n");
    return 2;
  }

  std::atomic<int> accepted{0};
  LocalServer::Options options = benchtitle::servedStore(root);
  options.observer = [&accepted](LocalServer::Event e, std::uint64_t) {
    if (e == LocalServer::Event::Accepted) ++accepted;
  };
  LocalServer server(options);
  server.start();
  for (int i = 0; i < 400 && server.port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (server.port() == 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/" + id + "/index.m3u8";
  const std::string token = std::string(LocalServer::kTokenHeader) + ": " + server.accessToken();

  const std::string mpv = findPeer();
  if (mpv.empty()) std::fprintf(stderr, "mpv not found (scripts/setup.sh --bench installs it): no peer row\n");

  using Row = std::pair<std::string, std::function<Sample()>>;
  std::vector<Row> rows = {
      {"ours play", [&] { return runOurs(exec, url, token, accepted, true); }},
      {"ours load", [&] { return runOurs(exec, url, token, accepted, false); }},
      {"ours screen", [&] { return runOurs(exec, url, token, accepted, true, false, true); }},
      {"no gate", [&] { return runOurs(exec, url, token, accepted, false, false, false, true); }},
  };
  if (!mpv.empty()) rows.push_back({"mpv cli", [&] { return runPeer(mpv, url, token, accepted); }});

  // One warm-up of each (the files into the page cache, the libraries loaded).
  for (auto& r : rows) r.second();
  // FRAME_TRACE=1: one more load with the engine's log and times, to see where the time goes.
  if (const char* t = std::getenv("FRAME_TRACE"); t && *t == '1') {
    const Sample s = runOurs(exec, url, token, accepted, true, true, std::getenv("TRACE_SCREEN") != nullptr);
    std::fprintf(stderr, "traced load: first frame at %.1f ms, %d connections\n", s.ms, s.conns);
  }
  std::map<std::string, std::vector<double>> ms;
  std::map<std::string, int> conns;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = round % 2 ? order.size() - 1 - i : i;
    for (const auto i : order) {
      const Sample s = rows[i].second();
      if (s.ms < 0) {
        ++failures;
        continue;
      }
      ms[rows[i].first].push_back(s.ms);
      conns[rows[i].first] = s.conns;
    }
  }

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::printf("first frame of a stored title, %d interleaved rounds (ms)\n", rounds);
  std::printf("%-12s %8s %8s %6s\n", "row", "median", "min", "conns");
  for (auto& r : rows) {
    auto& v = ms[r.first];
    if (v.empty()) continue;
    std::printf("%-12s %8.1f %8.1f %6d\n", r.first.c_str(), median(v), *std::min_element(v.begin(), v.end()),
                conns[r.first]);
  }
  if (!ms["mpv cli"].empty() && !ms["ours play"].empty())
    std::printf("mpv cli / ours play: %.2fx (median)\n", median(ms["mpv cli"]) / median(ms["ours play"]));
  const double play = median(ms["ours play"]);
  std::printf("target: ours play <= 150 ms: %s (%.1f ms)\n", play > 0 && play <= 150 ? "met" : "missed", play);
  if (failures) std::printf("%d runs did not reach a first frame\n", failures);
  std::error_code ec;
  fs::remove_all(root, ec);
  return failures ? 1 : 0;
}
