// libFuzzer target for the speech worker's output lines (see trovane_fuzz):
// one line is read as the worker's message and, when it is the final one,
// turned into subtitle lines. Aborts on any broken invariant.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "subtitles/records/SubRecords.h"
#include "subtitles/records/SubText.h"
#include "subtitles/recognition/WhisperSubtitles.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void checkLines(const SpeechResult& r, double duration) {
  for (const SubLine& l : r.lines) {
    require(std::isfinite(l.s) && std::isfinite(l.e));
    require(0 <= l.s && l.s < l.e && l.e <= duration);
    require(!l.t.empty() && subtext::validUtf8(l.t) == l.t);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const SpeechWorkerMessage m = SpeechWorkerMessage::parse(line);
  if (m.progress) require(m.kind == SpeechWorkerMessage::Kind::step && std::isfinite(*m.progress));
  if (!m.results.empty()) require(m.kind == SpeechWorkerMessage::Kind::done);
  if (m.kind != SpeechWorkerMessage::Kind::done) return 0;
  constexpr double kDuration = 120;
  checkLines(WhisperSubtitles::toLines(m.results, SubLang::en, kDuration), kDuration);
  try {
    checkLines(WhisperSubtitles::toLines(m.results, std::nullopt, kDuration), kDuration);
  } catch (const SubError&) {
    // No language it could name.
  }
  return 0;
}
