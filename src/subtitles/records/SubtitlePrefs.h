// The subtitle subsystem's preferences, one typed row each (key as stored,
// default, range or check).
#pragma once

#include <string_view>

#include "platform/Preference.h"

namespace subprefs {

using plat::BoolPref;
using plat::DictPref;
using plat::IntPref;
using plat::DoublePref;
using plat::TextPref;

// The subtitle display: shown, made automatically after a download, placed
// at the bottom (0) or the top (1), size level (small, normal, large) and
// lines shown (0 English, 1 Chinese over English, 2 Chinese).
constexpr BoolPref kShowSubs{"subs-show", true};
constexpr BoolPref kAutoSubs{"subs-auto", true};
constexpr IntPref kPosition{"subs-pos", 0, IntPref::Read::coerce};
constexpr IntPref kSizeLevel{"subs-size", 1, IntPref::Read::strict, 0, 2};
constexpr IntPref kDisplayMode{"subs-display-v1", 0, IntPref::Read::coerce, 0, 2};

// Jobs that started and did not succeed, by title: {"files": the digest of
// what they ran on (the title's playlist and segments, and the speech model),
// "starts": how many times a job started on them, "ended": how many of those
// ended while the application went on (with an error, a stop for the
// background or a quit), "error": the last error known}. A start that never
// ended took the process down with it. A record without "ended" (written by
// an earlier version, which counted every start) knows of no such start.
// Removed when a job of the title succeeds, the title is removed or a model is
// installed.
constexpr DictPref kUnfinishedJobs{"subs-unfinished-jobs"};

// A piece of a hub address that also names folders here: letters, digits, '.',
// '_' and '-', not starting with '.', at most 96 characters.
bool plainHubName(std::string_view s);
// A repository is "owner/name", each part plain.
bool plainHubRepo(std::string_view s);

// The settings of one file fetched from the model hub. A repository, file or
// revision that is not plain would name a folder outside the models folder or
// another address: it counts as absent. A size of 0 or below keeps the
// built-in size.
struct HubFileRows {
  TextPref repo;
  TextPref file;
  TextPref revision;
  TextPref sha256;
  TextPref sha1;
  IntPref size;
};

// The address of the model hub.
constexpr TextPref kSpeechHub{"speech-hub"};
// The speech model and the voice-activity model.
constexpr HubFileRows kSpeechModel{{"speech-model-repo", "", plainHubRepo},
                                   {"speech-model-file", "", plainHubName},
                                   {"speech-model-revision", "", plainHubName},
                                   {"speech-model-sha256"},
                                   {"speech-model-sha1"},
                                   {"speech-model-size", 0, IntPref::Read::coerce}};
constexpr HubFileRows kSpeechVad{{"speech-vad-repo", "", plainHubRepo},
                                 {"speech-vad-file", "", plainHubName},
                                 {"speech-vad-revision", "", plainHubName},
                                 {"speech-vad-sha256"},
                                 {"speech-vad-sha1"},
                                 {"speech-vad-size", 0, IntPref::Read::coerce}};

// The origins of the shared-subtitles service and of the translation service
// (a text that is not an acceptable origin is ignored where it is read).
constexpr TextPref kServiceBase{"subs-service-base"};
constexpr TextPref kTranslateBase{"subs-translate-base"};

// Test hooks. Set to anything: run the translation self-test at launch.
constexpr TextPref kTestTranslate{"qvTestTranslate"};
// The id of a title to open in the player shortly after launch (empty: none).
constexpr TextPref kTestPlay{"qvTestPlay"};
// The id of a title to make subtitles for at launch (set to anything, it also
// holds off the launch sweep), in the language "qvTestSubsLang" names.
constexpr TextPref kTestSubs{"qvTestSubs"};
constexpr TextPref kTestSubsLang{"qvTestSubsLang"};
// The position the generated title is then played from (0: not played).
constexpr DoublePref kTestPlayAt{"qvTestPlayAt", 0.0, DoublePref::Read::coerce};

}  // namespace subprefs
