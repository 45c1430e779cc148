// The subtitle manager given its speech engine and desktop host, and both taken back at the end.
#include "app/desktop/SubtitleDesktop.h"

#include "app/desktop/AppPresence.h"
#include "platform/Shared.h"
#include "subtitles/pipeline/SubtitleManager.h"
#include "subtitles/recognition/WhisperSubtitles.h"

// Lends the shared SubtitleManager a speech engine and host callbacks for as long as this object
// lives. The manager gets a raw pointer and callbacks that capture `this`, so the destructor takes
// both back before the members behind them are destroyed.
SubtitleDesktop::SubtitleDesktop(QWidget* window, std::function<void(const std::string&)> present)
    : window_(window), speech_(std::make_unique<WhisperSubtitles>(SpeechSettings::defaults())) {
  auto& m = SubtitleManager::shared();
  m.setSpeech(speech_.get());
  SubtitleManager::Host host;
  host.holdSleep = [this](bool on) {
    if (on) sleep_.hold("Making subtitles");
    else sleep_.release();
  };
  host.keepScreenOn = [this](bool on) {
    if (on) screen_.hold("Making subtitles");
    else screen_.release();
  };
  // Once the window is destroyed the QPointer reads null, which stateOf() counts as shown.
  host.isActive = [this] { return AppPresence::inFront(window_); };
  host.presentPlayer = std::move(present);
  m.setHost(std::move(host));
}

SubtitleDesktop::~SubtitleDesktop() {
  auto& m = SubtitleManager::shared();
  m.setHost({});
  m.setSpeech(nullptr);
}
