// The operating system's on-device translation service, as the English
// translation falls back on it when the web endpoint fails: the availability of
// a language pair, sessions for installed pairs and the prompt that lets the
// user download a missing language pack. Linux offers no such service, so the
// layer that ships reports every pair as unsupported; the interface stays so a
// backend can be plugged in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Outcome.h"

class PlatformTranslation {
 public:
  enum class Status { installed, supported, unsupported };
  static const char* name(Status s);

  struct Request {
    std::string sourceText;
    std::string clientIdentifier;
  };
  struct Response {
    std::optional<std::string> clientIdentifier;
    std::string targetText;
  };
  using Responses = std::vector<Response>;

  // A translation session for one language pair. Its completions run on the
  // main executor.
  class Session {
   public:
    virtual ~Session() = default;
    // Translates one batch; the answers need not be complete or in order.
    virtual void translations(std::vector<Request> requests, std::function<void(plat::Outcome<Responses>)> done) = 0;
    // Makes the pair ready, asking the user to download the language pack
    // when it is missing; fails when the pack is not obtained.
    virtual void prepareTranslation(std::function<void(std::exception_ptr)> done) = 0;
  };

  virtual ~PlatformTranslation() = default;
  // The pair's availability; `done` runs on the main executor.
  virtual void status(const std::string& source, const std::string& target, std::function<void(Status)> done) = 0;
  // A session for an installed pair.
  virtual std::unique_ptr<Session> installedSession(const std::string& source, const std::string& target) = 0;
  // A session shown to the user on the front-most window (where the language
  // pack prompt appears), or null when there is no window to show it on.
  virtual std::unique_ptr<Session> presentedSession(const std::string& source, const std::string& target) = 0;
};

// The Linux layer: no on-device translation service exists, so every pair is
// unsupported and no session is ever made.
class NoPlatformTranslation final : public PlatformTranslation {
 public:
  void status(const std::string& source, const std::string& target, std::function<void(Status)> done) override;
  std::unique_ptr<Session> installedSession(const std::string&, const std::string&) override { return nullptr; }
  std::unique_ptr<Session> presentedSession(const std::string&, const std::string&) override { return nullptr; }
};
