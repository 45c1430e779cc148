// The planner's pure parts: attribute and address scanners, variant choice,
// playlist rewriting, and the MPEG-TS clean-up rule.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "downloads/HlsText.h"
#include "downloads/HlsUrl.h"
#include "downloads/Planner.h"
#include "platform/Url.h"

namespace {

// Feeds literal strings to the planner's pure functions and compares the returned plan, error or
// offset with exact expected values. The small scanners for attributes, lines, addresses and byte
// ranges come first; then parseMedia, which turns a playlist into local text plus lists of remote
// and local file pairs. Tests that call parseMedia or check use the fixture, since error texts
// depend on the language preference its environment holds; the rest run as plain tests. Parse
// tests resolve relative addresses against kBase, whose own query t=1 does not carry over to the
// results.
const std::string kBase = "https://cdn.example.com/v/1/index.m3u8?t=1";

// The error a parse throws, or "" when it succeeds.
struct ParseOutcome {
  std::string error;
  // Has meaning only next to a non-empty error; a parse that succeeds leaves it false.
  bool fatal = false;
};
ParseOutcome parseError(const std::string& text, const std::string& base = kBase) {
  try {
    // The plan is discarded, as only the outcome counts here. Just DLError is caught: any other
    // exception type leaves the helper and fails the calling test.
    Planner::parseMedia(text, base);
  } catch (const DLError& e) {
    // The retryable flag is not carried over, so a test that needs it has to catch DLError itself,
    // as the plan memory test does.
    return {e.message(), e.fatal};
  }
  return {};
}

// English texts (no "lang" preference, no Chinese system language).
class PlannerParseTest : public ::testing::Test {
 protected:
  // Runs before each test body and pins the language, which the exact English comparisons below
  // depend on. A body may set the same key again, and texts made after that follow the newer
  // value.
  void SetUp() override {
    env_.defaults().set("qv.prefs", {{"lang", "en"}});
  }
  // GoogleTest builds a new fixture object for each test, so this environment is constructed
  // before SetUp and destroyed after the body. The plain TEST cases have none.
  testsupport::TestEnv env_;
};

TEST(HlsAttr, TableOfLines) {
  struct Case {
    std::string line, name;
    // nullopt means the attribute is absent; an empty string means it is present with an empty
    // value, as in METHOD= followed by a comma.
    std::optional<std::string> want;
  };
  // A quoted value loses its quotes and may contain commas, so k,1.key comes back whole. Without a
  // closing quote the mark is taken as ordinary text and stays in the value.
  const std::vector<Case> cases = {
      {"#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360", "BANDWIDTH", "800000"},
      // AVERAGE-BANDWIDTH is never read as BANDWIDTH, wherever it stands.
      {"#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=5,BANDWIDTH=9", "BANDWIDTH", "9"},
      {"#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=5", "BANDWIDTH", std::nullopt},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"k,1.key\",IV=0x1", "URI", "k,1.key"},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"k.key", "URI", "\"k.key"},  // unclosed quote: up to the comma
      {"#EXT-X-KEY:METHOD=,URI=x", "METHOD", ""},
      {"BANDWIDTH=7", "BANDWIDTH", "7"},  // at the start of the line
      {"#X:A=\"\"", "A", ""},
      {"#X:A=\"", "A", "\""},
      {"#X:method=aes-128", "METHOD", std::nullopt},  // names are case-sensitive
  };
  // The input line is streamed so that a failing row names itself, and EXPECT rather than ASSERT
  // lets the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(Planner::attr(c.line, c.name), c.want) << c.line;
}

TEST(HlsText, UriReplacementAndAttributeRemoval) {
  // The new value goes in quoted whether the old one was quoted, bare or empty, and what follows
  // keeps its text: IV=0x10 survives the change from a.key to key0.bin.
  EXPECT_EQ(hls::replaceUri("#EXT-X-KEY:METHOD=AES-128,URI=\"a.key\",IV=0x10", "key0.bin"),
            "#EXT-X-KEY:METHOD=AES-128,URI=\"key0.bin\",IV=0x10");
  EXPECT_EQ(hls::replaceUri("#EXT-X-MAP:URI=init.mp4", "init0.mp4"), "#EXT-X-MAP:URI=\"init0.mp4\"");
  EXPECT_EQ(hls::replaceUri("#EXT-X-MAP:URI=,X=1", "init0.mp4"), "#EXT-X-MAP:URI=\"init0.mp4\",X=1");
  // One separator leaves together with the attribute: the comma before it when it stands last, the
  // comma after it when it stands first. Neither a trailing comma nor a comma right after the
  // colon remains.
  EXPECT_EQ(hls::removeAttr("#EXT-X-MAP:URI=\"init0.mp4\",BYTERANGE=\"100@0\"", "BYTERANGE"),
            "#EXT-X-MAP:URI=\"init0.mp4\"");
  EXPECT_EQ(hls::removeAttr("#EXT-X-MAP:BYTERANGE=\"1@0\",URI=\"init0.mp4\"", "BYTERANGE"),
            "#EXT-X-MAP:URI=\"init0.mp4\"");
}

