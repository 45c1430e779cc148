// The "-key value" settings of the command line, named by the rows that read them.
#include "app/LaunchSettings.h"

#include "app/bridge/AppPrefs.h"
#include "downloads/DownloadPrefs.h"
#include "subtitles/records/SubtitlePrefs.h"

// Builds the table of command-line settings on the first call and returns the same one afterwards,
// so references to it stay good for the rest of the run. Each entry pairs a key with a placeholder
// for its value and a line of help. The keys are taken from the preference rows themselves, so a
// key changed there changes here too.
const std::vector<LaunchSetting>& launchSettings() {
  using namespace subprefs;
  static const std::vector<LaunchSetting> settings = [] {
    std::vector<LaunchSetting> s = {
        {dlprefs::kDefaultOrigin.key, "ORIGIN", "origin sent for titles without a page address"},
        {kServiceBase.key, "ORIGIN", "the shared-subtitles service"},
        {kTranslateBase.key, "ORIGIN", "the web translation service"},
        {kSpeechHub.key, "ORIGIN", "the model hub the speech models come from"},
    };
    // Six settings for each of the two models, so 4 + 12 entries stand before the test hooks.
    for (const auto* rows : {&kSpeechModel, &kSpeechVad}) {
      const bool model = rows == &kSpeechModel;
      s.push_back({rows->repo.key, "OWNER/NAME", model ? "the speech model's repository on the hub"
                                                       : "the voice-activity model's repository on the hub"});
      // This text and those below say "its", so they must stay behind the repository entry that
      // names the model.
      s.push_back({rows->file.key, "NAME", "its file"});
      s.push_back({rows->revision.key, "NAME", "its revision (branch or commit)"});
      s.push_back({rows->sha256.key, "HEX", "its SHA-256"});
      s.push_back({rows->sha1.key, "HEX", "its SHA-1 (empty: not checked)"});
      s.push_back({rows->size.key, "BYTES", "its size"});
    }
    const LaunchSetting hooks[] = {
        {appprefs::kScreenshot.key, "FILE", "test: save the window to FILE once drawn"},
        {kTestPlay.key, "ID", "test: play title ID shortly after the start"},
        {kTestSubs.key, "ID", "test: make subtitles for title ID at the start"},
        {kTestSubsLang.key, "LANG", "test: its audio language (zh, yue, en, ko, ja)"},
        {kTestPlayAt.key, "SECONDS", "test: then play the title from that second"},
        {kTestTranslate.key, "ANY", "test: run the translation self-test at the start"},
    };
    s.insert(s.end(), std::begin(hooks), std::end(hooks));
    // One entry for each script-side row, however many there are, all with the same help text.
    for (const auto& r : appprefs::kScriptDebug)
      s.push_back({r.row.key, "TEXT", "test: handed to the script side"});
    return s;
  }();
  return settings;
}
