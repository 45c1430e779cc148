// The audio side of subtitle generation: the segment list of a finished item,
// extraction of its AAC audio from the stored MPEG-TS segments into one ADTS
// file (with the map back to video time), the private scratch folder that file
// lives in, and the splitting of long lines for display. Stateless.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/LibraryStore.h"
#include "subtitles/records/SubRecords.h"

namespace SubtitleCore {

// One media line of the local playlist (the store's reader).
using Segment = store::LocalSegment;

// The segment list of "index.m3u8" in `dir`; empty when the file is missing or
// not valid UTF-8.
inline std::vector<Segment> segmentsIn(const std::filesystem::path& dir) { return store::readLocalPlaylist(dir); }
// The segment list of playlist text, in playlist order.
inline std::vector<Segment> segments(std::string_view text) { return store::parseLocalPlaylist(text); }

// True for a plain file name: not empty, not "." or "..", no "/" and no NUL.
inline bool isPlainFileName(std::string_view name) { return store::isPlainFileName(name); }

// Extracts the ADTS AAC audio of the listed segments of `dir` into `to` and
// returns where each segment's audio starts. `videoStart` is the video time of
// the first segment. `progress` gets a fraction after every 20th segment.
// Throws SubError (no segments; no AAC stream) or std::system_error (the audio
// file cannot be created or written). Blocking; no shared state.
TimeMap demuxAAC(const std::filesystem::path& dir, const std::vector<Segment>& segs, double videoStart,
                 const std::filesystem::path& to, const std::function<void(double)>& progress = {});

// A digest of what the audio of the title in `dir` is extracted from: its
// playlist and the size and modification time of each segment file it lists.
// It changes when any of them changes.
std::string sourceDigest(const std::filesystem::path& dir);

// A private folder (mode 0700) in the system's temporary directory for one
// job's audio file; removed with its content when the object goes.
class AudioScratch {
 public:
  AudioScratch();  // throws std::system_error
  // Removes this user's scratch folders left by processes that are gone (a
  // killed application's); the number removed. Folders of running processes stay.
  static int removeStale();
  ~AudioScratch();
  AudioScratch(const AudioScratch&) = delete;
  AudioScratch& operator=(const AudioScratch&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // "subs-" + id + "-" + whole seconds of videoStart + ".aac" inside the folder.
  std::filesystem::path audioFile(const std::string& id, double videoStart) const;

 private:
  std::filesystem::path dir_;
};

// Cuts every line whose English text is longer than 84 characters into pieces
// at spaces, each with its share of the line's time; the recognised and the
// Chinese text go unchanged into every piece.
std::vector<SubLine> splitForDisplay(const std::vector<SubLine>& lines);

}  // namespace SubtitleCore
