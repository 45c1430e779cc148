// The preference file's load and writes, launch-argument overrides, and the typed reads.
#include "platform/UserDefaults.h"

#include <cstdlib>

#include "platform/Files.h"
#include "platform/Installed.h"
#include "platform/Shared.h"

namespace plat {

namespace {
bool truthyString(const std::string& s) {
  if (s.empty()) return false;
  char c = s[0];
  // Like the platform: "YES", "yes", "true", "TRUE", or a nonzero number.
  if (c == 'Y' || c == 'y' || c == 'T' || c == 't') return true;
  // strtod gives 0 for text that does not start with a number, so "no" is false and "0.5" is true.
  return std::strtod(s.c_str(), nullptr) != 0.0;
}
}  // namespace

namespace {
CoalescingWriter::Options prefsWriterOptions() {
  CoalescingWriter::Options o;
  o.mode = 0600;
  o.makeParents = true;  // failures are dropped
  return o;
}
}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file)
    : file_(std::move(file)), writer_(file_, prefsWriterOptions()) {
  // load() takes no lock: no other thread can know the store before its constructor returns.
  load();
}

UserDefaults::~UserDefaults() = default;

UserDefaults& UserDefaults::standard() { return Installed<UserDefaults>::get(); }

void UserDefaults::load() {
  std::error_code ec;
  // Looks at the link itself and not at its target, so a dangling link does not pass for a first
  // start.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file_, ec))) return;  // a first start
  auto text = readFile(file_);
  if (text) {
    // Without exceptions, bad syntax gives a discarded value that is no object. It therefore takes
    // the same way as valid JSON of another kind, such as "[1]": set aside, with values_ left
    // empty.
    Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      values_ = std::move(parsed);
      return;
    }
  }
  // A damaged file is kept beside, stamped, before the next write replaces it:
  // it may be the only copy of every setting.
  const SetAside aside = setAside(file_, file_.filename().string() + ".corrupt-", utcFileStamp());
  DebugHooks::log("preferences: " + file_.filename().string() + (text ? " is not a JSON object" : " is unreadable") +
                  "; set aside as " + aside.path.filename().string() +
                  (aside.error ? " failed: " + aside.error.message() : ""));
}

void UserDefaults::synchronize() { writer_.flush(); }

void UserDefaults::setArguments(const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  args_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    // The next word is the value whatever it looks like, so negative numbers work: "-a -b c"
    // stores "-b" under "a" and then skips "c". A last "-key" without a value is dropped.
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

// Returns a copy made under the lock, so the typed reads can examine it after the lock is gone.
Json UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(mu_);
  if (auto it = args_.find(key); it != args_.end()) return it->second;
  if (auto it = values_.find(key); it != values_.end()) return *it;
  return nullptr;
}

void UserDefaults::set(const std::string& key, Json value) {
  {
    std::lock_guard lock(mu_);
    // Erasing on null keeps a removed key the same as one that was never set, in reads and in the
    // file.
    if (value.is_null())
      values_.erase(key);
    else
      values_[key] = std::move(value);
  }
  // The newest state is serialised on the writer thread when it gets to it.
  writer_.submitLazy([this] {
    // set() has released mu_ by now, and other threads may be changing values_, so the dump needs
    // the lock itself. Launch arguments live in args_ and so never reach the file.
    std::lock_guard lock(mu_);
    return values_.dump(1);
  });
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
  // Launch arguments are always strings, so this is how they become numbers: "12" gives 12, "abc"
  // gives 0.
  if (v.is_string()) return std::strtod(v.get_ref<const std::string&>().c_str(), nullptr);
  return 0.0;
}

long long UserDefaults::integer(const std::string& key) const {
  // The cast drops the fraction towards zero: 2.7 gives 2 and -2.7 gives -2.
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
  // A launch argument for this key hides the stored object and, being a string, yields the empty
  // one.
  return v.is_object() ? v : Json::object();
}

Json UserDefaults::array(const std::string& key) const {
  Json v = object(key);
  return v.is_array() ? v : Json::array();
}

}  // namespace plat
