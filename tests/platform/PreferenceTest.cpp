// Typed preference rows: what a read gives for each stored form, and the clamp of writes.
#include "platform/Preference.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/TestEnv.h"

namespace {

using plat::Json;

TEST(Preference, ReadsByTypeAndModeWithTheDefaultForAnythingElse) {
  testsupport::TestEnv env;
  using B = plat::Preference<bool>;
  using I = plat::Preference<long long>;
  using D = plat::Preference<double>;
  const B strictBool{"k", true};
  const B coerceBool{"k", true, B::Read::coerce};
  const I strictInt{"k", 1};
  const I coerceInt{"k", 7, I::Read::coerce};
  const D strictDouble{"k", 0.5};
  struct Case {
    Json stored;  // null: absent
    bool sb, cb;
    long long si, ci;
    double sd;
  };
  const Case cases[] = {
      {nullptr, true, true, 1, 7, 0.5},   // absent: every default
      {false, false, false, 1, 0, 0.5},   // a Boolean: only bool rows take it strictly
      {2, true, true, 2, 2, 2.0},         // an integer
      {2.9, true, true, 1, 2, 2.9},       // a fraction: strict integers refuse it, coercion truncates
      {"3", true, true, 1, 3, 0.5},       // a numeric string: only coercion reads it
      {"YES", true, true, 1, 0, 0.5},
      {"no", true, false, 1, 0, 0.5},
      {Json::array(), true, false, 1, 0, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    env.defaults().set("k", c.stored);
    EXPECT_EQ(strictBool.get(), c.sb);
    EXPECT_EQ(coerceBool.get(), c.cb);
    EXPECT_EQ(strictInt.get(), c.si);
    EXPECT_EQ(coerceInt.get(), c.ci);
    EXPECT_EQ(strictDouble.get(), c.sd);
  }
}

TEST(Preference, WritesAreClampedAndStoredUnderTheRowsKey) {
  testsupport::TestEnv env;
  const plat::Preference<long long> level{"subs-size", 1, plat::Preference<long long>::Read::strict, 0, 2};
  const plat::Preference<double> open{"x-open", 0};
  const std::pair<long long, long long> cases[] = {{5, 2}, {-3, 0}, {1, 1}, {2, 2}};
  for (auto [in, stored] : cases) {
    EXPECT_EQ(level.set(in), stored) << in;
    EXPECT_EQ(env.defaults().object("subs-size"), Json(stored)) << in;
    EXPECT_EQ(level.get(), stored) << in;
  }
  EXPECT_EQ(open.set(-1e300), -1e300);  // no range: stored as given
}

bool lowerWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < 'a' || c > 'z') return false;
  return true;
}

TEST(Preference, TextRowsTakeOnlyStringsTheirCheckAccepts) {
  testsupport::TestEnv env;
  using T = plat::Preference<std::string>;
  const T plain{"t"};
  const T withDefault{"t", "dflt"};
  const T checked{"t", "dflt", lowerWord};
  using Opt = std::optional<std::string>;
  struct Case {
    Json stored;  // null: absent
    Opt plain;    // what `plain` finds
    Opt checked;  // what `checked` finds
    std::string defaulted, checkedGet;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, std::nullopt, "dflt", "dflt"},  // absent
      {"abc", "abc", "abc", "abc", "abc"},
      {"", "", std::nullopt, "", "dflt"},  // empty: a text, but refused by the check
      {"../x", "../x", std::nullopt, "../x", "dflt"},
      {"ABC", "ABC", std::nullopt, "ABC", "dflt"},
      {5, std::nullopt, std::nullopt, "dflt", "dflt"},  // other JSON types are as if absent
      {true, std::nullopt, std::nullopt, "dflt", "dflt"},
      {Json::array({"abc"}), std::nullopt, std::nullopt, "dflt", "dflt"},
      {Json{{"t", "abc"}}, std::nullopt, std::nullopt, "dflt", "dflt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    env.defaults().set("t", c.stored);
    EXPECT_EQ(plain.find(), c.plain);
    EXPECT_EQ(plain.get(), c.plain.value_or(""));
    EXPECT_EQ(checked.find(), c.checked);
    EXPECT_EQ(withDefault.get(), c.defaulted);
    EXPECT_EQ(checked.get(), c.checkedGet);
    // Set is about the key, whatever its type or the check says.
    EXPECT_EQ(plain.isSet(), !c.stored.is_null());
    EXPECT_EQ(checked.isSet(), !c.stored.is_null());
  }
  // A launch argument ("-t value") is read like a stored text and wins.
  env.defaults().set("t", "stored");
  env.defaults().setArguments({"-t", "given"});
  EXPECT_EQ(checked.find(), Opt("given"));
}

