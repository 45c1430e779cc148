#include "platform/UserDefaults.h"

#include <cstdlib>

#include "platform/Files.h"
#include "platform/Installed.h"

namespace plat {

namespace {
bool truthyString(const std::string& s) {
  if (s.empty()) return false;
  char c = s[0];
  // Like the platform: "YES", "yes", "true", "TRUE", or a nonzero number.
  if (c == 'Y' || c == 'y' || c == 'T' || c == 't') return true;
  return std::strtod(s.c_str(), nullptr) != 0.0;
}
}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  load();
  writer_ = std::thread([this] { writerLoop(); });
}

UserDefaults::~UserDefaults() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

UserDefaults& UserDefaults::standard() { return Installed<UserDefaults>::get(); }

void UserDefaults::load() {
  auto text = readFile(file_);
  if (!text) return;
  Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // A damaged file counts as empty; it is replaced at the next write.
  if (parsed.is_object()) values_ = std::move(parsed);
}

void UserDefaults::writerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return dirty_ || stop_; });
    if (!dirty_) return;  // stopping with nothing pending
    std::string text = values_.dump(1);
    dirty_ = false;
    writing_ = true;
    lock.unlock();
    makeDirs(file_.parent_path());
    writeAtomic(file_, text, 0600);  // failures are dropped
    lock.lock();
    writing_ = false;
    cv_.notify_all();
  }
}

void UserDefaults::synchronize() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !dirty_ && !writing_; });
}

void UserDefaults::setArguments(const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  args_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    if (i + 1 < args.size()) {
      args_[a.substr(1)] = args[i + 1];
      ++i;
    }
  }
}

bool UserDefaults::hasArgument(const std::string& key) const {
  std::lock_guard lock(mu_);
  return args_.count(key) != 0;
}

Json UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(mu_);
  if (auto it = args_.find(key); it != args_.end()) return it->second;
  if (auto it = values_.find(key); it != values_.end()) return *it;
  return nullptr;
}

void UserDefaults::set(const std::string& key, Json value) {
  {
    std::lock_guard lock(mu_);
    if (value.is_null())
      values_.erase(key);
    else
      values_[key] = std::move(value);
    dirty_ = true;
  }
  cv_.notify_all();
}

void UserDefaults::remove(const std::string& key) { set(key, nullptr); }

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  Json v = object(key);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

double UserDefaults::doubleValue(const std::string& key) const {
  Json v = object(key);
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) return std::strtod(v.get_ref<const std::string&>().c_str(), nullptr);
  return 0.0;
}

long long UserDefaults::integer(const std::string& key) const {
  return static_cast<long long>(doubleValue(key));
}

bool UserDefaults::boolValue(const std::string& key) const {
  Json v = object(key);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return truthyString(v.get<std::string>());
  return false;
}

Json UserDefaults::dictionary(const std::string& key) const {
  Json v = object(key);
  return v.is_object() ? v : Json::object();
}

Json UserDefaults::array(const std::string& key) const {
  Json v = object(key);
  return v.is_array() ? v : Json::array();
}

}  // namespace plat
