// The engine's texts: each is said in the language of now from its row and
// values; a message is stored as its code and values beside its words, and
// read back only into the row that takes those values.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "downloads/DownloadTexts.h"

namespace {

using dltext::Message;
using dltext::Text;

class TextsTest : public ::testing::Test {
 protected:
  void lang(const char* code) { env_.defaults().set("qv.prefs", nlohmann::json{{"lang", code}}); }
  testsupport::TestEnv env_;
};

TEST_F(TextsTest, EveryTextIsSaidInBothLanguagesAndStoredByItsOwnCode) {
  std::set<std::string> said, codes;
  for (int k = 0; k <= static_cast<int>(Text::completeBody); ++k) {
    const auto text = static_cast<Text>(k);
    lang("en");
    const std::string en = dltext::say(text, {"503"});
    lang("zh");
    const std::string zh = dltext::say(text, {"503"});
    EXPECT_NE(en, zh) << k;
    EXPECT_EQ(en.find("%1"), std::string::npos) << en;
    EXPECT_EQ(dltext::inEnglish({text, {"503"}}), en) << k;
    EXPECT_TRUE(said.insert(en).second) << "said twice: " << en;
    EXPECT_TRUE(codes.insert(std::string(dltext::codeOf(text))).second) << "code twice: " << dltext::codeOf(text);
  }
}

TEST_F(TextsTest, MessagesAsAUserMeetsThem) {
  struct Case {
    Message m;
    std::string en, zh;
  };
  const Case cases[] = {
      {{Text::serverErrorRetryLater, {"503"}}, "Server error HTTP 503. Click Resume later to retry",
       "服务器错误 HTTP 503，稍后点击「继续」重试"},
      // A size is kept as its bytes and written as people write it.
      {{Text::segmentTooLarge, {"4000"}}, "A segment is larger than 4000 bytes: this is not a video segment",
       "有个分段大于 4000 字节：这不是视频分段"},
      {{Text::segmentTooLarge, {"1073741824"}}, "A segment is larger than 1 GiB: this is not a video segment",
       "有个分段大于 1 GiB：这不是视频分段"},
      {{Text::playlistTooLarge, {"16777216"}}, "The playlist is larger than 16 MiB: this is not a video playlist",
       "视频列表大于 16 MiB：这不是视频的播放列表"},
      // What the system said goes in as it said it, in whichever language.
      {{Text::saveFailed, {"No space left on device"}}, "Save failed: No space left on device",
       "保存失败：No space left on device"},
      // A value is never read as a pattern.
      {{Text::drm, {"%1-SAMPLE"}}, "This video is DRM-protected (%1-SAMPLE) and can't be downloaded",
       "这部片有 DRM 加密 (%1-SAMPLE)，无法下载"},
  };
  for (const char* code : {"en", "zh"}) {
    lang(code);
    for (const auto& c : cases)
      EXPECT_EQ(dltext::say(c.m), std::string(code) == "en" ? c.en : c.zh) << code << " " << c.en;
  }
}

TEST_F(TextsTest, AStoredMessageComesBackOnlyIntoTheRowThatTakesIt) {
  lang("zh");
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  dltext::store(j, "error", {Text::expired, {"403"}});
  EXPECT_EQ(j.dump(), R"({"error":")" + dltext::say(Text::expired, {"403"}) +
                          R"(","errorCode":"expired","errorValues":["403"]})");
  EXPECT_EQ(dltext::readStored(nlohmann::json::parse(j.dump()), "error"), (Message{Text::expired, {"403"}}));

  struct Case {
    const char* name;
    nlohmann::json stored;
    std::optional<Message> read;
  };
  const Case cases[] = {
      {"no values key for a text without slots", {{"errorCode", "stopped"}}, Message{Text::stopped, {}}},
      {"no code: the words are all there is", {{"error", "x"}}, std::nullopt},
      {"a code this version does not know", {{"errorCode", "diskOnFire"}}, std::nullopt},
      {"too few values", {{"errorCode", "expired"}}, std::nullopt},
      {"too many values", {{"errorCode", "stopped"}, {"errorValues", {"1"}}}, std::nullopt},
      {"a value that is no string", {{"errorCode", "expired"}, {"errorValues", {403}}}, std::nullopt},
      {"a code that is no string", {{"errorCode", 3}}, std::nullopt},
      {"not an object", nlohmann::json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dltext::readStored(c.stored, "error"), c.read) << c.name;
}

}  // namespace
