// The shared-subtitles service and its diagnostics endpoint on the wire:
// look-up (GET) and offer (PUT) of a title's subtitle file at "/subs/v1?u=<page
// address>", and diagnostics records (POST "/diag"). The service's origin is a
// setting with no built-in value: without it nothing is sent and the debug log
// says so. Every completion runs on the main executor.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Executor.h"
#include "platform/Http.h"
#include "subtitles/records/SubBilingual.h"
#include "subtitles/records/SubtitlePrefs.h"

class SubsService {
 public:
  // Preference key of the service's origin ("https://host[:port]").
  static constexpr const char* kBaseKey = subprefs::kServiceBase.key;
  // Largest answer read from the service.
  static constexpr std::size_t kMaxBodyBytes = 16u << 20;
  // Most lines accepted in one file from the service.
  static constexpr std::size_t kMaxLines = 20000;

  SubsService(plat::HttpSession& http, plat::MainExecutor& main);

  // The configured origin, or nothing.
  static std::optional<std::string> base();
  // The title's service address, or nothing (no service, or a page address
  // that does not begin with "http").
  static std::optional<std::string> address(const std::string& pageURL);

  // GET with a 15 s limit. `done` gets the file when the answer is status 200
  // with a valid body of version 1 and at least one line; else nothing.
  void lookup(const std::string& pageURL, std::function<void(std::optional<SubBilingual::SharedFile>)> done);
  // PUT of the file as JSON with a 30 s limit; `done` gets the HTTP status
  // (0 without an answer). Not sent (and `done` not called) when there is no
  // address or the file does not encode; returns whether it was sent.
  bool offer(const std::string& pageURL, const SubBilingual::SharedFile& file, std::function<void(long status)> done);
  // POST of the diagnostics record with a 15 s limit; the answer is not read.
  void postDiag(const nlohmann::json& record);

 private:
  plat::HttpSession& http_;
  plat::MainExecutor& main_;
};
