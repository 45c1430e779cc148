// The table of the subtitle pipeline's texts and the words made from a text and its values.
#include "subtitles/records/SubMessages.h"

#include <iterator>

#include "subtitles/records/SubRecords.h"

namespace submsg {

namespace {

using Row = plat::TextRow<Text>;

// Every text a user may see from the pipeline, once. A code, once stored, is
// never changed or given to another text.
constexpr Row kRows[] = {
    {Text::asTold, "asTold", "%1", "%1"},
    {Text::missingModel, "missingModel", "请先在播放器字幕菜单下载高精度模型",
     "Download the high-accuracy model from the player subtitle menu first"},
    {Text::interrupted, "interrupted", "App 切到后台，生成中断了，回到 App 会自动继续",
     "Interrupted because the app went to background. It resumes when you return"},
    {Text::didNotFinish, "didNotFinish", "字幕生成没有完成，可在字幕菜单重试",
     "Subtitle generation did not finish; retry it from the subtitle menu"},
    {Text::segmentListMissing, "segmentListMissing", "找不到分片列表 (index.m3u8)",
     "Segment list not found (index.m3u8)"},
    {Text::unsupportedAudio, "unsupportedAudio", "这部片的音轨格式不支持（不是 AAC）",
     "Unsupported audio format (not AAC)"},
    {Text::noDialogue, "noDialogue", "没有识别到对白", "No dialogue recognized"},
    {Text::noEnglishLines, "noEnglishLines", "翻译失败（需要联网）：没有英文字幕",
     "Translation failed (needs internet): no English lines"},
    {Text::cannotWriteFile, "cannotWriteFile", "无法写入字幕文件 (%1)", "Cannot write the subtitle file (%1)"},
    {Text::speechUnavailable, "speechUnavailable", "语音模型不可用", "The speech engine is not available"},
    {Text::modelMissing, "modelMissing", "请先在字幕菜单下载高精度模型（约 626MB）",
     "Download the high-accuracy model in the subtitle menu first (~626 MB)"},
    {Text::engineNotFound, "engineNotFound", "找不到语音识别引擎：程序找不到自己所在的文件夹",
     "The speech engine cannot be found: the program cannot find its own folder (/proc/self/exe cannot be read), so "
     "nothing is loaded from elsewhere"},
    {Text::engineNoProgress, "engineNoProgress", "语音识别引擎没有进展，已停止",
     "The speech engine made no progress and was stopped"},
    {Text::engineNotAnswering, "engineNotAnswering", "语音识别引擎无响应，已停止",
     "The speech engine stopped answering and was stopped"},
    {Text::recognitionCancelled, "recognitionCancelled", "语音识别已取消", "Speech recognition was cancelled"},
    {Text::engineLineTooLong, "engineLineTooLong", "语音识别引擎输出的一行超过 %1 MB，已停止",
     "The speech engine sent a line longer than %1 MB and was stopped"},
    {Text::languageUndetermined, "languageUndetermined", "无法确定对白语言，请手动选择",
     "Cannot determine dialogue language; choose it manually"},
    {Text::modelPreparing, "modelPreparing", "模型正在准备，请稍候", "Model preparation already in progress"},
    {Text::modelNotSaved, "modelNotSaved", "无法保存模型文件。请检查磁盘空间后重试",
     "Could not save the model file. Check the free disk space and try again"},
    {Text::modelNotSent, "modelNotSent", "模型下载站点没有给出模型。请稍后重试",
     "The model hub did not send the model. Try again later"},
    {Text::modelNotSentWith, "modelNotSentWith", "模型下载站点没有给出模型（%1）。请稍后重试",
     "The model hub did not send the model (%1). Try again later"},
    {Text::hubUnreachable, "hubUnreachable", "无法连接模型下载站点。请检查网络连接后重试",
     "Could not reach the model hub. Check the connection and try again"},
    {Text::partialNotAFile, "partialNotAFile", "模型的部分下载不是普通文件，也无法删除：%1 (%2)",
     "The partial model download is not a file and cannot be removed: %1 (%2)"},
    {Text::modelCheckFailed, "modelCheckFailed", "下载的模型文件校验失败，已删除：%1",
     "The downloaded model file failed its check and was deleted: %1"},
    {Text::timedOut, "timedOut", "超时", "timed out"},
    {Text::translationFailed, "translationFailed", "翻译失败（需要联网）：%1",
     "Translation failed (needs internet): %1"},
    {Text::translationTimedOut, "translationTimedOut", "翻译失败（需要联网）：超时",
     "Translation failed (needs internet): timed out"},
    {Text::translationDialog, "translationDialog", "无法弹出翻译语言下载窗口",
     "Couldn't show the translation language download"},
    {Text::translationPack, "translationPack", "英文翻译语言包未下载：%1",
     "English translation pack not downloaded: %1"},
    {Text::translationPackTimedOut, "translationPackTimedOut", "英文翻译语言包未下载：超时",
     "English translation pack not downloaded: timed out"},
};

// The table is built at compile time from kRows, which lets the two checks below run on it before
// the program starts. The functions after it only forward to it, so a Message carries a Text value
// and its values, and wording is looked up here.
constexpr plat::TextTable<Text, std::size(kRows)> kTable(kRows);
// A new text needs its enumerator and its row at the same place in both lists, or the build stops
// here. The slots rule asks a text with %1 and %2, such as partialNotAFile, to have both in the
// Chinese and in the English.
static_assert(kTable.wellFormed(), "one row per text in the order of Text, distinct codes, the same slots in both");
// Enumerators count from 0, so the last one's value plus one is the number of texts: 29 + 1 = 30
// rows. This holds only while translationPackTimedOut stays last; a text added behind it would
// need this line changed too.
static_assert(std::size(kRows) == static_cast<std::size_t>(Text::translationPackTimedOut) + 1, "a row for every text");

}  // namespace

// The words are made anew on each call, so a kept Message follows a change of language. SubError
// relies on this: its message() calls here each time, while what() keeps the result from its
// construction.
std::string say(const Message& m) { return kTable.say(m); }

// Takes the English column whatever the language of the moment is: engineLineTooLong with the
// value "8" reads "The speech engine sent a line longer than 8 MB and was stopped".
std::string inEnglish(const Message& m) { return kTable.inEnglish(m); }

// With the key "error" the entries are "error", "errorCode" and "errorValues", so the object
// should not use those names for anything else.
void store(nlohmann::json& object, const std::string& key, const Message& m) { kTable.store(object, key, m); }

// Codes in files already written are matched against the table, which is why changing a row's code
// would make older messages unreadable here and leave callers with the stored words alone.
std::optional<Message> readStored(const nlohmann::json& object, const std::string& key) {
  return kTable.readStored(object, key);
}

Message of(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined behaviour, so an empty one must be answered
  // before the try.
  if (!error) return told("unknown error");
  try {
    // An exception_ptr does not reveal its type; throwing it again lets the handlers sort it.
    // SubError derives from std::runtime_error, so its handler must stay ahead of the
    // std::exception one, or its text and values would be flattened into plain words.
    std::rethrow_exception(error);
  } catch (const SubError& e) {
    // Takes said() and not what(), because what() may hold a technical cause or words in an
    // earlier language.
    return e.said();
  } catch (const std::exception& e) {
    // SubNetError, SubCodingError and SubCancelled end here; the last becomes asTold with the
    // value "cancelled", the same in both languages.
    return told(e.what());
  } catch (...) {
    // Reached by thrown values outside the std::exception family, which carry no words to show.
    return told("unknown error");
  }
}

}  // namespace submsg
