// Media request headers from the page's origin, what a failure is kept as, and the texts of notices.
#include "downloads/DownloadRules.h"

#include <system_error>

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

Failure failureOf(const std::exception_ptr& error) {
  if (!error) return {{Text::unknownError, {}}, "no error was given", true};
  try {
    std::rethrow_exception(error);
  } catch (const DLError& e) {
    return {e.said, e.detail, e.retryable};
  } catch (const NetError& e) {
    // A file the transfer could not write is no network failure: what the
    // system said is shown.
    if (e.code == plat::HttpErrorCode::File) return {{Text::saveFailed, {e.message}}, e.message, true};
    return {{netText(e.code), {}}, "network error " + std::to_string(e.urlErrorCode()) + ": " + e.message, true};
  } catch (const std::system_error& e) {
    // A file that could not be read, written or removed (filesystem_error
    // is one): what the system said is shown, the paths go to the log.
    return {{Text::saveFailed, {e.code().message()}}, e.what(), true};
  } catch (const std::exception& e) {
    return {{Text::unknownError, {}}, e.what(), true};
  } catch (...) {
    return {{Text::unknownError, {}}, "an exception that is not a std::exception", true};
  }
}

std::string describe(std::exception_ptr error) { return dltext::say(failureOf(error).said); }

bool isExpiredStatus(int status) {
  return status == 401 || status == 403 || status == 404 || status == 410;
}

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

bool isRetryable(const std::exception_ptr& e) { return failureOf(e).retryable; }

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