// Removal leaves no match behind, also where taking one attribute out brings
// the next one to a separator (malformed lines a hostile playlist may send).
TEST(HlsText, AttributeRemovalLeavesNoMatch) {
  struct Case {
    std::string line, want;
  };
  // In the third row, removing the first BYTERANGE=\"\" moves the second one up to the colon,
  // where it would now be matched, so it has to go too. In the fifth row the comma after BYTE must
  // stay, or the leftovers BYTE and RANGE=5 would join into a new BYTERANGE=5.
  const std::vector<Case> cases = {
      {"#EXT-X-MAP:URI=\"i\",BYTERANGE=\"1@0\",BYTERANGE=\"2@0\"", "#EXT-X-MAP:URI=\"i\""},
      {"#EXT-X-MAP:BYTERANGE=1,BYTERANGE=2,URI=\"i\"", "#EXT-X-MAP:URI=\"i\""},
      {"#EXT-X-MAP:BYTERANGE=\"\"BYTERANGE=5@0", "#EXT-X-MAP:"},
      {"#EXT-X-MAP:URI=\"i\",BYTERANGE=\"1@0\"BYTERANGE=\"2@0\",X=1", "#EXT-X-MAP:URI=\"i\",X=1"},
      {"#X:BYTE,BYTERANGE=\"\"RANGE=5", "#X:BYTE,RANGE=5"},
      {"BYTERANGE=1,A=2", "A=2"},
  };
  for (const auto& c : cases) {
    const std::string out = hls::removeAttr(c.line, "BYTERANGE");
    EXPECT_EQ(out, c.want) << c.line;
    // Checks the rule itself and not just the expected text: the attribute scanner must find
    // nothing in whatever is left.
    EXPECT_EQ(hls::attr(out, "BYTERANGE"), std::nullopt) << c.line;
  }
}

// Lines as long as the playlist cap allows: each scanner makes one pass, so
// a hostile line never stalls the planner.
TEST(HlsText, LongHostileLinesTakeOnePass) {
  // 16u << 20 is 16,777,216 bytes. At 12 bytes for each added attribute the line holds about 1.4
  // million of them, so a removal that shifted the rest of the line every time would move
  // terabytes.
  constexpr size_t kCap = 16u << 20;
  std::string line = "#EXT-X-MAP:URI=\"i.mp4\"";
  while (line.size() < kCap) line += ",BYTERANGE=1";
  EXPECT_EQ(hls::removeAttr(line, "BYTERANGE"), "#EXT-X-MAP:URI=\"i.mp4\"");

  // Each a/../ cancels itself, so some 3.3 million of them leave the base directory /x/ as it was.
  std::string dots;
  while (dots.size() < kCap) dots += "a/../";
  EXPECT_EQ(Planner::resolve(dots + "s.ts", "http://h/x/y.m3u8").value_or("<none>"), "http://h/x/s.ts");
  // The first ../ removes x and the millions after it have nothing left to remove, so the path
  // stops at the root and does not fail.
  std::string up;
  while (up.size() < kCap) up += "../";
  EXPECT_EQ(Planner::resolve(up + "s.ts", "http://h/x/y.m3u8").value_or("<none>"), "http://h/s.ts");
}

TEST(HlsText, LinesAndBlanks) {
  const std::vector<std::string_view> want = {"a", "", "b", "c", "d", "e"};
  // CR and LF each end a line, so CRLF yields an empty line between a and b; callers have to skip
  // blanks. U+2028 and U+0085 also break lines. The literal is split before d and e because both
  // are hex digits and would otherwise be read as part of the \x escape.
  EXPECT_EQ(hls::splitLines("a\r\nb\rc\xE2\x80\xA8" "d\xC2\x85" "e"), want);
  // Non-ASCII blanks such as U+00A0 and U+3000 are trimmed at the ends like a space or tab, while
  // the space inside x y stays. Text made of blanks alone becomes empty.
  EXPECT_EQ(hls::trimBlanks(" \t\xC2\xA0x y\xE3\x80\x80\t"), "x y");
  EXPECT_EQ(hls::trimBlanks("\xE2\x80\x83"), "");
}

TEST(HlsUrl, ResolutionFollowsRfc3986) {
  // The base has both a parameter and a query to show what each kind of reference inherits: g
  // replaces d;p and drops the query, ?y keeps d;p but replaces the query, and #s or an empty
  // reference keeps both.
  const std::string base = "http://a/b/c/d;p?q";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"g", "http://a/b/c/g"},         {"./g", "http://a/b/c/g"},      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},            {"//g", "http://g"},            {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},     {"#s", "http://a/b/c/d;p?q#s"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},      {".", "http://a/b/c/"},         {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},        {"../../g", "http://a/g"},      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},          {"g..", "http://a/b/c/g.."},    {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},    {"https://x/y.ts", "https://x/y.ts"},
      // Not a valid reference as it is: percent-encoded once, '%' included.
      {"seg 1.ts", "http://a/b/c/seg%201.ts"},
      {"50%.ts", "http://a/b/c/50%25.ts"},
      {"片段.ts", "http://a/b/c/%E7%89%87%E6%AE%B5.ts"},
      {"a#b#c", "http://a/b/c/a%23b%23c"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(Planner::resolve(ref, base).value_or("<none>"), want) << ref;
  // Without an absolute base there is nothing to resolve against, and the answer is nullopt, not
  // an exception.
  EXPECT_FALSE(Planner::resolve("g", "relative/base").has_value());
  // A scheme can't begin with a digit, and the first segment of a relative path can't hold a
  // colon, so this reference is neither absolute nor relative.
  EXPECT_FALSE(Planner::resolve("1bad:x", base).has_value());
}

TEST(HlsUrl, OnlyHttpAddressesAreFetched) {
  EXPECT_TRUE(plat::isHttpUrl("https://h/x"));
  EXPECT_TRUE(plat::isHttpUrl("HTTP://h:80/x"));
  EXPECT_FALSE(plat::isHttpUrl("file:///etc/passwd"));
  EXPECT_FALSE(plat::isHttpUrl("ftp://h/x"));
  EXPECT_FALSE(plat::isHttpUrl("data:text/plain,abc"));
  EXPECT_FALSE(plat::isHttpUrl("http:///nohost"));
  EXPECT_FALSE(plat::isHttpUrl("not a url"));
}

