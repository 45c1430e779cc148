// The HLS planner: turns the candidate playlist addresses of one video into a
// download plan (variant choice, playlist rewriting for local files, the key and
// initialisation files it needs), and fetches single files (keys, initialisation
// segments) with retries.
//
// The operations block: the download manager runs them off the main thread with
// a stop token that pause, delete and restart trigger, and takes the result back
// to the main executor. Within one call everything is sequential. Nothing is kept
// between calls but the HTTP session. Errors: DLError (user-facing, possibly
// fatal), NetError (the wire), Cancelled, filesystem_error (writing a file).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/DownloadRecords.h"
#include "downloads/DownloadSeams.h"
#include "platform/Http.h"

class Planner {
 public:
  // "User-Agent", "Referer", "Origin" as DownloadManager::headers() makes them.
  using Headers = plat::HttpHeaders;

  // Settings (preference keys) and their built-in values.
  static constexpr const char* kMaxPlaylistBytesKey = "qv.dl.maxPlaylistBytes";  // playlists, keys, maps
  static constexpr std::int64_t kDefaultMaxPlaylistBytes = 16ll << 20;
  static std::int64_t maxPlaylistBytes();
  // Every playlist, key or map request ends by this deadline, whatever the
  // server does (a body that drips a byte now and then never trips the idle
  // time-out): it fails as timed out, and `fetch` tries again as for any
  // other wire failure.
  static constexpr const char* kFetchDeadlineKey = "qv.dl.fetchDeadlineMs";
  static constexpr std::int64_t kDefaultFetchDeadlineMs = 120000;
  static std::chrono::milliseconds fetchDeadline();
  // A plan may take this many times the playlist cap in memory; a larger one
  // fails for good (a final DLError), as an oversized playlist does.
  static constexpr std::uint64_t kPlanBytesPerPlaylistByte = 8;

  // ---- entry points (blocking; never on the main thread)

  // Probes the first six candidates in turn and keeps the first plan, replaced
  // only by a later plan more than 1.0 s longer. Throws the last error when no
  // candidate gave a plan, or "Video not found" when there was none to try.
  static DLPlan choosePlan(const std::vector<std::string>& candidates, const Headers& headers,
                           std::stop_token stop = {});
  // The plan of one playlist address (a master playlist is reduced to its variant
  // of highest bandwidth, one level only).
  static DLPlan makePlan(const std::string& url, const Headers& headers, std::stop_token stop = {});
  // The body of a playlist as text: checked status, UTF-8, "#EXTM3U" somewhere.
  // A body over the playlist cap is a final DLError (fatal, not retryable).
  static std::string getText(const std::string& url, const Headers& headers, std::stop_token stop = {});
  // Throws the user-facing error for an answer outside 200-299.
  static void check(const plat::HttpResponse& response);
  // Stores one remote file at `to` (atomically) with up to four tries, waits of
  // 0.7, 1.4, 2.1 and 2.8 s after the failures, no retry of a fatal error (a
  // body over the playlist cap is one).
  // Sends "User-Agent" and "Referer" only. Returns the bytes written.
  static std::int64_t fetch(const std::string& remote, const std::filesystem::path& to,
                            const Headers& headers, bool fixTS, std::stop_token stop = {});

  // ---- pure parts

  // The absolute address of the variant with the highest "BANDWIDTH" (the first
  // one on a tie), or absent when no variant has a usable address.
  static std::optional<std::string> bestVariant(std::string_view text, const std::string& base);
  // The value of an attribute in a tag line (quotes removed), or absent.
  static std::optional<std::string> attr(std::string_view line, std::string_view name);
  // The reference resolved against the base (RFC 3986), percent-encoded once
  // when it does not parse as it is; absent when it still does not.
  static std::optional<std::string> resolve(std::string_view ref, const std::string& base);
  // Rewrites a media playlist for the item's folder; throws the parse errors.
  // Only http and https addresses are kept: a key or map elsewhere (file:,
  // data:, ...) fails as unresolvable, such a segment line is dropped. A piece
  // named by "#EXT-X-BYTERANGE" (or a map's BYTERANGE) keeps its range in its
  // address as "#bytes=<first>-<last>" (see hls::splitRange); the tag itself does
  // not go into the local playlist, whose file holds just that piece. Keys with
  // the same address, and maps with the same address and range, share one
  // file. The local playlist names files of the item's folder only: other tags
  // carrying an address are dropped, a key or map line naming its address (or
  // method, or range) twice is refused. A plan
  // past its memory budget (above) throws a final DLError (fatal, not retryable).
  static DLPlan parseMedia(std::string_view text, const std::string& playlistURL);

  // The planner's own HTTP session (8 connections per host, caches bypassed).
  static plat::HttpSession& session();
};

// The planner as the download manager's item run uses it.
class HlsPlanner final : public PlanSource {
 public:
  DLPlan choosePlan(const std::vector<std::string>& candidates, const plat::HttpHeaders& headers,
                    std::stop_token stop) override {
    return Planner::choosePlan(candidates, headers, stop);
  }
  std::int64_t fetch(const std::string& remote, const std::filesystem::path& to, const plat::HttpHeaders& headers,
                     bool fixTS, std::stop_token stop) override {
    return Planner::fetch(remote, to, headers, fixTS, stop);
  }
};

// Drops the bytes ahead of the first run of three MPEG-TS packets (sync byte
// 0x47 every 188 bytes) found in the first 8592 bytes; data that starts with a
// sync byte, is 400 bytes or shorter, or holds no such run is returned unchanged.
std::string stripToTS(std::string data);
// Where stripToTS would cut, given the first bytes of the data (at most 8592 are
// looked at): 0 for "keep everything".
std::size_t tsStartOffset(std::string_view head);
// Whether the first bytes of a body are markup (a web page such as a login or
// error page, after an optional byte-order mark and white space) rather than
// media data.
bool looksLikeMarkup(std::string_view head);
