// Observers kept by token, and each post handed to the live observers on the main executor.
#include "platform/NotificationCenter.h"

#include <vector>

#include "platform/Executor.h"
#include "platform/Installed.h"

namespace plat {

// Posting and delivery are separate steps: a post picks matching ids under the mutex, and each
// queued task looks its id up again when it runs. Tokens and tasks hold this state weakly, so
// either one outliving the center does nothing.
struct NotificationCenter::State {
  std::mutex mu;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<Handler>>> observers;
};

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

NotificationCenter& NotificationCenter::shared() { return Installed<NotificationCenter>::get(); }

NotificationCenter::Token NotificationCenter::observe(const std::string& name, Handler handler) {
  std::lock_guard lock(state_->mu);
  std::uint64_t id = state_->next++;
  state_->observers.emplace(id, std::make_pair(name, std::make_shared<Handler>(std::move(handler))));
  std::weak_ptr<State> weak = state_;
  return Token([weak, id] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->observers.erase(id);
    }
  });
}

void NotificationCenter::post(const std::string& name, const nlohmann::json& info) {
  // Fixes who gets this post: an observer added after the lock is released misses it, even if
  // delivery is still pending.
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(state_->mu);
    for (auto& [id, entry] : state_->observers)
      if (entry.first == name) ids.push_back(id);
  }
  std::weak_ptr<State> weak = state_;
  for (auto id : ids) {
    // Each task copies info, since the caller's reference may be gone by then.
    MainExecutor::main().post([weak, id, info] {
      auto s = weak.lock();
      if (!s) return;
      std::shared_ptr<Handler> h;
      {
        std::lock_guard lock(s->mu);
        auto it = s->observers.find(id);
        if (it == s->observers.end()) return;  // removed before its turn
        // Sharing ownership lets the handler run unlocked, so it can call observe or post without
        // deadlocking, and survive its own removal.
        h = it->second.second;
      }
      (*h)(info);
    });
  }
}

}  // namespace plat
