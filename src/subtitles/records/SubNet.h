// What the subtitle pipeline's web clients share: the errors of a request and
// the reading of a service address from the settings.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Http.h"
#include "platform/Preference.h"

// A request that failed on the wire (no answer, time-out, body too large).
class SubNetError : public std::runtime_error {
 public:
  SubNetError(plat::HttpErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
  plat::HttpErrorCode code() const { return code_; }

 private:
  plat::HttpErrorCode code_;
};

// The work was stopped (a deadline passed, or its owner went away).
class SubCancelled : public std::runtime_error {
 public:
  SubCancelled() : std::runtime_error("cancelled") {}
};

namespace subnet {

// An origin ("scheme://host[:port]") usable as a service address: https with
// any host, or http with a loopback host (127.0.0.1, localhost, [::1]); no
// user part, path, query or fragment (a trailing "/" is dropped). Nothing
// for anything else.
std::optional<std::string> origin(std::string_view text);

// The origin stored in the text preference `row`; nothing when it is absent
// or not a usable origin.
std::optional<std::string> originSetting(const plat::Preference<std::string>& row);

}  // namespace subnet
