// Tiny HLS titles made with ffmpeg at test time, in a download store layout
// (one canonical-UUID folder per title), and a player::Server over a private
// loopback server for that store.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "TestEnv.h"
#include "playback/server/LocalServer.h"
#include "playback/player/PlayerDefaults.h"
#include "platform/Files.h"

namespace testsupport {

struct HlsStore {
  TempDir dir;
  std::string ts, aes, fmp4, gap, cut, longTs, drift, late, shortLate;  // item ids
  bool ok = false;

  // plain TS; AES-128; fMP4; TS with a middle segment missing; TS whose segments
  // after the first are missing; a longer TS title; the plain TS title under a
  // playlist whose segment durations add up to twice its real length (sites
  // that round every duration up); a 48 s TS title whose picture starts 0.1 s
  // after its sound, so that its first packet (a picture's) comes 0.15 s after
  // the stream's start, where the stream refuses every seek before it; and a
  // 12 s title made the same way, shorter than what the engine reads ahead.
  HlsStore() {
    ok = make(ts = plat::makeUUID(), "ts", 6) && make(aes = plat::makeUUID(), "aes", 6) &&
         make(fmp4 = plat::makeUUID(), "fmp4", 6) && make(gap = plat::makeUUID(), "ts", 8) &&
         make(cut = plat::makeUUID(), "ts", 8) && make(longTs = plat::makeUUID(), "ts", 16) &&
         make(late = plat::makeUUID(), "late", 48) && make(shortLate = plat::makeUUID(), "late", 12);
    if (!ok) return;
    plat::makeDirs(folder(drift = plat::makeUUID()));
    for (const auto& e : std::filesystem::directory_iterator(folder(ts)))
      std::filesystem::copy_file(e.path(), folder(drift) / e.path().filename());
    auto playlist = plat::readFile(folder(drift) / "index.m3u8");
    if (!playlist) {
      ok = false;
      return;
    }
    std::string text = *playlist;
    for (size_t at; (at = text.find("#EXTINF:2.000000,")) != std::string::npos;)
      text.replace(at, 17, "#EXTINF:4.000000,");
    plat::writeAtomic(folder(drift) / "index.m3u8", text);
    std::filesystem::remove(folder(gap) / "seg00001.ts");
    for (int i = 1; i < 4; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "seg%05d.ts", i);
      std::filesystem::remove(folder(cut) / name);
    }
  }
  std::filesystem::path root() const { return dir.path(); }

  // Options of a loopback server for this store: every file of a title's
  // folder is one the player may fetch (the fixtures hold nothing else).
  LocalServer::Options serverOptions() const {
    LocalServer::Options o;
    o.root = root();
    o.servedFiles = [root = root()](const std::string& folder) -> std::optional<LocalServer::ServedFiles> {
      LocalServer::ServedFiles f;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(root / folder, ec))
        if (e.is_regular_file(ec)) f.names.push_back(e.path().filename().string());
      if (f.names.empty()) return std::nullopt;
      return f;
    };
    return o;
  }
  std::filesystem::path folder(const std::string& id) const { return dir.path() / id; }

  bool make(const std::string& id, const std::string& kind, int seconds) {
    auto f = folder(id);
    plat::makeDirs(f);
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x90:rate=10 -f lavfi -i "
                      "sine=frequency=440:sample_rate=22050 -t " + std::to_string(seconds) +
                      (kind == "late" ? " -vf setpts=PTS+0.1/TB" : "") +
                      " -c:v libx264 -preset ultrafast -g 20 -keyint_min 20 -sc_threshold 0 -pix_fmt yuv420p"
                      " -c:a aac -b:a 32k -ac 1 -f hls -hls_time 2 -hls_playlist_type vod ";
    if (kind == "aes") {
      plat::writeAtomic(f / "key0.bin", "0123456789abcdef");
      plat::writeAtomic(dir.path() / (id + ".keyinfo"),
                        "key0.bin\n" + (f / "key0.bin").string() + "\n00000000000000000000000000000001\n");
      cmd += "-hls_key_info_file '" + (dir.path() / (id + ".keyinfo")).string() + "' ";
    }
    if (kind == "fmp4")
      cmd += "-hls_segment_type fmp4 -hls_fmp4_init_filename init0.mp4 -hls_segment_filename '" +
             (f / "seg%05d.m4s").string() + "' ";
    else
      cmd += "-hls_segment_filename '" + (f / "seg%05d.ts").string() + "' ";
    cmd += "'" + (f / "index.m3u8").string() + "'";
    return std::system(cmd.c_str()) == 0 && std::filesystem::exists(f / "index.m3u8");
  }
};

}  // namespace testsupport
