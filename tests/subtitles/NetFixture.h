// Shared pieces of the subtitle pipeline's network tests: a loopback endpoint
// that "translates" by tagging each line, and a driver that runs the main
// executor while worker threads talk to the loopback server, jumping the
// virtual clock over short waits (retry back-offs) but never over request
// deadlines, which tests move past on purpose.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FakeHttpServer.h"
#include "TestEnv.h"

namespace nettest {

inline std::string percentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// The text of a translation request ("q=" form body).
inline std::string formText(const testsupport::FakeRequest& r) {
  return r.body.rfind("q=", 0) == 0 ? percentDecode(r.body.substr(2)) : std::string();
}

inline std::vector<std::string> splitNL(const std::string& s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    auto nl = s.find('\n', from);
    if (nl == std::string::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, nl - from));
    from = nl + 1;
  }
}

// The endpoint's answer shape: one segment per line, the translation first.
inline std::string answer(const std::vector<std::string>& lines) {
  nlohmann::json segs = nlohmann::json::array();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string t = lines[i] + (i + 1 < lines.size() ? "\n" : "");
    segs.push_back({t, "src", nullptr});
  }
  return nlohmann::json::array({segs, nullptr, "auto"}).dump();
}

// Translates each line of the request to "<tag>(<line>)".
inline testsupport::FakeResponse tagLines(const testsupport::FakeRequest& r, const std::string& tag) {
  std::vector<std::string> out;
  for (const auto& l : splitNL(formText(r))) out.push_back(tag + "(" + l + ")");
  testsupport::FakeResponse resp;
  resp.body = answer(out);
  resp.contentType = "application/json";
  return resp;
}

// Runs the executor until `pred`, taking the clock to any timer due within
// `maxJump` when nothing else happens for a moment.
inline bool drive(testsupport::TestEnv& env, const std::function<bool()>& pred,
                  std::chrono::milliseconds maxJump = std::chrono::milliseconds(5000)) {
  auto& ex = env.exec();
  const auto realLimit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    if (ex.waitUntil(pred, std::chrono::milliseconds(40))) return true;
    if (std::chrono::steady_clock::now() > realLimit) return false;
    auto next = ex.nextTimerDelay();
    if (next && *next <= maxJump) ex.advance(std::max(*next, std::chrono::milliseconds(0)));
  }
}

// Holds requests at the server until the test lets them go.
class Gate {
 public:
  // Called in a handler: counts the arrival and waits until released (or 20 s).
  void pass() {
    std::unique_lock lock(mu_);
    int me = ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_ >= me || open_; });
  }
  int arrived() const {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  void release(int upTo) {
    std::lock_guard lock(mu_);
    released_ = upTo;
    cv_.notify_all();
  }
  void openAll() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  ~Gate() { openAll(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int released_ = 0;
  bool open_ = false;
};

}  // namespace nettest
