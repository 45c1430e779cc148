// The download engine's request and message rules: the headers every media
// request carries (made from the page's origin), and the texts a user sees
// for a failure (in the user's language). Stateless; any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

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

// The user-facing message for an error (DLError, NetError, any exception). A
// network failure is said in words; its code goes to the debug log.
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

std::string expiredMessage(int status);
std::string serverErrorMessage(int status);
std::string saveFailedMessage(const std::string& detail);
std::string invalidPlanMessage();
std::string engineUnavailableMessage();
// A finished title with files missing or short, on its row.
std::string needsRepairMessage();
// A segment refused for its size (`capBytes`, the segment cap): no media
// segment is that large, so trying again cannot help.
std::string segmentTooLargeMessage(std::int64_t capBytes);
// The same for a playlist over its cap, a playlist whose plan would take more
// memory than any video's (its addresses resolved in full), and a key file
// over the playlist cap. (An initialisation segment over that cap is a segment too
// large.) All of them are final: the same address gives the same answer.
std::string playlistTooLargeMessage(std::int64_t capBytes);
std::string playlistPlanTooLargeMessage();
std::string keyTooLargeMessage(std::int64_t capBytes);
// The desktop notice of a finished title.
std::string completeNoticeTitle();
std::string completeNoticeBody(const std::string& title);

}  // namespace dlrules
