// Display text per mode, simplified Chinese, the shared-service address and
// the Chinese lines made from paragraph translations.
#include <gtest/gtest.h>

#include <stdexcept>

#include "subtitles/records/SubBilingual.h"
#include "support/TestEnv.h"

using namespace SubBilingual;

namespace {
SubLine line(std::optional<std::string> en, std::optional<std::string> zh) {
  return SubLine{0, 1, "t", std::move(en), std::nullopt, std::move(zh)};
}
SubLine tg(std::string t, std::optional<std::int64_t> g) { return SubLine{0, 1, std::move(t), "e", g, std::nullopt}; }
}  // namespace

TEST(DisplayText, ModeTable) {
  struct Case {
    std::optional<std::string> en, zh;
    long long mode;
    bool chineseAudio;
    const char* shown;
  } cases[] = {
      {"Hi", "你好", 0, false, "Hi"},     {"Hi", "你好", 1, false, "你好\nHi"}, {"Hi", "你好", 2, false, "你好"},
      {"Hi", "你好", 7, false, "Hi"},     {"Hi", "你好", -1, false, "Hi"},     {"Hi", "", 2, false, "Hi"},
      {"Hi", std::nullopt, 1, false, "Hi"}, {std::nullopt, "你好", 1, false, "你好"}, {"", "你好", 1, false, "你好"},
      {std::nullopt, std::nullopt, 1, false, ""}, {std::nullopt, "你好", 0, false, ""}, {std::nullopt, "你好", 2, false, "你好"},
      {"Hi", "你好", 0, true, "Hi"},      {"Hi", "你好", 1, true, "Hi"},       {"Hi", "你好", 2, true, "Hi"},
      {std::nullopt, "你好", 2, true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(line(c.en, c.zh), c.mode, c.chineseAudio), c.shown)
        << "mode " << c.mode << " chineseAudio " << c.chineseAudio << " en " << c.en.value_or("-");
}

TEST(DisplayText, ShowsChinese) {
  EXPECT_TRUE(showsChinese(std::nullopt));
  EXPECT_FALSE(showsChinese("yue"));
  EXPECT_FALSE(showsChinese("zh"));
  EXPECT_TRUE(showsChinese("ja"));
  EXPECT_TRUE(showsChinese("ZH"));
  EXPECT_TRUE(showsChinese(""));
}

TEST(Simplified, HantHansThenHorizontalTrim) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"師父說今晚不能出門，這件事你別管了", "师父说今晚不能出门，这件事你别管了"},
      {"後來 乾燥 頭髮", "后来 干燥 头发"},
      {" \t\xE3\x80\x80" "簡體\xC2\xA0 ", "简体"},       // blanks and the ideographic space go
      {"\n說\n", "\n说\n"},                               // line breaks stay
      {"already simple 简体", "already simple 简体"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(simplified(c.in), c.out) << c.in;
}

TEST(SharedAddress, EncodingAndRefusals) {
  const std::string base = "https://svc.example";
  EXPECT_EQ(sharedURL("https://a.example/p?x=1&y=%20#frag", base),
            base + "/subs/v1?u=https%3A%2F%2Fa.example%2Fp%3Fx%3D1%26y%3D%2520");
  EXPECT_EQ(sharedURL("http://b.example/路-._~", base), base + "/subs/v1?u=http%3A%2F%2Fb.example%2F%E8%B7%AF-._~");
  // Credentials in the address never reach the service.
  EXPECT_EQ(sharedURL("https://user:pa%40ss@c.example:8443/v", base),
            base + "/subs/v1?u=https%3A%2F%2Fc.example%3A8443%2Fv");
  EXPECT_EQ(sharedURL("https://d.example/a@b", base), base + "/subs/v1?u=https%3A%2F%2Fd.example%2Fa%40b");
  EXPECT_EQ(sharedURL("https://u@e.example/x@y#f@g", base), base + "/subs/v1?u=https%3A%2F%2Fe.example%2Fx%40y");
  for (const char* bad : {"HTTPS://a.example/", "", "ftp://x", "htt"}) EXPECT_FALSE(sharedURL(bad, base)) << bad;
}

TEST(Groups, ConsecutiveNumbersAtMostFour) {
  std::vector<SubLine> ls = {tg("a", 0), tg("b", 0), tg("c", 0), tg("d", 0), tg("e", 0),
                             tg("f", 1), tg("g", std::nullopt), tg("h", 1)};
  EXPECT_EQ(groups(ls), (std::vector<std::vector<std::size_t>>{{0, 1, 2, 3}, {4}, {5}, {6}, {7}}));
  std::vector<SubLine> ten(10, tg("x", 5));
  auto g = groups(ten);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].size(), 4u);
  EXPECT_EQ(g[1].size(), 4u);
  EXPECT_EQ(g[2], (std::vector<std::size_t>{8, 9}));
  std::vector<SubLine> none(3, tg("x", std::nullopt));
  EXPECT_EQ(groups(none).size(), 3u);
}

