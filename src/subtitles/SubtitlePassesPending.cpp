// Stand-ins for the translation, Chinese-line and shared-subtitles steps while
// their clients are not part of the build: no shared file is ever found, lines
// keep what they have, and each step says so in the debug log. The real
// clients replace this file.
#include "platform/Executor.h"
#include "platform/Shared.h"
#include "subtitles/SubtitleManager.h"

void SubtitleManager::translateGrouped(const std::string& id, std::vector<SubLine> lines, SubLang lang,
                                       std::function<void(plat::Outcome<std::vector<SubLine>>)> done) {
  diag(id, std::string("no translation client: ") + lang.rawValue() + " lines left without English");
  plat::MainExecutor::main().post([done = std::move(done), lines = std::move(lines)]() mutable {
    done(plat::Outcome<std::vector<SubLine>>::success(std::move(lines)));
  });
}

void SubtitleManager::addChinese(const std::string& id, std::vector<SubLine> lines, SubLang,
                                 std::function<void(std::vector<SubLine>)> done) {
  diag(id, "no translation client: Chinese lines left as they are");
  plat::MainExecutor::main().post([done = std::move(done), lines = std::move(lines)]() mutable { done(std::move(lines)); });
}

void SubtitleManager::fetchShared(const std::string& id, std::function<void(bool)> done) {
  diag(id, "no shared-subtitles client: no shared file");
  plat::MainExecutor::main().post([done = std::move(done)] { done(false); });
}

void SubtitleManager::upload(const std::string& id, const SubFile&) {
  diag(id, "no shared-subtitles client: file not offered");
}

void SubtitleManager::diag(const std::string& id, const std::string& message) {
  DebugHooks::log("subs " + id + " " + message);
}

void SubtitleManager::runTranslateTest() { diag("test", "translate test failed: no translation client"); }