TEST(HlsUrl, ByteRangeMarker) {
  using Range = std::optional<std::pair<long long, long long>>;
  struct Case {
    std::string in, url;
    Range range;
  };
  // Both ends are inclusive, so 5-5 is one byte. A fragment that is not a proper range stays on
  // the address, which then comes back unchanged; a sign or an end before the start is enough for
  // that. The range 0-9223372036854775807 has two ends that fit, but its length is one more than
  // the largest signed 64-bit value.
  const std::vector<Case> cases = {
      {"https://h/a.ts#bytes=0-99", "https://h/a.ts", std::make_pair(0LL, 99LL)},
      {"https://h/a.ts?x=1#bytes=5-5", "https://h/a.ts?x=1", std::make_pair(5LL, 5LL)},
      {"https://h/a.ts", "https://h/a.ts", std::nullopt},
      {"https://h/a.ts#frag", "https://h/a.ts#frag", std::nullopt},
      {"https://h/a.ts#bytes=9-3", "https://h/a.ts#bytes=9-3", std::nullopt},
      {"https://h/a.ts#bytes=-1-3", "https://h/a.ts#bytes=-1-3", std::nullopt},
      {"https://h/a.ts#bytes=+1-3", "https://h/a.ts#bytes=+1-3", std::nullopt},
      // A piece whose length would not fit in 64 bits is no piece.
      {"https://h/a.ts#bytes=0-9223372036854775807", "https://h/a.ts#bytes=0-9223372036854775807", std::nullopt},
      {"https://h/a.ts#bytes=0-9223372036854775808", "https://h/a.ts#bytes=0-9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = hls::splitRange(c.in);
    EXPECT_EQ(r.url, c.url) << c.in;
    EXPECT_EQ(r.range, c.range) << c.in;
  }
  // A fragment already on the address must not keep the new marker from being read back.
  EXPECT_EQ(hls::splitRange(hls::withRange("https://h/a.ts#old", 10, 19)).range, std::make_pair(10LL, 19LL));
}

TEST_F(PlannerParseTest, LocalPlaylistOfTheWorkedExample) {
  const std::string text =
      "#EXTM3U\n"
      "#EXT-X-TARGETDURATION:10\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"enc.key\"\n"
      "#EXTINF:9.96,\n"
      "part-a.ts?t=1\n"
      "#EXTINF:4.2,\n"
      "/media/part-b.ts\n";
  // Each address turns into a local name in the text and a pair in the plan, with keys in aux and
  // media in segments. part-a.ts keeps its own query, /media/part-b.ts starts at the host's root,
  // and the missing end tag is added.
  const DLPlan plan = Planner::parseMedia(text, kBase);
  EXPECT_EQ(plan.localPlaylist,
            "#EXTM3U\n"
            "#EXT-X-TARGETDURATION:10\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"key0.bin\"\n"
            "#EXTINF:9.96,\n"
            "seg00000.ts\n"
            "#EXTINF:4.2,\n"
            "seg00001.ts\n"
            "#EXT-X-ENDLIST\n");
  // 9.96 + 4.2 is a sum of binary fractions, hence the tolerance.
  EXPECT_NEAR(plan.duration, 14.16, 1e-9);
  EXPECT_EQ(plan.playlistURL, kBase);
  // ASSERT ends the test on a wrong size, because the indexing that follows would read past the
  // end of the vector.
  ASSERT_EQ(plan.aux.size(), 1u);
  EXPECT_EQ(plan.aux[0], (DLEntry{"https://cdn.example.com/v/1/enc.key", "key0.bin"}));
  ASSERT_EQ(plan.segments.size(), 2u);
  EXPECT_EQ(plan.segments[0], (DLEntry{"https://cdn.example.com/v/1/part-a.ts?t=1", "seg00000.ts"}));
  EXPECT_EQ(plan.segments[1], (DLEntry{"https://cdn.example.com/media/part-b.ts", "seg00001.ts"}));
}

TEST_F(PlannerParseTest, LineEndingsAndBlanksGiveTheSameText) {
  const std::string lf = "#EXTM3U\n#EXTINF:5,\na.ts\n#EXTINF:5,\nb.ts\n#EXT-X-ENDLIST\n";
  std::string crlf, cr, padded;
  for (char c : lf) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    cr += c == '\n' ? '\r' : c;
    // Gives each line trailing blanks and an empty line after it. The tab and space put in front
    // at the call below indent the #EXTM3U line as well.
    padded += c == '\n' ? std::string(" \t\n\n") : std::string(1, c);
  }
  const std::string want = Planner::parseMedia(lf, kBase).localPlaylist;
  // Pins the LF result to literal text first; comparing the variants only with one another would
  // let a mistake common to all of them pass.
  EXPECT_EQ(want, "#EXTM3U\n#EXTINF:5,\nseg00000.ts\n#EXTINF:5,\nseg00001.ts\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(Planner::parseMedia(crlf, kBase).localPlaylist, want);
  EXPECT_EQ(Planner::parseMedia(cr, kBase).localPlaylist, want);
  EXPECT_EQ(Planner::parseMedia("\t " + padded, kBase).localPlaylist, want);
}

TEST_F(PlannerParseTest, ExtinfDurations) {
  struct Case {
    std::string value;
    double want;
  };
  // The duration is the first non-empty field between commas, with blanks trimmed, so ,,7, gives
  // 7. The whole field has to be a number: 5s counts as 0, not 5. Negative, infinite, NaN and
  // overflowing values count as 0 too, and the segment itself is still planned.
  const std::vector<Case> cases = {
      {"10.5,", 10.5}, {"10.5", 10.5},   {",title", 0},    {"", 0},       {",,7,", 7},     {" 3 ,x", 3},
      {"-2,", 0},      {"+4,", 4},       {"1e1,", 10},     {"abc,", 0},   {"5s,", 0},      {"inf,", 0},
      {"nan,", 0},     {"1e999,", 0},    {"-inf,", 0},     {"-994,", 0}, {"-0.5,", 0},  {"-1e999,", 0},
  };
  for (const auto& c : cases) {
    const DLPlan p = Planner::parseMedia("#EXTM3U\n#EXTINF:" + c.value + "\na.ts\n", kBase);
    EXPECT_DOUBLE_EQ(p.duration, c.want) << c.value;
    EXPECT_TRUE(std::isfinite(p.duration));
  }
}

TEST_F(PlannerParseTest, DurationSumStaysFinite) {
  // Each value is finite; their sum is not, and an infinite duration could never be stored.
  const DLPlan p =
      Planner::parseMedia("#EXTM3U\n#EXTINF:1e308,\na.ts\n#EXTINF:1e308,\nb.ts\n#EXTINF:-5,\nc.ts\n", kBase);
  EXPECT_TRUE(std::isfinite(p.duration));
  // 1e308 + 1e308 exceeds the largest double, about 1.8e308, so the second value is left out and
  // the sum stays at the first. The -5 adds nothing.
  EXPECT_DOUBLE_EQ(p.duration, 1e308);
  // A negative value takes nothing off the others.
  EXPECT_DOUBLE_EQ(
      Planner::parseMedia("#EXTM3U\n#EXTINF:10,\na.ts\n#EXTINF:-994,\nb.ts\n#EXTINF:5,\nc.ts\n", kBase).duration, 15);
}

TEST_F(PlannerParseTest, PlanMemoryIsBoundedByThePlaylistCap) {
  // Lowers the cap so that a small playlist can go over the budget for its plan.
  env_.defaults().set(Planner::kMaxPlaylistBytesKey, 20000);
  // Short relative lines against a long base address: the playlist is under
  // the cap, its plan would be many times larger.
  const std::string longBase = "https://h/" + std::string(2000, 'p') + "/index.m3u8";
  // 2000 lines of two bytes make a text of 4008 bytes, but each one resolves to an address of 2012
  // bytes, about 4 million bytes in all.
  std::string text = "#EXTM3U\n";
  for (int i = 0; i < 2000; ++i) text += "a\n";
  // Makes sure the text itself is below the cap, so that the error expected next comes from the
  // size of the plan.
  ASSERT_LT(text.size(), 20000u);
  try {
    Planner::parseMedia(text, longBase);
    ADD_FAILURE() << "a plan far over its budget was made";
  } catch (const DLError& e) {
    // Final: the same playlist would only fail the same way again.
    EXPECT_EQ(e.message(), "The playlist's addresses in full take more room than any video's: this is not a video "
                         "playlist");
    EXPECT_TRUE(e.fatal);
    EXPECT_FALSE(e.retryable);
  }
  // An ordinary playlist of the same cap is planned.
  std::string ordinary = "#EXTM3U\n";
  for (int i = 0; i < 50; ++i) ordinary += "#EXTINF:4,\nsegment-" + std::to_string(i) + ".ts\n";
  // These 50 addresses take about 100,000 bytes, five times the cap, and still pass: the budget
  // for addresses is larger than the cap on the text.
  EXPECT_EQ(Planner::parseMedia(ordinary, longBase).segments.size(), 50u);
}

TEST_F(PlannerParseTest, KeyMethods) {
  // Puts one key line in front of a single valid segment, so the outcome depends on that line
  // alone.
  const auto plan = [](const std::string& keyLine) {
    return Planner::parseMedia("#EXTM3U\n" + keyLine + "\n#EXTINF:1,\na.ts\n", kBase);
  };
  // NONE and a line without METHOD are copied and fetch nothing.
  for (const char* line : {"#EXT-X-KEY:METHOD=NONE", "#EXT-X-KEY:METHOD=none", "#EXT-X-KEY:IV=0x1"}) {
    const DLPlan p = plan(line);
    EXPECT_TRUE(p.aux.empty()) << line;
    // Searching with the newline included shows that nothing was added after the line; the
    // lower-case none also has to survive as written.
    EXPECT_NE(p.localPlaylist.find(std::string(line) + "\n"), std::string::npos) << line;
  }
  // The method is read case-insensitively.
  const DLPlan lower = plan("#EXT-X-KEY:method=x,METHOD=aes-128,URI=\"/k\"");
  // Attribute names are matched with their case and the method's value without it, so method=x is
  // passed over and aes-128 is accepted.
  ASSERT_EQ(lower.aux.size(), 1u);
  EXPECT_EQ(lower.aux[0].remote, "https://cdn.example.com/k");

  // Two key lines with the same address are one file; a different address
  // (the query counts) is a file of its own.
  const DLPlan two = Planner::parseMedia(
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x1\n#EXTINF:1,\na.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x2\n#EXTINF:1,\nb.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k?v=2\"\n#EXTINF:1,\nc.ts\n",
      kBase);
  const std::vector<DLEntry> keys = {{"https://cdn.example.com/v/1/k", "key0.bin"},
                                     {"https://cdn.example.com/v/1/k?v=2", "key1.bin"}};
  EXPECT_EQ(two.aux, keys);
  // The IV plays no part in deciding whether two keys are the same file: lines one and two share
  // key0.bin, and each keeps its own IV in the text.
  EXPECT_EQ(two.localPlaylist,
            "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key0.bin\",IV=0x1\n#EXTINF:1,\nseg00000.ts\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"key0.bin\",IV=0x2\n#EXTINF:1,\nseg00001.ts\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"key1.bin\"\n#EXTINF:1,\nseg00002.ts\n#EXT-X-ENDLIST\n");

  struct Bad {
    std::string line, error;
    bool fatal;
  };
  // Only the DRM rows are fatal; a missing, repeated or unusable address is not. The DRM message
  // shows the method in capitals even where the playlist has it in lower case.
  const std::vector<Bad> bad = {
      {"#EXT-X-KEY:METHOD=SAMPLE-AES", "This video is DRM-protected (SAMPLE-AES) and can't be downloaded", true},
      {"#EXT-X-KEY:METHOD=sample-aes-ctr,URI=\"skd://x\"",
       "This video is DRM-protected (SAMPLE-AES-CTR) and can't be downloaded", true},
      {"#EXT-X-KEY:METHOD=AES-128", "Couldn't resolve key URL", false},
      // A key that names a local file (or anything but http/https) is never fetched.
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"file:///home/u/.ssh/id_rsa\"", "Couldn't resolve key URL", false},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"data:;base64,AAAA\"", "Couldn't resolve key URL", false},
      {"#EXT-X-MAP:BYTERANGE=\"1@0\"", "Couldn't resolve init segment", false},
      {"#EXT-X-MAP:URI=\"ftp://h/init.mp4\"", "Couldn't resolve init segment", false},
      // A line that names an attribute the planner reads twice is refused:
      // the stored file could hold other bytes than a player reads it for.
      {"#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"100@0\",BYTERANGE=\"200@100\"", "Couldn't resolve init segment", false},
      {"#EXT-X-MAP:URI=\"i.mp4\",URI=\"j.mp4\"", "Couldn't resolve init segment", false},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"k\",URI=\"https://other.example/k\"", "Couldn't resolve key URL", false},
      {"#EXT-X-KEY:METHOD=AES-128,METHOD=NONE,URI=\"k\"", "Couldn't resolve key URL", false},
  };
  for (const auto& b : bad) {
    // The bad line stands between two good segments, so the test also shows that one such line
    // fails the whole parse and not just the part after it.
    const auto out = parseError("#EXTM3U\n#EXTINF:1,\na.ts\n" + b.line + "\n#EXTINF:1,\nb.ts\n");
    EXPECT_EQ(out.error, b.error) << b.line;
    EXPECT_EQ(out.fatal, b.fatal) << b.line;
  }
}

