// Typed preference rows: what a read gives for each stored form, and the clamp of writes.
#include "platform/Preference.h"

#include <gtest/gtest.h>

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

}  // namespace
