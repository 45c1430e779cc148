// The planner's fetches, candidate and variant choice, playlist rewriting, single files, TS trims.
#include "downloads/Planner.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "downloads/DownloadTexts.h"
#include "downloads/HlsText.h"
#include "downloads/HlsUrl.h"
#include "platform/Executor.h"
#include "platform/Files.h"
#include "platform/HttpWait.h"
#include "platform/Url.h"
#include "platform/Shared.h"
#include "downloads/DownloadPrefs.h"
#include "platform/UserDefaults.h"
#include "store/LibraryStore.h"

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kRequestTimeout{60000};
// An AES-128 key file holds exactly this many bytes.
constexpr std::size_t kAesKeyBytes = 16;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Resolution for addresses the engine will request: only http and https count.
std::optional<std::string> resolveFetchable(std::string_view ref, const std::string& base) {
  auto r = plat::resolveUrl(ref, base);
  if (!r || !plat::isHttpUrl(*r)) return std::nullopt;
  return r;
}

// Sends the request on the planner's session and waits for the answer; a stop
// request cancels it. Throws Cancelled when stopped, NetError for wire failures.
plat::HttpResponse send(plat::HttpRequest request, std::stop_token stop) {
  if (stop.stop_requested()) throw Cancelled();
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<plat::HttpResponse> response;
  };
  auto waiter = std::make_shared<Waiter>();
  auto& session = Planner::session();
  const auto id = session.start(std::move(request), [waiter](plat::HttpResponse r) {
    std::lock_guard lock(waiter->mu);
    waiter->response = std::move(r);
    waiter->cv.notify_all();
  });
  {
    std::stop_callback onStop(stop, [&session, id] { session.cancel(id); });
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->response.has_value(); });
  }
  plat::HttpResponse r = std::move(*waiter->response);
  if (r.error) {
    if (r.error->code == plat::HttpErrorCode::Cancelled && stop.stop_requested()) throw Cancelled();
    throw NetError(r.error->code, r.error->message);
  }
  return r;
}

// `send` for a body capped by `request.maxBodyBytes`: a body over the cap is
// final (the same address gives the same answer), with the message `tooLarge`
// makes, instead of a wire failure that a retry or a Resume would repeat.
plat::HttpResponse sendCapped(plat::HttpRequest request, std::stop_token stop, dltext::Text tooLarge) {
  const auto cap = static_cast<std::int64_t>(request.maxBodyBytes);
  try {
    return send(std::move(request), stop);
  } catch (const NetError& e) {
    if (e.code != plat::HttpErrorCode::TooLarge) throw;
    throw DLError::permanent(tooLarge, {std::to_string(cap)}, true);
  }
}

// Waits on the main executor's clock (virtual in tests); throws Cancelled when
// stopped during the wait.
void sleepFor(std::chrono::milliseconds delay, std::stop_token stop) {
  if (!plat::waitOnClock(plat::MainExecutor::main(), delay, stop)) throw Cancelled();
}

DLError notFound() {
  return DLError::permanent(dltext::Text::videoNotFound);
}

}  // namespace

std::int64_t Planner::maxPlaylistBytes() { return dlprefs::limit(dlprefs::kMaxPlaylistBytes); }

std::chrono::milliseconds Planner::fetchDeadline() {
  return std::chrono::milliseconds(dlprefs::limit(dlprefs::kFetchDeadlineMs));
}

plat::HttpSession& Planner::session() {
  static plat::HttpSession s([] {
    plat::HttpSession::Config c;
    c.maxConnectionsPerHost = 8;
    // The client keeps no cache, so every answer is fresh; asking caches on
    // the way for revalidation (no-cache headers) is no part of our requests.
    return c;
  }());
  return s;
}

// ---------------------------------------------------------------- choosing

DLPlan Planner::choosePlan(const std::vector<std::string>& candidates, const Headers& headers,
                           std::stop_token stop) {
  std::optional<DLPlan> kept;
  std::exception_ptr lastError;
  bool allPermanent = true;  // every failure so far is one trying again cannot mend
  const size_t n = std::min<size_t>(candidates.size(), 6);
  for (size_t i = 0; i < n; ++i) {
    // Only absolute http(s) addresses are probed; anything else uses up its place.
    const auto& c = candidates[i];
    if (!plat::isHttpUrl(c)) continue;
    try {
      DLPlan plan = makePlan(c, headers, stop);
      if (!kept || plan.duration > kept->duration + 1.0) kept = std::move(plan);
    } catch (...) {
      lastError = std::current_exception();
      allPermanent = allPermanent && !dlrules::isRetryable(lastError);
    }
  }
  if (kept) return std::move(*kept);
  if (!lastError) throw notFound();
  if (!allPermanent) {
    // Another candidate failed in a way a later try may mend: so may the item.
    try {
      std::rethrow_exception(lastError);
    } catch (const DLError& e) {
      DLError again = e;
      again.retryable = true;
      throw again;
    }
  }
  std::rethrow_exception(lastError);
}

