// The engine's texts: each is said in the language of now, and a stored one,
// in whichever language it was stored, is shown in the language of now; any
// other text stays as it is.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "downloads/DownloadTexts.h"

namespace {

using dltext::Text;

class TextsTest : public ::testing::Test {
 protected:
  void lang(const char* code) { env_.defaults().set("qv.prefs", nlohmann::json{{"lang", code}}); }
  testsupport::TestEnv env_;
};

TEST_F(TextsTest, EveryTextStoredInOneLanguageIsShownInTheOther) {
  std::set<std::string> said;
  for (int k = 0; k <= static_cast<int>(Text::completeBody); ++k) {
    const auto text = static_cast<Text>(k);
    lang("en");
    const std::string en = dltext::say(text, {"503"});
    lang("zh");
    const std::string zh = dltext::say(text, {"503"});
    EXPECT_NE(en, zh) << k;
    EXPECT_EQ(en.find("%1"), std::string::npos) << en;
    EXPECT_EQ(dltext::inLanguageOfNow(en), zh) << k;
    EXPECT_EQ(dltext::inLanguageOfNow(zh), zh) << k;
    lang("en");
    EXPECT_EQ(dltext::inLanguageOfNow(zh), en) << k;
    EXPECT_EQ(dltext::inLanguageOfNow(en), en) << k;
    EXPECT_TRUE(said.insert(en).second) << "said twice: " << en;
  }
}

TEST_F(TextsTest, StoredTextsAsAUserMeetsThem) {
  struct Case {
    std::string stored, en, zh;
  };
  const Case cases[] = {
      // A row's error stored under one interface, read under the other.
      {"Invalid playlist (not m3u8). A playlist address ends in .m3u8 or is what the page's player loads",
       "Invalid playlist (not m3u8). A playlist address ends in .m3u8 or is what the page's player loads",
       "视频列表格式不对 (不是 m3u8)。播放列表地址以 .m3u8 结尾，或是网页播放器加载的地址"},
      // The closest fit: not "Server error HTTP %1" with the rest as its value.
      {"Server error HTTP 503. Click Resume later to retry", "Server error HTTP 503. Click Resume later to retry",
       "服务器错误 HTTP 503，稍后点击「继续」重试"},
      {"服务器错误 HTTP 500", "Server error HTTP 500", "服务器错误 HTTP 500"},
      // A value that is itself one of the texts follows too.
      {"有个分段大于 4000 字节：这不是视频分段", "A segment is larger than 4000 bytes: this is not a video segment",
       "有个分段大于 4000 字节：这不是视频分段"},
      {"A segment is larger than 1 GiB: this is not a video segment",
       "A segment is larger than 1 GiB: this is not a video segment", "有个分段大于 1 GiB：这不是视频分段"},
      {"Save failed: No space left on device", "Save failed: No space left on device", "保存失败：No space left on device"},
      // Not one of ours, or one with a value missing: as it is.
      {"No space left on device", "No space left on device", "No space left on device"},
      {"Server error HTTP ", "Server error HTTP ", "Server error HTTP "},
      {"Received an empty segment!", "Received an empty segment!", "Received an empty segment!"},
      {"", "", ""},
  };
  for (const char* code : {"en", "zh"}) {
    lang(code);
    for (const auto& c : cases)
      EXPECT_EQ(dltext::inLanguageOfNow(c.stored), std::string(code) == "en" ? c.en : c.zh) << code << " " << c.stored;
  }
}

}  // namespace
