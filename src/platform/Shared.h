// Small helpers every subsystem uses: the bilingual text choice, the UI
// language, the user agent of media requests, the debug log and the data folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The Chinese text when the UI language is Chinese, else the English one.
std::string L(std::string_view zh, std::string_view en);
// The UI-language rule: the "lang" entry of "qv.prefs" ("zh" / "en"), else the
// first preferred system language starting with "zh" (or no language at all).
bool appIsChinese();
// The same rule over a given list of system languages (most preferred first).
bool appIsChinese(const std::vector<std::string>& systemLanguages);

namespace Config {
inline constexpr const char* userAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 18_0 like Mac OS X) AppleWebKit/605.1.15 "
    "(KHTML, like Gecko) Version/18.0 Mobile/15E148 Safari/604.1";
}

namespace DebugHooks {
// Appends "<UTC date> <message>\n" to the log file (see setLogFile); without
// one the line is dropped. Never fails loudly; lines from several threads
// land whole.
void log(std::string_view message);
// The file log() appends to, handed in by the application as it starts (the
// download store's "debug.log"); its folder is made again, left out of
// backups, when it has gone. Empty (as before it is set): lines are dropped.
void setLogFile(std::filesystem::path file);
std::filesystem::path logFile();
}

namespace OTA {
// The folder `name` inside "Ondavi" in Application Support. "Ondavi" exists on
// return; the named folder is not created.
std::filesystem::path dataDir(const std::string& name);
}

namespace plat {
// The application's version and build number as the build gave them (empty
// when it gave none): the updater binds bundles to them, diagnostics name them.
std::string appVersion();
std::string appBuild();

// The download store's root ("Ondavi/Trovane"), created (and marked as left out
// of backups) when missing.
std::filesystem::path downloadRoot();
// Overrides the UTC clock the debug log stamps with (tests); nullptr restores it.
class Clock;
void setLogClock(const Clock* clock);
}