TEST(Preference, NumberListRowsTakeOnlyArraysOfTheirShape) {
  testsupport::TestEnv env;
  using N = plat::Preference<std::vector<double>>;
  const N pair{"p", 2, 2, 0.0, 1.0};
  const N any{"p"};
  using V = std::vector<double>;
  using Opt = std::optional<V>;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json stored;  // null: absent
    Opt pair, any;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, std::nullopt},
      {Json::array({0.25, 0.5}), Opt(V{0.25, 0.5}), Opt(V{0.25, 0.5})},
      {Json::array({-1, 3}), Opt(V{0, 1}), Opt(V{-1, 3})},  // kept in range, integers taken as numbers
      {Json::array(), std::nullopt, Opt(V{})},
      {Json::array({0.5}), std::nullopt, Opt(V{0.5})},  // too short
      {Json::array({0.5, 0.5, 0.5}), std::nullopt, Opt(V{0.5, 0.5, 0.5})},  // too long
      {Json::array({"0.5", 0.5}), std::nullopt, std::nullopt},  // one element not a number
      {Json::array({true, 0.5}), std::nullopt, std::nullopt},
      {Json::array({nullptr, 0.5}), std::nullopt, std::nullopt},
      {Json::array({Json::array({0.5}), 0.5}), std::nullopt, std::nullopt},
      {Json::array({inf, 0.5}), std::nullopt, std::nullopt},  // not finite
      {"0.5,0.5", std::nullopt, std::nullopt},
      {0.5, std::nullopt, std::nullopt},
      {Json{{"x", 0.5}, {"y", 0.5}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    env.defaults().set("p", c.stored);
    EXPECT_EQ(pair.find(env.defaults()), c.pair);
    EXPECT_EQ(any.find(env.defaults()), c.any);
    EXPECT_EQ(pair.decode(c.stored), c.pair);
  }
}

TEST(Preference, NumberListFamiliesReadAndWriteTheirOwnKeys) {
  testsupport::TestEnv env;
  auto& d = env.defaults();
  const plat::Preference<std::vector<double>> skip{"skip-"};
  const plat::Preference<std::vector<double>> place{"place", 2, 2, 0.0, 1.0};
  skip.set(d, {12, 30}, "series-a");
  EXPECT_EQ(d.object("skip-series-a"), Json::array({12.0, 30.0}));
  EXPECT_FALSE(skip.find(d, "series-b"));  // another member of the family
  EXPECT_FALSE(skip.find(d));               // the bare prefix is no member
  EXPECT_EQ(skip.find(d, "series-a"), (std::vector<double>{12, 30}));
  skip.remove(d, "series-a");
  EXPECT_TRUE(d.object("skip-series-a").is_null());
  // Writes are clamped like reads.
  place.set(d, {-0.5, 1.5});
  EXPECT_EQ(d.object("place"), Json::array({0.0, 1.0}));
}

TEST(Preference, DictionaryRowsGiveAnEmptyDictionaryForAnythingElse) {
  testsupport::TestEnv env;
  const plat::Preference<Json> dict{"d"};
  const Json stored{{"lang", "en"}};
  for (const Json& other : {Json(nullptr), Json("x"), Json(1), Json::array({stored})}) {
    env.defaults().set("d", other);
    EXPECT_EQ(dict.get(env.defaults()), Json::object()) << other.dump();
  }
  dict.set(env.defaults(), stored);
  EXPECT_EQ(dict.get(env.defaults()), stored);
}

}  // namespace
