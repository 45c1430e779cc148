// Translation of subtitle lines: the web translation endpoint (lines packed
// into few requests, answers split back line by line, retries), English
// through the endpoint with the platform's on-device service as fallback, and
// the deadline wrapper both roads use.
//
// Threads: gtx and google block and run on worker threads; toEnglish,
// googleAsync, withTimeout, run and presentAndTranslate are called on the main
// thread and complete there.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/BackgroundJobs.h"
#include "platform/Executor.h"
#include "platform/Http.h"
#include "platform/Outcome.h"
#include "subtitles/translation/PlatformTranslation.h"
#include "subtitles/records/SubRecords.h"
#include "subtitles/records/SubtitlePrefs.h"

class Translator {
 public:
  using Lines = std::vector<std::string>;
  using Log = std::function<void(const std::string&)>;
  using Progress = std::function<void(double)>;
  template <typename T>
  using Done = std::function<void(plat::Outcome<T>)>;

  // Preference key of the endpoint's origin; the built-in one when unset.
  static constexpr const char* kEndpointKey = subprefs::kTranslateBase.key;
  static constexpr const char* kDefaultEndpoint = "https://translate.googleapis.com";
  static constexpr std::size_t kMaxAnswerBytes = 4u << 20;

  // The origin requests go to: the setting when it is a usable origin, else the default.
  static std::string endpoint();

  Translator(plat::HttpSession& http, plat::MainExecutor& main, PlatformTranslation& platform);
  ~Translator();  // stops the workers and waits for them (work not started is dropped)
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // ---- web endpoint (blocking; worker threads only)

  // One text through the endpoint, up to three attempts (waits of 1.5 s and
  // 3 s). Throws SubError ("HTTP <code>", "bad response"), SubNetError,
  // nlohmann::json::parse_error or SubCancelled.
  std::string gtx(const std::string& text, const std::string& to, std::stop_token stop = {}) const;
  // The lines translated into `to`, one per line, in order. `progress` gets
  // done/total after every batch, on the main thread.
  Lines google(const Lines& lines, const std::string& to, const Progress& progress = {},
               std::stop_token stop = {}) const;

  // ---- main thread

  // google on a worker thread; `done` runs on the main thread.
  void googleAsync(Lines lines, std::string to, Progress progress, Done<Lines> done);
  // Runs `work` on a worker thread of the translator (stopped when it goes);
  // `done` gets its result on the main thread.
  template <typename T>
  void onWorker(std::function<T(std::stop_token)> work, Done<T> done);

  // The lines in English: the web endpoint within 240 s, then the platform
  // service, else SubError "Translation failed (needs internet): " + reason.
  void toEnglish(Lines lines, SubLang lang, Log log, Progress progress, Done<Lines> done);

  // Starts `op` with a stop token and hands `done` whichever comes first: its
  // outcome or, after `limit` on the main clock, SubError "timed out" (the op
  // is then asked to stop and its late outcome is dropped). `op` reports on
  // the main thread.
  template <typename T>
  static void withTimeout(plat::MainExecutor& main, plat::Millis limit,
                          std::function<void(std::stop_token, Done<T>)> op, Done<T> done);

  // The platform session road: batches of 60 lines, 30 s each, answers put
  // back by their identifiers ("" where none came).
  void run(PlatformTranslation::Session& session, Lines lines, Progress progress, Done<Lines> done);
  // The road through a session shown to the user (language-pack prompt).
  void presentAndTranslate(const std::string& source, Lines lines, Progress progress, Done<Lines> done);

  static plat::Millis webDeadline() { return plat::Millis(240000); }

  // The translated text of one answer of the web endpoint: the first strings
  // of the pieces of its first element, joined. Throws
  // nlohmann::json::parse_error or SubError ("bad response").
  static std::string parseReply(std::string_view body);

 private:
  void spawn(std::function<void(std::stop_token)> fn);
  std::string attempt(const std::string& text, const std::string& to, std::stop_token stop) const;

  plat::HttpSession& http_;
  plat::MainExecutor& main_;
  PlatformTranslation& platform_;
  // Requests of one call go one after another; calls of different titles
  // may run side by side.
  plat::BackgroundJobs workers_{"trovane.translate", 4};
};

// ---- templates

template <typename T>
void Translator::onWorker(std::function<T(std::stop_token)> work, Done<T> done) {
  plat::MainExecutor* exec = &main_;
  spawn([work = std::move(work), done = std::move(done), exec](std::stop_token stop) mutable {
    auto outcome = plat::Outcome<T>::of([&] { return work(stop); });
    exec->post([done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
  });
}

template <typename T>
void Translator::withTimeout(plat::MainExecutor& main, plat::Millis limit,
                             std::function<void(std::stop_token, Done<T>)> op, Done<T> done) {
  struct Box {
    bool done = false;
    std::stop_source stop;
    plat::MainExecutor::TimerId timer = 0;
    Done<T> caller;
  };
  auto box = std::make_shared<Box>();
  box->caller = std::move(done);
  plat::MainExecutor* exec = &main;
  box->timer = main.postAfter(limit, [box] {
    if (box->done) return;
    box->done = true;
    box->stop.request_stop();
    // The box lives on while the op still holds its completion; what the
    // caller keeps (a session, what it shows) must not live on with it.
    auto caller = std::move(box->caller);
    caller(plat::Outcome<T>::failure(SubError(submsg::Message{submsg::Text::timedOut, {}})));
  });
  op(box->stop.get_token(), [box, exec](plat::Outcome<T> outcome) {
    if (box->done) return;
    box->done = true;
    exec->cancel(box->timer);
    auto caller = std::move(box->caller);
    caller(std::move(outcome));
  });
}
