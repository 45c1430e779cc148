// The library store's names, checks, per-title keys and local playlist reader.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "platform/Files.h"
#include "store/LibraryStore.h"

using store::LocalSegment;

// The expected strings are written out rather than built from the same constants, so a changed
// spelling fails here. Names already on disk and keys already saved are looked up by exact text,
// and a new spelling would miss them.
TEST(LibraryStore, FileNamesKeepTheirStoredSpelling) {
  struct Case {
    std::string got, want;
  };
  // Five digits is the minimum width of a segment number, not a limit: 42 becomes 00042, while
  // 123456 keeps its six digits. Key and init numbers get no padding, so 12 gives init12.mp4.
  const Case cases[] = {
      {store::kIndexFile, "index.json"},
      {store::kPlanFile, "plan.json"},
      {store::kPlaylistFile, "index.m3u8"},
      {store::kSubtitlesFile, "subs.en.json"},
      {store::kDebugLogFile, "debug.log"},
      {store::segmentName(0, "ts"), "seg00000.ts"},
      {store::segmentName(42, "m4s"), "seg00042.m4s"},
      {store::segmentName(123456, "ts"), "seg123456.ts"},
      {store::keyName(0), "key0.bin"},
      {store::initName(12), "init12.mp4"},
      {store::partName("seg00001.ts", 7), ".seg00001.ts.7.part"},
      {store::cutPartName("seg00001.ts", 7), ".seg00001.ts.7.cut.part"},
      {store::replacedAuxName("key0.bin"), ".old-key0.bin"},
      {store::kCorruptIndexPrefix, "index.json.corrupt-"},
      {store::removedFolderName("X"), ".removed-X"},
      {store::playlistRequestPath("ID"), "ID/index.m3u8"},
      {store::positionKey("ID"), "pos-ID"},
      {store::watchedKey("ID"), "watched-ID"},
      {store::playedKey("ID"), "played-ID"},
      {store::subtitleOffsetKey("ID"), "subs-off-ID"},
      {store::speechLanguageKey("G"), "subs-whisper-lang-G"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LibraryStore, MadeNamesPassTheChecksTheyAreReadBackWith) {
  // What the planner names a file must be what a stored plan may hold.
  for (const auto& n : {store::segmentName(0, "ts"), store::segmentName(99999, "m4s"),
                        store::segmentName(100000, "ts"), store::keyName(3), store::initName(0)})
    EXPECT_TRUE(store::isLocalName(n)) << n;
  // A temporary file or a set-aside key is never taken for a segment.
  for (const auto& n : {store::partName("seg00000.ts", 1), store::cutPartName("seg00000.ts", 1),
                        store::replacedAuxName("key0.bin")})
    EXPECT_FALSE(store::isLocalName(n)) << n;
}

TEST(LibraryStore, PathsStayInsideTheRoot) {
  const std::filesystem::path root = "/data/store";
  const std::string id = "0A1B2C3D-0000-4000-8000-00000000ABCD";
  EXPECT_EQ(store::indexPath(root), root / "index.json");
  EXPECT_EQ(store::debugLogPath(root), root / "debug.log");
  EXPECT_EQ(store::itemFolder(root, id), root / id);
  EXPECT_EQ(store::planPath(root, id), root / id / "plan.json");
  EXPECT_EQ(store::playlistPath(root, id), root / id / "index.m3u8");
  EXPECT_EQ(store::subtitlesPath(root, id), root / id / "subs.en.json");
}

TEST(LibraryStore, ItemIdsAreCanonicalUpperCaseUuids) {
  struct Case {
    const char* id;
    bool ok;
  };
  // An accepted id has 36 characters, with dashes after the 8th, 13th, 18th and 23rd. The case
  // with a slash has the right length and differs only at the last dash, so checking length alone
  // would let a path separator through. Taking upper case only leaves one folder spelling per id.
  const Case cases[] = {
      {"0A1B2C3D-0000-4000-8000-00000000ABCD", true},
      {"0a1b2c3d-0000-4000-8000-00000000abcd", false},  // lower case
      {"0A1B2C3D00004000800000000000ABCD", false},      // no dashes
      {"0A1B2C3D-0000-4000-8000-00000000ABC", false},   // short
      {"0A1B2C3D-0000-4000-8000-00000000ABCDE", false}, // long
      {"0A1B2C3D-0000-4000-8000-00000000ABCG", false},  // not hex
      {"0A1B2C3D-0000-4000-8000/00000000ABCD", false},
      {"../../../../../../../../../../../etc", false},
      {"index.json", false},
      {".removed-0A1B2C3D-0000-4000-8000-00000000ABCD", false},
      {"", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store::isItemId(c.id), c.ok) << c.id;
}

TEST(LibraryStore, PlainFileNames) {
  struct Case {
    // This is a std::string because one case holds a zero byte. Built from a plain literal, "a\0b"
    // would stop at "a" and pass as a good name; the explicit length of 3 keeps the whole name.
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"seg00000.ts", true}, {".hidden", true},  {"a b", true},        {"", false},
      {".", false},          {"..", false},      {"a/b", false},       {"/", false},
      {std::string("a\0b", 3), false},           {"..a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(store::isPlainFileName(c.name), c.ok) << c.name;
  EXPECT_TRUE(store::isPartName(".seg00000.ts.3.part"));
  EXPECT_FALSE(store::isPartName("seg00000.ts.part"));  // ours start with a dot
  // This name has both the leading dot and the .part ending, but nothing between them, so matching
  // the two ends is not enough.
  EXPECT_FALSE(store::isPartName(".part"));
  EXPECT_TRUE(store::isRemovedFolderName(".removed-ABC"));
  EXPECT_FALSE(store::isRemovedFolderName("removed-ABC"));
}

TEST(LibraryStore, LocalPlaylistSegmentsAndDurations) {
  struct Case {
    const char* text;
    std::vector<LocalSegment> want;
  };
  // Tags other than EXTINF yield no segment, so the key's URI is not listed. Empty fields before
  // the duration are skipped, which is how ",,7," gives 7, while "+-5" is no number and gives 0.
  // In the repeated EXTINF case, 4 replaces 3, a.ts uses it up, and b.ts falls back to 0.
  const Case cases[] = {
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key0.bin\"\n#EXTINF:4.5,\nseg00000.ts\n#EXTINF:3,\nseg00001.ts\n"
       "#EXT-X-ENDLIST\n",
       {{"seg00000.ts", 4.5}, {"seg00001.ts", 3}}},
      {"#EXTINF:2,\r\nseg00000.ts\r\n#EXTINF:1,\rseg00001.ts", {{"seg00000.ts", 2}, {"seg00001.ts", 1}}},
      {"#EXTINF:2,\xE2\x80\xA8seg00000.ts\xC2\x85", {{"seg00000.ts", 2}}},   // U+2028, U+0085 break lines
      {"#EXTINF:2,\n \t seg00000.ts\xE3\x80\x80\n", {{"seg00000.ts", 2}}},   // blanks around a line go
      {"seg00000.ts\n", {{"seg00000.ts", 0}}},                                // no EXTINF: 0
      {"#EXTINF:inf,\na.ts\n#EXTINF:1e999,\nb.ts\n#EXTINF:nan,\nc.ts\n",       // never a non-finite time
       {{"a.ts", 0}, {"b.ts", 0}, {"c.ts", 0}}},
      {"#EXTINF:+-5,\na.ts\n#EXTINF:,,7,\nb.ts\n#EXTINF:abc,\nc.ts\n", {{"a.ts", 0}, {"b.ts", 7}, {"c.ts", 0}}},
      {"#EXTINF:3,\n#EXTINF:4,\na.ts\nb.ts\n", {{"a.ts", 4}, {"b.ts", 0}}},   // the latest EXTINF, used once
      {"", {}},
      {"#EXTM3U\n\n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(store::parseLocalPlaylist(c.text), c.want) << c.text;
}

TEST(LibraryStore, ReadsTheItemFoldersPlaylistOnlyWhenItIsText) {
  testsupport::TempDir dir;
  EXPECT_TRUE(store::readLocalPlaylist(dir.path()).empty());  // missing
  // ASSERT ends the test if the write fails, since the reads after it depend on what the file
  // holds.
  ASSERT_TRUE(plat::writeAtomic(dir.path() / store::kPlaylistFile, "#EXTINF:2,\nseg00000.ts\n"));
  EXPECT_EQ(store::readLocalPlaylist(dir.path()), (std::vector<LocalSegment>{{"seg00000.ts", 2}}));
  // This replaces the valid playlist from the step before. The EXTINF line is still good, yet the
  // expected result is empty: one malformed sequence rejects the whole file, not just its own
  // line.
  ASSERT_TRUE(plat::writeAtomic(dir.path() / store::kPlaylistFile, "#EXTINF:2,\nseg\xC0\xAF.ts\n"));
  EXPECT_TRUE(store::readLocalPlaylist(dir.path()).empty());  // not UTF-8 (an overlong "/")
}
