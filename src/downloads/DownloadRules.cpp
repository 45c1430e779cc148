// Media request headers from the page's origin, and the user-facing texts of failures and notices.
#include "downloads/DownloadRules.h"


#include "downloads/DownloadPrefs.h"
#include "downloads/DownloadSeams.h"
#include "downloads/DownloadTexts.h"
#include "platform/Shared.h"
#include "platform/Url.h"

namespace dlrules {

using dltext::say;
using dltext::Text;

std::string originFor(const std::string& pageURL) {
  if (auto o = plat::urlOrigin(pageURL)) return *o;
  return dlprefs::kDefaultOrigin.get();
}

bool isHttpsOrigin(std::string_view text) {
  auto o = plat::urlOrigin(text);
  return o && *o == text && o->rfind("https://", 0) == 0;
}

plat::HttpHeaders headers(const std::string& pageURL) {
  std::string origin = originFor(pageURL);
  return {{"User-Agent", Config::userAgent}, {"Referer", origin + "/"}, {"Origin", origin}};
}

namespace {

// What happened on the network, in words.
Text netText(plat::HttpErrorCode code) {
  using C = plat::HttpErrorCode;
  switch (code) {
    case C::Network: return Text::networkLost;
    case C::TimedOut: return Text::timedOut;
    case C::CannotConnect: return Text::cannotConnect;
    case C::CannotResolve: return Text::cannotResolve;
    case C::Tls: return Text::secureConnection;
    case C::TooManyRedirects: return Text::tooManyRedirects;
    case C::UnsupportedScheme: return Text::notAWebAddress;
    case C::RangeMismatch: return Text::wrongPart;
    case C::TooLarge: return Text::answerTooLarge;
    case C::Cancelled: return Text::stopped;
    case C::File: break;
  }
  return Text::networkLost;
}

}  // namespace

std::string describe(std::exception_ptr error) {
  if (!error) return say(Text::unknownError);
  try {
    std::rethrow_exception(error);
  } catch (const DLError& e) {
    return e.message;
  } catch (const NetError& e) {
    if (e.code == plat::HttpErrorCode::File) return e.message;  // not a network failure
    // The user reads what happened; the code and the transfer's own words
    // are for the debug log.
    DebugHooks::log("network error " + std::to_string(e.urlErrorCode()) + ": " + e.message);
    return say(netText(e.code));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return say(Text::unknownError);
  }
}

std::string expiredMessage(int status) { return say(Text::expired, {std::to_string(status)}); }
std::string serverErrorMessage(int status) { return say(Text::serverError, {std::to_string(status)}); }
std::string saveFailedMessage(const std::string& d) { return say(Text::saveFailed, {d}); }
std::string invalidPlanMessage() { return say(Text::invalidPlan); }

bool isExpiredStatus(int status) {
  return status == 401 || status == 403 || status == 404 || status == 410;
}

std::string needsRepairMessage() { return say(Text::needsRepair); }

std::string engineUnavailableMessage() { return say(Text::engineUnavailable); }

namespace {

// A size cap as people write it: whole GiB, MiB or KiB when it is one, else bytes.
std::string capText(std::int64_t capBytes) {
  for (const auto& [shift, unit] : {std::pair{30, "GiB"}, std::pair{20, "MiB"}, std::pair{10, "KiB"}}) {
    const std::int64_t one = std::int64_t{1} << shift;
    if (capBytes >= one && capBytes % one == 0) return std::to_string(capBytes / one) + " " + unit;
  }
  return say(Text::byteCount, {std::to_string(capBytes)});
}

}  // namespace

std::string segmentTooLargeMessage(std::int64_t capBytes) { return say(Text::segmentTooLarge, {capText(capBytes)}); }
std::string playlistTooLargeMessage(std::int64_t capBytes) { return say(Text::playlistTooLarge, {capText(capBytes)}); }
std::string playlistPlanTooLargeMessage() { return say(Text::playlistPlanTooLarge); }
std::string keyTooLargeMessage(std::int64_t capBytes) { return say(Text::keyTooLarge, {capText(capBytes)}); }

std::string completeNoticeTitle() { return say(Text::completeTitle); }
std::string completeNoticeBody(const std::string& title) { return say(Text::completeBody, {title}); }

namespace {

// What `pick` says of a download error; `otherwise` for any other error, or none.
bool ofDLError(const std::exception_ptr& e, bool (*pick)(const DLError&), bool otherwise) {
  if (!e) return otherwise;
  try {
    std::rethrow_exception(e);
  } catch (const DLError& d) {
    return pick(d);
  } catch (...) {
  }
  return otherwise;
}

}  // namespace

bool isRetryable(const std::exception_ptr& e) {
  return ofDLError(e, [](const DLError& d) { return d.retryable; }, true);
}

bool isFinal(const std::exception_ptr& e) {
  return ofDLError(e, [](const DLError& d) { return d.fatal; }, false);
}

bool isCancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const Cancelled&) {
    return true;
  } catch (const NetError& n) {
    return n.code == plat::HttpErrorCode::Cancelled;
  } catch (...) {
  }
  return false;
}

}  // namespace dlrules
