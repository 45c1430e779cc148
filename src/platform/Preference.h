// One preference as a row of a typed table: its key (exactly as stored), its
// type, its default and the range a written value is kept in. Reads go
// through the row, so a place that reads a preference never repeats its
// literal, default or clamp.
//
// `Read::strict` takes only a stored value of the row's own JSON type (a
// Boolean for bool, an integer for long long, a number for double) and
// otherwise the default; `Read::coerce` applies the store's coercions (numeric
// strings, Booleans as 0/1) and gives the default only when the key is absent.
//
// Three more row types read the same way (only the row's own JSON type
// counts, anything else is as if absent):
// - `Preference<std::string>`: a text, optionally required to pass a check
//   (a text that fails it counts as absent);
// - `Preference<std::vector<double>>`: a list of finite numbers of a given
//   length, each kept in the row's range; a row may name a family of keys
//   ("<key><suffix>", e.g. one per series);
// - `Preference<Json>`: a dictionary (an empty one when absent or not a
//   dictionary).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/UserDefaults.h"

namespace plat {

template <typename T>
struct Preference {
  static_assert(std::is_same_v<T, bool> || std::is_same_v<T, long long> || std::is_same_v<T, double>);
  enum class Read { strict, coerce };

  const char* key;
  T fallback;
  Read read = Read::strict;
  std::optional<T> min = std::nullopt;  // writes are clamped into [min, max]
  std::optional<T> max = std::nullopt;

  T get(const UserDefaults& store) const {
    const Json v = store.object(key);
    if (v.is_null()) return fallback;
    if (read == Read::coerce) {
      if constexpr (std::is_same_v<T, bool>) return store.boolValue(key);
      else if constexpr (std::is_same_v<T, long long>) return store.integer(key);
      else return store.doubleValue(key);
    }
    if constexpr (std::is_same_v<T, bool>) return v.is_boolean() ? v.get<bool>() : fallback;
    else if constexpr (std::is_same_v<T, long long>) return v.is_number_integer() ? v.get<long long>() : fallback;
    else return v.is_number() ? v.get<double>() : fallback;
  }
  T clamp(T value) const {
    if constexpr (!std::is_same_v<T, bool>) {
      if (min) value = std::max(value, *min);
      if (max) value = std::min(value, *max);
    }
    return value;
  }
  // Stores the value, clamped; returns what was stored.
  T set(UserDefaults& store, T value) const {
    value = clamp(value);
    store.set(key, value);
    return value;
  }
  T get() const { return get(UserDefaults::standard()); }
  T set(T value) const { return set(UserDefaults::standard(), value); }
};

template <>
struct Preference<std::string> {
  const char* key;
  const char* fallback = "";
  // When given, a stored text it refuses reads as absent.
  bool (*valid)(std::string_view) = nullptr;

  // The stored text, or nothing when absent, not a string or refused.
  std::optional<std::string> find(const UserDefaults& store) const {
    std::optional<std::string> v = store.string(key);
    if (v && valid && !valid(*v)) v.reset();
    return v;
  }
  std::string get(const UserDefaults& store) const { return find(store).value_or(fallback); }
  // Whether anything at all is stored under the key (of any type).
  bool isSet(const UserDefaults& store) const { return !store.object(key).is_null(); }
  std::optional<std::string> find() const { return find(UserDefaults::standard()); }
  std::string get() const { return get(UserDefaults::standard()); }
  bool isSet() const { return isSet(UserDefaults::standard()); }
};

template <>
struct Preference<std::vector<double>> {
  const char* key;  // for a family, the keys' common beginning
  std::size_t minCount = 0;
  std::size_t maxCount = std::numeric_limits<std::size_t>::max();
  std::optional<double> min = std::nullopt;  // each number is kept in [min, max]
  std::optional<double> max = std::nullopt;

  // The numbers of a stored value: an array of minCount ... maxCount finite
  // numbers, each clamped; anything else gives nothing.
  std::optional<std::vector<double>> decode(const Json& v) const {
    if (!v.is_array() || v.size() < minCount || v.size() > maxCount) return std::nullopt;
    std::vector<double> out;
    out.reserve(v.size());
    for (const Json& e : v) {
      if (!e.is_number()) return std::nullopt;
      const double d = e.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      out.push_back(clamp(d));
    }
    return out;
  }
  double clamp(double d) const {
    if (min) d = std::max(d, *min);
    if (max) d = std::min(d, *max);
    return d;
  }
  // `suffix` picks a key of the family ("<key><suffix>"); empty: the key itself.
  std::optional<std::vector<double>> find(const UserDefaults& store, std::string_view suffix = {}) const {
    return decode(store.object(keyFor(suffix)));
  }
  // Stores the numbers, each clamped.
  void set(UserDefaults& store, std::vector<double> values, std::string_view suffix = {}) const {
    Json a = Json::array();
    for (double d : values) a.push_back(clamp(d));
    store.set(keyFor(suffix), std::move(a));
  }
  void remove(UserDefaults& store, std::string_view suffix = {}) const { store.remove(keyFor(suffix)); }
  std::string keyFor(std::string_view suffix) const { return std::string(key).append(suffix); }
};

template <>
struct Preference<Json> {
  const char* key;

  // The stored dictionary, or an empty one.
  Json get(const UserDefaults& store) const { return store.dictionary(key); }
  void set(UserDefaults& store, Json value) const { store.set(key, std::move(value)); }
};

// The row types by name, as the settings tables spell them.
using BoolPref = Preference<bool>;
using IntPref = Preference<long long>;
using DoublePref = Preference<double>;
using TextPref = Preference<std::string>;
using NumbersPref = Preference<std::vector<double>>;
using DictPref = Preference<Json>;

}  // namespace plat
