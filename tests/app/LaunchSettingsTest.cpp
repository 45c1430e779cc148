// The command line's "-key value" settings: the ones the tests, the
// benchmarks and the desktop hooks use are taken, each reaches the
// preference it names, and "--help" lists them all.
#include <gtest/gtest.h>

#include <set>

#include "TestEnv.h"
#include "app/LaunchSettings.h"
#include "platform/UserDefaults.h"

namespace {

TEST(LaunchSettings, TheSettingsInUseAreTakenAndReachTheirPreferences) {
  using V = std::vector<std::string>;
  const V lines[] = {
      {"-qvScreenshot", "/tmp/shot.png"},
      {"-qvTestSubs", "ID", "-qvTestSubsLang", "en", "-qvTestPlayAt", "1"},
      {"-speech-hub", "http://127.0.0.1:9", "-subs-translate-base", "http://127.0.0.1:9", "-subs-service-base",
       "http://127.0.0.1:9"},
      {"-qvDefaultOrigin", "https://a.example", "-qvTestTitle", "Some Show", "-qvStartTab", "library"},
      {"-speech-model-size", "123", "-speech-vad-sha256", "ab"},
  };
  for (const auto& words : lines) {
    V argv = {"trovane"};
    argv.insert(argv.end(), words.begin(), words.end());
    const auto parsed = parseLaunchArguments(argv, launchSettings());
    EXPECT_EQ(parsed.error, "") << words[0];
    EXPECT_EQ(parsed.settings, words) << words[0];
    testsupport::TestEnv env;
    env.defaults().setArguments(parsed.settings);
    for (size_t i = 0; i + 1 < words.size(); i += 2)
      EXPECT_EQ(env.defaults().string(words[i].substr(1)), words[i + 1]) << words[i];
  }
}

TEST(LaunchSettings, HelpListsEveryOneOnce) {
  const std::string help = launchUsage(launchSettings());
  std::set<std::string> keys;
  for (const auto& s : launchSettings()) {
    EXPECT_TRUE(keys.insert(s.key).second) << s.key << " twice";
    EXPECT_NE(help.find("  -" + std::string(s.key) + " " + s.value), std::string::npos) << s.key;
  }
  // A preference that no command line may set for a run is no setting.
  for (const char* other : {"qv.prefs", "subs-unfinished-jobs", "qv-rate"})
    EXPECT_EQ(keys.count(other), 0u) << other;
}

}  // namespace