TEST_F(PlannerParseTest, InitMapsNameEverySegmentM4s) {
  const DLPlan p = Planner::parseMedia(
      "#EXTM3U\n#EXTINF:2,\na.m4s\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n#EXTINF:2,\nb.m4s\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXT-X-MAP:URI=\"init2.mp4\"\n#EXTINF:2,\nc.m4s\n",
      kBase);
  // The first segment stands before any map and is named .m4s as well. BYTERANGE is gone from the
  // map line because init0.mp4 holds only the fetched piece, so the old offsets would no longer
  // fit it.
  EXPECT_EQ(p.localPlaylist,
            "#EXTM3U\n#EXTINF:2,\nseg00000.m4s\n#EXT-X-MAP:URI=\"init0.mp4\"\n#EXTINF:2,\nseg00001.m4s\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"key0.bin\"\n#EXT-X-MAP:URI=\"init1.mp4\"\n#EXTINF:2,\nseg00002.m4s\n"
            "#EXT-X-ENDLIST\n");
  // Keys and maps in playlist order, numbered separately; a map's byte range
  // travels with its address.
  const std::vector<DLEntry> aux = {{"https://cdn.example.com/v/1/init.mp4#bytes=0-719", "init0.mp4"},
                                    {"https://cdn.example.com/v/1/k", "key0.bin"},
                                    {"https://cdn.example.com/v/1/init2.mp4", "init1.mp4"}};
  // The playlist's 720@0 means length@offset, which becomes the inclusive range 0-719.
  EXPECT_EQ(p.aux, aux);
}