DLPlan Planner::makePlan(const std::string& url, const Headers& headers, std::stop_token stop) {
  std::string text = getText(url, headers, stop);
  std::string playlistURL = url;
  if (text.find("#EXT-X-STREAM-INF") != std::string::npos) {
    auto variant = bestVariant(text, url);
    if (!variant) throw DLError(dltext::Text::qualityList);
    playlistURL = *variant;
    text = getText(playlistURL, headers, stop);
  }
  return parseMedia(text, playlistURL);
}

std::string Planner::getText(const std::string& url, const Headers& headers, std::stop_token stop) {
  if (!plat::isHttpUrl(url))
    throw NetError(plat::HttpErrorCode::UnsupportedScheme, "only http and https addresses are fetched");
  plat::HttpRequest req;
  req.url = hls::splitRange(url).url;
  req.headers = headers;
  req.timeout = kRequestTimeout;
  req.resourceTimeout = fetchDeadline();
  req.maxBodyBytes = static_cast<std::size_t>(maxPlaylistBytes());
  const plat::HttpResponse r = sendCapped(std::move(req), stop, dltext::Text::playlistTooLarge);
  check(r);
  std::string_view body = r.body;
  // A byte-order mark is not part of the text.
  if (startsWith(body, "\xEF\xBB\xBF")) body.remove_prefix(3);
  if (!validUtf8(body) || body.find("#EXTM3U") == std::string_view::npos)
    throw DLError::permanent(dltext::Text::notAPlaylist);
  return std::string(body);
}

void Planner::check(const plat::HttpResponse& response) {
  const long s = response.status;
  if (s >= 200 && s <= 299) return;
  if (s == 401 || s == 403 || s == 404 || s == 410)
    throw DLError(dltext::Text::expired, {std::to_string(s)}, true);
  throw DLError(dltext::Text::serverErrorRetryLater, {std::to_string(s)});
}

// ---------------------------------------------------------------- pure parts

std::optional<std::string> Planner::attr(std::string_view line, std::string_view name) { return hls::attr(line, name); }

std::optional<std::string> Planner::resolve(std::string_view ref, const std::string& base) {
  return plat::resolveUrl(ref, base);
}

std::optional<std::string> Planner::bestVariant(std::string_view text, const std::string& base) {
  // One pass: the variant tags since the last address line wait for the next
  // one, which is the address of them all. Of those, only the highest bandwidth
  // can displace the best so far (on a tie the earlier entry stays).
  std::optional<std::string> best;
  std::int64_t bestBandwidth = 0;
  bool waiting = false;           // tags wait for their address
  std::int64_t waitingBandwidth = 0;  // the highest bandwidth of the waiting tags
  for (std::string_view raw : hls::Lines(text)) {
    const std::string_view line = hls::trimBlanks(raw);
    if (startsWith(line, "#EXT-X-STREAM-INF")) {
      std::int64_t bandwidth = 0;
      if (const auto v = hls::attr(line, "BANDWIDTH"))
        if (const auto n = hls::parseInteger(*v)) bandwidth = *n;
      waitingBandwidth = waiting ? std::max(waitingBandwidth, bandwidth) : bandwidth;
      waiting = true;
      continue;
    }
    if (line.empty() || line[0] == '#' || !waiting) continue;
    // An address that cannot be used skips every tag waiting for it.
    if (auto address = resolveFetchable(line, base); address && (!best || waitingBandwidth > bestBandwidth)) {
      best = std::move(address);
      bestBandwidth = waitingBandwidth;
    }
    waiting = false;
  }
  return best;
}

