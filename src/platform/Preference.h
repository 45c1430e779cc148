// One preference as a row of a typed table: its key (exactly as stored), its
// type, its default and the range a written value is kept in. Reads go
// through the row, so a place that reads a preference never repeats its
// literal, default or clamp.
//
// `Read::strict` takes only a stored value of the row's own JSON type (a
// Boolean for bool, an integer for long long, a number for double) and
// otherwise the default; `Read::coerce` applies the store's coercions (numeric
// strings, Booleans as 0/1) and gives the default only when the key is absent.
#pragma once

#include <algorithm>
#include <optional>
#include <type_traits>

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

}  // namespace plat