TEST_F(PlannerParseTest, ByteRangePiecesBecomeFilesOfTheirOwn) {
  const DLPlan p = Planner::parseMedia(
      "#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:1000@0\nall.ts\n#EXTINF:4,\n#EXT-X-BYTERANGE:500\nall.ts\n"
      "#EXTINF:4,\n#EXT-X-BYTERANGE:300\nother.ts\n#EXTINF:4,\nwhole.ts\n",
      kBase);
  // A range without an offset continues where the previous piece of the same address ended: 1000@0
  // gives 0-999, and the 500 after it gives 1000-1499. other.ts has no earlier piece, so its 300
  // starts at 0. Without the tag the whole file is fetched.
  const std::vector<DLEntry> want = {{"https://cdn.example.com/v/1/all.ts#bytes=0-999", "seg00000.ts"},
                                     {"https://cdn.example.com/v/1/all.ts#bytes=1000-1499", "seg00001.ts"},
                                     {"https://cdn.example.com/v/1/other.ts#bytes=0-299", "seg00002.ts"},
                                     {"https://cdn.example.com/v/1/whole.ts", "seg00003.ts"}};
  EXPECT_EQ(p.segments, want);
  // Each local file already is the piece, so a range tag left in the text would send a player to
  // the wrong bytes.
  EXPECT_EQ(p.localPlaylist.find("BYTERANGE"), std::string::npos);
  EXPECT_NEAR(p.duration, 16, 1e-9);
}

