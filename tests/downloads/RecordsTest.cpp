/*
 * Pins the stored form of the download library: the item index and the plan are encoded, compared
 * byte for byte with golden text and read back. The decoding tables start from the same golden
 * text, replace one fragment per row and expect a result or a DecodeError. A changed golden string
 * can therefore leave a row with nothing to replace, which an assertion reports by name. The other
 * tests cover status names, error texts, numbers without a stored form, and the file names and
 * addresses a plan may hold. Tests share only constants and item builders, so their order does not
 * matter.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "downloads/DownloadRecords.h"
#include "platform/Url.h"
#include "store/LibraryStore.h"

namespace {

const char* kId1 = "0F8E2C2A-1B7D-4C55-9A3E-5D1F0B9C7A21";
// The letters at both ends matter: the "lower-case id" row of the decoding table changes nothing
// but their case.
const char* kId2 = "A0000000-0000-4000-8000-00000000000B";

// Sets every key that the first golden element shows, with values that are easy to damage: a title
// outside ASCII, a byte count beyond 32 bits and a time with six decimals.
DownloadItem fullItem() {
  DownloadItem it;
  it.id = kId1;
  it.title = "第1集 Pilot";
  it.pageURL = "https://v.example.com/show/1";
  it.sourceURL = "https://cdn.example.com/a/index.m3u8";
  it.candidates = {"https://cdn.example.com/a/index.m3u8", "https://cdn.example.com/b.m3u8"};
  it.status = DLStatus::downloading;
  it.total = 4;
  it.completed = 3;
  it.bytes = 123456789012;
  it.duration = 630.5;
  // One error becomes three stored keys: the finished words, the code and the values put into the
  // words.
  it.setError({dltext::Text::serverError, {"500"}});
  it.createdAt = 787000000.123456;
  // An explicit false is written out, while minimalItem() leaves the field unset and gets no key
  // at all.
  it.needsReplan = false;
  it.group = "show";
  it.groupTitle = "The Show";
  it.episode = "1";
  it.episodeOrder = 3;
  it.poster = "https://img.example.com/p.jpg";
  it.audioLang = "zh";
  return it;
}

// Its golden element still carries the required keys with empty or zero values. createdAt comes
// last there, which the decoding table relies on to append further keys.
DownloadItem minimalItem() {
  DownloadItem it;
  it.id = kId2;
  it.title = "t";
  it.status = DLStatus::queued;
  it.createdAt = 0;
  return it;
}

// The exact stored bytes: key order, no null keys, "\/" escapes, whole numbers
// without a fraction.
const std::string kGoldenIndex =
    R"([{"id":"0F8E2C2A-1B7D-4C55-9A3E-5D1F0B9C7A21","title":"第1集 Pilot",)"
    R"("pageURL":"https:\/\/v.example.com\/show\/1","sourceURL":"https:\/\/cdn.example.com\/a\/index.m3u8",)"
    R"("candidates":["https:\/\/cdn.example.com\/a\/index.m3u8","https:\/\/cdn.example.com\/b.m3u8"],)"
    R"("status":"downloading","total":4,"completed":3,"bytes":123456789012,"duration":630.5,)"
    R"("error":"Server error HTTP 500","errorCode":"serverError","errorValues":["500"],)"
    R"("createdAt":787000000.123456,"needsReplan":false,)"
    R"("group":"show","groupTitle":"The Show","episode":"1","episodeOrder":3,)"
    R"("poster":"https:\/\/img.example.com\/p.jpg","audioLang":"zh"},)"
    R"({"id":"A0000000-0000-4000-8000-00000000000B","title":"t","pageURL":"","sourceURL":"",)"
    R"("candidates":[],"status":"queued","total":0,"completed":0,"bytes":0,"duration":0,"createdAt":0}])";

TEST(Records, IndexEncodesToGoldenBytesAndRoundTrips) {
  std::vector<DownloadItem> items{fullItem(), minimalItem()};
  // Compared as text, so a reordered key or another number format fails even when the JSON means
  // the same.
  EXPECT_EQ(encodeIndex(items), kGoldenIndex);
  auto back = decodeIndex(kGoldenIndex);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], items[0]);
  EXPECT_EQ(back[1], items[1]);
  // createdAt keeps its exact instant.
  EXPECT_EQ(back[0].createdAt, 787000000.123456);
}

TEST(Records, StatusStringsAreExactCaseNames) {
  // The order counts: the first three are the active states, which the loop checks with i < 3.
  const char* names[] = {"queued", "probing", "downloading", "paused", "done", "failed"};
  for (int i = 0; i < 6; ++i) {
    auto s = statusFromString(names[i]);
    // Must be fatal, since the next lines dereference the optional.
    ASSERT_TRUE(s) << names[i];
    EXPECT_STREQ(toString(*s), names[i]);
    EXPECT_EQ(isActive(*s), i < 3);
  }
  EXPECT_FALSE(statusFromString("Queued"));
  EXPECT_FALSE(statusFromString(""));
  EXPECT_STREQ(toString(StartResult::alreadyDone), "alreadyDone");
  EXPECT_STREQ(toString(StartResult::resumed), "resumed");
  EXPECT_STREQ(toString(StartResult::started), "started");
  EXPECT_STREQ(toString(StartResult::renamed), "renamed");
}

// Each row patches the second element of the golden index; the whole array
// must decode or fail as a unit.
TEST(Records, IndexDecodingTable) {
  struct Case {
    const char* name;
    std::string from, to;
    bool ok;
  };
  // Includes the closing brace of the last element, so a replacement can add a key behind
  // createdAt and close the object again.
  const std::string minimal = R"("createdAt":0})";
  const std::vector<Case> cases = {
      {"unknown key ignored", minimal, R"("createdAt":0,"future":{"x":1}})", true},
      {"plain slashes read", R"("pageURL":"")", R"("pageURL":"http://a/b")", true},
      {"optional null reads as absent", minimal, R"("createdAt":0,"group":null})", true},
      {"integral float for integer", R"("total":0)", R"("total":2.0)", true},
      {"missing createdAt", R"(,"createdAt":0})", "}", false},
      {"status case differs", R"("status":"queued")", R"("status":"Queued")", false},
      {"status outside the six", R"("status":"queued")", R"("status":"archived")", false},
      {"required null", R"("title":"t")", R"("title":null)", false},
      {"fractional integer", R"("total":0)", R"("total":1.5)", false},
      {"episodeOrder as string", minimal, R"("createdAt":0,"episodeOrder":"3"})", false},
      {"needsReplan as number", minimal, R"("createdAt":0,"needsReplan":1})", false},
      {"candidates not strings", R"("candidates":[])", R"("candidates":[1])", false},
      {"lower-case id", kId2, "a0000000-0000-4000-8000-00000000000b", false},
      {"path as id", kId2, "../x", false},
      {"file name as id", kId2, "index.json", false},
      // The mark of a failure no retry mends is a hint: only false counts,
      // and nothing else about it costs the item.
      {"retryable false read", minimal, R"("createdAt":0,"error":"x","retryable":false})", true},
      {"retryable true as absent", minimal, R"("createdAt":0,"retryable":true})", true},
      {"retryable as string as absent", minimal, R"("createdAt":0,"retryable":"no"})", true},
      // So are the keys of a failure's code and of a title's repair: what
      // they do not take leaves the stored words, or no mark.
      {"errorCode as number as absent", minimal, R"("createdAt":0,"error":"x","errorCode":7})", true},
      {"errorValues as object as absent", minimal,
       R"("createdAt":0,"error":"x","errorCode":"serverError","errorValues":{"a":"500"}})", true},
      {"needsRepair as string as absent", minimal, R"("createdAt":0,"needsRepair":"yes"})", true},
  };
  for (const auto& c : cases) {
    std::string text = kGoldenIndex;
    // The first "},{" is the border between the two items, as the full item holds no nested
    // object. Searching from there keeps each patch in the minimal item.
    auto split = text.find("},{");
    auto pos = text.find(c.from, split);
    ASSERT_NE(pos, std::string::npos) << c.name;
    text.replace(pos, c.from.size(), c.to);
    bool ok = true;
    try {
      auto items = decodeIndex(text);
      EXPECT_EQ(items.size(), 2u) << c.name;
      // The extra checks are picked by row name, here and below, so renaming a row silently drops
      // its checks.
      if (std::string(c.name) == "optional null reads as absent") {
        EXPECT_FALSE(items[1].group);
      }
      if (std::string(c.name) == "plain slashes read") {
        EXPECT_EQ(items[1].pageURL, "http://a/b");
      }
      if (std::string(c.name).starts_with("retryable")) {
        // True only when an error exists and is marked as not retryable. The other two rows store
        // no error text, so there is no error to carry a mark and the left side is false.
        EXPECT_EQ(items[1].error && !items[1].error->retryable, std::string(c.name) == "retryable false read")
            << c.name;
      }
      if (std::string(c.name).starts_with("error")) {
        ASSERT_TRUE(items[1].error) << c.name;
        // With an unusable code or values nothing is left to rebuild the message from, and words()
        // falls back to the stored "x".
        EXPECT_FALSE(items[1].error->said) << c.name;
        EXPECT_EQ(items[1].error->words(), "x") << c.name;
      }
      EXPECT_FALSE(items[1].needsRepair) << c.name;
    } catch (const DecodeError&) {
      // Only DecodeError counts as a refusal; another exception type escapes and fails the test.
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.name;
  }
  // Wrong top-level type, wrong element type, no JSON and cut-off JSON are all refused, while an
  // empty array is a valid empty library.
  for (const char* bad : {"", "{}", "[1]", "not json", "[{\"id\":"})
    EXPECT_THROW(decodeIndex(bad), DecodeError) << bad;
  EXPECT_TRUE(decodeIndex("[]").empty());
}

TEST(Records, MinimalItemWritesNoOptionalKeys) {
  std::string out = encodeIndex({minimalItem()});
  // These are substring searches, so "error" also rules out errorCode and errorValues, and "null"
  // any key written without a value.
  for (const char* key : {"error", "needsReplan", "group", "groupTitle", "episode", "episodeOrder", "poster",
                          "audioLang", "retryable", "needsRepair", "null"})
    EXPECT_EQ(out.find(key), std::string::npos) << key;
  // The mark is written last, and only when a failure no retry mends is set;
  // a text without values has no values key.
  auto failed = minimalItem();
  // The second argument is the retryable flag. The expected text ends with the closing brace,
  // which proves that the mark comes last.
  failed.setError({dltext::Text::emptyPlaylist, {}}, false);
  EXPECT_NE(encodeIndex({failed}).find(
                R"x("error":"Playlist is empty","errorCode":"emptyPlaylist","createdAt":0,"retryable":false})x"),
            std::string::npos)
      << encodeIndex({failed});
  // Setting an error without the flag goes back to retryable, so the mark of the earlier failure
  // must not linger.
  failed.setError({dltext::Text::serverError, {"500"}});
  EXPECT_EQ(encodeIndex({failed}).find("retryable"), std::string::npos);
}

TEST(Records, NonFiniteNumbersHaveNoStoredForm) {
  // JSON has no notation for NaN or the infinities, so encoding has to throw for items and plans
  // alike.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    auto item = minimalItem();
    item.duration = bad;
    EXPECT_THROW(encodeIndex({item}), EncodeError);
    DLPlan plan;
    plan.playlistURL = "https://a/b.m3u8";
    plan.duration = bad;
    EXPECT_THROW(encodePlan(plan), EncodeError);
  }
}

TEST(Records, ProgressAndEquality) {
  auto a = minimalItem();
  // A total of 0 gives 0 and no division by zero.
  EXPECT_EQ(a.progress(), 0.0);
  a.total = 4;
  a.completed = 3;
  EXPECT_EQ(a.progress(), 0.75);
  a.completed = 5;
  // Progress is not capped: 5 of 4 segments reads as 1.25, so a caller cannot count on a value of
  // at most 1.
  EXPECT_EQ(a.progress(), 1.25);

  auto b = fullItem(), c = fullItem();
  EXPECT_EQ(b, c);
  c.bytes += 1;
  EXPECT_NE(b, c);
  // Copying first makes the two items equal again, so the NaN durations alone decide. NaN differs
  // from itself, hence two otherwise equal items compare as different.
  c = b;
  c.duration = std::nan("");
  b.duration = std::nan("");
  EXPECT_NE(b, c);
  EXPECT_EQ(minimalItem(), minimalItem());
}

TEST(Records, DLErrorIsItsTextAndValues) {
  DLError e(dltext::Text::serverError, {"503"});
  EXPECT_FALSE(e.fatal);
  EXPECT_TRUE(e.retryable);
  EXPECT_EQ(e.said, (dltext::Message{dltext::Text::serverError, {"503"}}));
  EXPECT_STREQ(e.what(), "Server error HTTP 503");  // the debug log's words
  EXPECT_EQ(e.message(), "Server error HTTP 503");
  // The third argument makes the error fatal, while permanent() clears retryable; the two flags
  // are separate.
  EXPECT_TRUE(DLError(dltext::Text::emptySegment, {}, true).fatal);
  EXPECT_FALSE(DLError::permanent(dltext::Text::notAPlaylist).retryable);
}

// Raw strings, so the backslashes belong to the stored text: line ends and quotes of the playlist
// are escaped as JSON requires, and slashes in addresses as "\/".
const std::string kGoldenPlan =
    R"({"playlistURL":"https:\/\/cdn.example.com\/v\/720.m3u8",)"
    R"("localPlaylist":"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key0.bin\"\n#EXTINF:6.0,\nseg00000.ts\n#EXT-X-ENDLIST\n",)"
    R"("aux":[{"remote":"https:\/\/cdn.example.com\/k?id=1","local":"key0.bin"}],)"
    R"("segments":[{"remote":"https:\/\/cdn.example.com\/v\/s0.ts","local":"seg00000.ts"}],)"
    R"("duration":6})";

TEST(Records, PlanEncodesToGoldenBytesAndRoundTrips) {
  DLPlan p;
  p.playlistURL = "https://cdn.example.com/v/720.m3u8";
  p.localPlaylist =
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key0.bin\"\n#EXTINF:6.0,\nseg00000.ts\n#EXT-X-ENDLIST\n";
  p.aux = {{"https://cdn.example.com/k?id=1", "key0.bin"}};
  p.segments = {{"https://cdn.example.com/v/s0.ts", "seg00000.ts"}};
  // A whole duration is stored as 6, while the "6.0" inside the playlist is plain text and stays
  // as it is.
  p.duration = 6;
  EXPECT_EQ(encodePlan(p), kGoldenPlan);
  EXPECT_EQ(decodePlan(kGoldenPlan), p);

  DLPlan empty;
  empty.playlistURL = "http://h/p.m3u8";
  // An empty list is still written, because decoding needs the key: the last row of the next table
  // removes "aux" and must be refused.
  EXPECT_NE(encodePlan(empty).find(R"("aux":[])"), std::string::npos);
}

TEST(Records, PlanDecodingRefusesUnsafeNamesAndBadAddresses) {
  struct Case {
    std::string from, to;
  };
  // Local names get joined to the item's folder, where ".." climbs out and an absolute path
  // replaces the folder altogether. "index.m3u8" and "plan.json" are refused because the folder
  // keeps its own files under those names.
  const std::vector<Case> cases = {
      {"\"local\":\"seg00000.ts\"", "\"local\":\"../../a\""},
      {"\"local\":\"seg00000.ts\"", "\"local\":\"index.m3u8\""},
      {"\"local\":\"seg00000.ts\"", "\"local\":\"seg00000.ts/x\""},
      {"\"local\":\"key0.bin\"", "\"local\":\"plan.json\""},
      {"\"local\":\"key0.bin\"", "\"local\":\"/etc/passwd\""},
      {R"("remote":"https:\/\/cdn.example.com\/v\/s0.ts")", R"("remote":"not an address")"},
      {R"("playlistURL":"https:\/\/cdn.example.com\/v\/720.m3u8")", R"("playlistURL":"")"},
      {R"("duration":6)", R"("duration":"6")"},
      {R"("aux":[{"remote":"https:\/\/cdn.example.com\/k?id=1","local":"key0.bin"}],)", ""},
  };
  for (const auto& c : cases) {
    std::string text = kGoldenPlan;
    auto pos = text.find(c.from);
    // Guards the row itself: without a match there would be nothing to patch, and the untouched
    // plan would decode.
    ASSERT_NE(pos, std::string::npos) << c.from;
    text.replace(pos, c.from.size(), c.to);
    EXPECT_THROW(decodePlan(text), DecodeError) << c.to;
  }
}

TEST(Records, SafeNamesTable) {
  struct Case {
    const char* name;
    bool ok;
  };
  // The whole name must match. Segments take at least five digits, so "seg100000.ts" passes and
  // "seg0000.ts" does not, and each prefix goes with its own extensions: ".mp4" suits "init" but
  // not "seg".
  const Case cases[] = {
      {"seg00000.ts", true}, {"seg12345.m4s", true}, {"seg100000.ts", true},
      {"key0.bin", true},    {"key12.bin", true},    {"init3.mp4", true},
      {"seg0000.ts", false}, {"seg00000.mp4", false}, {"seg00000.ts.part", false},
      {"key.bin", false},    {"../seg00000.ts", false}, {"", false},
      {"index.m3u8", false}, {"subs.en.json", false}, {"init1.mp4/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store::isLocalName(c.name), c.ok) << c.name;
  // Absolute means a scheme followed by a colon, so "data:" counts without any host. A scheme may
  // not start with a digit, and a blank anywhere spoils the address.
  EXPECT_TRUE(plat::isAbsoluteUrl("https://a.b/c?d"));
  EXPECT_TRUE(plat::isAbsoluteUrl("data:text/plain,x"));
  EXPECT_FALSE(plat::isAbsoluteUrl("/relative"));
  EXPECT_FALSE(plat::isAbsoluteUrl("https://a b/"));
  EXPECT_FALSE(plat::isAbsoluteUrl("1http://a"));
}

}  // namespace
