// The store's file names and their checks, item paths, per-title keys, the local playlist reader.
#include "store/LibraryStore.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/Files.h"

namespace store {

// ---------------------------------------------------------------- names

namespace {

// Builds the names and paths of the store's files, checks names and ids, and reads an item's
// playlist into segments. The makers and the checks follow the same patterns, so a change to one
// side needs the other: segmentName, keyName and initName make names for isLocalName to accept,
// while the dotted temporary names fail it. The path functions only join their arguments.
// readLocalPlaylist loads and validates the file, then parseLocalPlaylist splits it into lines and
// pairs each duration with the segment after it.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// prefix + at least `minDigits` digits + one of the suffixes, nothing else.
bool matchesName(std::string_view s, std::string_view prefix, size_t minDigits,
                 std::initializer_list<std::string_view> suffixes) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  size_t i = prefix.size();
  size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  // The digits are taken greedily and the rest must equal a suffix: with a minimum of 5,
  // "seg00012.ts" and "seg123456.ts" pass, "seg12.ts" and "seg00012.ts.x" do not.
  if (i - start < minDigits) return false;
  std::string_view rest = s.substr(i);
  for (auto suf : suffixes)
    if (rest == suf) return true;
  return false;
}

std::string concat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

}  // namespace

std::string segmentName(std::size_t index, std::string_view ext) {
  char digits[32];
  // Five digits are a minimum, not a limit: 7 gives "00007" and 100000 gives "100000", and
  // isLocalName accepts both widths.
  std::snprintf(digits, sizeof digits, "%05zu", index);
  std::string out = "seg";
  out.append(digits).append(".").append(ext);
  return out;
}

std::string keyName(int n) { return "key" + std::to_string(n) + ".bin"; }
std::string initName(int n) { return "init" + std::to_string(n) + ".mp4"; }

std::string partName(std::string_view local, std::uint64_t serial) {
  return "." + std::string(local) + "." + std::to_string(serial) + kPartSuffix;
}
std::string cutPartName(std::string_view local, std::uint64_t serial) {
  // This ends in ".part" as well, so isPartName finds both kinds, as in ".seg00007.ts.3.cut.part".
  return "." + std::string(local) + "." + std::to_string(serial) + kCutPartSuffix;
}
bool isPartName(std::string_view name) {
  // Six is the length of the dot plus ".part", so at least one character must stand between them.
  return name.size() > 6 && name[0] == '.' && name.ends_with(kPartSuffix);
}

std::string replacedAuxName(std::string_view local) { return concat(kReplacedAuxPrefix, local); }
std::string removedFolderName(std::string_view unique) { return concat(kRemovedFolderPrefix, unique); }
bool isRemovedFolderName(std::string_view name) {
  return name.substr(0, std::string_view(kRemovedFolderPrefix).size()) == kRemovedFolderPrefix;
}

// ---------------------------------------------------------------- checks

bool isItemId(std::string_view id) { return plat::isCanonicalUUID(id); }

bool isLocalName(std::string_view name) {
  return matchesName(name, "seg", 5, {".ts", ".m4s"}) ||
         isKeyName(name) || matchesName(name, "init", 1, {".mp4"});
}

bool isKeyName(std::string_view name) { return matchesName(name, "key", 1, {".bin"}); }

bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// ---------------------------------------------------------------- paths

fs::path itemFolder(const fs::path& root, std::string_view id) { return root / id; }
fs::path indexPath(const fs::path& root) { return root / kIndexFile; }
fs::path debugLogPath(const fs::path& root) { return root / kDebugLogFile; }
// An absolute path on the right of "/" replaces root altogether, so an unchecked id could lead out
// of the store.
fs::path planPath(const fs::path& root, std::string_view id) { return root / id / kPlanFile; }
fs::path playlistPath(const fs::path& root, std::string_view id) { return root / id / kPlaylistFile; }
fs::path subtitlesPath(const fs::path& root, std::string_view id) { return root / id / kSubtitlesFile; }

// There is no slash in front; with one added, the text has the two pieces that the server's
// decidePath expects.
std::string playlistRequestPath(std::string_view id) {
  std::string out(id);
  out.append("/").append(kPlaylistFile);
  return out;
}

// ---------------------------------------------------------------- per-title preferences

std::string positionKey(std::string_view id) { return concat("pos-", id); }
std::string watchedKey(std::string_view id) { return concat("watched-", id); }
std::string playedKey(std::string_view id) { return concat("played-", id); }
std::string subtitleOffsetKey(std::string_view id) { return concat("subs-off-", id); }
std::string speechLanguageKey(std::string_view groupOrId) { return concat("subs-whisper-lang-", groupOrId); }

// ---------------------------------------------------------------- local playlist

