// A static file server for the download benchmark: serves a folder on
// 127.0.0.1 (never another interface), waits a fixed time before each answer (a
// stand-in for a distant media host's time to first byte), honours byte ranges,
// and counts requests and the most that were in flight at once. Its listen
// backlog holds far more than the eight connections a client opens at once, and
// it keeps each connection for as many requests as the client sends on it (as
// a CDN edge does; the library's default closes a connection after 5 requests,
// which makes every client reconnect and weighs on some more than others).
//
//   trovane_dl_server [--drip <bytes/s>] <folder> <delay-ms> [port]
//
// With --drip, segment files (".ts", ".m4s") go out in pieces of 512 bytes at
// that rate per connection: a host whose transfers drip (the playlists come
// whole).
//
// Prints "port <n>" once listening; on SIGINT/SIGTERM prints
// "requests <n> peak <m> connections <c>" and exits.
// Room for every connection a client opens at once: eight transfers arriving
// together must not lose a SYN and wait out a TCP retry (the library's own
// default backlog is 5).
#define CPPHTTPLIB_LISTEN_BACKLOG 128
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace {

httplib::Server* gServer = nullptr;
std::atomic<bool> gStopping{false};

void onSignal(int) {
  gStopping = true;
  if (gServer) gServer->stop();
}

std::string contentType(const fs::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".m3u8") return "application/vnd.apple.mpegurl";
  if (ext == ".ts") return "video/mp2t";
  if (ext == ".mp4" || ext == ".m4s") return "video/mp4";
  return "application/octet-stream";
}

}  // namespace

int main(int argc, char** argv) {
  long drip = 0;  // bytes per second and connection for segments; 0: as fast as it goes
  if (argc > 2 && std::string(argv[1]) == "--drip") {
    drip = std::stol(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc < 3 || drip < 0) {
    std::fprintf(stderr, "usage: %s [--drip <bytes/s>] <folder> <delay-ms> [port]\n", argv[0]);
    return 2;
  }
  const fs::path root = fs::canonical(argv[1]);
  const auto delay = std::chrono::milliseconds(std::stol(argv[2]));
  const int wantPort = argc > 3 ? std::stoi(argv[3]) : 0;

  std::atomic<long> requests{0}, inFlight{0}, peak{0};
  // Client ends seen (address and port): one per connection the clients opened.
  std::mutex connMu;
  std::set<std::pair<std::string, int>> connections;
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    {
      std::lock_guard lock(connMu);
      connections.emplace(req.remote_addr, req.remote_port);
    }
    const long now = ++inFlight;
    long seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(delay);
    // Only plain paths inside the folder.
    const std::string rel = req.path.substr(1);
    fs::path file = (root / rel).lexically_normal();
    std::error_code ec;
    const auto real = fs::weakly_canonical(file, ec);
    const std::string r = real.string(), base = root.string() + "/";
    if (ec || rel.find("..") != std::string::npos || r.compare(0, base.size(), base) != 0 ||
        !fs::is_regular_file(real)) {
      res.status = 404;
      --inFlight;
      return;
    }
    std::string body;
    if (std::FILE* f = std::fopen(real.c_str(), "rb")) {
      char buf[1 << 16];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) body.append(buf, n);
      std::fclose(f);
    }
    const std::string ext = real.extension().string();
    if (drip > 0 && (ext == ".ts" || ext == ".m4s")) {
      // Byte ranges of a content provider are the library's to cut.
      auto bytes = std::make_shared<std::string>(std::move(body));
      const auto gap = std::chrono::microseconds(512 * 1000000L / drip);
      res.set_content_provider(bytes->size(), contentType(real),
                               [bytes, gap](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (gStopping) return false;
                                 const std::size_t n = std::min<std::size_t>(512, length);
                                 if (!sink.write(bytes->data() + offset, n)) return false;
                                 std::this_thread::sleep_for(gap);
                                 return true;
                               });
    } else {
      res.set_content(std::move(body), contentType(real));
    }
    --inFlight;
  });

  const int port = wantPort > 0 ? (server.bind_to_port("127.0.0.1", wantPort) ? wantPort : -1)
                                : server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  gServer = &server;
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("port %d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  std::printf("requests %ld peak %ld connections %zu\n", requests.load(), peak.load(), connections.size());
  return 0;
}