TEST(DistributeZh, Cuts) {
  struct Case {
    const char* text;
    std::vector<long long> weights;
    std::vector<std::string> pieces;
  } cases[] = {
      {" 整段，不剪 ", {5}, {" 整段，不剪 "}},                   // one weight: untrimmed
      {"字", {1, 2, 3}, {"字", "", ""}},                          // one character
      {"", {1, 1}, {"", ""}},
      {"甲乙，丙丁戊己庚辛", {3, 4}, {"甲乙", "丙丁戊己庚辛"}},  // break two before the target
      {"甲乙丙丁", {1, 1, 1, 1, 1, 1}, {"甲", "乙", "丙", "丁", "", ""}},
      {"ab", {1, 1}, {"a", "b"}},
      {"你好。再见！", {1, 1}, {"你好。", "再见！"}},             // sentence marks kept
      {"一二三、四五六", {1, 1}, {"一二三", "四五六"}},           // ideographic comma trimmed
      {"👨‍👩‍👧x，y", {1, 1}, {"👨‍👩‍👧x", "y"}},                   // a family emoji is one character
  };
  for (const auto& c : cases) EXPECT_EQ(distributeZh(c.text, c.weights), c.pieces) << c.text;
}

TEST(FillChinese, ChineseAudioUsesItsOwnText) {
  std::vector<SubLine> ls = {SubLine{0, 1, "說話", "Talk", std::nullopt, "old"}, SubLine{1, 2, " 頭髮 ", {}, {}, {}}};
  int calls = 0;
  auto out = fillChinese(ls, SubLang::yue, [&](const std::vector<std::string>& s) {
    ++calls;
    return s;
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out[0].zh, "说话");
  EXPECT_EQ(out[1].zh, "头发");
  EXPECT_EQ(out[0].en, "Talk");
}

TEST(FillChinese, TranslatesParagraphsAndCutsThemBack) {
  std::vector<SubLine> ls = {tg("Hello", 0), tg("there", 0), tg("Bye", 1), tg("Now", 2)};
  ls[3].zh = "keep";
  std::vector<std::vector<std::string>> seen;
  auto out = fillChinese(ls, SubLang::en, [&](const std::vector<std::string>& s) {
    seen.push_back(s);
    return std::vector<std::string>{"你好，那边", "再见"};  // one translation short
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"Hello there", "Bye", "Now"}));
  EXPECT_EQ(out[0].zh, "你好");
  EXPECT_EQ(out[1].zh, "那边");
  EXPECT_EQ(out[2].zh, "再见");
  EXPECT_EQ(out[3].zh, "keep");  // no translation for its group
  EXPECT_EQ(out[0].t, "Hello");

  // Joiners per language, and a call with no lines at all.
  for (auto [lang, joined] : {std::pair{SubLang(SubLang::ko), "a, b"}, std::pair{SubLang(SubLang::ja), "a，b"}}) {
    std::vector<std::string> got;
    fillChinese({tg("a", 1), tg("b", 1)}, lang, [&](const std::vector<std::string>& s) {
      got = s;
      return std::vector<std::string>{};
    });
    EXPECT_EQ(got, std::vector<std::string>{joined});
  }
  int calls = 0;
  EXPECT_TRUE(fillChinese({}, SubLang::ja, [&](const std::vector<std::string>& s) {
                ++calls;
                EXPECT_TRUE(s.empty());
                return std::vector<std::string>{};
              }).empty());
  EXPECT_EQ(calls, 1);

  // A failing translation reaches the caller unchanged.
  EXPECT_THROW(fillChinese(ls, SubLang::ko,
                           [](const std::vector<std::string>&) -> std::vector<std::string> {
                             throw std::runtime_error("HTTP 503");
                           }),
               std::runtime_error);
}

TEST(DropEmpty, ChineseOfDroppedLinesJoinsTheLastKeptLine) {
  std::vector<SubLine> ls = {line(std::nullopt, "lost"), line("A", "X"), line("", "Y"), line(std::nullopt, "Z"),
                             line("B", std::nullopt), line(std::nullopt, "W"), line(std::nullopt, std::nullopt)};
  auto out = dropEmpty(ls);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].en, "A");
  EXPECT_EQ(out[0].zh, "X，Y，Z");
  EXPECT_EQ(out[1].en, "B");
  EXPECT_EQ(out[1].zh, "W");
}
