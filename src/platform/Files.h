// File-system helpers: atomic writes, the data folders, the user's languages.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace plat {

namespace fs = std::filesystem;

// Writes the bytes to a temporary file in the same folder, flushes it to disk
// and renames it over `path`, so readers see the old or the new content, never
// a mix. Then the folder is flushed so that the rename outlives a crash, unless
// `syncFolder` is false (the old content would do as well after one). Returns
// false (leaving the old file) on any failure.
bool writeAtomic(const fs::path& path, std::string_view bytes, unsigned mode = 0600, bool syncFolder = true);
// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const fs::path& path);
// Hands the file's bytes to `piece` in order, a bounded buffer at a time;
// false when it cannot be opened or read.
bool readFileInPieces(const fs::path& path, const std::function<void(std::string_view)>& piece);
// The current UTC time as a file-name stamp: "20261216T233000Z".
std::string utcFileStamp();

// How many set-aside copies of one file are kept.
inline constexpr std::size_t kSetAsideCopies = 5;
struct SetAside {
  fs::path path;          // where the copy went (or was meant to go)
  std::error_code error;  // set when the file could not be moved
};
// Moves a damaged file out of the way, beside it, as `prefix` + `stamp`
// ("prefs.json.corrupt-20261216T233000Z"), or with "-2", "-3", ... after the
// stamp when copies with that stamp exist: an existing copy is never replaced.
// Then only the newest `keep` copies named so remain (ordered by stamp, then
// number); other names are left alone.
SetAside setAside(const fs::path& file, std::string_view prefix, std::string_view stamp,
                  std::size_t keep = kSetAsideCopies);

// Application Support: $XDG_DATA_HOME, else ~/.local/share.
fs::path applicationSupportDir();
// The user's home folder ($HOME, else the password database).
fs::path homeDir();
// Creates the folder with its parents (mode 0700 for the ones it makes). True when it exists after.
bool makeDirs(const fs::path& dir);
// Best-effort "leave out of backups" mark; errors are dropped.
void excludeFromBackup(const fs::path& path);

// The user's preferred languages, most preferred first, as BCP 47 tags: the
// entries of LANGUAGE (a colon list), then the message locale (LC_ALL, else
// LC_MESSAGES, else LANG); "zh_CN.UTF-8" becomes "zh-CN". The POSIX locale
// ("C", "POSIX", "C.UTF-8", or none of the three set) speaks English: it gives
// "en" alone and LANGUAGE is ignored, as gettext ignores it; a "C" entry of
// LANGUAGE gives "en".
std::vector<std::string> preferredLanguages();

// A canonical upper-case UUID ("8-4-4-4-12" hex digits, A-F upper case).
bool isCanonicalUUID(std::string_view s);
std::string makeUUID();

// `bytes` bytes from the system's random source as lower-case hex (for access
// tokens and credentials; aborts when no random source is usable).
std::string randomHex(std::size_t bytes);

// Lower-case hex SHA-256 of the bytes / of a file's content (nothing when unreadable).
std::string sha256Hex(std::string_view bytes);
std::optional<std::string> sha256HexOfFile(const fs::path& path);

// SHA-256 of bytes given piece by piece (e.g. while they stream in).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // Lower-case hex of everything given so far; ends the digest.
  std::string finishHex();

 private:
  void* ctx_;
};

}  // namespace plat
