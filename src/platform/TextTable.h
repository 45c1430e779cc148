// Texts a user reads, kept as what makes them instead of as words: a row of a
// table of texts, named by a code that never changes once it is stored, with
// the values for the row's slots (%1, %2 ...). The words are made from that
// only when something is shown, in the language of that moment; a stored code
// is read back only into a row that takes exactly as many values as were
// stored. Stateless; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Shared.h"

namespace plat {

// The highest slot (%1 ... %9) a pattern holds; 0 when it holds none.
constexpr std::size_t slotCount(std::string_view pattern) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i)
    if (pattern[i] == '%' && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      const auto k = static_cast<std::size_t>(pattern[i + 1] - '0');
      if (k > n) n = k;
      ++i;
    }
  return n;
}

// The pattern with %1, %2 ... replaced by the values, which are taken as they
// are (a "%1" inside a value stays). A slot without a value stays as written.
std::string fillSlots(std::string_view pattern, const std::vector<std::string>& values);

// One text of a table with its values.
template <typename Text>
struct Said {
  Text text{};
  std::vector<std::string> values;
  bool operator==(const Said&) const = default;
};

template <typename Text>
struct TextRow {
  Text text;
  std::string_view code;  // its stored name: never changed or reused
  std::string_view zh, en;
  // Makes each value fit to show in the given language (a byte count written
  // as a size, say); null: the values go in as they are.
  std::string (*shape)(const std::string& value, bool chinese) = nullptr;
};

// A table of texts, one row per case of `Text` in its order.
template <typename Text, std::size_t N>
class TextTable {
 public:
  using Row = TextRow<Text>;
  using Message = Said<Text>;

  constexpr explicit TextTable(const Row (&rows)[N]) : rows_(std::to_array(rows)) {}

  // One row per case in order, distinct codes that are not empty, and the
  // same slots in both languages. Meant for a static_assert.
  constexpr bool wellFormed() const {
    for (std::size_t i = 0; i < N; ++i) {
      const Row& r = rows_[i];
      if (static_cast<std::size_t>(r.text) != i || r.code.empty()) return false;
      if (slotCount(r.zh) != slotCount(r.en)) return false;
      for (std::size_t j = 0; j < i; ++j)
        if (rows_[j].code == r.code) return false;
    }
    return true;
  }

  const Row& row(Text text) const { return rows_[static_cast<std::size_t>(text)]; }
  std::string_view code(Text text) const { return row(text).code; }

  // The words in the language of now (appIsChinese), in English, or in the
  // language asked for.
  std::string say(const Message& m) const { return sayIn(m, appIsChinese()); }
  std::string inEnglish(const Message& m) const { return sayIn(m, false); }
  std::string sayIn(const Message& m, bool chinese) const {
    const Row& r = row(m.text);
    if (!r.shape) return fillSlots(chinese ? r.zh : r.en, m.values);
    std::vector<std::string> shaped;
    shaped.reserve(m.values.size());
    for (const auto& v : m.values) shaped.push_back(r.shape(v, chinese));
    return fillSlots(chinese ? r.zh : r.en, shaped);
  }

  // The message a stored code and its values make; none for a code no row
  // has, or for another number of values than the row takes.
  std::optional<Message> read(std::string_view code, std::vector<std::string> values) const {
    for (const Row& r : rows_)
      if (r.code == code) {
        if (values.size() != slotCount(r.en)) return std::nullopt;
        return Message{r.text, std::move(values)};
      }
    return std::nullopt;
  }

  // The stored form of a message in a JSON object: `key` holds the words in
  // the language of now (for readers that know no codes), `key` + "Code" its
  // code and `key` + "Values" its values, left out when it has none.
  template <typename Json>
  void store(Json& object, const std::string& key, const Message& m) const {
    object[key] = say(m);
    object[key + "Code"] = std::string(code(m.text));
    if (!m.values.empty()) object[key + "Values"] = m.values;
  }
  // The message stored under `key` by store(); none when there is no code,
  // or when the code or its values are not what a row of this table takes
  // (a newer version's code, a damaged record): the caller falls back to
  // the stored words.
  std::optional<Message> readStored(const nlohmann::json& object, const std::string& key) const {
    if (!object.is_object()) return std::nullopt;
    auto code = object.find(key + "Code");
    if (code == object.end() || !code->is_string()) return std::nullopt;
    std::vector<std::string> values;
    if (auto v = object.find(key + "Values"); v != object.end() && !v->is_null()) {
      if (!v->is_array()) return std::nullopt;
      for (const auto& one : *v) {
        if (!one.is_string()) return std::nullopt;
        values.push_back(one.template get<std::string>());
      }
    }
    return read(code->template get<std::string>(), std::move(values));
  }

 private:
  std::array<Row, N> rows_;
};

}  // namespace plat