TEST_F(PlannerParseTest, UnusableSegmentLinesAreDroppedButTheirDurationsCount) {
  const DLPlan p = Planner::parseMedia(
      "#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n#EXTINF:2,\nok.ts\n#EXTINF:3,\nftp://h/x.ts\n#EXTINF:4,\nlast.ts\n"
      "#EXT-X-ENDLIST\n",
      kBase);
  // The #EXTINF of a dropped address stays, which is why two of them can follow each other. Local
  // numbers leave no gap: last.ts is the fourth entry in the playlist but becomes seg00001.ts.
  EXPECT_EQ(p.localPlaylist,
            "#EXTM3U\n#EXTINF:1,\n#EXTINF:2,\nseg00000.ts\n#EXTINF:3,\n#EXTINF:4,\nseg00001.ts\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(p.segments.size(), 2u);
  // 1 + 2 + 3 + 4, with the two dropped segments included.
  EXPECT_DOUBLE_EQ(p.duration, 10);
}

TEST_F(PlannerParseTest, EndListIsAddedOnce) {
  // An end tag counts wherever it stands, so none is added after the unknown tag that follows it
  // here.
  EXPECT_EQ(Planner::parseMedia("#EXTM3U\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n#EXT-X-X\n", kBase).localPlaylist,
            "#EXTM3U\n#EXTINF:1,\nseg00000.ts\n#EXT-X-ENDLIST\n#EXT-X-X\n");
  // The last line has no newline in the input and gets one, so the added tag begins on a line of
  // its own.
  EXPECT_EQ(Planner::parseMedia("#EXTM3U\n#EXTINF:1,\na.ts", kBase).localPlaylist,
            "#EXTM3U\n#EXTINF:1,\nseg00000.ts\n#EXT-X-ENDLIST\n");
}

TEST_F(PlannerParseTest, PlaylistsWithoutSegmentsFail) {
  // The second text does have a segment line, but its address can't be used: a playlist counts as
  // empty by what is left after such lines are dropped.
  for (const std::string text : {"#EXTM3U\n", "#EXTM3U\n#EXTINF:1,\nfile:///x\n#EXT-X-ENDLIST"}) {
    const auto out = parseError(text);
    EXPECT_EQ(out.error, "Playlist is empty");
    EXPECT_FALSE(out.fatal);
  }
}

TEST_F(PlannerParseTest, SegmentNamesWidenPastFiveDigits) {
  std::string text = "#EXTM3U\n";
  // The lines have no #EXTINF and still count as segments. They all name the same address, yet
  // each gets a file of its own, unlike repeated keys.
  for (int i = 0; i < 100001; ++i) text += "s.ts\n";
  const DLPlan p = Planner::parseMedia(text, kBase);
  // Five digits are a minimum width: index 99999 is the last to fill it, and index 100000 takes
  // six digits without being cut.
  EXPECT_EQ(p.segments[99999].local, "seg99999.ts");
  EXPECT_EQ(p.segments[100000].local, "seg100000.ts");
}

TEST_F(PlannerParseTest, ChineseTexts) {
  // Replaces the English preference from SetUp and has to come before the parses, whose error
  // texts follow it.
  env_.defaults().set("qv.prefs", {{"lang", "zh"}});
  EXPECT_EQ(parseError("#EXTM3U\n").error, "视频列表是空的");
  EXPECT_EQ(parseError("#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES\na.ts\n").error, "这部片有 DRM 加密 (SAMPLE-AES)，无法下载");
  EXPECT_EQ(parseError("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\na.ts\n").error, "密钥地址解析失败");
  EXPECT_EQ(parseError("#EXTM3U\n#EXT-X-MAP:X=1\na.ts\n").error, "初始化分段解析失败");
}

TEST_F(PlannerParseTest, StatusCheckInBothLanguages) {
  struct Case {
    long status;
    std::string en, zh;  // "" when the answer passes
    bool fatal;
  };
  // The whole 2xx range passes. 401 and 410 are fatal, since the user has to supply a new address,
  // while the other statuses here only ask to try again later.
  const std::vector<Case> cases = {
      {200, "", "", false},
      {206, "", "", false},
      {299, "", "", false},
      {401, "Video link expired (HTTP 401). Open the page again and play the video, then add its new playlist address with the same page address and click Download to resume",
       "视频链接过期了 (HTTP 401)。重新打开网页播放这部片，把它新的播放列表地址和原来的网页地址一起填入，再点击「下载」，会接着下", true},
      {410, "Video link expired (HTTP 410). Open the page again and play the video, then add its new playlist address with the same page address and click Download to resume",
       "视频链接过期了 (HTTP 410)。重新打开网页播放这部片，把它新的播放列表地址和原来的网页地址一起填入，再点击「下载」，会接着下", true},
      {304, "Server error HTTP 304. Click Resume later to retry", "服务器错误 HTTP 304，稍后点击「继续」重试", false},
      {405, "Server error HTTP 405. Click Resume later to retry", "服务器错误 HTTP 405，稍后点击「继续」重试", false},
      {500, "Server error HTTP 500. Click Resume later to retry", "服务器错误 HTTP 500，稍后点击「继续」重试", false},
  };
  for (const char* lang : {"en", "zh"}) {
    env_.defaults().set("qv.prefs", {{"lang", lang}});
    for (const auto& c : cases) {
      plat::HttpResponse r;
      // Only the status is filled in, so headers and body play no part in these verdicts.
      r.status = c.status;
      // Stays empty when check returns normally, which is what the rows with empty texts expect.
      std::string got;
      bool fatal = false;
      try {
        Planner::check(r);
      } catch (const DLError& e) {
        got = e.message();
        fatal = e.fatal;
      }
      EXPECT_EQ(got, std::string(lang) == "en" ? c.en : c.zh) << c.status;
      EXPECT_EQ(fatal, c.fatal) << c.status;
    }
  }
}

TEST(PlannerVariants, HighestBandwidthWins) {
  const std::string base = "https://h/master.m3u8";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // A tag's address is the next line that is neither blank nor starts with #, so two tags in a row
  // share one. The bandwidth is compared only among usable addresses: 9 in front of a file address
  // loses to 1 in front of v.m3u8, and nullopt is left when no address qualifies.
  const std::vector<Case> cases = {
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2400000\nhigh.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=1400000\nmid.m3u8\n",
       "https://h/high.m3u8"},
      // Equal bandwidth: the first one listed.
      {"#EXT-X-STREAM-INF:BANDWIDTH=5\na.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=5\nb.m3u8\n", "https://h/a.m3u8"},
      // No BANDWIDTH counts as 0 and still qualifies.
      {"#EXT-X-STREAM-INF:RESOLUTION=1x1\nonly.m3u8\n", "https://h/only.m3u8"},
      // Only BANDWIDTH counts; quoted values read without their quotes.
      {"#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=9,BANDWIDTH=1\na.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=\"2\"\nb.m3u8\n",
       "https://h/b.m3u8"},
      // Tag lines between a variant and its address are passed over.
      {"#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=3\n\n# c\nx/y.m3u8\n", "https://h/x/y.m3u8"},
      // A variant whose address is not http(s) is skipped.
      {"#EXT-X-STREAM-INF:BANDWIDTH=9\nfile:///v.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n", "https://h/v.m3u8"},
      {"#EXT-X-STREAM-INF:BANDWIDTH=9\nfile:///v.m3u8\n", std::nullopt},
      {"#EXT-X-STREAM-INF:BANDWIDTH=9\n", std::nullopt},
      // An unreadable bandwidth counts as 0.
      {"#EXT-X-STREAM-INF:BANDWIDTH=9x\na.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=1\nb.m3u8\n", "https://h/b.m3u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(Planner::bestVariant(c.text, base), c.want) << c.text;

  // A playlist-cap's worth of variant tags, with or without an address after
  // them, is read in one pass.
  std::string tags = "#EXTM3U\n";
  while (tags.size() < (16u << 20)) tags += "#EXT-X-STREAM-INF:BANDWIDTH=1\n";
  // At 30 bytes a tag this is about 559,000 tags. Searching ahead for the address anew from each
  // of them would read the rest of the text every time, trillions of bytes in all.
  EXPECT_EQ(Planner::bestVariant(tags, base), std::nullopt);
  EXPECT_EQ(Planner::bestVariant(tags + "v.m3u8\n", base), "https://h/v.m3u8");
}

TEST(StripToTS, Table) {
  // Builds packets of 188 bytes that start with the sync byte 0x47. The filler 0x11 differs from
  // it, so a sync byte can be found only at the start of a packet.
  const auto ts = [](size_t packets) {
    std::string s;
    for (size_t i = 0; i < packets; ++i) {
      std::string p(188, '\x11');
      p[0] = 0x47;
      s += p;
    }
    return s;
  };
  struct Case {
    std::string name, data;
    // Bytes to take off the front. 0 stands both for data that already starts in sync and for data
    // in which no run was found.
    size_t cut;
  };
  const std::string junk5 = "\x89PNG\x01";
  std::string late(8300, '\0');  // the only sync run starts after byte 8214
  late += ts(3);
  std::string edge(8214, '\0');  // starts exactly at the last position tried
  // The sync bytes fall at 8214, 8402 and 8590.
  edge += ts(3);
  // A run means three sync bytes 188 apart, so the single 0x47 bytes in the last row don't count
  // and the cut is 4 + 300 = 304.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"starts with sync", ts(4), 0},
      {"five stray bytes", junk5 + ts(3), 5},
      {"400 bytes of anything", std::string(400, 'x'), 0},
      {"no sync run", std::string(9000, 'x'), 0},
      {"run after byte 8214", late, 0},
      {"run at byte 8214", edge, 8214},
      {"lone sync bytes before the run", std::string("z\x47z\x47") + std::string(300, 'q') + ts(3), 304},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tsStartOffset(c.data), c.cut) << c.name;
    // Ties the two functions together: stripToTS removes exactly the bytes tsStartOffset reports,
    // and with an offset of 0 the data comes back whole.
    EXPECT_EQ(stripToTS(c.data), c.data.substr(c.cut)) << c.name;
  }
  // The third sync byte as the very last byte of the 8592-byte head is not found.
  std::string last(8592 - 377, '\0');
  last += ts(3);
  // The run starts at 8592 - 377 = 8215, one byte later than the edge case above, which puts its
  // third sync byte at 8215 + 376 = 8591, the last index of the head.
  EXPECT_EQ(tsStartOffset(last), 0u);
}

