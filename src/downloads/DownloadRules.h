// The download engine's request and failure rules: the headers every media
// request carries (made from the page's origin), and what the engine keeps
// of a failure (a text of its table with values, never words). Stateless;
// any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "downloads/DownloadTexts.h"
#include "platform/Http.h"

namespace dlrules {

// The preference holding the default site origin, and its value when unset.
inline constexpr const char* kDefaultOriginKey = "qvDefaultOrigin";
inline constexpr const char* kDefaultOrigin = "https://www.google.com";

// The origin used for a page address (scheme "://" host); a page address
// without scheme or host uses the default site origin setting (an https origin
// only), else kDefaultOrigin.
std::string originFor(const std::string& pageURL);
// An https origin exactly as written (what the default origin setting takes).
bool isHttpsOrigin(std::string_view text);
// "User-Agent", "Referer" (origin + "/") and "Origin" for a page address.
plat::HttpHeaders headers(const std::string& pageURL);

// What the engine keeps of a failure: its text and values, the technical
// detail for the debug log, and whether trying again may mend it.
struct Failure {
  dltext::Message said;
  std::string detail;
  bool retryable = true;
};
// The failure an error stands for (DLError, NetError, a file-system error,
// any exception). A network failure is its kind of failure; the transfer's
// own words and code go into the detail.
Failure failureOf(const std::exception_ptr& error);
// Its words in the language of now.
std::string describe(std::exception_ptr error);
// False for a failure that trying again cannot mend (a DLError marked so);
// true for every other error.
bool isRetryable(const std::exception_ptr& error);
// A Cancelled or a cancelled network transfer.
bool isCancellation(const std::exception_ptr& error);
// A DLError marked fatal: trying the same fetch again cannot help.
bool isFinal(const std::exception_ptr& error);
// 401, 403, 404 and 410: the media address has expired.
bool isExpiredStatus(int status);

// The desktop notice of a finished title.
std::string completeNoticeTitle();
std::string completeNoticeBody(const std::string& title);

}  // namespace dlrules