DLPlan Planner::parseMedia(std::string_view text, const std::string& playlistURL) {
  const char* ext = text.find("#EXT-X-MAP") != std::string_view::npos ? "m4s" : "ts";
  DLPlan plan;
  plan.playlistURL = playlistURL;
  std::vector<std::string> out;
  int keys = 0;
  int maps = 0;
  // Remote address (with its range) to local name, one file each.
  std::unordered_map<std::string, std::string> keyFiles, mapFiles;
  bool hasEndList = false;
  // "#EXT-X-BYTERANGE" names a piece of the next segment's resource: it is
  // fetched with its own range request and stored as a file of its own, so the
  // tag does not go into the local playlist.
  std::optional<hls::ByteRange> pendingRange;
  std::string lastRangeUrl;
  std::int64_t lastRangeEnd = 0;
  // What the plan takes in memory, roughly: each line and entry with its
  // bookkeeping. Short relative lines against a long base address would
  // otherwise turn a playlist under the size cap into gigabytes of plan.
  const auto budget = static_cast<std::uint64_t>(maxPlaylistBytes()) * kPlanBytesPerPlaylistByte;
  std::uint64_t used = 0;
  const auto charge = [&](std::size_t bytes) {
    used += bytes;
    if (used > budget) throw DLError::permanent(dltext::Text::playlistPlanTooLarge, {}, true);
  };

  for (std::string_view raw : hls::Lines(text)) {
    const std::string_view line = hls::trimBlanks(raw);
    if (line.empty()) continue;
    const std::size_t outBefore = out.size(), auxBefore = plan.aux.size(), segBefore = plan.segments.size();

    if (startsWith(line, "#EXT-X-KEY")) {
      // A line that names its method or address twice is read one way here
      // and maybe another way by a player: refused.
      if (hls::attrCount(line, "METHOD") > 1 || hls::attrCount(line, "URI") > 1)
        throw DLError(dltext::Text::keyAddress);
      const std::string method = upper(hls::attr(line, "METHOD").value_or("NONE"));
      if (method == "NONE") {
        // An address on a line that ends encryption is never needed, and a
        // player might still fetch it (X-ALT-URI, SERVER-URI and the like).
        out.push_back(hls::removeAddressAttrs(line, "#EXT-X-KEY:METHOD=NONE"));
      } else if (method == "AES-128") {
        const auto uri = hls::attr(line, "URI");
        const auto remote = uri ? resolveFetchable(*uri, playlistURL) : std::nullopt;
        if (!remote) throw DLError(dltext::Text::keyAddress);
        // A key named again (the usual form when each segment has its own IV)
        // is the same file.
        auto [known, isNew] = keyFiles.try_emplace(*remote);
        if (isNew) {
          known->second = store::keyName(keys++);
          plan.aux.push_back({*remote, known->second});
        }
        out.push_back(hls::replaceUri(line, known->second));
      } else {
        throw DLError::permanent(dltext::Text::drm, {method}, true);
      }
    } else if (startsWith(line, "#EXT-X-MAP")) {
      if (hls::attrCount(line, "URI") > 1 || hls::attrCount(line, "BYTERANGE") > 1)
        throw DLError(dltext::Text::initSegment);
      const auto uri = hls::attr(line, "URI");
      auto remote = uri ? resolveFetchable(*uri, playlistURL) : std::nullopt;
      if (!remote) throw DLError(dltext::Text::initSegment);
      if (const auto br = hls::attr(line, "BYTERANGE")) {
        // The stored file holds only that piece.
        if (const auto r = hls::parseByteRange(*br)) {
          const std::int64_t off = r->offset.value_or(0);
          if (off <= INT64_MAX - r->length) remote = hls::withRange(*remote, off, off + r->length - 1);
        }
      }
      // The same address and range is the same file.
      auto [known, isNew] = mapFiles.try_emplace(*remote);
      if (isNew) {
        known->second = store::initName(maps++);
        plan.aux.push_back({*remote, known->second});
      }
      out.push_back(hls::removeAttr(hls::replaceUri(line, known->second), "BYTERANGE"));
    } else if (startsWith(line, "#EXTINF:")) {
      // A sum that would overflow keeps its last finite value: an infinite
      // duration could never be stored.
      const double seconds = hls::extinfSeconds(line.substr(8));
      if (std::isfinite(plan.duration + seconds)) plan.duration += seconds;
      out.emplace_back(line);
    } else if (startsWith(line, "#EXT-X-BYTERANGE:")) {
      pendingRange = hls::parseByteRange(line.substr(17));
    } else if (line[0] == '#') {
      if (line == "#EXT-X-ENDLIST") hasEndList = true;
      // The local playlist names files of the item's folder only: a tag that
      // points somewhere else (renditions, session data and keys, i-frame
      // playlists, parts, preload hints, rendition reports, steering servers,
      // interstitials) would send the player out to the network.
      if (hls::hasAddressAttr(line)) continue;
      out.emplace_back(line);
    } else {
      auto remote = resolveFetchable(line, playlistURL);
      auto range = std::exchange(pendingRange, std::nullopt);
      if (!remote) continue;
      if (range) {
        // Without an offset the piece follows the previous piece of the same resource.
        const std::int64_t off = range->offset ? *range->offset : (lastRangeUrl == *remote ? lastRangeEnd : 0);
        if (off <= INT64_MAX - range->length) {
          lastRangeUrl = *remote;
          lastRangeEnd = off + range->length;
          remote = hls::withRange(*remote, off, off + range->length - 1);
        }
      }
      std::string local = store::segmentName(plan.segments.size(), ext);
      plan.segments.push_back({std::move(*remote), local});
      out.emplace_back(local);
    }
    if (out.size() > outBefore) charge(out.back().size() + sizeof(std::string));
    for (const DLEntry* e : {plan.aux.size() > auxBefore ? &plan.aux.back() : nullptr,
                             plan.segments.size() > segBefore ? &plan.segments.back() : nullptr})
      if (e) charge(e->remote.size() + e->local.size() + sizeof(DLEntry));
  }
  if (plan.segments.empty()) throw DLError(dltext::Text::emptyPlaylist);
  if (!hasEndList) out.emplace_back("#EXT-X-ENDLIST");
  size_t size = 0;
  for (const auto& l : out) size += l.size() + 1;
  plan.localPlaylist.reserve(size);
  for (const auto& l : out) plan.localPlaylist.append(l).push_back('\n');
  return plan;
}

