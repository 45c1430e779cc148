// Strict reading of JSON records that come from a file or a peer: the text is
// parsed only when it nests no deeper than the record can, a key that is
// missing or null counts as missing, a value is never coerced from another
// type, integers are exact (a float holding an integral value counts, values
// outside 64 bits fail), and every failure throws the caller's own error type
// (constructed from a message naming the key). Unknown keys are the caller's
// to ignore.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plat {

// Whether the arrays and objects of a JSON text nest at most `maxDepth` deep
// (1: one flat array or object; 0: no container at all). One pass over the
// bytes that stops at the first level too deep, with no memory of its own;
// whether the text is JSON at all is the parser's to say.
inline bool jsonNestsWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

template <class Error>
struct StrictJson {
  using Json = nlohmann::json;

  // ---- the text

  // The text as JSON, when it is JSON that nests at most `maxDepth` deep
  // (jsonNestsWithin). A deeper text is refused before it is parsed: a stored
  // file of millions of '[' costs neither the time nor the memory that
  // building it would.
  static Json parse(std::string_view text, int maxDepth) {
    if (!jsonNestsWithin(text, maxDepth)) throw Error("JSON nested deeper than " + std::to_string(maxDepth));
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) throw Error("not JSON");
    return j;
  }

  // ---- one value

  static void requireObject(const Json& v) {
    if (!v.is_object()) throw Error("expected a JSON object");
  }
  static std::string asString(const Json& v, const char* key) {
    if (!v.is_string()) fail("expected a string at", key);
    return v.get<std::string>();
  }
  static std::int64_t asInteger(const Json& v, const char* key) {
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        fail("integer out of range at", key);
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
      // An integral number written with a fraction ("3.0") is still that integer.
      double d = v.get<double>();
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18)
        return static_cast<std::int64_t>(d);
    }
    fail("expected an integer at", key);
  }
  static double asNumber(const Json& v, const char* key) {
    if (!v.is_number()) fail("expected a number at", key);
    return v.get<double>();
  }
  static bool asBool(const Json& v, const char* key) {
    if (!v.is_boolean()) fail("expected a Boolean at", key);
    return v.get<bool>();
  }
  static const Json& asArray(const Json& v, const char* key) {
    if (!v.is_array()) fail("expected an array at", key);
    return v;
  }

  // ---- a key of an object

  // The value, or null when the key is missing or null.
  static const Json* find(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  static const Json& required(const Json& obj, const char* key) {
    const Json* v = find(obj, key);
    if (!v) fail("missing key", key);
    return *v;
  }
  static std::string string(const Json& obj, const char* key) { return asString(required(obj, key), key); }
  static std::int64_t integer(const Json& obj, const char* key) { return asInteger(required(obj, key), key); }
  static double number(const Json& obj, const char* key) { return asNumber(required(obj, key), key); }
  static bool boolean(const Json& obj, const char* key) { return asBool(required(obj, key), key); }
  static const Json& array(const Json& obj, const char* key) { return asArray(required(obj, key), key); }

  static std::optional<std::string> optString(const Json& obj, const char* key) {
    const Json* v = find(obj, key);
    return v ? std::optional<std::string>(asString(*v, key)) : std::nullopt;
  }
  static std::optional<std::int64_t> optInteger(const Json& obj, const char* key) {
    const Json* v = find(obj, key);
    return v ? std::optional<std::int64_t>(asInteger(*v, key)) : std::nullopt;
  }
  static std::optional<double> optNumber(const Json& obj, const char* key) {
    const Json* v = find(obj, key);
    return v ? std::optional<double>(asNumber(*v, key)) : std::nullopt;
  }
  static std::optional<bool> optBool(const Json& obj, const char* key) {
    const Json* v = find(obj, key);
    return v ? std::optional<bool>(asBool(*v, key)) : std::nullopt;
  }

 private:
  [[noreturn]] static void fail(const char* what, const char* key) {
    throw Error(std::string(what) + " \"" + key + "\"");
  }
};

}  // namespace plat
