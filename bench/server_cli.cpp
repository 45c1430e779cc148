// Serves a folder with the loopback file server until interrupted; prints
// "<port> <token>" on one line once it listens. Used by bench/server_bench.sh.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "BenchTitle.h"
#include "playback/server/LocalServer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <store root>\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads exist

  // Every regular file of an item folder is served (the bench store holds
  // nothing else); the list is kept until the folder's playlist changes.
  LocalServer server(benchtitle::servedStore(argv[1]));
  server.start();
  for (int i = 0; i < 400 && server.port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (server.port() == 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  std::printf("%u %s\n", unsigned(server.port()), server.accessToken().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
