// Media request headers from the page's origin, and the user-facing texts of failures and notices.
#include "downloads/DownloadRules.h"


#include "downloads/DownloadPrefs.h"
#include "downloads/DownloadSeams.h"
#include "platform/Shared.h"
#include "platform/Url.h"

namespace dlrules {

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

std::string describe(std::exception_ptr error) {
  if (!error) return L("未知错误", "Unknown error");
  try {
    std::rethrow_exception(error);
  } catch (const DLError& e) {
    return e.message;
  } catch (const NetError& e) {
    using C = plat::HttpErrorCode;
    if (e.code == C::File) return e.message;  // not a network failure
    if (e.code == C::Network)
      return L("网络断了，连上网后点击「继续」会接着下", "Network lost. Reconnect and click Resume to continue");
    if (e.code == C::TimedOut)
      return L("网络太慢超时了，点击「继续」会接着下", "Network timed out. Click Resume to continue");
    std::string c = std::to_string(e.urlErrorCode());
    return L("网络错误 (" + c + ")，点击「继续」重试", "Network error (" + c + "). Click Resume to retry");
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return L("未知错误", "Unknown error");
  }
}

std::string expiredMessage(int status) {
  std::string n = std::to_string(status);
  return L("视频链接过期了 (HTTP " + n +
               ")。重新打开网页播放这部片，把它新的播放列表地址和原来的网页地址一起填入，再点击「下载」，会接着下",
           "Video link expired (HTTP " + n +
               "). Open the page again and play the video, then add its new playlist address with the same "
               "page address and click Download to resume");
}
std::string serverErrorMessage(int status) {
  std::string n = std::to_string(status);
  return L("服务器错误 HTTP " + n, "Server error HTTP " + n);
}
std::string saveFailedMessage(const std::string& d) {
  return L("保存失败：" + d, "Save failed: " + d);
}
std::string invalidPlanMessage() {
  return L("下载计划无效，点击「继续」重试", "The download plan is not valid. Click Resume to retry");
}

bool isExpiredStatus(int status) {
  return status == 401 || status == 403 || status == 404 || status == 410;
}

std::string needsRepairMessage() {
  return L("部分文件缺失或不完整。点击「继续」只重新下载缺少的部分，其余照常可以播放。",
           "Some of its files are missing or incomplete. Resume downloads just those; the rest still plays.");
}

std::string engineUnavailableMessage() {
  return L("下载引擎不可用", "The download engine is not available");
}

namespace {

// A size cap as people write it: whole GiB, MiB or KiB when it is one, else bytes.
std::string capText(std::int64_t capBytes) {
  for (const auto& [shift, unit] : {std::pair{30, "GiB"}, std::pair{20, "MiB"}, std::pair{10, "KiB"}}) {
    const std::int64_t one = std::int64_t{1} << shift;
    if (capBytes >= one && capBytes % one == 0) return std::to_string(capBytes / one) + " " + unit;
  }
  return std::to_string(capBytes) + " " + L("字节", "bytes");
}

}  // namespace

std::string segmentTooLargeMessage(std::int64_t capBytes) {
  const std::string size = capText(capBytes);
  return L("有个分段大于 " + size + "：这不是视频分段",
           "A segment is larger than " + size + ": this is not a video segment");
}

std::string playlistTooLargeMessage(std::int64_t capBytes) {
  const std::string size = capText(capBytes);
  return L("视频列表大于 " + size + "：这不是视频的播放列表",
           "The playlist is larger than " + size + ": this is not a video playlist");
}

std::string playlistPlanTooLargeMessage() {
  return L("视频列表里的地址展开后比任何一部片的都大：这不是视频的播放列表",
           "The playlist's addresses in full take more room than any video's: this is not a video playlist");
}

std::string keyTooLargeMessage(std::int64_t capBytes) {
  const std::string size = capText(capBytes);
  return L("密钥文件大于 " + size + "：这不是视频的密钥",
           "The key file is larger than " + size + ": this is not a video key");
}

std::string completeNoticeTitle() { return L("下载完成", "Download complete"); }

std::string completeNoticeBody(const std::string& title) {
  return L("《" + title + "》可以离线看了", title + " is ready to watch offline");
}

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
