// One run of an item (the engine's own header): what a run carries from its
// start to the hand-over of its segments to the transfer queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "downloads/DownloadManager.h"

struct DownloadManager::Run {
  std::string id;
  std::uint64_t token = 0;
  std::uint64_t generation = 0;
  DownloadItem snapshot;
  std::filesystem::path folder;
  plat::HttpHeaders headers;
  DLPlan plan;  // set on the main thread before any file work of the run reads it
  std::stop_source stop;
};
