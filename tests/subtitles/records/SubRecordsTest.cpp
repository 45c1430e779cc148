// Stored and exchanged subtitle formats, the audio languages and the time map.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "subtitles/records/SubBilingual.h"
#include "subtitles/records/SubRecords.h"
#include "support/TestEnv.h"

using SubBilingual::SharedFile;
using SubBilingual::SharedLine;

TEST(SubFileJson, GoldenEncodings) {
  SubFile engineFile{2, "ja", {SubLine{12.48, 15.02, "こんにちは", "Hello", 3, "你好"}}, kSpeechEngineTag, std::nullopt};
  EXPECT_EQ(encodeSubFile(engineFile),
            R"({"version":2,"lang":"ja","lines":[{"s":12.48,"e":15.02,"t":"こんにちは","en":"Hello","g":3,"zh":"你好"}],)"
            R"("engine":"whisper-large-v3-turbo-626MB-v1"})");
  SubFile sharedFile{2, "en", {SubLine{1, 2.5, "", "Hi", std::nullopt, std::nullopt}}, "x", true};
  EXPECT_EQ(encodeSubFile(sharedFile),
            R"({"version":2,"lang":"en","lines":[{"s":1.0,"e":2.5,"t":"","en":"Hi"}],"engine":"x","shared":true})");
  EXPECT_EQ(encodeSubFile(SubFile{2, "zh", {}, std::nullopt, std::nullopt}), R"({"version":2,"lang":"zh","lines":[]})");

  SharedFile body{1, "ja", "tag", 95.5, {SharedLine{0.5, 1, "t", "en", "zh"}, SharedLine{2, 3, {}, {}, {}}}};
  EXPECT_EQ(SubBilingual::encodeShared(body),
            R"({"v":1,"lang":"ja","engine":"tag","dur":95.5,"lines":[{"s":0.5,"e":1.0,"t":"t","en":"en","zh":"zh"},)"
            R"({"s":2.0,"e":3.0}]})");
  // Round trips.
  EXPECT_EQ(decodeSubFile(encodeSubFile(engineFile)), engineFile);
  EXPECT_EQ(decodeSubFile(encodeSubFile(sharedFile)), sharedFile);
  EXPECT_EQ(SubBilingual::decodeShared(SubBilingual::encodeShared(body)), body);
}

TEST(SubFileJson, NonFiniteTimesFailToEncode) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    EXPECT_THROW(encodeSubFile(SubFile{2, "en", {SubLine{v, 1, "t", {}, {}, {}}}, {}, {}}), SubCodingError);
    EXPECT_THROW(encodeSubFile(SubFile{2, "en", {SubLine{0, v, "t", {}, {}, {}}}, {}, {}}), SubCodingError);
    EXPECT_THROW(SubBilingual::encodeShared(SharedFile{1, "en", "x", v, {}}), SubCodingError);
  }
  // Recognised text can hold broken UTF-8: the coding error is ours, not the JSON library's.
  EXPECT_THROW(encodeSubFile(SubFile{2, "en", {SubLine{0, 1, "caf\xC3", {}, {}, {}}}, {}, {}}), SubCodingError);
  EXPECT_THROW(SubBilingual::encodeShared(SharedFile{1, "en", "x", 1, {SharedLine{0, 1, {}, {}, "\xE4\xBD"}}}),
               SubCodingError);
}