// ---------------------------------------------------------------- single files

std::int64_t Planner::fetch(const std::string& remote, const fs::path& to, const Headers& headers, bool fixTS,
                            std::stop_token stop) {
  const hls::RangedUrl target = hls::splitRange(remote);
  plat::HttpRequest req;
  req.url = target.url;
  for (const auto& [name, value] : headers)
    if (name == "User-Agent" || name == "Referer") req.headers.emplace_back(name, value);
  if (target.range)
    req.headers.emplace_back("Range", "bytes=" + std::to_string(target.range->first) + "-" +
                                          std::to_string(target.range->second));
  req.timeout = kRequestTimeout;
  req.resourceTimeout = fetchDeadline();
  req.maxBodyBytes = static_cast<std::size_t>(maxPlaylistBytes());

  std::exception_ptr lastError;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (stop.stop_requested()) throw Cancelled();
    try {
      // An address the engine never requests fails the same way every time.
      if (!plat::isHttpUrl(target.url))
        throw NetError(plat::HttpErrorCode::UnsupportedScheme, "only http and https addresses are fetched");
      plat::HttpResponse r = sendCapped(req, stop,
                                        store::isKeyName(to.filename().string()) ? dltext::Text::keyTooLarge
                                                                                 : dltext::Text::segmentTooLarge);
      check(r);
      std::string body = std::move(r.body);
      // A server that ignores the range sends the whole resource: keep the piece.
      if (target.range && r.status != 206) {
        const auto first = static_cast<size_t>(target.range->first);
        const auto len = static_cast<size_t>(target.range->second - target.range->first + 1);
        if (body.size() > len) body = first < body.size() ? body.substr(first, len) : std::string();
      }
      if (body.empty()) throw DLError(dltext::Text::emptySegment);
      // An AES-128 key is 16 bytes; anything else (a sign-in page, a cut
      // answer) is a bad answer, never a stored key of a "done" item.
      if (store::isKeyName(to.filename().string()) && body.size() != kAesKeyBytes)
        throw NetError(plat::HttpErrorCode::Network,
                       "the key is " + std::to_string(body.size()) + " bytes, not " + std::to_string(kAesKeyBytes));
      if (fixTS) body = stripToTS(std::move(body));
      if (!plat::writeAtomic(to, body))
        throw fs::filesystem_error("cannot write the file", to, std::make_error_code(std::errc::io_error));
      return static_cast<std::int64_t>(body.size());
    } catch (const DLError& e) {
      if (e.fatal) throw;
      lastError = std::current_exception();
    } catch (const Cancelled&) {
      throw;
    } catch (const NetError& e) {
      if (e.code == plat::HttpErrorCode::UnsupportedScheme) throw;
      lastError = std::current_exception();
    } catch (...) {
      lastError = std::current_exception();
    }
    if (stop.stop_requested()) throw Cancelled();
    sleepFor(std::chrono::milliseconds(700 * (attempt + 1)), stop);
  }
  std::rethrow_exception(lastError);
}

// ---------------------------------------------------------------- MPEG-TS clean-up

std::size_t tsStartOffset(std::string_view head) {
  constexpr unsigned char kSync = 0x47;
  if (head.empty() || static_cast<unsigned char>(head[0]) == kSync) return 0;
  head = head.substr(0, 8592);
  if (head.size() <= 400) return 0;
  const auto at = [&](size_t i) { return static_cast<unsigned char>(head[i]); };
  for (size_t p = 0; p <= head.size() - 378; ++p)
    if (at(p) == kSync && at(p + 188) == kSync && at(p + 376) == kSync) return p;
  return 0;
}

bool looksLikeMarkup(std::string_view head) {
  if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
  const auto first = head.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && head[first] == '<';
}

std::string stripToTS(std::string data) {
  const size_t p = tsStartOffset(data);
  if (p > 0) data.erase(0, p);
  return data;
}