// Tags that name a resource outside the item's folder never reach the local
// playlist: the player would fetch them from the network during offline
// playback. Tags without an address stay as they were.
TEST_F(PlannerParseTest, TagsPointingElsewhereAreDropped) {
  struct Case {
    std::string line;
    // May also be \"=\", which stands for the line unchanged.
    std::string local;  // "" when the line is dropped
  };
  // Relative addresses are dropped like absolute ones, because nothing downloads what these tags
  // name. Key lines with METHOD=NONE or no method are trimmed instead of dropped: without such a
  // line, an earlier key would stay in force for the segments after it. Attributes that hold no
  // address, such as IV, stay.
  const std::vector<Case> cases = {
      {"#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"https://evil.example/a.m3u8\"", ""},
      {"#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"main\",DEFAULT=YES", "="},
      {"#EXT-X-SESSION-DATA:DATA-ID=\"com.x\",URI=\"data.json\"", ""},
      {"#EXT-X-SESSION-DATA:DATA-ID=\"com.x\",VALUE=\"v\"", "="},
      {"#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"https://evil.example/k\"", ""},
      {"#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"iframes.m3u8\"", ""},
      {"#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"next.mp4\"", ""},
      {"#EXT-X-RENDITION-REPORT:URI=\"../2/index.m3u8\",LAST-MSN=1", ""},
      {"#EXT-X-PART:DURATION=1,URI=\"part1.mp4\"", ""},
      {"#EXT-X-CONTENT-STEERING:SERVER-URI=\"https://evil.example/steer\"", ""},
      {"#EXT-X-DATERANGE:ID=\"ad\",CLASS=\"com.apple.hls.interstitial\",X-ASSET-URI=\"https://evil/ad.m3u8\"", ""},
      {"#EXT-X-DATERANGE:ID=\"ad\",X-ASSET-LIST=\"https://evil/list.json\"", ""},
      {"#EXT-X-DATERANGE:ID=\"c\",START-DATE=\"2020-01-01T00:00:00Z\"", "="},
      {"#EXT-X-PROGRAM-DATE-TIME:2020-01-01T00:00:00Z", "="},
      {"#EXT-X-KEY:METHOD=NONE,URI=\"https://evil.example/k\"", "#EXT-X-KEY:METHOD=NONE"},
      // A line that ends encryption loses every address, whatever its name.
      {"#EXT-X-KEY:METHOD=NONE,X-ALT-URI=\"https://evil.example/k\"", "#EXT-X-KEY:METHOD=NONE"},
      {"#EXT-X-KEY:METHOD=NONE,SERVER-URI=\"https://evil.example/s\",IV=0x1", "#EXT-X-KEY:METHOD=NONE,IV=0x1"},
      {"#EXT-X-KEY:URI=\"https://evil.example/k\",KEYFORMAT=\"identity\",X-ASSET-LIST=\"https://evil.example/l\"",
       "#EXT-X-KEY:KEYFORMAT=\"identity\""},
      // The tag itself is kept, even when its name looks like an address attribute.
      {"#EXT-X-KEYSERVER-URI=-128,URI=\"https://evil.example/k\",IV=0x1", "#EXT-X-KEY:METHOD=NONE"},
      {"#EXT-X-DISCONTINUITY", "="},
      {"# a comment with URI=\"x\" in it", "# a comment with URI=\"x\" in it"},
  };
  for (const auto& c : cases) {
    const DLPlan p = Planner::parseMedia("#EXTM3U\n" + c.line + "\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n", kBase);
    const std::string kept = c.local == "=" ? c.line : c.local;
    // A dropped line takes its newline with it, so no blank line is left in its place.
    const std::string want = "#EXTM3U\n" + (kept.empty() ? "" : kept + "\n") + "#EXTINF:2,\nseg00000.ts\n#EXT-X-ENDLIST\n";
    EXPECT_EQ(p.localPlaylist, want) << c.line;
    // The addresses taken out of the text must not end up among the files to download either.
    EXPECT_TRUE(p.aux.empty()) << c.line;
    EXPECT_EQ(p.localPlaylist.find("evil"), std::string::npos) << c.line;
  }
}

// A playlist that repeats its key before every segment (each with its own IV)
// and its map between discontinuities: one local file per distinct address
// (and range, for maps), and every line refers to it.
TEST_F(PlannerParseTest, RepeatedKeyAndMapLinesShareOneFile) {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  for (int i = 0; i < 120; ++i) {
    // True for i = 0, 40 and 80, which gives three map lines with the same address and range.
    if (i % 40 == 0) text += "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n";
    // i + 1 makes every IV different. The digits are decimal behind a 0x prefix, which doesn't
    // matter here, as only their difference counts.
    text += "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k/1\",IV=0x" + std::to_string(i + 1) + "\n";
    text += "#EXTINF:2,\ns" + std::to_string(i) + ".m4s\n";
  }
  // The same map address with another range is another file.
  text += "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@720\"\n#EXTINF:2,\nlast.m4s\n";
  const DLPlan p = Planner::parseMedia(text, kBase);
  // The order is that of first appearance. The range is part of a map's identity, so 720@720,
  // which becomes 720-1439, gets init1.mp4 although the address is the same.
  const std::vector<DLEntry> aux = {{"https://cdn.example.com/v/1/init.mp4#bytes=0-719", "init0.mp4"},
                                    {"https://keys.example/k/1", "key0.bin"},
                                    {"https://cdn.example.com/v/1/init.mp4#bytes=720-1439", "init1.mp4"}};
  EXPECT_EQ(p.aux, aux);
  ASSERT_EQ(p.segments.size(), 121u);
  size_t keyLines = 0, mapLines = 0;
  // The lines are views into p.localPlaylist, so p has to outlive the loop.
  for (std::string_view line : hls::Lines(p.localPlaylist)) {
    if (line.rfind("#EXT-X-KEY", 0) == 0) {
      ++keyLines;
      EXPECT_EQ(hls::attr(line, "URI"), "key0.bin") << line;
      // Sharing one key file must not cost a line its own IV.
      EXPECT_TRUE(hls::attr(line, "IV").has_value()) << line;
    } else if (line.rfind("#EXT-X-MAP", 0) == 0) {
      // The increment counts the map lines and also picks the expected name: the first three refer
      // to init0.mp4 and the fourth to init1.mp4.
      EXPECT_EQ(hls::attr(line, "URI"), mapLines++ < 3 ? "init0.mp4" : "init1.mp4") << line;
      EXPECT_EQ(hls::attr(line, "BYTERANGE"), std::nullopt) << line;
    }
  }
  // The checks inside the loop say nothing about lines that are missing, so the totals make sure
  // that merging files removed no key or map line.
  EXPECT_EQ(keyLines, 120u);
  EXPECT_EQ(mapLines, 4u);
}

}  // namespace
