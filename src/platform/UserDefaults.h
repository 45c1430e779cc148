// The preference store: typed values (string, number, bool, dictionary, array)
// kept as one JSON object in a file, safe from any thread. Changes are written
// atomically by a writer thread of the store (the newest state wins), so a
// caller on the main thread never waits for the disk. Launch arguments "-key value" form a read-only
// domain that overrides reads of that key for the life of the process.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/CoalescingWriter.h"

namespace plat {

using Json = nlohmann::json;

class UserDefaults {
 public:
  // A store persisted at `file` (created on the first write, mode 0600).
  explicit UserDefaults(std::filesystem::path file);
  ~UserDefaults();  // writes what is pending
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The store its owner installed (the composition root's, whose file is
  // "prefs.json" in the data folder; a test environment's in tests).
  static UserDefaults& standard();
  static constexpr const char* kServiceName = "the preference store";

  // Parses "-key value" pairs; values stay strings. Other words are ignored.
  void setArguments(const std::vector<std::string>& args);
  bool hasArgument(const std::string& key) const;

  // The value under key (argument domain first), or null when absent.
  Json object(const std::string& key) const;
  void set(const std::string& key, Json value);  // null removes
  void remove(const std::string& key);

  // Typed reads with the platform's coercions.
  std::optional<std::string> string(const std::string& key) const;  // strings only
  double doubleValue(const std::string& key) const;  // number, numeric string or bool; else 0
  long long integer(const std::string& key) const;   // same, truncated
  bool boolValue(const std::string& key) const;      // bool, nonzero number, "YES"/"true"/"1"...; else false
  Json dictionary(const std::string& key) const;     // an object, or an empty object
  Json array(const std::string& key) const;          // an array, or an empty array

  const std::filesystem::path& file() const { return file_; }
  // Waits until every change made so far is on disk.
  void synchronize();

 private:
  void load();
  std::filesystem::path file_;
  mutable std::mutex mu_;
  Json values_ = Json::object();
  std::map<std::string, std::string> args_;
  // Last: it goes first, writing what is pending while the values still exist.
  CoalescingWriter writer_;
};

}  // namespace plat