namespace {

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The bytes are decoded first and the resulting number is judged here: E0 80 80 gives 0, an
    // overlong form, and ED A0 80 gives 0xD800, a surrogate. Two-byte forms need no lower limit,
    // since 0xC0 and 0xC1 are refused above.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Length of a line break starting at i (0 when none): LF, VT, FF, CR, CR LF,
// U+0085, U+2028, U+2029.
std::size_t breakAt(std::string_view s, std::size_t i) {
  unsigned char c = s[i];
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  // 0xC2 and 0xE2 start a character and never continue one, so in valid UTF-8 a byte-by-byte
  // search cannot match inside another character.
  if (c == 0xC2 && i + 1 < s.size() && (unsigned char)s[i + 1] == 0x85) return 2;
  if (c == 0xE2 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 &&
      ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9))
    return 3;
  return 0;
}

// Byte length of a horizontal blank at the start / end of s (0 when none):
// space, tab and the Unicode space separators.
std::size_t blankPrefix(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t k) { return (unsigned char)s[k]; };
  if (b(0) == ' ' || b(0) == '\t') return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && b(1) == 0xA0) return 2;  // U+00A0
  if (s.size() >= 3) {
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                 // U+1680
    // Continuation bytes start at 0x80, so in valid text the upper limit alone covers U+2000 to
    // U+200A.
    if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xAF)) return 3;  // U+2000-200A, U+202F
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                 // U+205F
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                 // U+3000
  }
  return 0;
}

std::size_t blankSuffix(std::string_view s) {
  // The slice must be one blank over its whole length: for " ab" the three-byte slice starts with
  // a one-byte blank, and 1 is not 3, so nothing is cut.
  for (std::size_t len : {std::size_t(1), std::size_t(2), std::size_t(3)})
    if (s.size() >= len && blankPrefix(s.substr(s.size() - len)) == len) return len;
  return 0;
}

std::string_view trimBlanks(std::string_view s) {
  while (std::size_t k = blankPrefix(s)) s.remove_prefix(k);
  while (std::size_t k = blankSuffix(s)) s.remove_suffix(k);
  return s;
}

// The whole text read as a floating-point number, else 0. A value that is not
// finite counts as 0 too: it would spread into every later video time.
double readDuration(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') {
    piece.remove_prefix(1);
    if (!piece.empty() && piece.front() == '-') return 0;  // "+-5" is not a number
  }
  double v = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // The number must fill the piece: "9.5" gives 9.5, "9.5s" gives 0. from_chars also reads "inf"
  // and "nan", which the isfinite test turns into 0.
  if (ec != std::errc() || end != piece.data() + piece.size() || !std::isfinite(v)) return 0;
  return v;
}

double extinfDuration(std::string_view rest) {
  // First non-empty piece between commas, "0" when there is none.
  std::size_t i = 0;
  // "9.009,Title" gives 9.009, and ",,5" gives 5 because empty pieces are passed over.
  while (i < rest.size()) {
    std::size_t j = rest.find(',', i);
    if (j == std::string_view::npos) j = rest.size();
    if (j > i) return readDuration(rest.substr(i, j - i));
    i = j + 1;
  }
  return 0;
}


}  // namespace

std::vector<LocalSegment> parseLocalPlaylist(std::string_view text) {
  std::vector<LocalSegment> out;
  // The duration waiting for its segment. It survives blank lines and comments in between, a
  // second "#EXTINF:" replaces it, and it is cleared on use, so a segment without a duration line
  // of its own gets 0.
  double pending = 0;
  std::size_t i = 0, start = 0;
  auto handle = [&](std::string_view raw) {
    if (raw.empty()) return;
    std::string_view line = trimBlanks(raw);
    // Tested before the general "#" case, which would drop the line as a comment.
    if (line.substr(0, 8) == "#EXTINF:") {
      pending = extinfDuration(line.substr(8));
    } else if (line.empty() || line.front() == '#') {
      return;
    } else {
      out.push_back({std::string(line), pending});
      pending = 0;
    }
  };
  while (i < text.size()) {
    if (std::size_t k = breakAt(text, i)) {
      handle(text.substr(start, i - start));
      i += k;
      start = i;
    } else {
      ++i;
    }
  }
  // The last line may lack a break. When the text ends in one, `start` equals its size and the
  // empty rest is ignored.
  handle(text.substr(start));
  return out;
}

std::vector<LocalSegment> readLocalPlaylist(const fs::path& dir) {
  auto bytes = plat::readFile(dir / kPlaylistFile);
  // Invalid text is refused as a whole, and the caller gets the same empty list as for a playlist
  // without segments.
  if (!bytes || !validUtf8(*bytes)) return {};
  return parseLocalPlaylist(*bytes);
}

}  // namespace store
