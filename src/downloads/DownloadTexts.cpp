// The table of the engine's texts and the words made from a text and its values.
#include "downloads/DownloadTexts.h"

#include <charconv>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace dltext {

namespace {

using Row = plat::TextRow<Text>;

std::string asSize(const std::string& bytes, bool chinese);

// Every text a user may see from the engine, once. A code, once stored, is
// never changed or given to another text.
constexpr Row kRows[] = {
    {Text::emptySegment, "emptySegment", "收到空分段", "Received an empty segment"},
    {Text::invalidFileName, "invalidFileName", "文件名不对", "Invalid file name"},
    {Text::videoNotFound, "videoNotFound", "没找到视频，请先打开网页播放这部片，再填入它加载的播放列表地址",
     "Video not found. Open the page and play the video, then add the playlist address it loads"},
    {Text::qualityList, "qualityList", "解析清晰度失败", "Couldn't read video quality list"},
    {Text::notAPlaylist, "notAPlaylist",
     "视频列表格式不对 (不是 m3u8)。播放列表地址以 .m3u8 结尾，或是网页播放器加载的地址",
     "Invalid playlist (not m3u8). A playlist address ends in .m3u8 or is what the page's player loads"},
    {Text::serverErrorRetryLater, "serverErrorRetryLater", "服务器错误 HTTP %1，稍后点击「继续」重试",
     "Server error HTTP %1. Click Resume later to retry"},
    {Text::keyAddress, "keyAddress", "密钥地址解析失败", "Couldn't resolve key URL"},
    {Text::drm, "drm", "这部片有 DRM 加密 (%1)，无法下载", "This video is DRM-protected (%1) and can't be downloaded"},
    {Text::initSegment, "initSegment", "初始化分段解析失败", "Couldn't resolve init segment"},
    {Text::emptyPlaylist, "emptyPlaylist", "视频列表是空的", "Playlist is empty"},
    {Text::expired, "expired",
     "视频链接过期了 (HTTP %1)。重新打开网页播放这部片，把它新的播放列表地址和原来的网页地址一起填入，再点击「下载」，会接着下",
     "Video link expired (HTTP %1). Open the page again and play the video, then add its new playlist address with "
     "the same page address and click Download to resume"},
    {Text::serverError, "serverError", "服务器错误 HTTP %1", "Server error HTTP %1"},
    {Text::saveFailed, "saveFailed", "保存失败：%1", "Save failed: %1"},
    {Text::invalidPlan, "invalidPlan", "下载计划无效，点击「继续」重试",
     "The download plan is not valid. Click Resume to retry"},
    {Text::engineUnavailable, "engineUnavailable", "下载引擎不可用", "The download engine is not available"},
    {Text::needsRepair, "needsRepair", "部分文件缺失或不完整。点击「继续」只重新下载缺少的部分，其余照常可以播放。",
     "Some of its files are missing or incomplete. Resume downloads just those; the rest still plays."},
    {Text::segmentTooLarge, "segmentTooLarge", "有个分段大于 %1：这不是视频分段",
     "A segment is larger than %1: this is not a video segment", asSize},
    {Text::playlistTooLarge, "playlistTooLarge", "视频列表大于 %1：这不是视频的播放列表",
     "The playlist is larger than %1: this is not a video playlist", asSize},
    {Text::playlistPlanTooLarge, "playlistPlanTooLarge",
     "视频列表里的地址展开后比任何一部片的都大：这不是视频的播放列表",
     "The playlist's addresses in full take more room than any video's: this is not a video playlist"},
    {Text::keyTooLarge, "keyTooLarge", "密钥文件大于 %1：这不是视频的密钥",
     "The key file is larger than %1: this is not a video key", asSize},
    {Text::byteCount, "byteCount", "%1 字节", "%1 bytes"},
    {Text::networkLost, "networkLost", "网络断了，连上网后点击「继续」会接着下",
     "Network lost. Reconnect and click Resume to continue"},
    {Text::timedOut, "timedOut", "网络太慢超时了，点击「继续」会接着下", "Network timed out. Click Resume to continue"},
    {Text::cannotConnect, "cannotConnect", "连不上服务器，点击「继续」重试",
     "The server could not be reached. Click Resume to retry"},
    {Text::cannotResolve, "cannotResolve", "找不到这个网站（网站名查不到），检查地址和网络后点击「继续」重试",
     "The site's name could not be found. Check the address and the network, then click Resume to retry"},
    {Text::secureConnection, "secureConnection", "没能和服务器建立安全连接，点击「继续」重试",
     "A secure connection to the server could not be made. Click Resume to retry"},
    {Text::tooManyRedirects, "tooManyRedirects", "服务器转到别的地址太多次了，点击「继续」重试",
     "The server sent the request on to other addresses too many times. Click Resume to retry"},
    {Text::notAWebAddress, "notAWebAddress", "这个地址不能下载：只能下载 http 和 https 地址（也不能从 https 转到别的）",
     "This address cannot be downloaded: only http and https addresses can (and https never leads to another kind)"},
    {Text::wrongPart, "wrongPart", "服务器发来的不是要的那一段，点击「继续」重试",
     "The server sent another part of the file than the one asked for. Click Resume to retry"},
    {Text::answerTooLarge, "answerTooLarge", "服务器发来的内容太大了，这不是视频",
     "The server sent more than any video holds: this is not a video"},
    {Text::stopped, "stopped", "下载停下了，点击「继续」会接着下", "The download stopped. Click Resume to continue"},
    {Text::unknownError, "unknownError", "未知错误", "Unknown error"},
    {Text::completeTitle, "completeTitle", "下载完成", "Download complete"},
    {Text::completeBody, "completeBody", "《%1》可以离线看了", "%1 is ready to watch offline"},
};

constexpr plat::TextTable<Text, std::size(kRows)> kTable(kRows);
static_assert(kTable.wellFormed(), "one row per text in the order of Text, distinct codes, the same slots in both");
static_assert(std::size(kRows) == static_cast<std::size_t>(Text::completeBody) + 1, "a row for every text");

// A size cap as people write it: whole GiB, MiB or KiB when it is one, else
// bytes; a value that is no byte count as it is.
std::string asSize(const std::string& bytes, bool chinese) {
  std::int64_t n = 0;
  const char* end = bytes.data() + bytes.size();
  if (bytes.empty() || std::from_chars(bytes.data(), end, n).ptr != end || n < 0) return bytes;
  for (const auto& [shift, unit] : {std::pair{30, "GiB"}, std::pair{20, "MiB"}, std::pair{10, "KiB"}}) {
    const std::int64_t one = std::int64_t{1} << shift;
    if (n >= one && n % one == 0) return std::to_string(n / one) + " " + unit;
  }
  return kTable.sayIn({Text::byteCount, {bytes}}, chinese);
}

}  // namespace

std::string say(Text text, std::initializer_list<std::string_view> values) {
  return say(Message{text, std::vector<std::string>(values.begin(), values.end())});
}

std::string say(const Message& m) { return kTable.say(m); }

std::string inEnglish(const Message& m) { return kTable.inEnglish(m); }

std::string_view codeOf(Text text) { return kTable.code(text); }

void store(nlohmann::ordered_json& object, const std::string& key, const Message& m) { kTable.store(object, key, m); }

std::optional<Message> readStored(const nlohmann::json& object, const std::string& key) {
  return kTable.readStored(object, key);
}

}  // namespace dltext
