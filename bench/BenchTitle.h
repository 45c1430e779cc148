// Stored titles for the playback benchmarks: one made with ffmpeg in a
// download store folder (H.264 at 30 frames per second, a key frame every
// 2 s, stereo AAC, 4 s MPEG-TS segments), and the loopback server's options
// that serve every file of a bench store's item folders (it holds nothing
// else), as the application serves a title.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "playback/server/LocalServer.h"

namespace benchtitle {

// `seconds` long at 1280x720; true when the playlist is there.
inline bool makeTitle(const std::filesystem::path& folder, int seconds) {
  std::filesystem::create_directories(folder);
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i "
      "sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds) +
      " -c:v libx264 -preset veryfast -g 60 -keyint_min 60 "
      "-sc_threshold 0 -pix_fmt yuv420p -b:v 3M -c:a aac -b:a 128k -ac 2 -f hls -hls_time 4 "
      "-hls_playlist_type vod -hls_segment_filename '" + (folder / "seg%05d.ts").string() + "' '" +
      (folder / "index.m3u8").string() + "'";
  return std::system(cmd.c_str()) == 0 && std::filesystem::exists(folder / "index.m3u8");
}

// Serves every file in the folders under `root`.
inline LocalServer::Options servedStore(const std::filesystem::path& root) {
  LocalServer::Options options;
  options.root = root;
  options.servedFiles = [root](const std::string& folder) -> std::optional<LocalServer::ServedFiles> {
    LocalServer::ServedFiles f;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root / folder, ec))
      if (e.is_regular_file(ec)) f.names.push_back(e.path().filename().string());
    if (f.names.empty()) return std::nullopt;
    f.watch = "index.m3u8";
    return f;
  };
  return options;
}

}  // namespace benchtitle