TEST(SubFileJson, DecodingRules) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"version":2,"lang":"en","lines":[{"s":1,"e":2,"t":"a"}]})", true},
      {R"({"lines":[{"zh":null,"t":"a","e":2,"s":1,"en":null,"g":null,"x":[1]}],"lang":"en","version":2,"extra":{}})", true},
      {R"({"version":2,"lang":"en","lines":[{"s":1,"e":2,"t":"a","g":3.0}]})", true},
      {R"({"version":2.0,"lang":"en","lines":[],"engine":null,"shared":null})", true},
      {R"({"version":2,"lang":"en","lines":[{"s":1,"e":2}]})", false},             // no t
      {R"({"version":2,"lang":"en","lines":[{"s":1,"e":2,"t":null}]})", false},    // null t
      {R"({"version":2,"lang":"en","lines":[{"s":"1","e":2,"t":"a"}]})", false},   // string time
      {R"({"version":2,"lang":"en","lines":[{"s":1,"e":2,"t":"a","g":3.5}]})", false},
      {R"({"version":2,"lang":"en","lines":[{"s":1,"e":2,"t":"a","en":5}]})", false},
      {R"({"version":2,"lang":"en","lines":[],"shared":"yes"})", false},
      {R"({"version":2,"lines":[]})", false},                                       // no lang
      {R"({"lang":"en","lines":[]})", false},                                       // no version
      {R"({"version":2,"lang":"en","lines":{}})", false},
      {R"([1,2])", false},
      {R"({"version":2,"lang":"en","lines":[)", false},
      {"{\"version\":2,\"lang\":\"\xFF\",\"lines\":[]}", false},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(decodeSubFile(c.json).has_value(), c.ok) << c.json;

  auto f = decodeSubFile(R"({"version":2,"lang":"en","lines":[{"s":1,"e":2,"t":"a","en":null,"g":3.0}]})");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->lines[0].en);
  EXPECT_EQ(f->lines[0].g, 3);
  EXPECT_FALSE(f->engine);
  EXPECT_FALSE(f->shared);
}

TEST(SharedJson, DecodingRules) {
  EXPECT_FALSE(SubBilingual::decodeShared(R"({"v":1,"lang":"en","engine":"x","lines":[]})"));  // no dur
  EXPECT_FALSE(SubBilingual::decodeShared(R"({"v":1,"lang":"en","dur":3,"lines":[]})"));       // no engine
  auto body = SubBilingual::decodeShared(R"({"lines":[{"e":2,"s":1,"q":1}],"dur":3,"engine":"x","lang":"en","v":1})");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->lines, (std::vector<SharedLine>{SharedLine{1, 2, {}, {}, {}}}));
  // Equality: absent never equals present, even when empty.
  EXPECT_NE((SharedLine{1, 2, {}, {}, {}}), (SharedLine{1, 2, "", {}, {}}));
}

TEST(SubLangTest, CodesNamesAndSources) {
  testsupport::TestEnv env;
  EXPECT_EQ(SubLang::fromRaw("yue"), SubLang::yue);
  for (const char* bad : {"YUE", "zh-Hans", "", "fr", "zh "}) EXPECT_FALSE(SubLang::fromRaw(bad)) << bad;
  std::vector<std::string> raws;
  for (SubLang l : SubLang::allCases()) raws.push_back(l.rawValue());
  EXPECT_EQ(raws, (std::vector<std::string>{"zh", "yue", "en", "ko", "ja"}));
  EXPECT_EQ(SubLang(SubLang::yue).translateFrom(), "zh-Hant");
  EXPECT_EQ(SubLang(SubLang::zh).translateFrom(), "zh-Hans");
  EXPECT_FALSE(SubLang(SubLang::en).translateFrom());
  env.defaults().set("qv.prefs", {{"lang", "zh"}});
  EXPECT_EQ(SubLang(SubLang::yue).name(), "粤语");
  env.defaults().set("qv.prefs", {{"lang", "en"}});
  EXPECT_EQ(SubLang(SubLang::yue).name(), "Cantonese");  // chosen on every call
}

TEST(TimeMapTest, MapsAudioTimeToVideoTime) {
  TimeMap map{{0, 10, 10, 20}, {0, 10, 14, 24}};
  struct Case {
    double audio, video;
  } cases[] = {{10, 14}, {12, 16}, {9.5, 9.5}, {-1, -1}, {25, 29}, {0, 0}, {20, 24}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(map.video(c.audio), c.video) << c.audio;
  EXPECT_TRUE(std::isnan(map.video(std::nan(""))));
  EXPECT_DOUBLE_EQ(TimeMap{}.video(7.25), 7.25);
  EXPECT_DOUBLE_EQ((TimeMap{{3}, {100}}).video(1), 98);
}
