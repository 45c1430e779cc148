// What the speech tests share: the real worker started with speech_standin.js
// ahead of it, what the stand-in saw it do, and a model hub's file served by
// the loopback fake.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/Files.h"
#include "subtitles/recognition/WhisperSubtitles.h"
#include "support/FakeHttpServer.h"

namespace speechtest {

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The real worker with speech_standin.js loaded ahead of it, as a shell script
// to start in its place (SpeechSettings::node "/bin/sh"): it passes the
// worker's arguments on and stays the child of this process. `env` goes in
// front of the command ("NAME=value ...").
inline std::filesystem::path watchedWorker(const std::filesystem::path& script, const std::string& env) {
  EXPECT_TRUE(plat::writeAtomic(script, env + " exec node -r " + quoted(TROVANE_SPEECH_STANDIN) + " " +
                                            quoted(SpeechSettings::defaults().worker) + " \"$@\"\n"));
  return script;
}

// What speech_standin.js saw the worker do.
struct Watched {
  std::vector<std::size_t> transcribed, detected;  // samples handed to the engine and the detector, per call
  std::size_t withCallbacks = 0;  // transcriptions given progress or new-segment callbacks
  std::vector<std::pair<std::string, bool>> vadLoads;
  std::vector<std::string> wholeReads;
  std::size_t largest() const {
    std::size_t n = 0;
    for (auto v : {&transcribed, &detected})
      for (std::size_t k : *v) n = std::max(n, k);
    return n;
  }
  std::size_t transcribedTotal() const {
    std::size_t n = 0;
    for (std::size_t k : transcribed) n += k;
    return n;
  }
};
inline Watched readWatch(const std::filesystem::path& file) {
  Watched w;
  std::istringstream in(plat::readFile(file).value_or(""));
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    if (j.contains("engine")) (j["engine"] == "vad" ? w.detected : w.transcribed).push_back(j["samples"]);
    if (j.value("callbacks", false)) ++w.withCallbacks;
    if (j.contains("vadLoad")) w.vadLoads.emplace_back(j["vadLoad"], j["ok"]);
    if (j.contains("wholeRead")) w.wholeReads.push_back(j["wholeRead"]);
  }
  return w;
}

// The hub's path of a file.
inline std::string hubPath(const HubFile& file) {
  return "/" + file.repo + "/resolve/" + file.revision + "/" + file.name;
}

// Serves `body` at the hub path of `file`; a ranged request gets a 206 answer
// (the server library cuts the body and names the range). `truncateFirst`
// cuts the first answer short.
inline void serveModel(testsupport::FakeHttpServer& hub, const HubFile& file, std::string body,
                       std::size_t truncateFirst = 0) {
  auto served = std::make_shared<int>(0);
  hub.onHandler(hubPath(file), [body, truncateFirst, served](const testsupport::FakeRequest& req) {
    testsupport::FakeResponse r;
    r.body = body;
    if (!req.header("Range").empty()) r.status = 206;
    if ((*served)++ == 0) r.truncateAt = truncateFirst;
    return r;
  });
}

}  // namespace speechtest
