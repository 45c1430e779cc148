// The table of the engine's texts, filling their values, and finding a stored text in it.
#include "downloads/DownloadTexts.h"

#include <iterator>
#include <optional>
#include <vector>

#include "platform/Shared.h"

namespace dltext {

namespace {

struct Pair {
  Text text;
  std::string_view zh, en;
};

// Every text a user may see from the engine, once.
constexpr Pair kTexts[] = {
    {Text::emptySegment, "收到空分段", "Received an empty segment"},
    {Text::invalidFileName, "文件名不对", "Invalid file name"},
    {Text::videoNotFound, "没找到视频，请先打开网页播放这部片，再填入它加载的播放列表地址",
     "Video not found. Open the page and play the video, then add the playlist address it loads"},
    {Text::qualityList, "解析清晰度失败", "Couldn't read video quality list"},
    {Text::notAPlaylist, "视频列表格式不对 (不是 m3u8)。播放列表地址以 .m3u8 结尾，或是网页播放器加载的地址",
     "Invalid playlist (not m3u8). A playlist address ends in .m3u8 or is what the page's player loads"},
    {Text::serverErrorRetryLater, "服务器错误 HTTP %1，稍后点击「继续」重试",
     "Server error HTTP %1. Click Resume later to retry"},
    {Text::keyAddress, "密钥地址解析失败", "Couldn't resolve key URL"},
    {Text::drm, "这部片有 DRM 加密 (%1)，无法下载", "This video is DRM-protected (%1) and can't be downloaded"},
    {Text::initSegment, "初始化分段解析失败", "Couldn't resolve init segment"},
    {Text::emptyPlaylist, "视频列表是空的", "Playlist is empty"},
    {Text::expired,
     "视频链接过期了 (HTTP %1)。重新打开网页播放这部片，把它新的播放列表地址和原来的网页地址一起填入，再点击「下载」，会接着下",
     "Video link expired (HTTP %1). Open the page again and play the video, then add its new playlist address with "
     "the same page address and click Download to resume"},
    {Text::serverError, "服务器错误 HTTP %1", "Server error HTTP %1"},
    {Text::saveFailed, "保存失败：%1", "Save failed: %1"},
    {Text::invalidPlan, "下载计划无效，点击「继续」重试", "The download plan is not valid. Click Resume to retry"},
    {Text::engineUnavailable, "下载引擎不可用", "The download engine is not available"},
    {Text::needsRepair, "部分文件缺失或不完整。点击「继续」只重新下载缺少的部分，其余照常可以播放。",
     "Some of its files are missing or incomplete. Resume downloads just those; the rest still plays."},
    {Text::segmentTooLarge, "有个分段大于 %1：这不是视频分段", "A segment is larger than %1: this is not a video segment"},
    {Text::playlistTooLarge, "视频列表大于 %1：这不是视频的播放列表",
     "The playlist is larger than %1: this is not a video playlist"},
    {Text::playlistPlanTooLarge, "视频列表里的地址展开后比任何一部片的都大：这不是视频的播放列表",
     "The playlist's addresses in full take more room than any video's: this is not a video playlist"},
    {Text::keyTooLarge, "密钥文件大于 %1：这不是视频的密钥", "The key file is larger than %1: this is not a video key"},
    {Text::byteCount, "%1 字节", "%1 bytes"},
    {Text::networkLost, "网络断了，连上网后点击「继续」会接着下", "Network lost. Reconnect and click Resume to continue"},
    {Text::timedOut, "网络太慢超时了，点击「继续」会接着下", "Network timed out. Click Resume to continue"},
    {Text::cannotConnect, "连不上服务器，点击「继续」重试", "The server could not be reached. Click Resume to retry"},
    {Text::cannotResolve, "找不到这个网站（网站名查不到），检查地址和网络后点击「继续」重试",
     "The site's name could not be found. Check the address and the network, then click Resume to retry"},
    {Text::secureConnection, "没能和服务器建立安全连接，点击「继续」重试",
     "A secure connection to the server could not be made. Click Resume to retry"},
    {Text::tooManyRedirects, "服务器转到别的地址太多次了，点击「继续」重试",
     "The server sent the request on to other addresses too many times. Click Resume to retry"},
    {Text::notAWebAddress, "这个地址不能下载：只能下载 http 和 https 地址（也不能从 https 转到别的）",
     "This address cannot be downloaded: only http and https addresses can (and https never leads to another kind)"},
    {Text::wrongPart, "服务器发来的不是要的那一段，点击「继续」重试",
     "The server sent another part of the file than the one asked for. Click Resume to retry"},
    {Text::answerTooLarge, "服务器发来的内容太大了，这不是视频", "The server sent more than any video holds: this is not a video"},
    {Text::stopped, "下载停下了，点击「继续」会接着下", "The download stopped. Click Resume to continue"},
    {Text::unknownError, "未知错误", "Unknown error"},
    {Text::completeTitle, "下载完成", "Download complete"},
    {Text::completeBody, "《%1》可以离线看了", "%1 is ready to watch offline"},
};

// One row per text, in the order of Text (completeBody last).
constexpr bool rowsInOrder() {
  for (size_t i = 0; i < std::size(kTexts); ++i)
    if (static_cast<size_t>(kTexts[i].text) != i) return false;
  return std::size(kTexts) == static_cast<size_t>(Text::completeBody) + 1;
}
static_assert(rowsInOrder(), "the table has one row per text, in the order of Text");

const Pair& pairOf(Text text) { return kTexts[static_cast<size_t>(text)]; }

// The template with %1, %2 … replaced by the values (a slot without a value
// stays as written).
std::string fill(std::string_view pattern, const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      const auto k = static_cast<size_t>(pattern[i + 1] - '1');
      if (k < values.size()) {
        out += values[k];
        ++i;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

// The values of `text` when it is `pattern` with its slots filled (each slot
// at least one character, the leftmost fit for each); none when it is not.
std::optional<std::vector<std::string>> valuesIn(std::string_view pattern, std::string_view text) {
  std::vector<std::string_view> literals;
  size_t from = 0;
  for (size_t i = 0; i + 1 < pattern.size(); ++i)
    if (pattern[i] == '%' && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      literals.push_back(pattern.substr(from, i - from));
      from = i + 2;
      ++i;
    }
  literals.push_back(pattern.substr(from));
  const std::string_view head = literals.front(), tail = literals.back();
  if (literals.size() == 1) {
    if (text == head) return std::vector<std::string>{};
    return std::nullopt;
  }
  if (text.size() < head.size() + tail.size() || text.substr(0, head.size()) != head ||
      text.substr(text.size() - tail.size()) != tail)
    return std::nullopt;
  std::string_view rest = text.substr(head.size(), text.size() - head.size() - tail.size());
  std::vector<std::string> values;
  for (size_t k = 1; k + 1 < literals.size(); ++k) {
    const size_t at = rest.find(literals[k], 1);
    if (rest.empty() || at == std::string_view::npos) return std::nullopt;
    values.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + literals[k].size());
  }
  if (rest.empty()) return std::nullopt;
  values.emplace_back(rest);
  return values;
}

}  // namespace

std::string say(Text text, std::initializer_list<std::string_view> values) {
  const Pair& p = pairOf(text);
  const std::vector<std::string> v(values.begin(), values.end());
  return appIsChinese() ? fill(p.zh, v) : fill(p.en, v);
}

std::string inLanguageOfNow(std::string_view stored) {
  // The closest fit: the text whose values are the shortest ("Server error
  // HTTP 503. Click Resume later to retry" is that text, not "Server error
  // HTTP %1" with a long value).
  const Pair* best = nullptr;
  std::vector<std::string> bestValues;
  size_t bestLength = 0;
  for (const auto& p : kTexts)
    for (const std::string_view pattern : {p.zh, p.en}) {
      auto values = valuesIn(pattern, stored);
      if (!values) continue;
      size_t length = 0;
      for (const auto& v : *values) length += v.size();
      if (!best || length < bestLength) {
        best = &p;
        bestValues = std::move(*values);
        bestLength = length;
      }
    }
  if (!best) return std::string(stored);
  for (auto& v : bestValues) v = inLanguageOfNow(v);
  return appIsChinese() ? fill(best->zh, bestValues) : fill(best->en, bestValues);
}

}  // namespace dltext
